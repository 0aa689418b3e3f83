/*
 * Checks that channel messages reach a capture sink with their level, origin and formatted text,
 * that the threshold decides which levels a channel has enabled, and that failed assertions die
 * with the expected message.
 */
#include "platform/assert.h"
#include "platform/log.h"

#include <gtest/gtest.h>

namespace {

using platform::log::Level;

TEST(Log, CaptureSeesEveryLevelWithItsChannel) {
    platform::log::CaptureSink capture;
    platform::log::Channel ch("com.quenta.test", "unit");
    ch.debug("debug %d", 1);
    ch.notice("default %s", "two");
    ch.error("error %.1f", 3.0);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, Level::Debug);
    EXPECT_EQ(records[0].text, "debug 1");
    EXPECT_EQ(records[1].subsystem, "com.quenta.test");
    EXPECT_EQ(records[1].category, "unit");
    EXPECT_TRUE(capture.contains(Level::Error, "error 3.0"));
    EXPECT_FALSE(capture.contains(Level::Default, "error 3.0"));
}

TEST(Log, ThresholdGatesEmissionWithoutCapture) {
    platform::log::Channel ch("com.quenta.test", "unit");
    // The threshold is not tied to a channel, so the test sets it before each check and ends at
    // Default to leave later tests unaffected.
    platform::log::setThreshold(Level::Default);
    EXPECT_FALSE(ch.isEnabled(Level::Debug));
    EXPECT_TRUE(ch.isEnabled(Level::Default));
    platform::log::setThreshold(Level::Debug);
    EXPECT_TRUE(ch.isEnabled(Level::Debug));
    platform::log::setThreshold(Level::Default);
}

TEST(AssertDeathTest, AssertionTexts) {
    // The threadsafe style runs the test binary anew for each death check, which avoids forking
    // while other threads may hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(OSTRAND_ASSERT(1 == 2), "assert_log_test.cpp|log_test.cpp:[0-9]+: assertion failure in TestBody");
    EXPECT_DEATH(platform::parameterAssertionFailure("queue"), "Invalid parameter: queue must not be null");
    EXPECT_DEATH(platform::abortWithReason("chip gone, aborting ostrand"), "chip gone, aborting ostrand");
}

} // namespace
