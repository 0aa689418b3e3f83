// The value types that carry motion samples and ranging measurements into sensor fusion and
// its solutions out. Times are host continuous seconds; angles are radians in measurements and
// degrees in solutions; ranges are metres.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qvmatrix/qvmatrix.h"

namespace LumoSensorFusion {

enum class SensorFusionStatus : int {
    Success = 0,
    WarningImprobableMotionState = 1,
    WarningStaleMotionState = 2,
    FailInvalidLumoInput = 3,
    FailInvalidMotionInput = 4,
    FailNoKnownMotionState = 5,
    FailRejectedMotionMeas = 6,
    FailRejectedLumoMeas = 7,
    FailUninitialized = 8,
};

enum class TrackingTargetStatus : uint8_t { Unspecified = 0, Tentative = 1, Confirmed = 2, Error = 3 };

inline std::string toString(TrackingTargetStatus status) {
    switch (status) {
    case TrackingTargetStatus::Tentative:
        return "Tentative";
    case TrackingTargetStatus::Confirmed:
        return "Confirmed";
    case TrackingTargetStatus::Error:
        return "Error";
    default:
        return "Unspecified";
    }
}

// One motion sample.
struct IMUData {
    double time = 0;
    std::vector<double> acceleration = std::vector<double>(3, 0.0);
    std::vector<double> rotationRate = std::vector<double>(3, 0.0);
    std::vector<double> quaternion = std::vector<double>(4, 0.0);

    IMUData() = default;
    IMUData(const std::array<double, 3> &accel, const std::array<double, 3> &rotation,
            const std::array<double, 4> &quat, double sampleTime)
        : time(sampleTime), acceleration(accel.begin(), accel.end()), rotationRate(rotation.begin(), rotation.end()),
          quaternion(quat.begin(), quat.end()) {}
    // Acceleration x, y, z; rotation rate x, y, z; the four quaternion values.
    IMUData(const std::array<double, 10> &block, double sampleTime)
        : time(sampleTime), acceleration(block.begin(), block.begin() + 3),
          rotationRate(block.begin() + 3, block.begin() + 6), quaternion(block.begin() + 6, block.end()) {}

    void setAccelerationAndRotationRate(const std::array<double, 6> &values) {
        acceleration.assign(values.begin(), values.begin() + 3);
        rotationRate.assign(values.begin() + 3, values.end());
    }
    void setQuaternion(const std::array<double, 4> &values) { quaternion.assign(values.begin(), values.end()); }
    void setTime(double sampleTime) { time = sampleTime; }

    // No motion at all but a real attitude: a sample the filter flags and still uses.
    bool isImprobable() const {
        for (double v : acceleration) {
            if (v != 0.0) {
                return false;
            }
        }
        for (double v : rotationRate) {
            if (v != 0.0) {
                return false;
            }
        }
        for (double v : quaternion) {
            if (v != 0.0) {
                return true;
            }
        }
        return false;
    }

    bool isEmpty() const {
        if (time != 0.0) {
            return false;
        }
        for (const auto *values : {&acceleration, &rotationRate, &quaternion}) {
            for (double v : *values) {
                if (v != 0.0) {
                    return false;
                }
            }
        }
        return true;
    }
};

// One angle-of-arrival hypothesis of one ranging cycle with one peer.
struct RangeAndAoaMeasurement {
    uint64_t targetId = 0;
    uint16_t cycleIndex = 0;
    uint8_t deviceIndex = 0;
    std::vector<uint8_t> deviceMacAddress;
    double time = 0;
    double range = 0;
    double rangeSigma = 0;
    double elevation = 0;
    double azimuth = 0;
    double elevationSigma = 0;
    double azimuthSigma = 0;
    double thirdAoaSigma = 0;
    std::optional<double> fieldOfViewConfidence;
    std::vector<double> zoneProbabilities;
};

// What the filter reports for one target.
struct SensorFusionSolution {
    double time = 0;
    uint64_t targetId = 0;
    std::set<uint16_t> ticketIds;
    double range = 0;
    double elevation = 0;
    double azimuth = 0;
    double rangeSigma = 0;
    double elevationSigma = 0;
    double azimuthSigma = 0;
    SensorFusionStatus status = SensorFusionStatus::FailUninitialized;

    // Keeps the target and its tickets: callers reset a record they are about to fill for them.
    void reset() {
        time = 0;
        range = 0;
        elevation = 0;
        azimuth = 0;
        rangeSigma = 0;
        elevationSigma = 0;
        azimuthSigma = 0;
        status = SensorFusionStatus::FailUninitialized;
    }
};

using Vector3 = std::array<double, 3>;

struct SensorLeverArms {
    Vector3 propagationLeverArm{};
    Vector3 rangeLeverArm{};
    Vector3 aoaLeverArm{};

    SensorLeverArms() = default;
    SensorLeverArms(const Vector3 &propagation, const Vector3 &rangeArm, const Vector3 &aoa)
        : propagationLeverArm(propagation), rangeLeverArm(rangeArm), aoaLeverArm(aoa) {}
};

// The same lever arms as 3x1 matrices, the form the filter keeps.
struct SensorLeverArmVectors {
    qvmatrix::QVMatrix<3, 1> propagationLeverArm{3, 1};
    qvmatrix::QVMatrix<3, 1> rangeLeverArm{3, 1};
    qvmatrix::QVMatrix<3, 1> aoaLeverArm{3, 1};

    explicit SensorLeverArmVectors(const SensorLeverArms &arms) {
        for (int i = 0; i < 3; ++i) {
            propagationLeverArm(i, 0) = arms.propagationLeverArm[i];
            rangeLeverArm(i, 0) = arms.rangeLeverArm[i];
            aoaLeverArm(i, 0) = arms.aoaLeverArm[i];
        }
    }
};

// A relative position (m) and its covariance (m^2); both start at zero.
struct EKFStateAndCovariance {
    qvmatrix::QVMatrix<3, 1> position{3, 1};
    qvmatrix::QVMatrix<3, 3> covariance{3, 3};

    EKFStateAndCovariance() {
        position.WriteValue(0.0);
        covariance.WriteValue(0.0);
    }
};

// One track of a tracking-target set, as the diagnostic log records it.
struct TrackingTargetState {
    int id = 0;
    qvmatrix::QVMatrix<3, 1> position{3, 1};
    qvmatrix::QVMatrix<3, 3> covariance{3, 3};
    int status = 0;
    double trackScore = 0;
    uint64_t trackEpochs = 0;

    TrackingTargetState() {
        position.WriteValue(0.0);
        covariance.WriteValue(0.0);
    }
};

} // namespace LumoSensorFusion
