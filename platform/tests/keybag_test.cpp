/*
 * The system key bag reports unlocked since boot and gives observers nonzero ids.
 */
#include "platform/keybag.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyBag, LinuxCountsAsUnlockedSinceBoot) {
    auto keyBag = platform::KeyBag::system();
    EXPECT_TRUE(keyBag->unlockedSinceBoot());
    EXPECT_NE(keyBag->addFirstUnlockObserver([] {}), 0u);
}

} // namespace
