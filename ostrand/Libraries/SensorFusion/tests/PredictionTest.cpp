/*
 * Checks that the static predictMeasurement fills the innovation nu and its covariance S without
 * altering the filter it is given. Each numeric test first works out the state x and square-root
 * information R that the prediction should start from, then lets expectedAt turn them into
 * reference values through the measurement model. The measurement time selects the path: at or
 * ahead of the filter the current state is used, while behind it the saved snapshot is carried
 * forward through the IMU history. A delayed measurement that the history cannot bracket must
 * throw instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "EKFTestSupport.h"
#include "platform/log.h"

using namespace sftest;
using platform::log::CaptureSink;
using Level = platform::log::Level;

namespace {

using Prediction = FilterTest;

struct Predicted {
    StateVector nu;
    Matrix3 S;
};

// The -99 fill makes an output element that the call never writes show up as a mismatch in the
// caller's comparison. The copy taken beforehand lets every prediction also prove that the filter
// stayed unchanged.
Predicted predict(const LumoSensorFusionEKF &f, const IMUHistory &history, const RangeAndAoaMeasurement &m) {
    Predicted p;
    p.nu.WriteValue(-99);
    p.S.WriteValue(-99);
    const LumoSensorFusionEKF before = f;
    LumoSensorFusionEKF::predictMeasurement(f, p.nu, p.S, history, m);
    expectSameFilter(f, before);
    return p;
}

// nu = z - h and S = H P H' + Rz at the given state, from first principles.
Predicted expectedAt(const StateVector &x, const Matrix3 &R, const RangeAndAoaMeasurement &m) {
    StateVector h;
    Matrix3 H;
    LumoSensorFusionEKF::measurementModel(h, H, x);
    Predicted p;
    // The component order is range, elevation, azimuth, and the noise variances below follow the
    // same order. The angle differences are plain subtractions.
    p.nu = vec(m.range - h(0), m.elevation - h(1), m.azimuth - h(2));
    p.S = times(times(H, LumoSensorFusionEKF::covarianceFromSqrtInfo(R)), transposeOf(H));
    p.S(0, 0) += m.rangeSigma * m.rangeSigma;
    p.S(1, 1) += m.elevationSigma * m.elevationSigma;
    p.S(2, 2) += m.azimuthSigma * m.azimuthSigma;
    return p;
}

void expectPredicted(const Predicted &actual, const Predicted &expected, double tol = 1e-12) {
    EXPECT_LT(relativeDifference(actual.nu, expected.nu), tol);
    EXPECT_LT(relativeDifference(actual.S, expected.S), tol);
}

// Hides the longer sftest function of the same name inside this namespace, so the call in the body
// has to be qualified to reach it.
IMUHistory turningHistory(double t0, double t1) {
    return sftest::turningHistory(t0, t1, {0.1, -0.2, 0.3}, 0.02, {0.05, 0, 0});
}

// Equal times count as a refused step: the error is logged, yet the prediction still comes out,
// computed from the filter's unmoved state.
TEST_F(Prediction, AtTheFilterTimeFromItsOwnState) {
    const LumoSensorFusionEKF f = filterAt(10.0, vec(0.3, 2, -0.2), 0.1);
    const RangeAndAoaMeasurement m = measurement(10.0, 2.1, -0.05, 0.2);
    CaptureSink capture;
    expectPredicted(predict(f, stillHistory(9, 10), m), expectedAt(f.x, f.R, m));
    EXPECT_TRUE(capture.contains(Level::Error, "LumoEKF error: Trying to propagate state backward from time "
                                               "10.000000 to time 10.000000"));
}

TEST_F(Prediction, AheadOfTheFilterWithTheNewestSample) {
    const IMUHistory history = stillHistory(9, 10);
    const LumoSensorFusionEKF f = filterAt(10.0, vec(0.3, 2, -0.2), 0.1);
    const RangeAndAoaMeasurement m = measurement(10.02, 2.1, -0.05, 0.2);
    // At rest the state stays and P grows by the noise, as the filter's own propagation does it.
    LumoSensorFusionEKF moved = f;
    // Takes the same step from 10.0 to 10.02 with the newest sample that the prediction has to
    // take internally, so moved holds the reference x and R.
    ASSERT_TRUE(moved.propagateForMeasurement(history.imuDataBuffer.back(), 10.02));
    expectNear(moved.x, f.x, 0);
    expectPredicted(predict(f, history, m), expectedAt(moved.x, moved.R, m));

    CaptureSink capture;
    // With an empty history there is no sample to step with, so the result is the one for the
    // state at 10.0 although the measurement is stamped 10.02.
    expectPredicted(predict(f, IMUHistory(), m), expectedAt(f.x, f.R, m));
    EXPECT_TRUE(capture.contains(Level::Error, "LumoEKF error: No IMU data to predict a measurement with"));
}

// A delayed prediction starts from the snapshot and follows the history as a rewind would.
TEST_F(Prediction, DelayedFromTheSnapshotThroughTheHistory) {
    const IMUHistory history = turningHistory(0, 2);
    LumoSensorFusionEKF f;
    f.propAndMeasUpdateMain(measurement(1.0, 2, 0.1, 0.2), history);
    // The update at 1.0 must leave the filter at 2.0, the end of the history; only then do all the
    // case times below lie behind the filter and take the delayed path.
    ASSERT_EQ(f.time, 2.0);
    struct Case {
        double t;
        const char *line; // the refused step's message, if any
    };
    const Case cases[] = {
        {1.51, nullptr},
        {1.5, "LumoEKF error: Either IMU data comes not in chronological order"},
        {0.7, "LumoEKF error: Either IMU data comes not in chronological order"}, // the snapshot itself
    };
    for (const Case &c : cases) {
        const RangeAndAoaMeasurement m = measurement(c.t, 2.2, 0.1, 0.1);
        LumoSensorFusionEKF rewound = f;
        rewound.x = f.snapshotX;
        rewound.R = f.snapshotR;
        rewound.time = f.snapshotTime;
        // Starts at the first sample pair and relies on propagateToIMU refusing a pair whose later
        // sample is not ahead of the filter, so pairs that end before the snapshot change neither
        // state nor time.
        for (size_t i = 1; i < history.size() && history.timeBuffer[i] <= c.t; ++i) {
            rewound.propagateToIMU(history.imuDataBuffer[i - 1], history.imuDataBuffer[i]);
        }
        if (rewound.time < c.t) {
            // upper_bound finds the first sample strictly later than c.t, so iM - 1 and iM enclose
            // the remaining partial step.
            const size_t iM =
                static_cast<size_t>(std::upper_bound(history.timeBuffer.begin(), history.timeBuffer.end(), c.t) -
                                    history.timeBuffer.begin());
            rewound.propagateToTime(history.imuDataBuffer[iM - 1], history.imuDataBuffer[iM], c.t);
        }
        // Created after the reference is complete, because the refused steps in the loop above log
        // LumoEKF errors of their own that would spoil the check for a silent prediction.
        CaptureSink capture;
        expectPredicted(predict(f, history, m), expectedAt(rewound.x, rewound.R, m));
        if (c.line) {
            EXPECT_TRUE(capture.contains(Level::Error, c.line)) << c.t;
        } else {
            EXPECT_FALSE(capture.contains(Level::Error, "LumoEKF")) << c.t;
        }
    }
}

TEST_F(Prediction, ADelayedMeasurementWithoutHistoryAroundItRaises) {
    const IMUHistory history = turningHistory(1, 2);
    struct Case {
        const char *name;
        double filterTime;
        double snapshotTime;
        double t;
        bool raises;
    };
    // The history spans 1 to 2. Both the measurement and the snapshot must lie inside it, and
    // equality with the newest sample already counts as outside. The last case is ahead of its
    // filter, so the snapshot plays no part.
    const Case cases[] = {
        {"bracketed", 2.5, 1.2, 1.5, false},
        {"not older than the newest sample", 2.5, 1.2, 2.0, true},
        {"snapshot not older than the newest sample", 2.5, 2.0, 1.5, true},
        {"older than every sample", 2.5, 1.2, 0.9, true},
        {"snapshot older than every sample", 2.5, 0.9, 1.5, true},
        {"not delayed", 1.5, 1.2, 2.5, false},
    };
    for (const Case &c : cases) {
        LumoSensorFusionEKF f = filterAt(c.filterTime, vec(0, 2, 0));
        f.snapshotTime = c.snapshotTime;
        StateVector nu;
        Matrix3 S;
        nu.WriteValue(-99);
        S.WriteValue(-99);
        try {
            LumoSensorFusionEKF::predictMeasurement(f, nu, S, history, measurement(c.t, 2, 0, 0));
            EXPECT_FALSE(c.raises) << c.name;
        } catch (const std::runtime_error &e) {
            EXPECT_TRUE(c.raises) << c.name;
            EXPECT_STREQ(e.what(), "In delayed path but no delay is found!");
            // Both elements still hold their -99 fill, which shows that the exception leaves
            // before the outputs are written.
            EXPECT_EQ(nu(0) + S(0, 0), -198) << c.name;
        }
    }
}

TEST_F(Prediction, TheInnovationIsNotWrapped) {
    // This position has elevation -3.1, and the measured elevation is 3.1. The directions are only
    // about 0.083 rad apart, but the plain difference 3.1 - (-3.1) = 6.2 is what the prediction
    // returns.
    const LumoSensorFusionEKF f = filterAt(1.0, vec(0, 2 * std::cos(-3.1), 2 * std::sin(-3.1)));
    const Predicted p = predict(f, stillHistory(0, 1), measurement(1.0, 2, 3.1, 0));
    EXPECT_NEAR(p.nu(1), 6.2, 1e-12);
}

} // namespace
