/*
 * Checks reading a kernel setting by its dotted name, and overrides that replace it until they are
 * cleared.
 */
#include "platform/system_control.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemControl, TheKernelsBootIdAndOverrides) {
    const auto id = platform::sysctl::readString("kernel.random.boot_id");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u); // a UUID, its newline dropped
    EXPECT_EQ(platform::sysctl::readString("kernel/../../etc/passwd"), std::nullopt);
    // An override of nullopt makes the setting read as missing, which is not the same as having no
    // override.
    platform::sysctl::setOverride("kernel.random.boot_id", std::nullopt);
    EXPECT_EQ(platform::sysctl::readString("kernel.random.boot_id"), std::nullopt);
    platform::sysctl::setOverride("kernel.random.boot_id", "ABC");
    EXPECT_EQ(platform::sysctl::readString("kernel.random.boot_id"), "ABC");
    platform::sysctl::clearOverrides();
    EXPECT_EQ(platform::sysctl::readString("kernel.random.boot_id"), id);
}

} // namespace
