/*
 * Checks the measurement side of the filter: turning range, elevation and azimuth into a position
 * with covariance, starting a filter from a first measurement, and the range, angle, joint and
 * position updates. The filter keeps a square-root information matrix R, with R'R the inverse of
 * the covariance, so the tests compare R'R or the covariance rebuilt from it, not R entry by
 * entry. Expected values come from simple geometry, from numerical differences or from the
 * textbook information form. Refused input is tested as closely as accepted input: state, time and
 * matrix must stay as they were, with a status or a log line telling why. Lever arms are set on
 * the class, not on one filter, so they go in before the filter is used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>

#include "EKFTestSupport.h"
#include "platform/log.h"

using namespace sftest;
using LumoSensorFusion::AoaMeasurement;
using LumoSensorFusion::RangeMeasurement;
using LumoSensorFusion::SensorLeverArms;
using platform::log::CaptureSink;
using qvmatrix::QVMatrix;
using Level = platform::log::Level;

namespace {

// Pi marks the accepted angle limits, and the two non-finite values stand for input that the
// guards have to refuse.
constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Updates = FilterTest;

// Inverts through qvmatrix, which writes the result into B and uses pivots and work as scratch
// space. The expected values are built with it, apart from the filter's own square-root
// arithmetic.
Matrix3 inverseOf(const Matrix3 &A) {
    QVMatrix<3, 1, int> pivots;
    QVMatrix<3, 64> work;
    Matrix3 B;
    qvmatrix::Inv(A, pivots, work, B);
    return B;
}

// The position is where the ray from the angle origin meets the sphere of radius r around the
// ranging origin. With the angle origin 0.2 m aside and r = 1, the ray keeps 0.2 on the first axis
// and reaches sqrt(1 - 0.04) = sqrt(0.96) ahead.
TEST_F(Updates, PolarToPosition) {
    struct Case {
        const char *name;
        SensorLeverArms arms;
        double r, el, az;
        StateVector x;
    };
    const Case cases[] = {
        {"ahead", {}, 2, 0, 0, vec(0, 2, 0)},
        {"right and up", {}, 2, kPi / 2, kPi / 6, vec(1, 0, std::sqrt(3.0))},
        {"range origin ahead", SensorLeverArms({0, 0, 0}, {0, 0.1, 0}, {0, 0, 0}), 1, 0, 0, vec(0, 1.1, 0)},
        {"angle origin aside", SensorLeverArms({0, 0, 0}, {0, 0, 0}, {0.2, 0, 0}), 1, 0, 0,
         vec(0.2, std::sqrt(0.96), 0)},
        // Shorter than the lever arms allow: the discriminant is taken as 0.
        {"too short", SensorLeverArms({0, 0, 0}, {1, 0, 0}, {0, 0, 0}), 0.5, 0, 0, vec(0, 0, 0)},
    };
    for (const Case &c : cases) {
        // The arms apply to the conversion below and also to getRange, which measures back from
        // the ranging origin; both have to see the same geometry for the round trip to hold.
        LumoSensorFusionEKF::setLeverArms(c.arms);
        StateVector x;
        Matrix3 P;
        LumoSensorFusionEKF::rangeElAz2x(x, P, c.r, c.el, c.az, 0.1, 0.1, 0.1, 0);
        expectNear(x, c.x, 1e-15);
        // The range is kept from the ranging origin whenever the geometry allows it.
        if (std::string(c.name) != "too short") {
            EXPECT_NEAR(filterAt(0, x).getRange(), c.r, 1e-15) << c.name;
        }
    }
}

// Straight ahead at 2 m an angle error moves the point sideways by 2 times the angle, so azimuth
// gives 4 * saz * saz on the first axis and elevation 4 * sel * sel on the third, while range acts
// on the second.
TEST_F(Updates, PolarCovariance) {
    const double sr = 0.05, sel = 0.02, saz = 0.03;
    StateVector x;
    Matrix3 P;
    LumoSensorFusionEKF::rangeElAz2x(x, P, 2, 0, 0, sr, sel, saz, 0);
    expectNear(P, diag(4 * saz * saz, sr * sr, 4 * sel * sel), 1e-18);

    CaptureSink capture;
    // Azimuth 1.565 is within 0.006 of pi / 2, where elevation hardly moves the point. The
    // fallback puts the range variance on the first axis, now the line of sight, and the azimuth
    // variance on both others; sel does not enter.
    LumoSensorFusionEKF::rangeElAz2x(x, P, 2, 0.3, 1.565, sr, sel, saz, 0.001);
    expectNear(P, diag(sr * sr, 4 * saz * saz, 4 * saz * saz), 1e-18);
    EXPECT_TRUE(capture.contains(Level::Default, "LumoEKF-rangeElAz2x: Az angle close to singularity - converting the "
                                                 "covariance matrix without measurement Jacobian"));

    // Away from the singularity the covariance is J M J' with J = d(r u)/d(r, el, az): each
    // uncertainty alone spreads along its own column, which central differences give.
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1, 1);
        // The range lies between 1 and 3 m, and the azimuth stays within 1.4, clear of the side
        // axis where the fallback would replace the Jacobian.
        const double r = 2 + u(rng), el = 3 * u(rng), az = 1.4 * u(rng);
        const double h = 1e-6;
        const std::function<StateVector(double, double, double)> position = [](double r, double el, double az) {
            StateVector p;
            Matrix3 ignored;
            LumoSensorFusionEKF::rangeElAz2x(p, ignored, r, el, az, 1, 1, 1, 0);
            return p;
        };
        // One sigma is 1 and the others are 0 in each round, so the covariance reduces to the
        // outer product of a single Jacobian column with itself. An error in one column cannot be
        // hidden by another.
        const double sigmas[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        for (int k = 0; k < 3; ++k) {
            LumoSensorFusionEKF::rangeElAz2x(x, P, r, el, az, sigmas[k][0], sigmas[k][1], sigmas[k][2], 0);
            // Shifts just the k-th input by h, so p1 - p0 divided by 2h approximates column k.
            const double d[3] = {k == 0 ? h : 0, k == 1 ? h : 0, k == 2 ? h : 0};
            const StateVector p1 = position(r + d[0], el + d[1], az + d[2]);
            const StateVector p0 = position(r - d[0], el - d[1], az - d[2]);
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    const double ji = (p1(i) - p0(i)) / (2 * h), jj = (p1(j) - p0(j)) / (2 * h);
                    EXPECT_NEAR(P(i, j), ji * jj, 1e-8) << seed << " " << k;
                }
            }
        }
    }
}

// A new filter takes position and covariance from the measurement and its time from the
// measurement as well: 10.5 s, not the history's end at 11 s. In the lever arm case the position
// is 1.1 m ahead, yet the angle variance scales with the measured range of 1 m.
TEST_F(Updates, InitialisationFromTheFirstMeasurement) {
    const IMUHistory history = stillHistory(10, 11);
    struct Case {
        const char *name;
        SensorLeverArms arms;
        RangeAndAoaMeasurement m;
        StateVector x;
        Matrix3 P;
        bool singular;
    };
    const double sr = 0.05, s = 0.04;
    const Case cases[] = {
        {"ahead", {}, measurement(10.5, 2, 0, 0, sr, s), vec(0, 2, 0), diag(4 * s * s, sr * sr, 4 * s * s), false},
        {"near the side axis",
         {},
         measurement(10.5, 2, 0, 1.565, sr, s),
         vec(2 * std::sin(1.565), 2 * std::cos(1.565), 0),
         diag(sr * sr, 4 * s * s, 4 * s * s),
         true},
        {"range lever arm", SensorLeverArms({0, 0, 0}, {0, 0.1, 0}, {0, 0, 0}), measurement(10.5, 1, 0, 0, sr, s),
         vec(0, 1.1, 0), diag(s * s, sr * sr, s * s), false},
    };
    for (const Case &c : cases) {
        LumoSensorFusionEKF::setLeverArms(c.arms);
        LumoSensorFusionEKF f;
        CaptureSink capture;
        ASSERT_TRUE(f.initialize(c.m, history)) << c.name;
        EXPECT_TRUE(f.isInitialized);
        EXPECT_EQ(f.time, 10.5);
        expectNear(f.x, c.x, 1e-15);
        // Compares covariances by relative difference, since turning P into R and back costs a few
        // digits.
        EXPECT_LT(relativeDifference(LumoSensorFusionEKF::covarianceFromSqrtInfo(f.R), c.P), 1e-12) << c.name;
        // The lower triangle has to be exactly zero, not merely small, because R is kept upper
        // triangular.
        EXPECT_EQ(f.R(1, 0) + f.R(2, 0) + f.R(2, 1), 0.0);
        EXPECT_TRUE(capture.contains(Level::Default, "LumoEKF: Initializing filter w/ range: "));
        EXPECT_TRUE(capture.contains(Level::Default, "LumoEKF: Initializing filter w/ state: ["));
        EXPECT_TRUE(capture.contains(Level::Default, "LumoEKF: initial P matrix "));
        // Near the side axis two messages are expected, one from the conversion and one from the
        // initialisation; in the other cases neither may appear.
        EXPECT_EQ(capture.contains("LumoEKF-rangeElAz2x: Az angle close to singularity"), c.singular) << c.name;
        EXPECT_EQ(capture.contains(Level::Default, "LumoEKF: Az angle close to singularity - initializing filter "
                                                   "covariance without measurement Jacobian"),
                  c.singular)
            << c.name;
    }
}

// Covers the reasons to refuse a first measurement: a range that is not positive, non-finite
// values, no motion samples, a time before the oldest sample, and a covariance without a Cholesky
// factor. A zero range sigma passes the value check but leaves no variance along the line of
// sight, so it fails at the last stage.
TEST_F(Updates, RefusedInitialisationsLeaveTheFilterUninitialised) {
    const IMUHistory history = stillHistory(10, 11);
    struct Case {
        const char *name;
        RangeAndAoaMeasurement m;
        IMUHistory history;
        const char *line;
    };
    const auto withSigma = [](double rangeSigma) {
        RangeAndAoaMeasurement m = measurement(10.5, 2, 0, 0);
        m.rangeSigma = rangeSigma;
        return m;
    };
    // Shared opening of the message for bad values. It is also logged for infinite or undefined
    // input, not just for a range below zero; the first case spells out the full text with its
    // numbers.
    const char *negative = "LumoEKF error: Aborted initializing filter due to negative range measurement w/ range: ";
    const Case cases[] = {
        {"zero range", measurement(10.5, 0, 0, 0), history,
         "LumoEKF error: Aborted initializing filter due to negative range measurement w/ range: 0.000000 m, El: "
         "0.000000 rad, and Az: 0.000000 rad at t = 10.500000 s"},
        {"negative range", measurement(10.5, -1, 0, 0), history, negative},
        {"range not a number", measurement(10.5, kNaN, 0, 0), history, negative},
        {"infinite range", measurement(10.5, kInf, 0, 0), history, negative},
        {"elevation not a number", measurement(10.5, 2, kNaN, 0), history, negative},
        {"time not a number", measurement(kNaN, 2, 0, 0), history, negative},
        {"infinite sigma", withSigma(kInf), history, negative},
        {"empty history", measurement(10.5, 2, 0, 0), IMUHistory(),
         "LumoEKF error: Trying to initialize EKF but IMU buffer is empty"},
        {"before the oldest sample", measurement(9.99, 2, 0, 0), history,
         "LumoEKF error: The measurement timestamp (9.990000) is older than the oldest IMU timestamp (10.000000) - "
         "rejecting the measurement for initialization"},
        {"no information", withSigma(0), history,
         "LumoEKF error: Aborted initializing filter - the initial covariance is not positive definite"},
    };
    for (const Case &c : cases) {
        LumoSensorFusionEKF f;
        CaptureSink capture;
        // An uninitialised filter treats the main entry point as a request to initialise, so the
        // refusal is tested through the call that normal use goes through.
        f.propAndMeasUpdateMain(c.m, c.history);
        EXPECT_TRUE(capture.contains(Level::Error, c.line)) << c.name;
        // Compared with a freshly built filter, so a refused attempt may not leave a half-written
        // state, time or matrix behind.
        expectSameFilter(f, LumoSensorFusionEKF());
    }
}

// The information form of an update: R'R gains H' Rz^-1 H at the old state, and the state moves
// by the information-weighted innovation.
TEST_F(Updates, UpdatesAddTheMeasurementsInformation) {
    struct Case {
        const char *name;
        int m; // measurement dimension
        std::function<bool(LumoSensorFusionEKF &, const StateVector &)> update;
    };
    const Case cases[] = {
        {"range", 1,
         [](LumoSensorFusionEKF &f, const StateVector &z) {
             QVMatrix<1, 1> zr, Rz;
             zr(0) = z(0);
             Rz(0) = 0.04 * 0.04;
             return f.measUpdateRange(zr, Rz);
         }},
        {"angles", 2,
         [](LumoSensorFusionEKF &f, const StateVector &z) {
             QVMatrix<2, 1> za;
             za(0) = z(1);
             za(1) = z(2);
             QVMatrix<2, 2> Rz;
             // The two angles get a small shared covariance, so this case also exercises noise
             // that is not diagonal.
             Rz(0, 0) = 0.02 * 0.02, Rz(0, 1) = Rz(1, 0) = 1e-5, Rz(1, 1) = 0.03 * 0.03;
             return f.measUpdateAoA(za, Rz);
         }},
        {"range and angles", 3,
         [](LumoSensorFusionEKF &f, const StateVector &z) {
             return f.measUpdateRangeAoA(z, diag(0.04 * 0.04, 0.02 * 0.02, 0.03 * 0.03));
         }},
    };
    for (const Case &c : cases) {
        for (unsigned seed : {31u, 32u, 33u}) {
            std::mt19937 rng(seed);
            std::uniform_real_distribution<double> u(-1, 1);
            LumoSensorFusionEKF f = filterAt(2, vec(u(rng), 2 + u(rng), u(rng)));
            // The last diagonal entry is negative on purpose. R'R is the same for either sign of a
            // row, so an update may not rely on a positive diagonal.
            f.R = mat({{8 + u(rng), u(rng), u(rng)}, {0, 9 + u(rng), u(rng)}, {0, 0, -(7 + u(rng))}});
            StateVector h;
            Matrix3 H;
            LumoSensorFusionEKF::measurementModel(h, H, f.x);
            // The measurement lies near the model's own prediction but not on it, so the
            // innovation moves the state by a small, nonzero amount.
            const StateVector z = vec(h(0) + 0.03 * u(rng), h(1) + 0.02 * u(rng), h(2) + 0.02 * u(rng));
            const StateVector x0 = f.x;
            const Matrix3 Y0 = information(f.R);
            // The rows and noise of this update within the full three-row model.
            const int first = c.m == 2 ? 1 : 0, rows = c.m == 1 ? 1 : (c.m == 2 ? 2 : 3);
            Matrix3 Rz = diag(0.04 * 0.04, 0.02 * 0.02, 0.03 * 0.03);
            if (c.m == 2) {
                Rz(1, 2) = Rz(2, 1) = 1e-5;
            }
            // Range noise is uncorrelated with the angles, so the blocks of this inverse equal the
            // inverses of the blocks, and the loops can pick the rows of one update out of the
            // full matrix.
            const Matrix3 RzInv = inverseOf(Rz);
            Matrix3 Y = Y0;
            StateVector gain = vec(0, 0, 0);
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    for (int a = first; a < first + rows; ++a) {
                        for (int b = first; b < first + rows; ++b) {
                            Y(i, j) += H(a, i) * RzInv(a, b) * H(b, j);
                            // The gain has no j index. Adding it for one value of j keeps each
                            // term from being counted three times.
                            if (j == 0) {
                                gain(i) += H(a, i) * RzInv(a, b) * (z(b) - h(b));
                            }
                        }
                    }
                }
            }
            ASSERT_TRUE(c.update(f, z)) << c.name;
            EXPECT_LT(relativeDifference(information(f.R), Y), 1e-12) << c.name << " " << seed;
            EXPECT_EQ(f.R(1, 0) + f.R(2, 0) + f.R(2, 1), 0.0);
            StateVector dx;
            // The expected step is the inverse of the new information times the gain. It uses the
            // Jacobian at the old state, so the update is a single linear step without iteration.
            qvmatrix::Multiply(inverseOf(Y), gain, dx);
            expectNear(f.x, vec(x0(0) + dx(0), x0(1) + dx(1), x0(2) + dx(2)), 1e-12);
        }
    }
}

TEST_F(Updates, APositionUpdateWeighsTheStateAgainstThePosition) {
    // A sigma of 0.1 gives information 100 on each axis. The position adds 100, 100 and 25, making
    // 200, 200 and 125, so the third axis moves by 25 / 125 of -0.1, which is -0.02.
    LumoSensorFusionEKF f = filterAt(2, vec(0, 2, 0), 0.1);
    ASSERT_TRUE(f.measUpdateAlt(vec(0.1, 2.2, -0.1), diag(0.01, 0.01, 0.04)));
    // Equal weights on x0 and x1 halve the difference; x2 moves a fifth of it.
    expectNear(f.x, vec(0.05, 2.1, -0.02), 1e-14);
    expectNear(information(f.R), diag(200, 200, 125), 1e-11);
}

// The innovation is zero, so the state must stay put while the information still grows. For a
// point straight ahead the range depends on the second axis alone, and the noise 0.01 adds 100
// there and nothing elsewhere.
TEST_F(Updates, AMatchingRangeInformsOnlyTheLineOfSight) {
    LumoSensorFusionEKF f = filterAt(2, vec(0, 2, 0), 0.1);
    QVMatrix<1, 1> z, Rz;
    z(0) = 2;
    Rz(0) = 0.01;
    ASSERT_TRUE(f.measUpdateRange(z, Rz));
    expectNear(f.x, vec(0, 2, 0), 1e-15);
    expectNear(information(f.R), diag(100, 200, 100), 1e-11);
}

// An update needs the Cholesky factor of its noise to weigh the measurement. Zero, indefinite,
// undefined and infinite noise have none; the indefinite case has 0.01 * 0.01 - 0.02 * 0.02 below
// zero although both variances are positive. The update then returns false and changes nothing but
// the status.
TEST_F(Updates, NoiseWithoutACholeskyFactorSkipsTheUpdate) {
    struct Case {
        const char *name;
        std::function<bool(LumoSensorFusionEKF &)> update;
        const char *line;
    };
    const Case cases[] = {
        {"zero range noise",
         [](LumoSensorFusionEKF &f) {
             QVMatrix<1, 1> z, Rz;
             z(0) = 2.5, Rz(0) = 0;
             return f.measUpdateRange(z, Rz);
         },
         "LumoEKF error: measUpdateRange rejected - the measurement noise matrix is not positive definite"},
        {"indefinite angle noise",
         [](LumoSensorFusionEKF &f) {
             QVMatrix<2, 1> z;
             z(0) = 0.1, z(1) = 0.1;
             QVMatrix<2, 2> Rz;
             Rz(0, 0) = Rz(1, 1) = 0.01, Rz(0, 1) = Rz(1, 0) = 0.02;
             return f.measUpdateAoA(z, Rz);
         },
         "LumoEKF error: measUpdateAoA rejected"},
        {"undefined angle noise",
         [](LumoSensorFusionEKF &f) {
             QVMatrix<2, 1> z;
             z(0) = 0.1, z(1) = 0.1;
             QVMatrix<2, 2> Rz;
             Rz(0, 0) = kNaN, Rz(1, 1) = 0.01, Rz(0, 1) = Rz(1, 0) = 0;
             return f.measUpdateAoA(z, Rz);
         },
         "LumoEKF error: measUpdateAoA rejected"},
        {"singular position noise", [](LumoSensorFusionEKF &f) { return f.measUpdateAlt(vec(0, 2, 0), diag(1, 0, 1)); },
         "LumoEKF error: measUpdateAlt rejected"},
        {"infinite joint noise",
         [](LumoSensorFusionEKF &f) { return f.measUpdateRangeAoA(vec(2, 0, 0), diag(kInf, 1, 1)); },
         "LumoEKF error: measUpdateRangeAoA rejected"},
    };
    for (const Case &c : cases) {
        LumoSensorFusionEKF f = filterAt(2, vec(0, 2, 0));
        const LumoSensorFusionEKF before = f;
        CaptureSink capture;
        EXPECT_FALSE(c.update(f)) << c.name;
        EXPECT_EQ(f.status, SensorFusionStatus::FailInvalidLumoInput) << c.name;
        // The status is the one field meant to change, and it has been checked already. Putting
        // the old value back lets the whole filter be compared with its copy.
        f.status = before.status;
        expectSameFilter(f, before);
        EXPECT_TRUE(capture.contains(Level::Error, c.line)) << c.name;
    }
}

// The guarded calls check the values first, then propagate, then update. Bad values give
// FailInvalidLumoInput, and a measurement older than the filter gives FailRejectedLumoMeas. In
// both cases the time stays at 1.9, so a refused measurement has not even moved the filter
// forward.
TEST_F(Updates, GuardedUpdates) {
    // The filter starts at 1.9 s, so a measurement at 2.0 s needs a step of 0.1 s. The case at
    // 2.01 s goes slightly past this sample and is still accepted.
    const IMUData newest = sample(2.0);
    const auto angles = [](double t, double el, double az, double sigma = 0.02) {
        return AoaMeasurement{t, el, az, sigma, sigma, 0};
    };
    const auto range = [](double t, double r, double sigma = 0.05) { return RangeMeasurement{t, r, sigma}; };
    struct Case {
        const char *name;
        std::function<void(LumoSensorFusionEKF &)> run;
        SensorFusionStatus status;
        bool updated;
        double time;
        const char *line;
    };
    // The angle limits are inclusive: pi for elevation and pi / 2 for azimuth pass, while 3.2 and
    // 1.6 lie just beyond them and are refused with this message.
    const char *badAngles = "LumoEKF error: Lumo AoA measurement rejected - Invalid angles.";
    const char *badRange = "LumoEKF error: Lumo range measurement rejected - Invalid range.";
    const char *badBoth = "LumoEKF error: Lumo range&Aoa measurement rejected - Invalid angles or range.";
    const Case cases[] = {
        {"angles now", [&](auto &f) { f.propAndMeasUpdateAoA(angles(2.0, 0.1, 0.1), newest); },
         SensorFusionStatus::Success, true, 2.0, nullptr},
        {"angles later", [&](auto &f) { f.propAndMeasUpdateAoA(angles(2.01, 0.1, 0.1), newest); },
         SensorFusionStatus::Success, true, 2.01, nullptr},
        {"angles on the limits", [&](auto &f) { f.propAndMeasUpdateAoA(angles(2.0, kPi, kPi / 2), newest); },
         SensorFusionStatus::Success, true, 2.0, nullptr},
        {"azimuth 1.6", [&](auto &f) { f.propAndMeasUpdateAoA(angles(2.0, 0, 1.6), newest); },
         SensorFusionStatus::FailInvalidLumoInput, false, 1.9, badAngles},
        {"elevation 3.2", [&](auto &f) { f.propAndMeasUpdateAoA(angles(2.0, 3.2, 0), newest); },
         SensorFusionStatus::FailInvalidLumoInput, false, 1.9, badAngles},
        {"azimuth not a number", [&](auto &f) { f.propAndMeasUpdateAoA(angles(2.0, 0, kNaN), newest); },
         SensorFusionStatus::FailInvalidLumoInput, false, 1.9, badAngles},
        {"angle sigma infinite", [&](auto &f) { f.propAndMeasUpdateAoA(angles(2.0, 0, 0, kInf), newest); },
         SensorFusionStatus::FailInvalidLumoInput, false, 1.9, badAngles},
        {"angles at an infinite time", [&](auto &f) { f.propAndMeasUpdateAoA(angles(kInf, 0, 0), newest); },
         SensorFusionStatus::FailInvalidLumoInput, false, 1.9, badAngles},
        {"angles in the past", [&](auto &f) { f.propAndMeasUpdateAoA(angles(1.8, 0.1, 0.1), newest); },
         SensorFusionStatus::FailRejectedLumoMeas, false, 1.9, "during measurement update"},
        {"range", [&](auto &f) { f.propAndMeasUpdateRange(range(2.0, 2.1), newest); }, SensorFusionStatus::Success,
         true, 2.0, nullptr},
        {"range 0", [&](auto &f) { f.propAndMeasUpdateRange(range(2.0, 0), newest); },
         SensorFusionStatus::FailInvalidLumoInput, false, 1.9, badRange},
        {"range infinite", [&](auto &f) { f.propAndMeasUpdateRange(range(2.0, kInf), newest); },
         SensorFusionStatus::FailInvalidLumoInput, false, 1.9, badRange},
        {"range sigma not a number", [&](auto &f) { f.propAndMeasUpdateRange(range(2.0, 2, kNaN), newest); },
         SensorFusionStatus::FailInvalidLumoInput, false, 1.9, badRange},
        {"range in the past", [&](auto &f) { f.propAndMeasUpdateRange(range(1.0, 2), newest); },
         SensorFusionStatus::FailRejectedLumoMeas, false, 1.9, "during measurement update"},
        {"position", [&](auto &f) { f.propAndMeasUpdateAlt(measurement(2.0, 2, 0, 1.565), newest); },
         SensorFusionStatus::Success, true, 2.0, nullptr},
        {"position with range 0", [&](auto &f) { f.propAndMeasUpdateAlt(measurement(2.0, 0, 0, 1.565), newest); },
         SensorFusionStatus::FailInvalidLumoInput, false, 1.9, badBoth},
        {"position with azimuth 1.6", [&](auto &f) { f.propAndMeasUpdateAlt(measurement(2.0, 2, 0, 1.6), newest); },
         SensorFusionStatus::FailInvalidLumoInput, false, 1.9, badBoth},
    };
    for (const Case &c : cases) {
        LumoSensorFusionEKF f = filterAt(1.9, vec(0, 2, 0));
        // Starts from a warning, so a successful run has to write Success itself and cannot pass
        // by leaving the status alone.
        f.status = SensorFusionStatus::WarningImprobableMotionState;
        CaptureSink capture;
        c.run(f);
        EXPECT_EQ(f.status, c.status) << c.name;
        EXPECT_EQ(f.time, c.time) << c.name;
        // An update adds information; a propagation alone only takes it away.
        const Matrix3 Y = information(f.R);
        // The sum of the diagonal of R'R separates the outcomes: above 300.5 the measurement has
        // been used, otherwise it has not. Time alone could not show that, as a propagation
        // without an update would move it too.
        EXPECT_EQ(Y(0, 0) + Y(1, 1) + Y(2, 2) > 300.5, c.updated) << c.name;
        if (c.line) {
            EXPECT_TRUE(capture.contains(Level::Error, c.line)) << c.name;
        }
    }

    LumoSensorFusionEKF uninitialised;
    CaptureSink capture;
    // Unlike the main entry point, these three calls do not start a filter. Each logs its own
    // message, and the filter stays equal to a new one even after all three.
    uninitialised.propAndMeasUpdateAoA(angles(2.0, 0, 0), newest);
    uninitialised.propAndMeasUpdateRange(range(2.0, 2), newest);
    uninitialised.propAndMeasUpdateAlt(measurement(2.0, 2, 0, 1.565), newest);
    expectSameFilter(uninitialised, LumoSensorFusionEKF());
    EXPECT_TRUE(
        capture.contains(Level::Error, "LumoEKF error: Lumo AoA measurement rejected - Filter not initialized."));
    EXPECT_TRUE(
        capture.contains(Level::Error, "LumoEKF error: Lumo range measurement rejected - Filter not initialized."));
    EXPECT_TRUE(
        capture.contains(Level::Error, "LumoEKF error: Lumo range&Aoa measurement rejected - Filter not initialized."));
}

} // namespace
