/*
 * Integrates motion samples into a rotation matrix from the moment of locking and unlocks once the
 * angles taken from it pass a limit. Each update moves lockTime to the last sample used, so a
 * later call with an overlapping history counts no sample twice. Unlocking resets the rotation and
 * empties lockTimes, and updates then do nothing until the next lock.
 */
#include "ReportLocker.h"

#include <cmath>
#include <limits>

#include "LumoConversions.h"
#include "LumoLog.h"
#include "LumoSensorFusionEKF.h"

namespace LumoSensorFusion {

namespace {

void setIdentity(ReportLocker::Matrix3 &M) {
    M.FastResize(3, 3);
    M.WriteValue(0.0);
    for (int k = 0; k < 3; ++k) {
        M(k, k) = 1.0;
    }
}

} // namespace

ReportLocker::ReportLocker() { setIdentity(accumulatedRotation); }

void ReportLocker::lock(double t) {
    lockTimes.push_back(t);
    // Two entries mean a lock was already held; the older goes, so 3.0 followed by 5.0 leaves only
    // 5.0. Such a repeated lock restarts the rotation without a second notice.
    if (lockTimes.size() >= 2) {
        lockTimes.pop_front();
    }
    setIdentity(accumulatedRotation);
    lockTime = t;
    if (!locked && lockTimes.size() == 1) {
        locked = true;
        lumo::generalLog().notice("lock report from sensor fusion");
    }
}

void ReportLocker::unlock() {
    locked = false;
    setIdentity(accumulatedRotation);
    lockTimes.clear();
}

void ReportLocker::update(const IMUHistory &history) {
    if (history.empty() || !locked) {
        return;
    }
    const size_t size = history.size();
    size_t first = 0;
    // Relies on ascending times. With lockTime 1.00 and samples at 0.98, 1.00 and 1.02, first ends
    // at 2.
    while (first < size && !(history.timeBuffer[first] > lockTime)) {
        ++first;
    }
    if (first == size) {
        lumo::generalLog().error("ReportLocker: cannot find any IMU data which comes later than current time");
        return;
    }
    for (size_t i = first; i < size; ++i) {
        const double d = history.timeBuffer[i];
        if (d - lockTime > kMaxStepSec) {
            lumo::generalLog().error("ReportLocker: propagating more than 1 sec away");
            return;
        }
        // lockTime must still be the interval's start here, so it advances only after the call.
        LumoSensorFusionEKF::calRotation(history.imuDataBuffer[i], accumulatedRotation, lockTime, d);
        lockTime = d;
    }

    // A matrix that cannot be converted leaves these infinite, which unlocks.
    double yaw = std::numeric_limits<double>::infinity();
    double pitch = yaw;
    double roll = yaw;
    rotationMatrixToYawPitchRoll(accumulatedRotation, yaw, pitch, roll);
    lumo::generalLog().debug("Sensor fusion report locker: yaw: %f, pitch: %f, roll: %f", yaw, pitch, roll);
    if (std::fabs(yaw) > kYawLimitDeg || std::fabs(pitch) > kPitchLimitDeg || std::fabs(roll) > kRollLimitDeg) {
        unlock();
        lumo::generalLog().notice("unlock report from sensor fusion, yaw: %f, pitch: %f, roll: %f", yaw, pitch, roll);
    }
}

void ReportLocker::rotationMatrixToYawPitchRoll(const Matrix3 &R, double &yaw, double &pitch, double &roll) {
    // The first two tests protect the divisions, the third the domain of asin. A quarter turn of
    // yaw brings R(0, 0) to about 0 and is refused.
    if (std::fabs(R(0, 0)) > 1e-10 && std::fabs(R(2, 2)) > 1e-10 && std::fabs(R(0, 2)) <= 1) {
        // The one-argument arctangent: yaw and pitch lie within +-90 degrees.
        yaw = radiansToDegrees(std::atan(R(0, 1) / R(0, 0)));
        pitch = radiansToDegrees(std::atan(R(1, 2) / R(2, 2)));
        roll = -radiansToDegrees(std::asin(R(0, 2)));
        return;
    }
    const auto &log = lumo::generalLog();
    if (log.isEnabled(platform::log::Level::Error)) {
        log.error("LumoSensorFusion::ReportLocker: cannot convert rotation matrix to yaw, pitch, roll:\n %s",
                  LumoSensorFusionEKF::matrixToString(R));
    }
}

} // namespace LumoSensorFusion
