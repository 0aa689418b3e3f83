// The single entry to sensor fusion: the device's recent motion samples, one tracking-target set
// per ranging peer, the tickets of the services that use each peer, and the fused solutions. Used
// on one serial queue only; it holds no lock.
#pragma once

#include <cstdint>
#include <numbers>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "IMUHistory.h"
#include "LumoSensorFusionEKF.h"
#include "LumoSensorFusionManagerInterface.h"
#include "LumoSensorFusionTrackingTargetSet.h"

class LumoSensorFusionManager : public LumoSensorFusionManagerInterface {
public:
    static constexpr size_t kHistoryCapacity = 500;
    static constexpr double kMotionGapSec = 1.0;
    static constexpr double kTargetTimeoutSec = 3.0;
    static constexpr double kQT = 0.1 * 0.1;
    static constexpr double kQA = (9.80665e-4) * (9.80665e-4);
    static constexpr double kGyroNoiseRad = 0.008 / 180.0 * std::numbers::pi;
    static constexpr double kQG = kGyroNoiseRad * kGyroNoiseRad;

    // Writes the filters' process-wide lever arms and dynamics noise.
    LumoSensorFusionManager(int deviceType, const LumoSensorFusion::SensorLeverArms &leverArms);

    bool addIMUdata(const LumoSensorFusion::IMUData &data) override;
    bool
    addLumoMeasurementsToTrackingTargetSet(const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements,
                                           uint16_t ticket) override;
    bool getSolutionFromTrackingTargetSet(uint64_t targetId, LumoSensorFusion::SensorFusionSolution &solution) override;
    std::optional<std::vector<LumoSensorFusion::TrackingTargetState>>
    getTrackingTargetStates(uint64_t targetId) override;
    std::vector<LumoSensorFusion::SensorFusionSolution> getAllSolutionsFromTrackingTargetSets() override;
    // False unless the target has a filter of its own, which nothing here makes.
    bool getEKFStateAndCovariance(uint64_t targetId, LumoSensorFusion::EKFStateAndCovariance &state) override;
    void removeService(uint16_t ticket) override;
    std::vector<LumoSensorFusion::RangeAndAoaMeasurement> toRangeAndAoaMeasurements(const lumo::LumoMeasurementSet &set,
                                                                                    double hostContinuousTime) override;

    int deviceType;
    bool receivedFirstIMU = false;
    IMUHistory fIMUHistory; // at most 500 samples, times strictly increasing
    std::unordered_map<uint64_t, LumoSensorFusion::LumoSensorFusionEKF> estimatorMap;
    std::unordered_map<uint64_t, LumoSensorFusion::LumoSensorFusionTrackingTargetSet> estimatorArrayMap;
    std::unordered_map<uint64_t, std::set<uint16_t>> targetServiceMap;
};
