/*
 * Checks what a filter does with a measurement depending on where its time lies against the motion
 * history. The first measurement initialises the filter. A later one newer than the newest sample
 * is applied directly, while an older one is applied to the state saved at the last update, and
 * the result is then carried through the samples to the newest. So two states are followed: x at
 * time, and snapshotX at snapshotTime. Results are often compared with a copy of the filter,
 * either left alone or driven by direct calls, which makes any unwanted change visible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "EKFTestSupport.h"
#include "platform/log.h"

using namespace sftest;
using LumoSensorFusion::AoaMeasurement;
using LumoSensorFusion::RangeMeasurement;
using platform::log::CaptureSink;
using Level = platform::log::Level;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using MeasurementStep = FilterTest;

IMUHistory turningHistory(double t0, double t1) { return sftest::turningHistory(t0, t1, {0, 0, 0.2}, 0.01); }

// A filter initialised by a measurement at t0 and carried to the newest sample.
LumoSensorFusionEKF initialised(const IMUHistory &history, double t0) {
    // The check below is an EXPECT because an ASSERT needs a function returning void; on failure
    // the filter is still returned and the calling test goes on.
    LumoSensorFusionEKF f;
    f.propAndMeasUpdateMain(measurement(t0, 2, 0.1, 0.1), history);
    EXPECT_TRUE(f.isInitialized);
    return f;
}

TEST_F(MeasurementStep, TheFirstMeasurementInitialisesAndCatchesUpWithTheHistory) {
    const IMUHistory history = turningHistory(0, 3);
    CaptureSink capture;
    const LumoSensorFusionEKF f = initialised(history, 2.0);
    EXPECT_EQ(f.status, SensorFusionStatus::Success);
    // The two times part here: the snapshot stays at the measurement, 2.0, while the filter itself
    // runs on to the newest sample.
    EXPECT_EQ(f.snapshotTime, 2.0);
    EXPECT_EQ(f.time, history.timeBuffer.back());
    // The snapshot keeps the state at the measurement; the turn has moved the state since.
    EXPECT_GT(std::fabs(f.x(0) - f.snapshotX(0)), 0.1);
    // The start and end lines frame a complete run; a run that returns early, as with an empty
    // history, leaves out the end line.
    EXPECT_TRUE(capture.contains(Level::Debug, "propAndMeasUpdateMain start"));
    EXPECT_TRUE(capture.contains(Level::Debug, "propAndMeasUpdateMain end"));
}

// A non-delayed measurement runs the same guarded updates a caller could run itself.
TEST_F(MeasurementStep, NonDelayedMeasurements) {
    const IMUHistory history = turningHistory(0, 1);
    struct Case {
        const char *name;
        RangeAndAoaMeasurement m;
        // Makes the direct calls that should have the same effect, on a copy of the filter. Their
        // order matters, angles before range, because each update works on the state the previous
        // one left.
        std::function<void(LumoSensorFusionEKF &, const RangeAndAoaMeasurement &, const IMUData &)> same;
        SensorFusionStatus status;
        const char *line;
    };
    const auto aoa = [](const RangeAndAoaMeasurement &m) {
        return AoaMeasurement{m.time, m.elevation, m.azimuth, m.elevationSigma, m.azimuthSigma, m.thirdAoaSigma};
    };
    const auto range = [](const RangeAndAoaMeasurement &m) { return RangeMeasurement{m.time, m.range, m.rangeSigma}; };
    // All cases are stamped 1.01, just past the newest sample at 1.0, which makes them
    // non-delayed. An azimuth of 1.565 lies about 0.006 short of pi/2 and selects the combined
    // update. Otherwise angles and range are judged separately: an elevation of 3.2, beyond pi,
    // costs only the angles, and a negative range only the range, both ending in Success. A range
    // that is not a number also lets the angles in, but the status reports invalid input.
    const Case cases[] = {
        {"angles and range", measurement(1.01, 2.1, 0.12, 0.05),
         [&](auto &f, const auto &m, const auto &s) {
             f.propAndMeasUpdateAoA(aoa(m), s);
             f.propAndMeasUpdateRange(range(m), s);
         },
         SensorFusionStatus::Success, "LumoEKF: range measurement update done in the non-delayed measurement at t = "},
        {"near the side axis", measurement(1.01, 2.1, 0.12, 1.565),
         [&](auto &f, const auto &m, const auto &s) { f.propAndMeasUpdateAlt(m, s); }, SensorFusionStatus::Success,
         "Alternative Range&AoA measurement update done in the non-delayed measurement"},
        {"negative range", measurement(1.01, -1, 0.12, 0.05),
         [&](auto &f, const auto &m, const auto &s) { f.propAndMeasUpdateAoA(aoa(m), s); }, SensorFusionStatus::Success,
         "LumoEKF error: Lumo range measurement with negative range rejected at t = 1.010000 s"},
        {"elevation 3.2", measurement(1.01, 2.1, 3.2, 0.05),
         [&](auto &f, const auto &m, const auto &s) { f.propAndMeasUpdateRange(range(m), s); },
         SensorFusionStatus::Success, "LumoEKF error: Lumo AoA measurement rejected - Invalid angles."},
        {"range not a number", measurement(1.01, kNaN, 0.12, 0.05),
         [&](auto &f, const auto &m, const auto &s) {
             f.propAndMeasUpdateAoA(aoa(m), s);
             f.propAndMeasUpdateRange(range(m), s);
         },
         SensorFusionStatus::FailInvalidLumoInput, "LumoEKF error: Lumo range measurement rejected - Invalid range."},
    };
    for (const Case &c : cases) {
        LumoSensorFusionEKF f = initialised(history, 0.5);
        // The copy is taken before the measurement, so both filters start from the same state,
        // initialised at 0.5 and carried to 1.0.
        LumoSensorFusionEKF expected = f;
        CaptureSink capture;
        f.propAndMeasUpdateMain(c.m, history);
        c.same(expected, c.m, history.imuDataBuffer.back());
        // The direct updates do not save a snapshot while propAndMeasUpdateMain does, so it is
        // taken by hand before the filters are compared.
        expected.takeSnapshot();
        expectSameFilter(f, expected);
        EXPECT_EQ(f.status, c.status) << c.name;
        // The snapshot moves to the measurement's time even when one half of the measurement was
        // refused.
        EXPECT_EQ(f.snapshotTime, 1.01) << c.name;
        EXPECT_TRUE(capture.contains(c.line)) << c.name;
        // This line tells which road was taken, separate updates or the combined one. It is also
        // expected for elevation 3.2, whose angles are refused.
        EXPECT_EQ(capture.contains("LumoEKF: AoA measurement update done in the non-delayed"),
                  std::string(c.name) != "near the side axis")
            << c.name;
    }
}

// The delayed path's edges, against a filter initialised at 0.5 and carried to 1.0.
TEST_F(MeasurementStep, DelayedMeasurementEdges) {
    const IMUHistory history = turningHistory(0, 1);
    IMUHistory later = history; // the oldest samples gone: nothing at or before the snapshot
    // After this the oldest sample left is later than 0.5, the snapshot time, so there is nothing
    // to start the replay from.
    for (int k = 0; k < 30; ++k) {
        later.popOldest();
    }
    const char *aborted = "LumoEKF error: Aborting measurement update with a delayed measurement at t = ";
    struct Case {
        const char *name;
        std::function<void(LumoSensorFusionEKF &)> setUp;
        RangeAndAoaMeasurement m;
        const IMUHistory *history;
        SensorFusionStatus status;
        bool changes;
        const char *line;
    };
    // Refusals come in two kinds. Input that is not finite gives FailInvalidLumoInput for the
    // whole measurement, unlike the non-delayed road, which still uses the good half. A time that
    // cannot be reached from the samples gives FailRejectedLumoMeas; for the filter moved ahead to
    // 1.5, a measurement at 1.2 is late although the history ends at 1.0. A negative range, or
    // range 0 near the side axis, is logged as refused but the step still completes with Success.
    const Case cases[] = {
        {"between samples", nullptr, measurement(0.73, 2, 0.1, 0.1), &history, SensorFusionStatus::Success, true,
         "LumoEKF: range measurement update done in the delayed measurement at t = 0.730000 s"},
        {"filter ahead of the history", [&](auto &f) { f.propagateForMeasurement(history.imuDataBuffer.back(), 1.5); },
         measurement(1.2, 2, 0.1, 0.1), &history, SensorFusionStatus::FailRejectedLumoMeas, false, aborted},
        {"older than every sample", nullptr, measurement(-0.5, 2, 0.1, 0.1), &history,
         SensorFusionStatus::FailRejectedLumoMeas, false, aborted},
        {"snapshot older than every sample", nullptr, measurement(0.8, 2, 0.1, 0.1), &later,
         SensorFusionStatus::FailRejectedLumoMeas, false, aborted},
        {"not a number", nullptr, measurement(0.73, 2, kNaN, 0.1), &history, SensorFusionStatus::FailInvalidLumoInput,
         false, "Invalid angles or range."},
        {"time not a number", nullptr, measurement(kNaN, 2, 0.1, 0.1), &history,
         SensorFusionStatus::FailInvalidLumoInput, false, "Invalid angles or range."},
        {"infinite sigma", [](auto &) {},
         [] {
             // No parameter of measurement() is used for the sigmas here, so the infinite one is
             // set on the finished object.
             RangeAndAoaMeasurement m = measurement(0.73, 2, 0.1, 0.1);
             m.rangeSigma = std::numeric_limits<double>::infinity();
             return m;
         }(),
         &history, SensorFusionStatus::FailInvalidLumoInput, false, "Invalid angles or range."},
        {"near the side axis", nullptr, measurement(0.73, 2, 0.1, 1.565), &history, SensorFusionStatus::Success, true,
         "Alternative Range&AoA measurement update done in the delayed measurement at t = 0.730000 s"},
        {"near the side axis with range 0", nullptr, measurement(0.73, 0, 0.1, 1.565), &history,
         SensorFusionStatus::Success, true,
         "LumoEKF error: Delayed lumo range&Aoa measurement to be used in the alternative measurement update rejected "
         "- Invalid angles or range."},
        {"negative range", nullptr, measurement(0.73, -2, 0.1, 0.1), &history, SensorFusionStatus::Success, true,
         "LumoEKF error: Delayed Lumo range measurement with negative range rejected at t = 0.730000 s"},
    };
    for (const Case &c : cases) {
        LumoSensorFusionEKF f = initialised(history, 0.5);
        // Most cases pass nullptr, which makes an empty std::function; calling that would throw
        // std::bad_function_call.
        if (c.setUp) {
            c.setUp(f);
        }
        const LumoSensorFusionEKF before = f;
        CaptureSink capture;
        f.propAndMeasUpdateMain(c.m, *c.history);
        EXPECT_EQ(f.status, c.status) << c.name;
        EXPECT_TRUE(capture.contains(c.line)) << c.name;
        if (c.changes) {
            // A completed step leaves the filter at the newest sample and the snapshot at the
            // measurement, so a still later delayed measurement can start from there.
            EXPECT_EQ(f.time, c.history->timeBuffer.back()) << c.name;
            EXPECT_EQ(f.snapshotTime, c.m.time) << c.name;
        } else {
            // The status is the one thing a refusal may change. It was checked above and is put
            // back so that the comparison covers everything else.
            f.status = before.status;
            expectSameFilter(f, before);
        }
    }
}

// A measurement at a sample's time, or older than the last update, still reaches the state, from
// the state at that sample or at the last update.
TEST_F(MeasurementStep, DelayedMeasurementsAtASampleOrBeforeTheLastUpdate) {
    const IMUHistory history = turningHistory(0, 1);
    // This is the history as it stood at the time of the measurement, for the filter that receives
    // it without delay.
    const IMUHistory upTo060 = turningHistory(0, 0.6);
    {
        // At a sample's time: the same as arriving then.
        LumoSensorFusionEKF delayed = initialised(history, 0.5);
        LumoSensorFusionEKF inOrder = initialised(upTo060, 0.5);
        // The time is read from the buffer rather than written out, so it equals the sample's time
        // to the last bit.
        const RangeAndAoaMeasurement m = measurement(history.timeBuffer[30], 2.2, 0.15, 0.12);
        CaptureSink capture;
        delayed.propAndMeasUpdateMain(m, history);
        // With the measurement exactly at a sample there is no time left to cover between the two,
        // and the filter logs this line; the result must still agree with the run in order.
        EXPECT_TRUE(capture.contains("Attempted to propagate state to the past"));
        inOrder.propAndMeasUpdateMain(m, upTo060);
        // The filter that got the measurement in time is carried over the samples that came
        // afterwards, which brings both filters to 1.0 for the comparison.
        inOrder.dynamicPropMain(history);
        EXPECT_EQ(delayed.snapshotTime, inOrder.snapshotTime);
        // The two roads may round differently, so the states are compared within a relative 1e-12
        // and not for equality.
        EXPECT_LT(relativeDifference(delayed.snapshotX, inOrder.snapshotX), 1e-12);
        EXPECT_LT(relativeDifference(delayed.x, inOrder.x), 1e-12);
        EXPECT_LT(relativeDifference(information(delayed.R), information(inOrder.R)), 1e-12);
        EXPECT_EQ(delayed.time, 1.0);
    }
    {
        // Older than the last update: applied to the state saved then.
        LumoSensorFusionEKF f = initialised(history, 0.5);
        const LumoSensorFusionEKF before = f;
        CaptureSink capture;
        f.propAndMeasUpdateMain(measurement(0.41, 2.2, 0.15, 0.12), history);
        // The state cannot be taken back to 0.41, so the measurement is applied at the saved 0.5
        // and the snapshot time stays there.
        EXPECT_EQ(f.snapshotTime, 0.5);
        EXPECT_EQ(f.time, history.timeBuffer.back());
        EXPECT_EQ(f.status, SensorFusionStatus::Success);
        // The change in the saved state proves that the old measurement was used and not merely
        // accepted with a Success status.
        EXPECT_GT(relativeDifference(f.snapshotX, before.snapshotX), 1e-3);
        EXPECT_TRUE(capture.contains(Level::Error, "LumoEKF error: Attempted to propagate state to the past"));
    }
}

TEST_F(MeasurementStep, AnInitialisedFilterNeedsAHistory) {
    LumoSensorFusionEKF f = filterAt(1, vec(0, 2, 0));
    const LumoSensorFusionEKF before = f;
    CaptureSink capture;
    f.propAndMeasUpdateMain(measurement(1.1, 2, 0, 0), IMUHistory());
    expectSameFilter(f, before);
    EXPECT_TRUE(capture.contains(Level::Error, "LumoEKF: imuHistory is empty in propAndMeasUpdateMain()"));
    // The missing end line shows that the step returned early, before any update.
    EXPECT_FALSE(capture.contains("propAndMeasUpdateMain end"));
}

TEST_F(MeasurementStep, DynamicPropagation) {
    const IMUHistory history = turningHistory(1, 2);
    struct Case {
        const char *name;
        double time;
        // Held by value, so that a case can be given a temporary empty history.
        const IMUHistory history;
        double after;
        const char *line;
    };
    // To advance, the filter needs a sample at or before its own time to interpolate from:
    // starting at 1.31 or 1.3 it reaches 2.0, but starting at 0.5, before the first sample at 1.0,
    // it stays put. A filter already at the last sample has nothing to do, which is logged as
    // well.
    const Case cases[] = {
        {"inside", 1.31, history, 2.0, nullptr},
        {"at a sample", 1.3, history, 2.0, nullptr},
        {"empty history", 1.31, IMUHistory(), 1.31, "LumoEKF error: imuHistory is empty in dynamicPropMain()"},
        {"before the history", 0.5, history, 0.5,
         "LumoEKF error: Could not complete dynamic propagation because the filter tries to advance to a new IMUData "
         "without a preceding one to interpolate from, Filter time = 0.500000 s, new IMU time = 1.000000 s"},
        {"after the history", 2.0, history, 2.0,
         "LumoEKF: The filter time is already ahead of all the current IMU data - No propagation is done. Filter time "
         "= 2.000000 s, last IMU time = 2.000000 s"},
    };
    for (const Case &c : cases) {
        LumoSensorFusionEKF f = filterAt(c.time, vec(0, 2, 0));
        CaptureSink capture;
        f.dynamicPropMain(c.history);
        EXPECT_NEAR(f.time, c.after, 1e-12) << c.name;
        // The first coordinate starts at 0 and the turning moves it, so it differs from 0 exactly
        // when the filter has advanced.
        EXPECT_EQ(f.x(0) != 0, c.after != c.time) << c.name;
        if (c.line) {
            EXPECT_TRUE(capture.contains(Level::Error, c.line)) << c.name;
        }
    }
    // Without a first measurement there is no state to carry, so propagation must leave the filter
    // as it was constructed.
    LumoSensorFusionEKF uninitialised;
    uninitialised.dynamicPropMain(history);
    expectSameFilter(uninitialised, LumoSensorFusionEKF());
}

} // namespace
