/*
 * Checks what a filter reports from its stored state: angles, covariance, measurement models, text
 * and solution. Most tests set x and R directly through filterAt instead of feeding measurements,
 * so the expected values can be worked out by hand. Lever arms are static and shared by all
 * filters; the fixture zeroes them around each test, which lets a test change them without
 * affecting the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "EKFTestSupport.h"
#include "platform/log.h"

using namespace sftest;
using LumoSensorFusion::SensorFusionSolution;
using LumoSensorFusion::SensorLeverArms;
using qvmatrix::QVMatrix;

namespace {

constexpr double kPi = std::numbers::pi;

using FilterState = FilterTest;

// A new filter has an identity R and hence unit covariance, unlike one that has been reset, whose
// R is zero.
TEST_F(FilterState, NewFilterIsUninitialisedAtTheOrigin) {
    const LumoSensorFusionEKF f;
    EXPECT_EQ(f.status, SensorFusionStatus::FailUninitialized);
    EXPECT_FALSE(f.isInitialized);
    EXPECT_EQ(f.time, 0);
    EXPECT_EQ(f.getRange(), 0);
    EXPECT_EQ(f.getElevation(), 0);
    EXPECT_EQ(f.getAzimuth(), 0);
    expectNear(f.getStateAndCovariance().covariance, diag(1, 1, 1), 0);
    expectNear(f.snapshotR, diag(1, 1, 1), 0);
    EXPECT_EQ(f.stateToString(), "LumoEKF not initialized");

    platform::log::CaptureSink capture;
    f.logState();
    EXPECT_TRUE(capture.contains(platform::log::Level::Default, "Filter is not initialized yet."));

    SensorFusionSolution s;
    // Nonzero values beforehand show that getSolution really writes the zeros, while targetId
    // shows a field it leaves alone.
    s.time = s.range = s.elevation = s.azimuth = s.rangeSigma = s.elevationSigma = s.azimuthSigma = 5;
    s.targetId = 9;
    f.getSolution(s);
    EXPECT_EQ(s.time + s.range + s.elevation + s.azimuth + s.rangeSigma + s.elevationSigma + s.azimuthSigma, 0);
    EXPECT_EQ(s.status, SensorFusionStatus::FailUninitialized);
    EXPECT_EQ(s.targetId, 9u);
}

// The covariance is the inverse of R'R. In the third case the upper left block of R'R is {1, 1; 1,
// 2} with determinant 1, which inverts to {2, -1; -1, 1}.
TEST_F(FilterState, CovarianceFromSqrtInfo) {
    struct Case {
        Matrix3 R;
        Matrix3 P;
    };
    const Case cases[] = {
        {diag(2, 1, 0.5), diag(0.25, 1, 4)},
        {diag(-2, 1, 1), diag(0.25, 1, 1)}, // a negative diagonal gives the same information
        {mat({{1, 1, 0}, {0, 1, 0}, {0, 0, 1}}), mat({{2, -1, 0}, {-1, 1, 0}, {0, 0, 1}})},
    };
    for (const Case &c : cases) {
        expectNear(LumoSensorFusionEKF::covarianceFromSqrtInfo(c.R), c.P, 1e-15);
    }
}

TEST_F(FilterState, ResetZeroesEverythingAndMakesTheCovarianceInfinite) {
    LumoSensorFusionEKF f = filterAt(3, vec(1, 2, 3));
    f.reset();
    EXPECT_EQ(f.status, SensorFusionStatus::FailUninitialized);
    EXPECT_FALSE(f.isInitialized);
    EXPECT_EQ(f.time, 0);
    EXPECT_EQ(f.snapshotTime, 0);
    EXPECT_EQ(maxAbs(f.x) + maxAbs(f.snapshotX) + maxAbs(f.R) + maxAbs(f.snapshotR), 0);

    platform::log::CaptureSink capture;
    // A zero R carries no information and cannot be inverted. The result is infinite in all nine
    // elements, off the diagonal too, and comes with a logged warning.
    const Matrix3 P = LumoSensorFusionEKF::covarianceFromSqrtInfo(f.R);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(P(k), std::numeric_limits<double>::infinity());
    }
    EXPECT_TRUE(capture.contains("Warning: matrix is singular to working precision."));
}

// Elevation turns from x1 towards x2, and azimuth is the arcsine of x0 over the distance. A point
// straight behind, at (0, -1, 0), therefore has elevation pi and azimuth 0, and the origin must
// give zeros instead of a division by zero.
TEST_F(FilterState, AnglesAtTheAxes) {
    struct Case {
        StateVector x;
        double elevation;
        double azimuth;
    };
    const Case cases[] = {
        {vec(0, 1, 0), 0, 0},    {vec(1, 0, 0), 0, kPi / 2}, {vec(-1, 0, 0), 0, -kPi / 2}, {vec(0, 0, 1), kPi / 2, 0},
        {vec(0, -1, 0), kPi, 0}, {vec(0, 0, 0), 0, 0},       {vec(1, 1, 0), 0, kPi / 4},   {vec(0, 1, -1), -kPi / 4, 0},
    };
    for (const Case &c : cases) {
        const LumoSensorFusionEKF f = filterAt(0, c.x);
        EXPECT_NEAR(f.getElevation(), c.elevation, 1e-15) << c.x(0) << c.x(1) << c.x(2);
        EXPECT_NEAR(f.getAzimuth(), c.azimuth, 1e-15) << c.x(0) << c.x(1) << c.x(2);
        EXPECT_NEAR(f.getElevationDeg(), c.elevation * 180 / kPi, 1e-13);
        EXPECT_NEAR(f.getAzimuthDeg(), c.azimuth * 180 / kPi, 1e-13);
    }
}

TEST_F(FilterState, MeasurementModelOnTheSideAxis) {
    StateVector h;
    // Filled with nines so that an element the model failed to write would show up. On the x0 axis
    // the distance in the x1-x2 plane is zero and the angle derivatives are undefined; the model
    // must return zero rows for them, while the range row is still x over its length.
    Matrix3 H = mat({{9, 9, 9}, {9, 9, 9}, {9, 9, 9}});
    LumoSensorFusionEKF::measurementModel(h, H, vec(1, 0, 0));
    expectNear(h, vec(1, 0, kPi / 2), 1e-15);
    expectNear(H, mat({{1, 0, 0}, {0, 0, 0}, {0, 0, 0}}), 0);
}

// At the origin there is no direction to differentiate along. The range itself is written as 0,
// but its row and the angle outputs must keep the sevens put there beforehand.
TEST_F(FilterState, ModelsAtTheOriginLeaveTheirOutputs) {
    QVMatrix<1, 1> range;
    range(0) = 7;
    QVMatrix<1, 3> row;
    row.WriteValue(7);
    QVMatrix<2, 1> angles;
    angles.WriteValue(7);
    QVMatrix<2, 3> rows;
    rows.WriteValue(7);
    LumoSensorFusionEKF::rangeModel(range, row, vec(0, 0, 0));
    LumoSensorFusionEKF::aoaModel(angles, rows, vec(0, 0, 0));
    EXPECT_EQ(range(0), 0);
    EXPECT_EQ(maxAbs(row), 7);
    EXPECT_EQ(angles(0) + angles(1), 14);
    EXPECT_EQ(rows(0, 0), 7);
}

TEST_F(FilterState, LeverArmsMoveOnlyTheirOwnOutput) {
    const StateVector x = vec(0.5, 2, -0.3);
    const LumoSensorFusionEKF f = filterAt(0, x);
    // Baseline readings with zero arms; x lies off the axes, so an arm's shift shows in the
    // readings it affects.
    const double range = f.getRange(), el = f.getElevation(), az = f.getAzimuth();
    struct Case {
        SensorLeverArms arms;
        bool rangeMoves;
        bool anglesMove;
    };
    const Case cases[] = {
        {SensorLeverArms({0, 0, 0}, {0, 0.1, 0}, {0, 0, 0}), true, false},
        {SensorLeverArms({0, 0, 0}, {0, 0, 0}, {0.05, 0, 0.05}), false, true},
        {SensorLeverArms({0.2, 0.2, 0.2}, {0, 0, 0}, {0, 0, 0}), false, false},
    };
    for (const Case &c : cases) {
        // Takes effect on the filter already built, since the getters read the shared arms. The
        // third case shows that the propagation arm changes none of the three readings.
        LumoSensorFusionEKF::setLeverArms(c.arms);
        EXPECT_EQ(f.getRange() != range, c.rangeMoves);
        EXPECT_EQ(f.getElevation() != el, c.anglesMove);
        EXPECT_EQ(f.getAzimuth() != az, c.anglesMove);
        StateVector h;
        Matrix3 H;
        LumoSensorFusionEKF::measurementModel(h, H, x);
        // Exact equality: the model and the getters must apply the arms in the same way, or
        // innovations would disagree with the reported values.
        EXPECT_EQ(h(0), f.getRange());
        EXPECT_EQ(h(1), f.getElevation());
        EXPECT_EQ(h(2), f.getAzimuth());
    }
    // Nine different numbers, so swapped arms or components would be noticed.
    LumoSensorFusionEKF::setLeverArms(SensorLeverArms({1, 2, 3}, {4, 5, 6}, {7, 8, 9}));
    const auto arms = LumoSensorFusionEKF::getLeverArms();
    EXPECT_EQ(arms.propagationLeverArm(2), 3);
    EXPECT_EQ(arms.rangeLeverArm(0), 4);
    EXPECT_EQ(arms.aoaLeverArm(1), 8);
}

// Central differences of h over the state at random states away from the axes.
TEST_F(FilterState, ModelJacobiansMatchCentralDifferences) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-3, 3);
        LumoSensorFusionEKF::setLeverArms(
            SensorLeverArms({0, 0, 0}, {u(rng) / 30, u(rng) / 30, u(rng) / 30}, {u(rng) / 30, u(rng) / 30, 0}));
        // Keeping x1 at 0.5 or more, against arm components of at most 0.1, stays clear of the x0
        // axis, where the angle derivatives grow without bound, and of the jump in elevation
        // behind the device.
        const StateVector x = vec(u(rng), std::fabs(u(rng)) + 0.5, u(rng));
        StateVector h;
        Matrix3 H;
        LumoSensorFusionEKF::measurementModel(h, H, x);
        // Small enough for the differences' truncation error and large enough for their rounding
        // error to stay well below the 1e-7 tolerance.
        const double step = 1e-6;
        for (int j = 0; j < 3; ++j) {
            StateVector plus = x, minus = x;
            plus(j) += step;
            minus(j) -= step;
            StateVector hp, hm;
            Matrix3 scratch;
            LumoSensorFusionEKF::measurementModel(hp, scratch, plus);
            LumoSensorFusionEKF::measurementModel(hm, scratch, minus);
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(H(i, j), (hp(i) - hm(i)) / (2 * step), 1e-7)
                    << "seed " << seed << " (" << i << "," << j << ")";
            }
        }
    }
}

// Each row ends with a semicolon, the last one included, and text that is compared whole fixes the
// number of decimals as well.
TEST_F(FilterState, TextDumps) {
    EXPECT_EQ(LumoSensorFusionEKF::matrixToString(diag(1, 1, 1)),
              "1.000000,0.000000,0.000000;0.000000,1.000000,0.000000;0.000000,0.000000,1.000000;");
    EXPECT_EQ(LumoSensorFusionEKF::matrixToString(mat({{1, 2, 3}, {4, 5, 6}, {7, 8, -9.5}})),
              "1.000000,2.000000,3.000000;4.000000,5.000000,6.000000;7.000000,8.000000,-9.500000;");

    const LumoSensorFusionEKF f = filterAt(12.25, vec(1, 1, 0));
    EXPECT_EQ(f.stateToString(), "t = 12.250 s, Range: 1.414 m, El: 0.000 deg, Az: 45.000 deg");
    platform::log::CaptureSink capture;
    f.logState();
    EXPECT_TRUE(capture.contains(platform::log::Level::Default,
                                 "Filter state at t = 12.250 s: X = [1.000,1.000,0.000] m, El: 0.000 deg, Az: 45.000"));
}

TEST_F(FilterState, SolutionFromTheStateAndItsCovariance) {
    LumoSensorFusionEKF f = filterAt(4.5, vec(0, 2, 0), 0.1);
    // Replaces the equal sigmas set by filterAt with three different ones, so that a mix-up of
    // axes changes the result.
    f.R = diag(1 / 0.3, 1 / 0.1, 1 / 0.2); // sigmas 0.3, 0.1, 0.2 along x0, x1, x2
    f.status = SensorFusionStatus::WarningImprobableMotionState;
    SensorFusionSolution s;
    s.ticketIds = {3};
    f.getSolution(s);
    EXPECT_EQ(s.time, 4.5);
    EXPECT_NEAR(s.range, 2, 1e-15);
    EXPECT_NEAR(s.elevation, 0, 1e-15);
    EXPECT_NEAR(s.azimuth, 0, 1e-15);
    // At (0, 2, 0) the range runs along x1, so its sigma is that axis's 0.1 m. Elevation moves
    // with x2 and azimuth with x0, and dividing by the 2 m distance gives 0.1 and 0.15 rad, about
    // 5.73 and 8.59 degrees. The solution holds degrees, whereas getElevation and getAzimuth
    // return radians.
    EXPECT_NEAR(s.rangeSigma, 0.1, 1e-12);
    EXPECT_NEAR(s.elevationSigma, 0.1 * 180 / kPi, 1e-10); // 0.2 m across at 2 m
    EXPECT_NEAR(s.azimuthSigma, 0.15 * 180 / kPi, 1e-10);
    // A warning status is passed on unchanged, and the ids set before the call survive it.
    EXPECT_EQ(s.status, SensorFusionStatus::WarningImprobableMotionState);
    EXPECT_EQ(s.ticketIds, (std::set<uint16_t>{3}));
}

} // namespace
