/*
 * Checks that demo mode follows one stored preference and accepts nothing but a boolean, with the
 * preferences kept in a temporary state root.
 */
#include "platform/store_demo.h"

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "platform/testing/temp_root.h"

namespace {

TEST(StoreDemo, OnlyATrueBooleanTurnsItOn) {
    platform::testing::TempStateRoot root;
    EXPECT_FALSE(platform::isStoreDemoMode());
    auto suite = platform::Preferences::suite("com.quenta.demo-settings");
    const struct {
        platform::Value value;
        bool expected;
    } cases[] = {{platform::Value(true), true},
                 {platform::Value(false), false},
                 {platform::Value("YES"), false},
                 {platform::Value(1), false}};
    // The cases share one suite, so each write replaces the last and the answer must change from
    // true to false within the process.
    for (const auto &c : cases) {
        ASSERT_TRUE(suite->setValue("StoreDemoMode", c.value));
        EXPECT_EQ(platform::isStoreDemoMode(), c.expected) << c.value.description();
    }
}

} // namespace
