/*
 * Checks the host clocks against the system's monotonic clock, then swaps in a fake source and
 * checks that the same free functions follow it until its scope ends.
 */
#include "platform/clock.h"

#include <ctime>

#include <gtest/gtest.h>

#include "platform/testing/fake_clock.h"

namespace {

TEST(Clock, HostClocksAreNanosecondTicks) {
    auto base = platform::clock::timebase();
    ASSERT_TRUE(base.has_value());
    // A timebase of 1/1 makes a tick one nanosecond, which lets the test compare ticks with
    // clock_gettime directly.
    EXPECT_EQ(base->numer, 1u);
    EXPECT_EQ(base->denom, 1u);

    timespec mono{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    uint64_t monoNs = static_cast<uint64_t>(mono.tv_sec) * 1000000000ull + static_cast<uint64_t>(mono.tv_nsec);
    // Read after the monotonic clock, so it cannot be smaller. If it were, the unsigned difference
    // below would wrap to a huge number and fail too.
    uint64_t abs = platform::clock::absoluteTicks();
    EXPECT_GE(abs, monoNs);
    EXPECT_LT(abs - monoNs, 60ull * 1000000000ull);
    EXPECT_GE(platform::clock::continuousTicks(), abs);
}

TEST(Clock, SimultaneousSampleBracketsOrFails) {
    auto sample = platform::clock::simultaneousSample();
    ASSERT_TRUE(sample.has_value()); // a hundred tries at 1 us: only a starved machine fails
    EXPECT_GE(sample->continuousTicks + 1000, sample->absoluteTicks);
    EXPECT_GT(sample->wall.seconds, 978307200);

    // An impossible bracket can never be met.
    platform::clock::HostClockSource impossible(0, 0);
    EXPECT_FALSE(impossible.simultaneousSample().has_value());
}

TEST(Clock, FakeSourceIsInstalledAndRemoved) {
    uint64_t hostNow = platform::clock::absoluteTicks();
    {
        platform::testing::ScopedFakeClock fake;
        fake->setTicks(100, 250);
        // The first amount moves both clocks and the second is added to the continuous one alone:
        // 100 + 10 = 110 and 250 + 10 + 5 = 265.
        fake->advance(10, 5);
        EXPECT_EQ(platform::clock::absoluteTicks(), 110u);
        EXPECT_EQ(platform::clock::continuousTicks(), 265u);
        auto sample = platform::clock::simultaneousSample();
        ASSERT_TRUE(sample.has_value());
        EXPECT_EQ(sample->absoluteTicks, 110u);
        fake->setSampleFails(true);
        EXPECT_FALSE(platform::clock::simultaneousSample().has_value());
        fake->setTimebase(std::nullopt);
        EXPECT_FALSE(platform::clock::timebase().has_value());
    }
    EXPECT_GE(platform::clock::absoluteTicks(), hostNow);
}

} // namespace
