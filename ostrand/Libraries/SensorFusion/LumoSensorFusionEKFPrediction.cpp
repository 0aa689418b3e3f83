// The predicted measurement of a filter at a measurement's time, computed on copies of its state
// so that the filter itself never changes.
#include <stdexcept>

#include "EKFInternal.h"

namespace LumoSensorFusion {

using namespace ekf;

namespace {
constexpr const char *kConditionMessage =
    "LumoEKF propagateStateAndCovariance: Condition number of F = %.0f exceeds the threshold. F is not invertible. "
    "Attempting to propagate using EKF methods instead.";
} // namespace

// Carries state and sqrtInfo from t0 to t1 with one sample's rate and acceleration held constant,
// which suits a t1 past the newest sample, where there is no second sample to interpolate towards.
// Both are changed in place, so a caller that must keep its filter passes copies.
bool LumoSensorFusionEKF::propagateStateAndCovariance(const IMUData &sample, StateVector &state, Matrix3 &sqrtInfo,
                                                      double t0, double t1) {
    const double dt = t1 - t0;
    // The negated form refuses a NaN time as well as a zero or negative interval; state and
    // sqrtInfo are then untouched.
    if (!(dt > 0)) {
        log().error("LumoEKF error: Trying to propagate state backward from time %f to time %f", t0, t1);
        return false;
    }
    Matrix3 F = identity();
    NoiseJacobian G = zeros<3, 9>();
    const StateVector omega = vector3(sample.rotationRate);
    propagateState(state, F, G, omega, omega, omega, vector3(sample.acceleration), dt);
    // The state has already moved at this point, so false from here means a moved state with the
    // old sqrtInfo, unlike false from the time check.
    return propagateCovariance(F, G, sqrtInfo, dt, kConditionMessage);
}

bool LumoSensorFusionEKF::propagateStateAndCovariance(const IMUData &previous, const IMUData &current,
                                                      StateVector &state, Matrix3 &sqrtInfo, double t0, double t1) {
    const double tp = previous.time;
    const double tc = current.time;
    const double dt = t1 - t0;
    const double span = tc - tp;
    if (!(dt > 0) || !(span > 0)) {
        log().error("LumoEKF error: Either IMU data comes not in chronological order (PreviousIMUTime: %f, "
                    "CurrentIMUTime: %f) or trying to propagate state backward (from time %f to time %f)",
                    tp, tc, t0, t1);
        return false;
    }
    // Both ends must lie within the pair, the sample times included, because the rates are
    // interpolated between the two samples.
    if (t1 < tp || t1 > tc || t0 < tp || t0 > tc) {
        log().error("LumoEKF propagateStateAndCovariance error: Filter time is not between the two IMU timestamps - "
                    "state propagation aborted, PreviousIMUTime: %f, FilterTime: %f, CurrentIMUTime: %f",
                    tp, t0, tc);
        return false;
    }
    const auto rateAt = [&](double tau) { return interpolatedRate(previous, current, tau); };
    Matrix3 F = identity();
    NoiseJacobian G = zeros<3, 9>();
    // For t0 = 1.000 and t1 = 1.010 the rates are read at 1.000, 1.005 and 1.010, while the
    // acceleration is held at the earlier sample's value.
    propagateState(state, F, G, rateAt(t0), rateAt(t0 + dt / 2), rateAt(t1), vector3(previous.acceleration), dt);
    return propagateCovariance(F, G, sqrtInfo, dt, kConditionMessage);
}

void LumoSensorFusionEKF::predictMeasurement(const LumoSensorFusionEKF &filter, StateVector &innovation,
                                             Matrix3 &innovationCovariance, const IMUHistory &history,
                                             const RangeAndAoaMeasurement &measurement) {
    const double tm = measurement.time;
    StateVector xc;
    Matrix3 Rc;
    // A measurement at exactly the filter's time gives a zero interval, which the propagation
    // refuses; the copies then stay as they are, already standing at tm.
    if (tm >= filter.time) {
        xc = filter.x;
        Rc = filter.R;
        if (history.empty()) {
            log().error("LumoEKF error: No IMU data to predict a measurement with - predicting from the filter state "
                        "at t = %f s",
                        filter.time);
        } else {
            (void)propagateStateAndCovariance(history.imuDataBuffer.back(), xc, Rc, filter.time, tm);
        }
    } else {
        // Nothing before the oldest sample or after the newest one can be read.
        const size_t size = history.size();
        const size_t iS = upperBound(history, filter.snapshotTime);
        const size_t iM = upperBound(history, tm);
        // The walk below reads samples iS - 1 up to iM, so each index needs a neighbour on both
        // sides. The filter is const and cannot carry a failure status, hence the exception.
        if (iS == size || iM == size || iS == 0 || iM == 0) {
            throw std::runtime_error("In delayed path but no delay is found!");
        }
        // The filter's current state is later than tm and propagation only runs forward, so the
        // walk starts from the snapshot.
        xc = filter.snapshotX;
        Rc = filter.snapshotR;
        double t = filter.snapshotTime;
        for (size_t i = iS; i < iM; ++i) {
            const double ti = history.timeBuffer[i];
            (void)propagateStateAndCovariance(history.imuDataBuffer[i - 1], history.imuDataBuffer[i], xc, Rc, t, ti);
            t = ti;
        }
        (void)propagateStateAndCovariance(history.imuDataBuffer[iM - 1], history.imuDataBuffer[iM], xc, Rc, t, tm);
    }

    StateVector h;
    Matrix3 H;
    measurementModel(h, H, xc);
    // Measured minus predicted: a range of 2.1 m against a predicted 2.0 m gives +0.1.
    innovation = difference(vector3(measurement.range, measurement.elevation, measurement.azimuth), h);
    const Matrix3 P = covarianceFromSqrtInfo(Rc);
    Matrix3 Rz = zeros<3, 3>();
    Rz(0, 0) = measurement.rangeSigma * measurement.rangeSigma;
    Rz(1, 1) = measurement.elevationSigma * measurement.elevationSigma;
    Rz(2, 2) = measurement.azimuthSigma * measurement.azimuthSigma;
    // The state's uncertainty seen through the measurement model plus the sensor's own variance; a
    // range sigma of 0.1 m adds 0.01 to the first diagonal element.
    innovationCovariance = sum(product(product(H, P), transposed(H)), Rz);
}

} // namespace LumoSensorFusion
