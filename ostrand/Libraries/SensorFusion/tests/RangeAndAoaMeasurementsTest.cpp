/*
 * Checks how one measurement set becomes a list of filter measurements, one for each angle
 * hypothesis and in the same order. Identity, range and the caller's time are common to the whole
 * list, while angles and their uncertainties are converted from degrees to radians per hypothesis.
 * A missing uncertainty switches that hypothesis to default values and logs a line. makeSet gives
 * similar input fields different values, so the expectations reveal which one was read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "RangeAndAoaMeasurements.h"
#include "platform/log.h"

using LumoSensorFusion::makeRangeAndAoaMeasurements;
using LumoSensorFusion::RangeAndAoaMeasurement;

namespace {

constexpr const char *kDefaultsLine =
    "LumoSensorFusion: No measurement uncertainties are provided - using default values.";
constexpr double kTenDegrees = 0.17453292519943295;

lumo::LumoMeasurementSet makeSet(std::vector<lumo::AoaHypothesis> hypotheses, std::optional<double> rangeUnc) {
    Lumo::RangeResultEvent event;
    event.cycleIndex = 41;
    event.deviceIndex = 2;
    event.deviceMacAddress = 0x0807060504030201ull;
    event.rangeMeters = 3.25;
    // None of the times stored in the set equals the time passed to the conversion, so a
    // measurement carrying one of them would fail the check.
    event.timestampSec = 99.0;
    event.aoaHypotheses = std::move(hypotheses);
    event.rangeUncMeters = rangeUnc;
    event.fieldOfViewConfidence = 0.75;
    lumo::RangeResult result(lumo::RangeResultSource::MeasurementEngine, 5, event, 1234.0);
    // Differs from the event's device address: this one must become targetId, the other
    // deviceMacAddress.
    result.macAddress = 0xAABBCCDDEEFF0011ull;
    result.hostContinuousTime = 555.0;
    result.zoneProbabilities = {0.1, 0.2, 0.3, 0.1, 0.2, 0.1};
    return lumo::LumoMeasurementSet{result, std::nullopt, std::nullopt, std::nullopt, true, true};
}

TEST(RangeAndAoaMeasurements, OnePerHypothesisInOrder) {
    platform::log::CaptureSink capture;
    const auto set = makeSet({{90.0, -45.0, 0.3, 2.0, 4.0}, {-30.0, 10.0, 0.9, std::nullopt, 3.0}}, 0.07);
    const std::vector<RangeAndAoaMeasurement> ms = makeRangeAndAoaMeasurements(set, 17.5);
    ASSERT_EQ(ms.size(), 2u);
    for (const RangeAndAoaMeasurement &m : ms) {
        EXPECT_EQ(m.targetId, 0xAABBCCDDEEFF0011ull);
        EXPECT_EQ(m.cycleIndex, 41);
        EXPECT_EQ(m.deviceIndex, 2);
        // The address is split with its lowest byte first, so 0x0807060504030201 gives 1 to 8.
        EXPECT_EQ(m.deviceMacAddress, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(m.time, 17.5);
        EXPECT_EQ(m.range, 3.25);
        EXPECT_EQ(m.thirdAoaSigma, 0);
        EXPECT_EQ(m.zoneProbabilities, set.rangeResult.zoneProbabilities);
    }
    // Converted as x/180*pi.
    EXPECT_EQ(ms[0].azimuth, 90.0 / 180.0 * std::numbers::pi);
    // Compared exactly, so the conversion has to divide by 180 before multiplying by pi; another
    // order could differ in the last bit.
    EXPECT_EQ(ms[0].elevation, -45.0 / 180.0 * std::numbers::pi);
    EXPECT_EQ(ms[0].rangeSigma, 0.07);
    EXPECT_EQ(ms[0].azimuthSigma, 2.0 / 180.0 * std::numbers::pi);
    EXPECT_EQ(ms[0].elevationSigma, 4.0 / 180.0 * std::numbers::pi);
    EXPECT_EQ(ms[0].fieldOfViewConfidence, 0.75);
    // The second lacks its azimuth uncertainty: every default, its own elevation one ignored.
    EXPECT_EQ(ms[1].rangeSigma, 0.1);
    // The defaults replace the whole group: the range sigma is 0.1 although the set provides 0.07,
    // and the field-of-view confidence is dropped too.
    EXPECT_EQ(ms[1].azimuthSigma, kTenDegrees);
    EXPECT_EQ(ms[1].elevationSigma, kTenDegrees);
    EXPECT_FALSE(ms[1].fieldOfViewConfidence.has_value());
    // Logged once for each hypothesis that falls back, so one here and two in the next test.
    EXPECT_EQ(capture.count(kDefaultsLine), 1u);
    EXPECT_TRUE(capture.contains(platform::log::Level::Error, kDefaultsLine));
}

TEST(RangeAndAoaMeasurements, WithoutRangeUncertaintyEveryHypothesisTakesTheDefaults) {
    platform::log::CaptureSink capture;
    // Both hypotheses bring complete angle uncertainties, yet the missing range uncertainty alone
    // is enough to discard them.
    const auto ms = makeRangeAndAoaMeasurements(makeSet({{0, 0, 0, 1.0, 1.0}, {5, 5, 0, 2.0, 2.0}}, std::nullopt), 3);
    ASSERT_EQ(ms.size(), 2u);
    for (const RangeAndAoaMeasurement &m : ms) {
        EXPECT_EQ(m.rangeSigma, 0.1);
        EXPECT_EQ(m.azimuthSigma, kTenDegrees);
        EXPECT_EQ(m.elevationSigma, kTenDegrees);
        EXPECT_FALSE(m.fieldOfViewConfidence.has_value());
        EXPECT_EQ(m.time, 3);
    }
    EXPECT_EQ(capture.count(kDefaultsLine), 2u);
}

TEST(RangeAndAoaMeasurements, NoHypothesesNoMeasurements) {
    // A range without an angle hypothesis gives an empty list, not a measurement with range only.
    EXPECT_TRUE(makeRangeAndAoaMeasurements(makeSet({}, 0.1), 1.0).empty());
}

} // namespace
