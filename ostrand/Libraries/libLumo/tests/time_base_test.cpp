/*
 * Checks the conversions between seconds and two tick units, chip ticks at 38,400,000 a second and
 * time-of-flight ticks at 998,400,000,000 a second.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "LumoTimeBase.h"

using namespace Lumo;

namespace {

TEST(LumoTimeBase, ChipTicks) {
    EXPECT_DOUBLE_EQ(ticksToSeconds(38400000), 1.0);
    EXPECT_DOUBLE_EQ(ticksToSeconds(0), 0.0);
    EXPECT_DOUBLE_EQ(ticksToSeconds(384), 1e-5);
    EXPECT_EQ(secondsToTicks(1.5), 57600000u);
    EXPECT_EQ(secondsToTicks(1.0), 38400000u);
    // 1e-9 s is 0.0384 ticks, which truncates to 0.
    EXPECT_EQ(secondsToTicks(1e-9), 0u) << "truncated toward zero";
    EXPECT_EQ(secondsToTicks(-1.0), 0u);
    EXPECT_EQ(secondsToTicks(-1e-12), 0u);
    EXPECT_EQ(secondsToTicks(std::numeric_limits<double>::quiet_NaN()), 0u);
    // Too large for 64 bits, so the result saturates.
    EXPECT_EQ(secondsToTicks(1e300), std::numeric_limits<uint64_t>::max());
}

TEST(LumoTimeBase, TimeOfFlightTicks) {
    // 998400 / 998400000000 is 1e-6; signed input keeps its sign.
    EXPECT_DOUBLE_EQ(tofTicksToSeconds(int64_t{998400}), 1e-6);
    EXPECT_DOUBLE_EQ(tofTicksToSeconds(uint64_t{998400}), 1e-6);
    EXPECT_DOUBLE_EQ(tofTicksToSeconds(int64_t{-998400}), -1e-6);
    EXPECT_DOUBLE_EQ(tofTicksToSeconds(uint64_t{998400000000}), 1.0);
}

} // namespace
