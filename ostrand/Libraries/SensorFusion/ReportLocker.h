// Holds back a tracking-target set's fused reports, once locked, until the device has turned far
// enough: the rotation rates recorded after the lock are integrated, and more than 20 degrees of
// yaw, 15 of pitch or 20 of roll unlock it.
#pragma once

#include <deque>

#include "IMUHistory.h"
#include "qvmatrix/qvmatrix.h"

namespace LumoSensorFusion {

class ReportLocker {
public:
    using Matrix3 = qvmatrix::QVMatrix<3, 3>;

    static constexpr double kYawLimitDeg = 20.0;
    static constexpr double kPitchLimitDeg = 15.0;
    static constexpr double kRollLimitDeg = 20.0;
    static constexpr double kMaxStepSec = 1.0;

    ReportLocker();

    // Restarts the integration at t; a locker that was unlocked becomes locked.
    void lock(double t);
    // Integrates the samples after the lock time and unlocks past an angle limit.
    void update(const IMUHistory &history);
    // Keeps lockTime.
    void unlock();
    bool isLocked() const { return locked; }

    // Degrees; the outputs stay untouched, with an error line, when R cannot be converted.
    static void rotationMatrixToYawPitchRoll(const Matrix3 &R, double &yaw, double &pitch, double &roll);

    bool locked = false;
    std::deque<double> lockTimes; // the last lock's time, at most one entry
    double lockTime = 0;
    Matrix3 accumulatedRotation;
};

} // namespace LumoSensorFusion
