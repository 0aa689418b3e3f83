// The sensor-fusion manager as the solution provider drives it: motion samples and chip
// measurements in, one fused solution per tracked target out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "SensorFusionTypes.h"

namespace lumo {
struct LumoMeasurementSet;
}

class LumoSensorFusionManagerInterface {
public:
    virtual ~LumoSensorFusionManagerInterface() = default;

    // False when the sample is not newer than the last one.
    virtual bool addIMUdata(const LumoSensorFusion::IMUData &data) = 0;
    // False without motion data or when the measurements' targets differ.
    virtual bool
    addLumoMeasurementsToTrackingTargetSet(const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements,
                                           uint16_t ticket) = 0;
    virtual bool getSolutionFromTrackingTargetSet(uint64_t targetId,
                                                  LumoSensorFusion::SensorFusionSolution &solution) = 0;
    virtual std::optional<std::vector<LumoSensorFusion::TrackingTargetState>>
    getTrackingTargetStates(uint64_t targetId) = 0;
    virtual std::vector<LumoSensorFusion::SensorFusionSolution> getAllSolutionsFromTrackingTargetSets() = 0;
    virtual bool getEKFStateAndCovariance(uint64_t targetId, LumoSensorFusion::EKFStateAndCovariance &state) = 0;
    virtual void removeService(uint16_t ticket) = 0;
    // One measurement per AoA hypothesis of the set's range result.
    virtual std::vector<LumoSensorFusion::RangeAndAoaMeasurement>
    toRangeAndAoaMeasurements(const lumo::LumoMeasurementSet &set, double hostContinuousTime) = 0;
};
