// Propagation with motion data: the rotation of an interval by fourth-order Runge-Kutta on the
// quaternion rate, the process model with its Jacobians, the dynamics noise, and the two time
// updates of the square-root information matrix.
#include <cmath>

#include "EKFInternal.h"
#include "platform/assert.h"
#include "platform/format.h"

namespace LumoSensorFusion {

using namespace ekf;

namespace {

constexpr const char *kConditionMessage =
    "LumoEKF error: Condition number of F = %.0f exceeds the threshold. F is not invertible. Attempting to propagate "
    "using EKF methods instead.";

// k = 1/2 * Omega(omega) * q
LumoSensorFusionEKF::Quaternion quaternionRate(const StateVector &omega, const LumoSensorFusionEKF::Quaternion &q) {
    return scaled(product(LumoSensorFusionEKF::quaternionRateMatrix(omega), q), 0.5);
}

// normalised(q0 + step * k)
LumoSensorFusionEKF::Quaternion stepped(const LumoSensorFusionEKF::Quaternion &q0,
                                        const LumoSensorFusionEKF::Quaternion &k, double step) {
    // Adding a rate to a unit quaternion leaves unit length, and the rotation matrix formula holds
    // only for unit quaternions, so each stage is brought back to length 1.
    LumoSensorFusionEKF::Quaternion q = sum(q0, scaled(k, step));
    LumoSensorFusionEKF::normalizeQuaternion(q);
    return q;
}

// The rotation over dt, from the identity.
Matrix3 intervalRotation(const StateVector &omegaStart, const StateVector &omegaMid, const StateVector &omegaEnd,
                         double dt) {
    LumoSensorFusionEKF::Quaternion q0 = zeros<4, 1>();
    q0(3) = 1.0;
    // Each stage takes its rate from the quaternion the previous stage reached: start, middle
    // twice, end. From the identity, a rate of (0, 0, 2) rad/s gives k1 = (0, 0, 1, 0).
    const auto k1 = quaternionRate(omegaStart, q0);
    const auto k2 = quaternionRate(omegaMid, stepped(q0, k1, dt / 2));
    const auto k3 = quaternionRate(omegaMid, stepped(q0, k2, dt / 2));
    const auto k4 = quaternionRate(omegaEnd, stepped(q0, k3, dt));
    LumoSensorFusionEKF::Quaternion weighted;
    for (int k = 0; k < 4; ++k) {
        weighted(k) = (k1(k) + 2 * k2(k) + 2 * k3(k) + k4(k)) / 6;
    }
    // The weighted mean of the four rates is applied once from the identity, so the result is the
    // rotation of this interval alone and callers multiply it onto what they already hold.
    return LumoSensorFusionEKF::quaternionToRotationMatrix(stepped(q0, weighted, dt));
}

} // namespace

// Gives the matrix that takes a vector's coordinates into the turned frame, not one that turns the
// vector. For a quarter turn about the third axis, q = (0, 0, 0.7071, 0.7071), C(0, 1) is 1 and
// C(1, 0) is -1, so a peer at (0, 1, 0) is then seen at (1, 0, 0). q must have unit length.
LumoSensorFusionEKF::Matrix3 LumoSensorFusionEKF::quaternionToRotationMatrix(const Quaternion &q) {
    const double q0 = q(0), q1 = q(1), q2 = q(2), q3 = q(3);
    Matrix3 C;
    C(0, 0) = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
    C(0, 1) = 2 * (q0 * q1 + q2 * q3);
    C(0, 2) = 2 * (q0 * q2 - q1 * q3);
    C(1, 0) = 2 * (q0 * q1 - q2 * q3);
    C(1, 1) = q1 * q1 - q0 * q0 - q2 * q2 + q3 * q3;
    C(1, 2) = 2 * (q1 * q2 + q0 * q3);
    C(2, 0) = 2 * (q0 * q2 + q1 * q3);
    C(2, 1) = 2 * (q1 * q2 - q0 * q3);
    C(2, 2) = -q0 * q0 - q1 * q1 + q2 * q2 + q3 * q3;
    return C;
}

void LumoSensorFusionEKF::normalizeQuaternion(Quaternion &q) {
    const double n = euclideanNorm(q);
    // A zero quaternion has no direction to keep and would divide by zero; it becomes the identity
    // rotation below.
    if (n != 0) {
        for (int k = 0; k < 4; ++k) {
            q(k) = q(k) / n;
        }
        return;
    }
    log().error("Error: trying to normalize a zero quanternion - Setting the quaternion to a unit quaternion instead.");
    q.WriteValue(0.0);
    q(3) = 1.0;
}

// The product of S with a vector v is the cross product of b and v.
LumoSensorFusionEKF::Matrix3 LumoSensorFusionEKF::skewSymmetric(const StateVector &b) {
    Matrix3 S;
    S(0, 0) = 0, S(0, 1) = -b(2), S(0, 2) = b(1);
    S(1, 0) = b(2), S(1, 1) = 0, S(1, 2) = -b(0);
    S(2, 0) = -b(1), S(2, 1) = b(0), S(2, 2) = 0;
    return S;
}

// Rows and columns follow the scalar-last order of Quaternion: the last column holds omega, so the
// identity quaternion yields a pure vector rate. Changing that order here alone would break the
// integration.
qvmatrix::QVMatrix<4, 4> LumoSensorFusionEKF::quaternionRateMatrix(const StateVector &omega) {
    const double w0 = omega(0), w1 = omega(1), w2 = omega(2);
    const double rows[4][4] = {{0, w2, -w1, w0}, {-w2, 0, w0, w1}, {w1, -w0, 0, w2}, {-w0, -w1, -w2, 0}};
    qvmatrix::QVMatrix<4, 4> Omega;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            Omega(i, j) = rows[i][j];
        }
    }
    return Omega;
}

void LumoSensorFusionEKF::propagateState(StateVector &state, Matrix3 &F, NoiseJacobian &G,
                                         const StateVector &omegaStart, const StateVector &omegaMid,
                                         const StateVector &omegaEnd, const StateVector &acceleration, double dt) {
    const StateVector &L = settings().leverArms.propagationLeverArm;
    const Matrix3 I = identity();
    const Matrix3 Phi = intervalRotation(omegaStart, omegaMid, omegaEnd, dt);
    const double dt2 = dt * dt;
    // With this offset the new position is Phi * (x - L - a * dt^2 / 2) + L: the device's
    // displacement is taken off the relative position and the turn pivots about L. No velocity is
    // carried from one interval to the next. With no turn, a = (1, 0, 0) and dt = 0.1, the first
    // coordinate drops by 0.005.
    const StateVector offset = difference(sum(scaled(product(Phi, acceleration), 0.5 * dt2), product(Phi, L)), L);
    F = Phi;
    placeBlock(G, 0, 0, difference(scaled(Phi, -dt2 / 3), scaled(I, dt2 / 6)));
    // Columns 3 to 5 take the rotation rate noise, whose effect grows with the peer's distance.
    // This reads the position at the start of the interval, so it must run before state is
    // overwritten below.
    placeBlock(G, 0, 3,
               difference(scaled(skewSymmetric(state), dt), scaled(skewSymmetric(acceleration), dt2 * dt / 3)));
    placeBlock(G, 0, 6, I);
    state = difference(product(Phi, state), offset);
}

void LumoSensorFusionEKF::propagateState(Matrix3 &F, NoiseJacobian &G, const StateVector &omegaStart,
                                         const StateVector &omegaMid, const StateVector &omegaEnd,
                                         const StateVector &acceleration, double dt) {
    propagateState(x, F, G, omegaStart, omegaMid, omegaEnd, acceleration, dt);
}

bool LumoSensorFusionEKF::setDynamicsNoise(double qT, double qA, double qG) {
    // The negated comparisons refuse NaN too. All three are checked before anything is written, so
    // the settings never hold a mix of old and new intensities.
    if (!(qT > 0) || !(qA > 0) || !(qG > 0)) {
        log().error("%s", platform::format("LumoEKF error: Trying to set dynamics noise intensity values that are not "
                                           "positive\nqT: %.3f, qA: %.3f, qG: %.3f",
                                           qT, qA, qG));
        return false;
    }
    Settings &s = settings();
    const Matrix3 I = identity();
    s.QT = scaled(I, qT);
    s.QA = scaled(I, qA);
    s.QG = scaled(I, qG);
    // The covariance update uses the intensities and the square-root update their inverse square
    // roots, so both sets must change together. An intensity of 4 is stored here as 0.5 on the
    // diagonal.
    s.QTInvSqrt = scaled(I, 1 / std::sqrt(qT));
    s.QAInvSqrt = scaled(I, 1 / std::sqrt(qA));
    s.QGInvSqrt = scaled(I, 1 / std::sqrt(qG));
    return true;
}

bool LumoSensorFusionEKF::propagateEFK(const Matrix3 &F, const NoiseJacobian &G, Matrix3 &sqrtInfo, double dt) {
    const Settings &s = settings();
    const Matrix3 P = covarianceFromSqrtInfo(sqrtInfo);
    QVMatrix<9, 9> Q = zeros<9, 9>();
    // The block order matches the columns of G: acceleration, rotation rate, position. Noise on a
    // rate averages out over a longer interval, hence the division by dt, while position noise
    // accumulates and is multiplied by it. dt must be positive.
    placeBlock(Q, 0, 0, scaled(s.QA, 1 / dt));
    placeBlock(Q, 3, 3, scaled(s.QG, 1 / dt));
    placeBlock(Q, 6, 6, scaled(s.QT, dt));
    const Matrix3 Pnew = sum(product(product(F, P), transposed(F)), product(product(G, Q), transposed(G)));
    const Matrix3 Pinv = inverse(Pnew);
    log().notice("LumoEKF propagateEFK: Pnew: %s Pinv: %s", matrixToString(Pnew), matrixToString(Pinv));
    Matrix3 factor;
    // sqrtInfo is replaced only once a factor exists, so a failure leaves the caller with its
    // previous, still usable matrix.
    if (!choleskyFactor(Pinv, factor)) {
        log().error("LumoEKF error: propagateEFK: the propagated information matrix is not positive definite - "
                    "keeping the previous R");
        return false;
    }
    sqrtInfo = factor;
    return true;
}

// Propagates R without forming the covariance. The old state is written as Finv * (new state - G *
// noise), the noise and state equations are stacked in one matrix, and triangularising it
// separates the new state from the noise. dt must be positive.
void LumoSensorFusionEKF::propagateSRIF(const Matrix3 &Finv, const NoiseJacobian &G, Matrix3 &sqrtInfo, double dt) {
    const Settings &s = settings();
    const double rootDt = std::sqrt(dt);
    QVMatrix<12, 12> M = zeros<12, 12>();
    // These are the inverse square roots of the noise variances used in propagateEFK: a variance
    // of q / dt becomes sqrt(dt) / sqrt(q), and one of q * dt becomes 1 / (sqrt(q) * sqrt(dt)).
    placeBlock(M, 0, 0, scaled(s.QAInvSqrt, rootDt));
    placeBlock(M, 3, 3, scaled(s.QGInvSqrt, rootDt));
    placeBlock(M, 6, 6, scaled(s.QTInvSqrt, 1 / rootDt));
    const Matrix3 RFinv = product(sqrtInfo, Finv);
    // The minus sign comes from moving the noise term across in the old state's equation; the
    // state columns stand last so that the noise is eliminated first.
    placeBlock(M, 9, 0, scaled(product(RFinv, G), -1.0));
    placeBlock(M, 9, 9, RFinv);
    QVMatrix<12, 1> tau;
    QVMatrix<12, 32> work;
    QVMatrix<12, 12> T;
    qvmatrix::Qr(M, tau, work, T);
    // In the triangular result the last three rows no longer involve the nine noise columns, so
    // their corner is the new R. A row's sign does not matter, because R'R stays the same.
    sqrtInfo = block<3, 3>(T, 9, 9);
}

bool LumoSensorFusionEKF::propagateCovariance(const Matrix3 &F, const NoiseJacobian &G, Matrix3 &sqrtInfo, double dt,
                                              std::string_view conditionMessage) {
    double condition = 0;
    const Matrix3 Finv = inverse(F, condition);
    // propagateState sets F to a rotation, which is well conditioned, so the square-root form is
    // the usual path and the covariance form the fallback.
    if (condition >= conditionNumberThreshold) {
        log().error(conditionMessage, condition);
        return propagateEFK(F, G, sqrtInfo, dt);
    }
    propagateSRIF(Finv, G, sqrtInfo, dt);
    return true;
}

// Borrows the process model for its rotation alone: the scratch position and G are discarded, so
// their values do not affect the result. An interval of zero leaves accumulated unchanged.
void LumoSensorFusionEKF::calRotation(const IMUData &sample, Matrix3 &accumulated, double t0, double t1) {
    const double deltaT = t1 - t0;
    OSTRAND_ASSERT_COND(deltaT >= 0);
    StateVector scratch = vector3(0, 0, 1);
    Matrix3 Phi = identity();
    NoiseJacobian G = zeros<3, 9>();
    const StateVector omega = vector3(sample.rotationRate);
    propagateState(scratch, Phi, G, omega, omega, omega, vector3(sample.acceleration), deltaT);
    // The newer rotation goes on the left, so samples must be passed in time order.
    accumulated = product(Phi, accumulated);
}

bool LumoSensorFusionEKF::timeBetween(const IMUData &previous, const IMUData &current, const char *operation) {
    // A filter standing exactly on either sample is accepted, which is the normal case when
    // stepping from sample to sample.
    if (time > current.time || time < previous.time) {
        log().error("LumoEKF %s error: Filter time is not between the two IMU timestamps - state propagation aborted, "
                    "PreviousIMUTime: %f, FilterTime: %f, CurrentIMUTime: %f",
                    operation, previous.time, time, current.time);
        status = SensorFusionStatus::FailRejectedMotionMeas;
        return false;
    }
    return true;
}

// Moves x to the current sample and fills F and G, but leaves time and R behind; the caller has to
// update both to keep the filter consistent.
bool LumoSensorFusionEKF::PropagateX1(const IMUData &previous, const IMUData &current, Matrix3 &F, NoiseJacobian &G) {
    if (!timeBetween(previous, current, "PropagateX1")) {
        return false;
    }
    // The filter may stand partway between the samples. With samples at 0.000 and 0.010 and the
    // filter at 0.004, the middle rate is read at 0.007 and the step is 0.006.
    propagateState(F, G, interpolatedRate(previous, current, time),
                   interpolatedRate(previous, current, time + (current.time - time) / 2), vector3(current.rotationRate),
                   vector3(previous.acceleration), current.time - time);
    return true;
}

// As PropagateX1, but stopping at t, where the end rate is interpolated too. Only the filter's
// time is compared with the samples here, so the caller chooses a pair that encloses t.
bool LumoSensorFusionEKF::PropagateX2(const IMUData &previous, const IMUData &current, Matrix3 &F, NoiseJacobian &G,
                                      double t) {
    if (!timeBetween(previous, current, "PropagateX2")) {
        return false;
    }
    propagateState(F, G, interpolatedRate(previous, current, time),
                   interpolatedRate(previous, current, time + (t - time) / 2), interpolatedRate(previous, current, t),
                   vector3(previous.acceleration), t - time);
    return true;
}

// Needs no second sample and makes no time check; the caller makes sure that t is later than the
// filter.
void LumoSensorFusionEKF::PropagateXConstantRate(const IMUData &sample, Matrix3 &F, NoiseJacobian &G, double t) {
    const StateVector omega = vector3(sample.rotationRate);
    propagateState(F, G, omega, omega, omega, vector3(sample.acceleration), t - time);
}

bool LumoSensorFusionEKF::propagateBetween(const IMUData &previous, const IMUData &current, double t,
                                           bool toCurrentSample) {
    if (!isInitialized) {
        return false;
    }
    const double dt = t - time;
    // Refused before x is touched, so a rejected step changes only the status.
    if (!(dt > 0)) {
        log().error(
            "LumoEKF error: Attempted to propagate state to the past - Filter time is ahead of the most current "
            "IMU time");
        status = SensorFusionStatus::FailRejectedMotionMeas;
        return false;
    }
    Matrix3 F = identity();
    NoiseJacobian G = zeros<3, 9>();
    const bool moved = toCurrentSample ? PropagateX1(previous, current, F, G) : PropagateX2(previous, current, F, G, t);
    if (!moved) {
        return false;
    }
    const bool propagated = propagateCovariance(F, G, R, dt, kConditionMessage);
    // x already stands at t even when R was kept, so the time has to follow in both cases.
    time = t;
    if (!propagated) {
        status = SensorFusionStatus::FailRejectedMotionMeas;
    }
    return propagated;
}

void LumoSensorFusionEKF::propagateToIMU(const IMUData &previous, const IMUData &current) {
    // The status is written only after a full step, so a failure set by propagateBetween stays
    // visible. An improbable sample is still used and only raises a warning.
    if (propagateBetween(previous, current, current.time, true)) {
        status =
            current.isImprobable() ? SensorFusionStatus::WarningImprobableMotionState : SensorFusionStatus::Success;
    }
}

void LumoSensorFusionEKF::propagateToTime(const IMUData &previous, const IMUData &current, double t) {
    if (!propagateBetween(previous, current, t, false)) {
        return;
    }
    if (current.isImprobable()) {
        status = SensorFusionStatus::WarningImprobableMotionState;
        log().error("LumoEKF: The IMU data is improbable - it was not rejected but it could have been faulty.");
    } else {
        status = SensorFusionStatus::Success;
    }
}

// Brings the filter to a measurement's time on one sample held constant. True means x and time
// stand at t, even when R could not be propagated; that case shows only in the status.
bool LumoSensorFusionEKF::propagateForMeasurement(const IMUData &sample, double t) {
    if (!isInitialized) {
        return false;
    }
    const double dt = t - time;
    if (dt > 0) {
        Matrix3 F = identity();
        NoiseJacobian G = zeros<3, 9>();
        PropagateXConstantRate(sample, F, G, t);
        const bool propagated = propagateCovariance(F, G, R, dt, kConditionMessage);
        time = t;
        status = propagated ? SensorFusionStatus::Success : SensorFusionStatus::FailRejectedMotionMeas;
        return true;
    }
    // An update that follows another at the same time finds the filter already there and needs no
    // propagation.
    if (dt == 0) {
        status = SensorFusionStatus::Success;
        return true;
    }
    log().error("LumoEKF error: Attempted to propagate state to the past during measurement update - Filter time is "
                "ahead of the event time, FilterTime: %f, NewTime: %f, CurrentIMUTime: %f",
                time, t, sample.time);
    status = SensorFusionStatus::FailRejectedLumoMeas;
    return false;
}

} // namespace LumoSensorFusion
