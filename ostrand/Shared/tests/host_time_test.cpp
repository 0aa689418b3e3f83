/*
 * Tests the reading of the host clocks and a converter between absolute and continuous host time.
 * The continuous clock runs ahead by an offset that jumps when the host sleeps, so the converter
 * keeps a start and an end sample with matching offsets and converts only targets between them.
 * Each conversion first takes a new sample, so how a test moves the fake clock before the call
 * decides whether the window grows, slides or restarts.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "GVCommon.h"
#include "GVHostTimeConverter.h"
#include "platform/log.h"
#include "platform/testing/fake_clock.h"

namespace {

// Ticks in one second of the fake clock: 5 * kSecond reads back as 5.0.
constexpr uint64_t kSecond = 1000000000ull;

TEST(HostTime, TimebaseFactor) {
    struct Case {
        uint32_t numer, denom;
        double want;
    };
    // The factor is numer / denom nanoseconds per tick, divided by 1e9 to give seconds. For 125/3
    // that is about 41.67 ns, or 4.167e-8 s, per tick.
    const Case cases[] = {
        {125, 3, 125.0 / 3e9},
        {1, 1, 1e-9},
        {1000000000, 1, 1.0},
        {250, 6, 125.0 / 3e9}, // reduced by the gcd first
        {0, 0, 0},             // no timebase: no division by zero
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(GVCommonTimebaseFactor(c.numer, c.denom), c.want) << c.numer << "/" << c.denom;
    }
}

TEST(HostTime, HostTimesFromOneSample) {
    platform::testing::ScopedFakeClock clock;
    clock->setTicks(5 * kSecond, 7 * kSecond + 250000000);
    // Wall time is reported relative to 978307200 s, so 978307210.5 comes back as 10.5.
    clock->setWallTime({978307200 + 10, 500000000});
    double wall = 0, abs = 0, cont = 0;
    ASSERT_TRUE(GVCommonGetHostTimes(&wall, &abs, &cont));
    EXPECT_DOUBLE_EQ(wall, 10.5);
    EXPECT_DOUBLE_EQ(abs, 5.0);
    EXPECT_DOUBLE_EQ(cont, 7.25);
    EXPECT_DOUBLE_EQ(GVCommonGetHostAbsoluteTimeSec(), 5.0);
    EXPECT_DOUBLE_EQ(GVCommonGetHostContinuousTimeSec(), 7.25);

    double onlyCont = 0;
    // Each output pointer is optional, and a null one is skipped without making the call fail.
    EXPECT_TRUE(GVCommonGetHostTimes(nullptr, nullptr, &onlyCont));
    EXPECT_DOUBLE_EQ(onlyCont, 7.25);

    clock->setSampleFails(true);
    // A marker that no successful read would give here, so the checks below prove that a failed
    // sample leaves the outputs untouched.
    wall = abs = cont = -1;
    EXPECT_FALSE(GVCommonGetHostTimes(&wall, &abs, &cont));
    EXPECT_EQ(wall, -1);
    EXPECT_EQ(abs, -1);
    EXPECT_EQ(cont, -1);
}

TEST(HostTime, RealClocksAreSeconds) {
    double wall = 0, abs = 0, cont = 0;
    ASSERT_TRUE(GVCommonGetHostTimes(&wall, &abs, &cont));
    EXPECT_GT(wall, 7e8); // after 2023
    EXPECT_GT(abs, 0);
    // The continuous clock also counts time asleep, so it should not fall behind the absolute one.
    // The 1e-6 leaves room for tiny differences between the two readings.
    EXPECT_GE(cont + 1e-6, abs);
}

TEST(HostTimeConverter, OffsetsConsistentWithinOneMicrosecond) {
    using Times = GVHostTimeConverter::Times;
    // The offset here is 50 s. The cases shift it by 0.8 and 1.2 microseconds, one on each side of
    // the limit, and the last keeps it at exactly 50 but is refused because the sample is not
    // valid.
    const Times base{true, 100.0, 150.0};
    EXPECT_TRUE(GVHostTimeConverter::offsetsConsistent(base, {true, 101.0, 151.0 + 0.8e-6}));
    EXPECT_FALSE(GVHostTimeConverter::offsetsConsistent(base, {true, 101.0, 151.0 + 1.2e-6}));
    EXPECT_FALSE(GVHostTimeConverter::offsetsConsistent(base, {false, 101.0, 151.0}));
}

struct ConverterFixture : ::testing::Test {
    // The clock must be set before a converter exists, because the converter takes its start
    // sample on construction. Each test therefore creates its own converter in its body.
    ConverterFixture() { clock->setTicks(100 * kSecond, 150 * kSecond); }
    platform::testing::ScopedFakeClock clock;
};

TEST_F(ConverterFixture, SmallDriftExtendsWindowLargeDriftRestartsIt) {
    platform::log::CaptureSink capture;
    GVHostTimeConverter converter;
    EXPECT_TRUE(converter.startTimes().valid);
    EXPECT_FALSE(converter.endTimes().valid);

    // The second argument moves the continuous clock alone: absolute time gains 1 s, continuous
    // time 1 s plus 800 ns.
    clock->advance(kSecond, 800); // 0.8e-6 s of drift: same window
    converter.updateTimes();
    EXPECT_TRUE(
        capture.contains("updateTimes: offsetsConsistent(fStartTimes, newTimes); setting fEndTimes = newTimes"));
    EXPECT_DOUBLE_EQ(converter.startTimes().hostAbsTimeSec, 100.0);
    EXPECT_DOUBLE_EQ(converter.endTimes().hostAbsTimeSec, 101.0);

    clock->advance(kSecond, 800); // 1.6e-6 s from the start, 0.8e-6 s from the end: the window slides
    converter.updateTimes();
    EXPECT_TRUE(capture.contains("updateTimes: offsetsConsistent(fEndTimes, newTimes); setting fStartTimes = "
                                 "fEndTimes and fEndTimes = newTimes"));
    // The old end at 101 has become the start. Later samples are then compared with newer ones, so
    // slow drift that adds up over time does not close the window.
    EXPECT_DOUBLE_EQ(converter.startTimes().hostAbsTimeSec, 101.0);
    EXPECT_DOUBLE_EQ(converter.endTimes().hostAbsTimeSec, 102.0);

    // The new sample is 2.0e-6 s off the start and 1.2e-6 s off the end, so it fails both
    // comparisons and nothing of the old window can be kept.
    clock->advance(kSecond, 1200); // a sleep: restart
    converter.updateTimes();
    EXPECT_TRUE(capture.contains(
        "updateTimes: offsets missing or inconsistent; setting fStartTimes = newTimes and fEndTimes = invalid"));
    EXPECT_DOUBLE_EQ(converter.startTimes().hostAbsTimeSec, 103.0);
    EXPECT_FALSE(converter.endTimes().valid);
    EXPECT_TRUE(capture.contains("GVHostTimeConverter: endTimes invalid"));
}

TEST_F(ConverterFixture, FailedSampleKeepsTheWindow) {
    GVHostTimeConverter converter;
    clock->advance(kSecond);
    clock->setSampleFails(true);
    converter.updateTimes();
    EXPECT_TRUE(converter.startTimes().valid);
    // The clock moved by a second, so a successful sample would have set the end. That it is still
    // invalid shows the failed sample was dropped.
    EXPECT_FALSE(converter.endTimes().valid);
}

TEST_F(ConverterFixture, ConvertsInsideTheWindowEndsIncluded) {
    GVHostTimeConverter converter; // start sample: abs 100, cont 150
    clock->advance(2 * kSecond);   // every call samples abs 102, cont 152
    const double startAbs = converter.startTimes().hostAbsTimeSec;
    const double startCont = converter.startTimes().hostContTimeSec;
    // Derived with the same tick conversion as the samples, so the bounds match bit for bit. The
    // nextafter cases then lie exactly one representable value outside the window.
    const double endAbs = GVCommonConvertTicksToSeconds(102 * kSecond);
    const double endCont = GVCommonConvertTicksToSeconds(152 * kSecond);
    struct Case {
        double targetAbs;
        double targetCont;
        bool converts;
    };
    const Case cases[] = {
        {startAbs, startCont, true},
        {endAbs, endCont, true},
        {101.0, 151.0, true},
        {std::nextafter(startAbs, 0.0), std::nextafter(startCont, 0.0), false},
        {std::nextafter(endAbs, 1e9), std::nextafter(endCont, 1e9), false},
    };
    for (const auto &c : cases) {
        auto cont = converter.getHostContinuousTimeSec(c.targetAbs);
        ASSERT_EQ(cont.has_value(), c.converts) << c.targetAbs;
        if (cont) {
            EXPECT_NEAR(*cont, c.targetAbs + 50.0, 1e-9);
        }
        auto abs = converter.getHostAbsoluteTimeSec(c.targetCont);
        ASSERT_EQ(abs.has_value(), c.converts) << c.targetCont;
        if (abs) {
            EXPECT_NEAR(*abs, c.targetCont - 50.0, 1e-9);
        }
    }
}

TEST_F(ConverterFixture, ConversionAfterSleepFailsThenReopens) {
    platform::log::CaptureSink capture;
    GVHostTimeConverter converter;
    clock->advance(kSecond, 5 * kSecond); // slept 5 s: abs 101, cont 156

    // This call samples an offset of 55 against the start's 50, so the window restarts at 101
    // without an end and no target can be converted yet.
    EXPECT_EQ(converter.getHostContinuousTimeSec(100.5), std::nullopt);
    EXPECT_TRUE(capture.contains(platform::log::Level::Default, "getHostContinuousTimeSec: start/end times not valid"));

    clock->advance(kSecond); // window [101, 102], offset 55
    auto cont = converter.getHostContinuousTimeSec(101.5);
    ASSERT_TRUE(cont.has_value());
    EXPECT_NEAR(*cont, 156.5, 1e-9);

    EXPECT_EQ(converter.getHostContinuousTimeSec(100.5), std::nullopt); // from before the sleep
    EXPECT_TRUE(capture.contains(platform::log::Level::Default,
                                 "getHostContinuousTimeSec: Order not OK: startAbs 101.000000000 targetAbs "
                                 "100.500000000 endAbs 102.000000000"));
    EXPECT_EQ(converter.getHostAbsoluteTimeSec(155.5), std::nullopt);
    EXPECT_TRUE(capture.contains(platform::log::Level::Default,
                                 "getHostAbsoluteTimeSec: Order not OK: startCont 156.000000000 targetCont "
                                 "155.500000000 endCont 157.000000000"));

    clock->advance(kSecond, 3 * kSecond); // another sleep
    // The sample is now abs 103, cont 161, offset 58 instead of 55. The window restarts with no
    // end, so even the current instant cannot be converted.
    EXPECT_EQ(converter.getHostAbsoluteTimeSec(161.0), std::nullopt);
    EXPECT_TRUE(capture.contains(platform::log::Level::Default, "getHostAbsoluteTimeSec: start/end times not valid"));
    // The same reading is sampled again and matches the new start, so it becomes the end. The
    // window has zero width, and 161 lies on both of its bounds and converts to 103.
    auto abs = converter.getHostAbsoluteTimeSec(161.0); // re-opened at the same instant
    ASSERT_TRUE(abs.has_value());
    EXPECT_NEAR(*abs, 103.0, 1e-9);
}

} // namespace

namespace {

TEST(HostTimeDeathTest, MissingTimebaseEndsTheProcess) {
    // This style runs the test binary again for the child instead of only forking, so the child
    // does not inherit what earlier tests left in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            platform::testing::ScopedFakeClock clock;
            clock->setTimebase(std::nullopt);
            GVCommonConvertTicksToSeconds(1);
        },
        "timebaseResult == 0");
}

} // namespace
