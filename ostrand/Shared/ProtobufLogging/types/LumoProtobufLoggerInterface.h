// The diagnostic protobuf log as its writers see it. Every call returns whether the record was
// written.
#pragma once

#include <cstdint>
#include <vector>

#include "LumoMeasurementEngineInterface.h"
#include "LumoRangingRecords.h"
#include "SensorFusionTypes.h"

namespace lumo::protobuf {

// Lets measurement and sensor-fusion code hand its own structures to the diagnostic log without
// depending on the concrete writer or the protobuf types. Each method takes one kind of event and
// stands for one record, and there is no open, flush or close step for callers to observe. In the
// logger the tests exercise, false covers both logging being disabled and a failed write, so the
// answer alone does not tell them apart.
class LoggerInterface {
public:
    // Virtual so that an implementation can be destroyed through a pointer to this interface.
    virtual ~LoggerInterface() = default;

    // Takes a plain number that ends up as a schema enum: the logger tests read 1 back as
    // DEVICE_TYPE_M521 and 2 as DEVICE_TYPE_M531.
    virtual bool logDeviceType(int deviceType) = 0;
    virtual bool logMeasurementEngineDefaultsWrites(const MeasurementEngineDefaults &defaults) = 0;
    virtual bool logCalReverseLUTs(const AoaHypothesesCalculatorInterface &calculator) = 0;
    // Recorded as a solution provider event holding the ticket and the given time in seconds.
    virtual bool logNotifyServiceCancelOrStop(uint16_t ticket, double hostContinuousSec) = 0;
    virtual bool logRangeResult(const RangeResult &result, bool okForSensorFusion, bool okToPublishToClient) = 0;
    virtual bool logRangeCIRData(const CIRData &data) = 0;
    virtual bool logAOACIRDataEvent(const AOACIRDataEvent &event) = 0;
    virtual bool logTOACIRDataEvent(const TOACIRDataEvent &event) = 0;
    virtual bool logRangeResultDebugEvent(const RangeResultDebugEvent &event) = 0;
    virtual bool logLocalP2PTimestampEvent(const RangeTimestampEvent &event) = 0;
    virtual bool logRemoteP2PTimestampEvent(const RangeTimestampEvent &event) = 0;
    virtual bool logMotionData(const LumoSensorFusion::IMUData &data) = 0;
    virtual bool logSensorFusionInputAndOutputWithMotion(const LumoSensorFusion::IMUData &data,
                                                         const LumoSensorFusion::SensorFusionSolution &solution,
                                                         const LumoSensorFusion::EKFStateAndCovariance &state) = 0;
    // Takes the same input and solution as the call above but no filter state or covariance.
    virtual bool
    logSensorFusionInputAndOutputWithMotion_NoInternalState(const LumoSensorFusion::IMUData &data,
                                                            const LumoSensorFusion::SensorFusionSolution &solution) = 0;
    virtual bool logSensorFusionInputAndOutputWithRangeAndAoA(
        const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements,
        const LumoSensorFusion::SensorFusionSolution &solution,
        const std::vector<LumoSensorFusion::TrackingTargetState> &states) = 0;
    virtual bool logSensorFusionInputAndOutputWithRangeAndAoA_NoInternalState(
        const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements,
        const LumoSensorFusion::SensorFusionSolution &solution) = 0;
};

} // namespace lumo::protobuf
