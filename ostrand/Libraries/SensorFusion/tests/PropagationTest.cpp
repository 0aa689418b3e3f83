/*
 * Checks how the filter moves forward in time, from the bare equations up to the calls that act on
 * a whole filter. propagateState advances the peer's position x in the turning body frame and
 * yields the Jacobians F and G; propagateCovariance then carries the square-root information R
 * along, in square-root form or, for a badly conditioned F, in covariance form. propagateToIMU,
 * propagateToTime and propagateForMeasurement are tested for the resulting time, status and log
 * line. References come from closed formulas, central differences and a directly computed
 * covariance. Lever arms and noise intensities are static settings, so changing them affects every
 * filter used afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "EKFTestSupport.h"
#include "platform/log.h"

using namespace sftest;
using LumoSensorFusion::SensorLeverArms;
using platform::log::CaptureSink;
using Level = platform::log::Level;

namespace {

using Propagation = FilterTest;

StateVector cross(const StateVector &a, const StateVector &b) {
    return vec(a(1) * b(2) - a(2) * b(1), a(2) * b(0) - a(0) * b(2), a(0) * b(1) - a(1) * b(0));
}

double dot(const StateVector &a, const StateVector &b) { return a(0) * b(0) + a(1) * b(1) + a(2) * b(2); }

// The factor s scales b only; with s = -1 the function returns the difference a - b, which the
// central differences below use.
StateVector plus(const StateVector &a, const StateVector &b, double s = 1) {
    return vec(a(0) + s * b(0), a(1) + s * b(1), a(2) + s * b(2));
}

// v in the body frame after the body turned by angle about the unit axis k: v rotated by -angle.
StateVector turned(const StateVector &v, const StateVector &k, double angle) {
    // Rodrigues' formula with the sign of the sine term flipped, which requires k to have unit
    // length. For k = (0, 0, 1) and v = (1, 0, 0), kxv is (0, 1, 0) and the result is (cos, -sin,
    // 0).
    const StateVector kxv = cross(k, v);
    const double c = std::cos(angle), s = std::sin(angle);
    return vec(v(0) * c - kxv(0) * s + k(0) * dot(k, v) * (1 - c), v(1) * c - kxv(1) * s + k(1) * dot(k, v) * (1 - c),
               v(2) * c - kxv(2) * s + k(2) * dot(k, v) * (1 - c));
}

// Result of one propagateState call. F is the derivative of the new x by the old one; the columns
// of G belong in threes to the acceleration, the rotation rate and the translation noise.
struct Step {
    StateVector x;
    Matrix3 F;
    NoiseJacobian G;
};

Step propagate(StateVector x, const StateVector &omega, const StateVector &accel, double dt) {
    Step s{x, diag(1, 1, 1), NoiseJacobian()};
    s.G.WriteValue(0);
    // The same omega goes into all three rate arguments, so the rate is constant over the step and
    // the closed-form rotation is a valid reference.
    LumoSensorFusionEKF::propagateState(s.x, s.F, s.G, omega, omega, omega, accel, dt);
    return s;
}

// Closed form of G for zero rate and acceleration, with the turn taken about the origin. A small
// rate w moves the peer by -dt (w cross x) = dt (x cross w), hence the positive skew matrix of x.
// For x = (1, 2, 3) and dt = 0.1 the acceleration diagonal is -0.005 and G(0, 4) is -0.3.
NoiseJacobian noiseJacobianAtRest(const StateVector &x, double dt) {
    NoiseJacobian G;
    G.WriteValue(0);
    const double a = -dt * dt / 2;
    const Matrix3 skew = mat({{0, -x(2), x(1)}, {x(2), 0, -x(0)}, {-x(1), x(0), 0}});
    for (int i = 0; i < 3; ++i) {
        G(i, i) = a;
        G(i, 6 + i) = 1;
        for (int j = 0; j < 3; ++j) {
            G(i, 3 + j) = dt * skew(i, j);
        }
    }
    return G;
}

// P + G Q(dt) G' for the manager's intensities.
Matrix3 grownCovariance(const Matrix3 &P, const NoiseJacobian &G, double dt) {
    Matrix3 out = P;
    // Q is diagonal, so one loop over k is enough. Acceleration and rate intensities are divided
    // by dt while the translation intensity is multiplied by it: through G the translation adds
    // kQT * dt to the diagonal, and the acceleration adds (dt^2 / 2)^2 * kQA / dt = kQA * dt^3 / 4
    // at rest.
    const double q[9] = {kQA / dt, kQA / dt, kQA / dt, kQG / dt, kQG / dt, kQG / dt, kQT * dt, kQT * dt, kQT * dt};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 9; ++k) {
                out(i, j) += G(i, k) * q[k] * G(j, k);
            }
        }
    }
    return out;
}

TEST_F(Propagation, AtRestNothingMovesAndTheCovarianceGrowsByTheNoise) {
    const Step s = propagate(vec(1, 2, 3), vec(0, 0, 0), vec(0, 0, 0), 0.1);
    expectNear(s.x, vec(1, 2, 3), 0);
    expectNear(s.F, diag(1, 1, 1), 0);
    expectNear(s.G, noiseJacobianAtRest(vec(1, 2, 3), 0.1), 1e-17);

    LumoSensorFusionEKF f = filterAt(1.0, vec(1, 2, 3), 0.2);
    const Matrix3 P0 = LumoSensorFusionEKF::covarianceFromSqrtInfo(f.R);
    // The samples enclose the filter time 1.0, so only the part from 1.0 to 1.02 is propagated.
    // That is why the expected noise uses 0.02 and not the sample spacing of 0.04.
    f.propagateToIMU(sample(0.98), sample(1.02));
    EXPECT_EQ(f.time, 1.02);
    EXPECT_EQ(f.status, SensorFusionStatus::Success);
    expectNear(f.x, vec(1, 2, 3), 0);
    EXPECT_LT(relativeDifference(LumoSensorFusionEKF::covarianceFromSqrtInfo(f.R),
                                 grownCovariance(P0, noiseJacobianAtRest(vec(1, 2, 3), 0.02), 0.02)),
              1e-12);
}

TEST_F(Propagation, AccelerationMovesThePeerTheOtherWay) {
    // The peer is expressed relative to the body, so its position changes by -a * dt^2 / 2: 5 - 1
    // * 0.01 / 2 = 4.995. In the second case the factor is 0.125, which turns (-2, 4) into a shift
    // of (0.25, -0.5).
    expectNear(propagate(vec(5, 0, 0), vec(0, 0, 0), vec(1, 0, 0), 0.1).x, vec(4.995, 0, 0), 1e-15);
    expectNear(propagate(vec(0, 2, 0), vec(0, 0, 0), vec(0, -2, 4), 0.5).x, vec(0, 2.25, -0.5), 1e-15);
}

TEST_F(Propagation, ConstantRatesTurnThePeerBackwards) {
    struct Case {
        StateVector axis;
        double rate;
        StateVector x;
    };
    // Makes (r, r, r) a unit vector, as turned requires of its axis.
    const double r = 1 / std::sqrt(3.0);
    const Case cases[] = {
        {vec(0, 0, 1), 1.0, vec(1, 0, 0)}, // (cos, -sin, 0)
        {vec(1, 0, 0), 0.5, vec(0, 1, 0)},
        {vec(0, 1, 0), -2.0, vec(0.3, 1, 0.4)},
        {vec(r, r, r), 3.0, vec(0.5, 2, -1)},
    };
    for (const Case &c : cases) {
        const double dt = 0.1;
        const Step s =
            propagate(c.x, vec(c.axis(0) * c.rate, c.axis(1) * c.rate, c.axis(2) * c.rate), vec(0, 0, 0), dt);
        // Within the fourth-order integration's error.
        const double angle = std::fabs(c.rate) * dt;
        // The tolerance is the fifth power of the turned angle, the local error order of a
        // fourth-order step, scaled by the length of x. At rate 3 the angle is 0.3, which allows
        // about 2.4e-5 per unit of length.
        expectNear(s.x, turned(c.x, c.axis, c.rate * dt), std::pow(angle, 5) / 100 * std::sqrt(dot(c.x, c.x)));
        // F is the rotation itself.
        expectNear(times(s.F, transposeOf(s.F)), diag(1, 1, 1), 1e-14);
    }
    const Step yaw = propagate(vec(1, 0, 0), vec(0, 0, 1), vec(0, 0, 0), 0.1);
    expectNear(yaw.x, vec(std::cos(0.1), -std::sin(0.1), 0), 1e-7);
    // The acceleration noise acts in the turning frame: -(dt^2/3) F - (dt^2/6) I, not -(dt^2/2) F.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // With F equal to the identity the two parts add up to -(dt^2 / 2), the value at rest,
            // so this is the same block seen in a frame that turns during the step.
            EXPECT_NEAR(yaw.G(i, j), -0.01 / 3 * yaw.F(i, j) - (i == j ? 0.01 / 6 : 0.0), 1e-18);
        }
    }
}

TEST_F(Propagation, ThePropagationLeverArmStaysWhereItIs) {
    LumoSensorFusionEKF::setLeverArms(SensorLeverArms({0.1, -0.2, 0.05}, {0, 0, 0}, {0, 0, 0}));
    for (const StateVector &omega : {vec(0, 0, 2), vec(1, -1, 0.5)}) {
        // The point at the lever arm is the centre of the turn, so no rate may move it, whichever
        // axis is used.
        expectNear(propagate(vec(0.1, -0.2, 0.05), omega, vec(0, 0, 0), 0.2).x, vec(0.1, -0.2, 0.05), 1e-15);
        // Any other point turns about it.
        const Step s = propagate(vec(1.1, -0.2, 0.05), omega, vec(0, 0, 0), 0.2);
        // The start point lies exactly 1 away from the lever arm along the first axis. A pure
        // rotation keeps that distance, so its length is tested rather than its direction.
        const StateVector offset = plus(s.x, vec(0.1, -0.2, 0.05), -1);
        EXPECT_NEAR(std::sqrt(dot(offset, offset)), 1.0, 1e-14);
    }
}

// F against central differences over the state (the model is linear in it); G against central
// differences over the acceleration and the rotation rate, which it matches to first order in the
// interval's rotation, and the translation noise, which adds.
TEST_F(Propagation, JacobiansMatchCentralDifferences) {
    // Fixed seeds make a failing draw repeatable, and each expectation prints the seed it failed
    // with.
    for (unsigned seed : {11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u}) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1, 1);
        const StateVector x = vec(3 * u(rng), 3 * u(rng), 3 * u(rng));
        const StateVector omega = vec(0.5 * u(rng), 0.5 * u(rng), 0.5 * u(rng));
        const StateVector accel = vec(2 * u(rng), 2 * u(rng), 2 * u(rng));
        const double dt = 0.02;
        const Step s = propagate(x, omega, accel, dt);
        // The model is linear in x, so the step brings no truncation error for F. Rounding divided
        // by 2h = 2e-5 stays well below the 1e-9 allowed.
        const double h = 1e-5;
        const double turn = std::sqrt(dot(omega, omega)) * dt;
        for (int j = 0; j < 3; ++j) {
            StateVector e = vec(0, 0, 0);
            e(j) = h;
            const StateVector dx =
                plus(propagate(plus(x, e), omega, accel, dt).x, propagate(plus(x, e, -1), omega, accel, dt).x, -1);
            const StateVector da =
                plus(propagate(x, omega, plus(accel, e), dt).x, propagate(x, omega, plus(accel, e, -1), dt).x, -1);
            const StateVector dw =
                plus(propagate(x, plus(omega, e), accel, dt).x, propagate(x, plus(omega, e, -1), accel, dt).x, -1);
            // These scales are the sizes of the acceleration and rate blocks of G. Multiplying
            // them by the turned angle lets the tolerance shrink with the rotation: at most about
            // 0.0173 rad here, so the acceleration block must agree to about 3.5e-6.
            const double aScale = dt * dt / 2;
            const double wScale = dt * std::sqrt(dot(x, x));
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(s.F(i, j), dx(i) / (2 * h), 1e-9) << seed;
                EXPECT_NEAR(s.G(i, j), da(i) / (2 * h), aScale * turn) << seed;
                EXPECT_NEAR(s.G(i, 3 + j), dw(i) / (2 * h), wScale * 2 * turn + 1e-9) << seed;
                EXPECT_EQ(s.G(i, 6 + j), i == j ? 1.0 : 0.0);
            }
        }
    }
}

TEST_F(Propagation, NoiseIntensitiesMustBePositive) {
    // What a propagation gives with the manager's intensities; a refused setting must not change it.
    const auto propagatedR = [] {
        // A new filter on each call, so the resulting R depends only on the static noise
        // intensities in force at that moment.
        LumoSensorFusionEKF f = filterAt(0, vec(0, 2, 0));
        f.propagateToIMU(sample(0), sample(0.5, {0.1, 0, 0}));
        return f.R;
    };
    const Matrix3 before = propagatedR();
    struct Case {
        double qT, qA, qG;
        const char *text;
    };
    // Zero is refused as well as a negative value, and one bad value is enough. In the first case
    // qG is positive but prints as 0.000 with three decimals. NaN compares false with everything,
    // so a test for q <= 0 would let it through; its printed form is left out of the expected
    // text.
    const Case cases[] = {
        {0.01, 0, 1e-8, "qT: 0.010, qA: 0.000, qG: 0.000"},
        {-1, 1, 1, "qT: -1.000, qA: 1.000, qG: 1.000"},
        {1, 1, 0, "qT: 1.000, qA: 1.000, qG: 0.000"},
        {std::numeric_limits<double>::quiet_NaN(), 1, 1, "qA: 1.000, qG: 1.000"},
    };
    for (const Case &c : cases) {
        CaptureSink capture;
        EXPECT_FALSE(LumoSensorFusionEKF::setDynamicsNoise(c.qT, c.qA, c.qG));
        EXPECT_TRUE(capture.contains(
            Level::Error, "LumoEKF error: Trying to set dynamics noise intensity values that are not positive\nqT: "));
        EXPECT_TRUE(capture.contains(c.text)) << c.text;
        // Zero tolerance: a refused call must not have stored even the values that were valid.
        expectNear(propagatedR(), before, 0);
    }
    ASSERT_TRUE(LumoSensorFusionEKF::setDynamicsNoise(1, 1, 1));
    // Shows that propagatedR really reacts to the intensities; without this the equality checks in
    // the loop would prove nothing.
    EXPECT_GT(relativeDifference(propagatedR(), before), 0.1);
}

TEST_F(Propagation, NormalizeQuaternion) {
    struct Case {
        std::array<double, 4> in;
        std::array<double, 4> out;
        bool logged;
    };
    // The scalar part is the last element, so the zero quaternion falls back to no rotation, (0,
    // 0, 0, 1), and logs it. The others are divided by their length: (0, -3, 4, 0) has length 5
    // and becomes (0, -0.6, 0.8, 0).
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 1}, true},
        {{0, 0, 0, 2}, {0, 0, 0, 1}, false},
        {{1, 1, 1, 1}, {0.5, 0.5, 0.5, 0.5}, false},
        {{0, -3, 4, 0}, {0, -0.6, 0.8, 0}, false},
    };
    for (const Case &c : cases) {
        LumoSensorFusionEKF::Quaternion q;
        for (int k = 0; k < 4; ++k) {
            q(k) = c.in[k];
        }
        CaptureSink capture;
        LumoSensorFusionEKF::normalizeQuaternion(q);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(q(k), c.out[k], 1e-16);
        }
        EXPECT_EQ(capture.contains(Level::Error, "Error: trying to normalize a zero quanternion - Setting the "
                                                 "quaternion to a unit quaternion instead."),
                  c.logged);
    }
}

TEST_F(Propagation, RotationMatrixAndSkew) {
    LumoSensorFusionEKF::Quaternion q;
    q.WriteValue(0);
    q(3) = 1;
    expectNear(LumoSensorFusionEKF::quaternionToRotationMatrix(q), diag(1, 1, 1), 0);
    // Half a turn about x2: x0 and x1 flip.
    q(2) = 1;
    q(3) = 0;
    expectNear(LumoSensorFusionEKF::quaternionToRotationMatrix(q), diag(-1, -1, 1), 0);
    const StateVector b = vec(1, -2, 3), v = vec(0.5, 4, -1);
    // Multiplying by this matrix must equal the cross product b x v, which fixes the signs of its
    // entries. For these vectors it is (-10, 2.5, 5).
    Matrix3 S = LumoSensorFusionEKF::skewSymmetric(b);
    StateVector Sv;
    qvmatrix::Multiply(S, v, Sv);
    expectNear(Sv, cross(b, v), 0);
}

// Random well-conditioned inputs: both time updates give the same information, and it is the
// inverse of F P F' + G Q G'.
TEST_F(Propagation, SquareRootAndCovarianceFormsAgree) {
    for (unsigned seed : {21u, 22u, 23u, 24u, 25u, 26u}) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1, 1);
        // Each diagonal entry is at least 0.7 and the other two in its row add up to at most 0.6,
        // so F is diagonally dominant and can always be inverted.
        Matrix3 F = mat({{1 + 0.3 * u(rng), 0.3 * u(rng), 0.3 * u(rng)},
                         {0.3 * u(rng), 1 + 0.3 * u(rng), 0.3 * u(rng)},
                         {0.3 * u(rng), 0.3 * u(rng), 1 + 0.3 * u(rng)}});
        NoiseJacobian G;
        for (int k = 0; k < 27; ++k) {
            G(k) = u(rng);
        }
        // Upper triangular, with a negative middle diagonal entry on purpose: the sign of a row
        // does not change R'R, so the time updates must cope with factors that are not of the
        // positive Cholesky form.
        const Matrix3 R0 = mat({{3 + u(rng), u(rng), u(rng)}, {0, -(2 + u(rng)), u(rng)}, {0, 0, 4 + u(rng)}});
        const double dt = 0.01 + 0.05 * (1 + u(rng));
        Matrix3 srif = R0, efk = R0;
        Matrix3 Finv = F;
        {
            qvmatrix::QVMatrix<3, 1, int> pivots;
            qvmatrix::QVMatrix<3, 64> work;
            qvmatrix::Inv(F, pivots, work, Finv);
        }
        // The square-root form takes the inverse of F, whereas propagateEFK below takes F itself.
        LumoSensorFusionEKF::propagateSRIF(Finv, G, srif, dt);
        CaptureSink capture;
        ASSERT_TRUE(LumoSensorFusionEKF::propagateEFK(F, G, efk, dt));
        EXPECT_TRUE(capture.contains(Level::Default, "LumoEKF propagateEFK: Pnew: "));
        // The information matrices are compared instead of the factors, since two valid triangular
        // factors can differ in the signs of their rows.
        EXPECT_LT(relativeDifference(information(srif), information(efk)), 1e-9) << seed;
        for (int i = 1; i < 3; ++i) {
            for (int j = 0; j < i; ++j) {
                // Both results must stay upper triangular with exact zeros below the diagonal, as
                // the factor passed in was.
                EXPECT_EQ(srif(i, j), 0.0);
                EXPECT_EQ(efk(i, j), 0.0);
            }
        }
        const Matrix3 P0 = LumoSensorFusionEKF::covarianceFromSqrtInfo(R0);
        const Matrix3 expected = grownCovariance(times(times(F, P0), transposeOf(F)), G, dt);
        EXPECT_LT(relativeDifference(LumoSensorFusionEKF::covarianceFromSqrtInfo(srif), expected), 1e-9) << seed;
    }
}

TEST_F(Propagation, ADegenerateFTakesTheCovarianceForm) {
    // The condition number is 1 / 1e-7 = 1e7, large enough to leave the square-root form. The
    // caller supplies the log format, so %.0f prints it as 10000000.
    const Matrix3 F = diag(1, 1, 1e-7);
    NoiseJacobian G;
    G.WriteValue(0);
    for (int i = 0; i < 3; ++i) {
        G(i, 6 + i) = 1;
    }
    const Matrix3 R0 = diag(2, 2, 2);
    Matrix3 viaSwitch = R0, viaEfk = R0;
    CaptureSink capture;
    EXPECT_TRUE(LumoSensorFusionEKF::propagateCovariance(F, G, viaSwitch, 0.1, "condition %.0f"));
    EXPECT_TRUE(capture.contains(Level::Error, "condition 10000000"));
    EXPECT_TRUE(capture.contains(Level::Default, "LumoEKF propagateEFK: Pnew: "));
    ASSERT_TRUE(LumoSensorFusionEKF::propagateEFK(F, G, viaEfk, 0.1));
    expectNear(viaSwitch, viaEfk, 0);
    expectNear(LumoSensorFusionEKF::covarianceFromSqrtInfo(viaSwitch),
               diag(0.25 + kQT * 0.1, 0.25 + kQT * 0.1, 0.25e-14 + kQT * 0.1), 1e-15);

    // A rotation is well conditioned: the square-root form, without the line.
    capture.clear();
    Matrix3 R = R0;
    EXPECT_TRUE(LumoSensorFusionEKF::propagateCovariance(diag(1, 1, 1), G, R, 0.1, "condition %.0f"));
    EXPECT_FALSE(capture.contains("condition"));
    EXPECT_FALSE(capture.contains("propagateEFK"));
}

TEST_F(Propagation, WithoutACholeskyFactorTheCovarianceFormKeepsR) {
    NoiseJacobian G;
    G.WriteValue(0);
    Matrix3 R = diag(2, 3, 4);
    CaptureSink capture;
    // A zero F and a zero G give a zero covariance, which has no Cholesky factor. The call has to
    // report false and leave the caller's R as it was, not half updated.
    EXPECT_FALSE(LumoSensorFusionEKF::propagateCovariance(diag(0, 0, 0), G, R, 0.1, "condition %.0f"));
    expectNear(R, diag(2, 3, 4), 0);
    EXPECT_TRUE(capture.contains(Level::Error, "LumoEKF error: propagateEFK:"));
}

// What each filter operation does to a filter at t = 1.0 with x = (0, 2, 0).
TEST_F(Propagation, OperationsOnAFilter) {
    struct Case {
        const char *name;
        std::function<bool(LumoSensorFusionEKF &)> run; // whether the filter moved
        SensorFusionStatus status;
        double time;
        const char *line;
    };
    const IMUData p = sample(0.98, {0, 0, 0.5}), c = sample(1.02, {0, 0, 0.5});
    const IMUData improbable = sample(1.02, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1});
    // The void calls state through the comma operator whether movement is expected.
    // propagateForMeasurement returns true also when the filter is already at the requested time,
    // hence the negation in that case. A step is refused when it would not go forward or when the
    // filter is older than both samples, but propagateToTime may run past the later sample, as
    // 1.05 after 1.02 shows. A null line only skips the log check.
    const Case cases[] = {
        {"toIMU", [&](auto &f) { return f.propagateToIMU(p, c), true; }, SensorFusionStatus::Success, 1.02, nullptr},
        {"toIMU improbable", [&](auto &f) { return f.propagateToIMU(p, improbable), true; },
         SensorFusionStatus::WarningImprobableMotionState, 1.02, nullptr},
        {"toIMU same time", [&](auto &f) { return f.propagateToIMU(sample(0.96), sample(1.0)), false; },
         SensorFusionStatus::FailRejectedMotionMeas, 1.0,
         "LumoEKF error: Attempted to propagate state to the past - Filter time is ahead of the most current IMU time"},
        {"toIMU after both", [&](auto &f) { return f.propagateToIMU(sample(1.01), sample(1.03)), false; },
         SensorFusionStatus::FailRejectedMotionMeas, 1.0,
         "LumoEKF PropagateX1 error: Filter time is not between the two IMU timestamps - state propagation aborted, "
         "PreviousIMUTime: 1.010000, FilterTime: 1.000000, CurrentIMUTime: 1.030000"},
        {"toTime", [&](auto &f) { return f.propagateToTime(p, c, 1.01), true; }, SensorFusionStatus::Success, 1.01,
         nullptr},
        {"toTime beyond the sample", [&](auto &f) { return f.propagateToTime(p, c, 1.05), true; },
         SensorFusionStatus::Success, 1.05, nullptr},
        {"toTime improbable", [&](auto &f) { return f.propagateToTime(p, improbable, 1.01), true; },
         SensorFusionStatus::WarningImprobableMotionState, 1.01,
         "LumoEKF: The IMU data is improbable - it was not rejected but it could have been faulty."},
        {"toTime back", [&](auto &f) { return f.propagateToTime(p, c, 0.99), false; },
         SensorFusionStatus::FailRejectedMotionMeas, 1.0, "Attempted to propagate state to the past"},
        {"toTime after both", [&](auto &f) { return f.propagateToTime(sample(1.01), sample(1.03), 1.02), false; },
         SensorFusionStatus::FailRejectedMotionMeas, 1.0, "LumoEKF PropagateX2 error: Filter time is not between"},
        {"forMeasurement ahead", [&](auto &f) { return f.propagateForMeasurement(c, 1.01); },
         SensorFusionStatus::Success, 1.01, nullptr},
        {"forMeasurement now", [&](auto &f) { return !f.propagateForMeasurement(c, 1.0); }, SensorFusionStatus::Success,
         1.0, nullptr},
        {"forMeasurement back", [&](auto &f) { return f.propagateForMeasurement(c, 0.9); },
         SensorFusionStatus::FailRejectedLumoMeas, 1.0,
         "LumoEKF error: Attempted to propagate state to the past during measurement update - Filter time is ahead "
         "of the event time, FilterTime: 1.000000, NewTime: 0.900000, CurrentIMUTime: 1.020000"},
    };
    for (const Case &k : cases) {
        LumoSensorFusionEKF f = filterAt(1.0, vec(0, 2, 0));
        // Starts from a failure status, so an expected Success, warning or motion rejection must
        // have been written by the call itself.
        f.status = SensorFusionStatus::FailRejectedLumoMeas;
        const LumoSensorFusionEKF before = f;
        CaptureSink capture;
        const bool moved = k.run(f);
        EXPECT_EQ(f.status, k.status) << k.name;
        EXPECT_EQ(f.time, k.time) << k.name;
        if (moved) {
            EXPECT_GT(relativeDifference(f.R, before.R), 0) << k.name;
        } else {
            // Status and time have been checked above; putting them back lets the comparison cover
            // the rest of the filter.
            f.status = before.status;
            f.time = before.time;
            expectSameFilter(f, before);
        }
        if (k.line) {
            EXPECT_TRUE(capture.contains(Level::Error, k.line)) << k.name;
        }
    }
}

// Only the time is set here, so the filter has no state yet. All three operations must leave it
// untouched, even though the samples enclose its time.
TEST_F(Propagation, AnUninitialisedFilterIsNotPropagated) {
    LumoSensorFusionEKF f;
    f.time = 1.0;
    const LumoSensorFusionEKF before = f;
    f.propagateToIMU(sample(0.98), sample(1.02));
    f.propagateToTime(sample(0.98), sample(1.02), 1.01);
    EXPECT_FALSE(f.propagateForMeasurement(sample(1.02), 1.01));
    expectSameFilter(f, before);
}

TEST_F(Propagation, CalRotationAccumulatesTheTurn) {
    Matrix3 A = diag(1, 1, 1);
    const IMUData s = sample(0, {0, 0, 1});
    LumoSensorFusionEKF::calRotation(s, A, 1.0, 1.1);
    // The second call continues from the A left by the first, so the turns of 0.1 and 0.2 rad add
    // up to 0.3.
    LumoSensorFusionEKF::calRotation(s, A, 1.1, 1.3);
    StateVector v;
    qvmatrix::Multiply(A, vec(1, 0, 0), v);
    expectNear(v, vec(std::cos(0.3), -std::sin(0.3), 0), 1e-6);
    // The threadsafe style runs the test binary again for the death test instead of continuing
    // from a plain fork. A negative interval must stop the process, while the asserted condition
    // admits zero.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(LumoSensorFusionEKF::calRotation(s, A, 1.0, 0.9), "deltaT >= 0");
}

} // namespace
