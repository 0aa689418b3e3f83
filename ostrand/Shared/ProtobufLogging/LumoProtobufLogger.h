// The diagnostic protobuf log: one file of root records per run, named at construction, pruned
// at construction and at destruction. Builders fill their own record without a lock; only the
// write takes the logger's mutex. No builder throws: a value the schema has no place for is
// logged and the record dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GVDebugSettings.h"
#include "InterfaceToLumo/LumoCommandPackets.h"
#include "LumoProtobufLoggerInterface.h"
#include "MessageHandlers/LumoResponses.h"
#include "TimeSync.h"
#include "platform/record_output_stream.h"

namespace TQB::LogEntry {
class LogEntry;
}

namespace lumo::protobuf {

inline constexpr const char *kProtobufLoggingEnabledKey = "ProtobufLoggingEnabled";
inline constexpr const char *kLogFileSuffix = ".protobuf.log";

// On internal builds always; otherwise the debug setting's boolean (no settings: as if absent).
bool isProtobufLoggingEnabled(bool internalBuild, const GVDebugSettingsReader *settings);

// A polynomial fit of host continuous time against chip time.
struct TimeSyncPolyFit {
    double refPointLumoTimeSec = 0;
    double refPointHostContinuousTimeSec = 0;
    std::vector<double> coefficients;
    double fitError = 0;
};

class Logger final : public LoggerInterface {
public:
    // The directory and every path built from it resolve under the state root. The logger
    // creates no directory.
    Logger(std::string directory, std::string prefix, std::shared_ptr<const GVDebugSettingsReader> settings);
    ~Logger() override;
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // Appends one root record: false when disabled (nothing touched) or when the append failed.
    bool logProtobuf(const TQB::LogEntry::LogEntry &record);

    bool isEnabled() const { return fEnabled; }
    // This run's file as the file system sees it.
    const std::string &path() const { return fPath; }
    bool hasOpenStream() const;
    // Empty while the stream is not open.
    std::string streamPath() const;

    bool logDeviceType(int deviceType) override;
    bool logMeasurementEngineDefaultsWrites(const MeasurementEngineDefaults &defaults) override;
    bool logCalReverseLUTs(const AoaHypothesesCalculatorInterface &calculator) override;
    bool logNotifyServiceCancelOrStop(uint16_t ticket, double hostContinuousSec) override;
    bool logRangeResult(const RangeResult &result, bool okForSensorFusion, bool okToPublishToClient) override;
    bool logRangeCIRData(const CIRData &data) override;
    bool logAOACIRDataEvent(const AOACIRDataEvent &event) override;
    bool logTOACIRDataEvent(const TOACIRDataEvent &event) override;
    bool logRangeResultDebugEvent(const RangeResultDebugEvent &event) override;
    bool logLocalP2PTimestampEvent(const RangeTimestampEvent &event) override;
    bool logRemoteP2PTimestampEvent(const RangeTimestampEvent &event) override;
    bool logMotionData(const LumoSensorFusion::IMUData &data) override;
    bool logSensorFusionInputAndOutputWithMotion(const LumoSensorFusion::IMUData &data,
                                                 const LumoSensorFusion::SensorFusionSolution &solution,
                                                 const LumoSensorFusion::EKFStateAndCovariance &state) override;
    bool logSensorFusionInputAndOutputWithMotion_NoInternalState(
        const LumoSensorFusion::IMUData &data, const LumoSensorFusion::SensorFusionSolution &solution) override;
    bool logSensorFusionInputAndOutputWithRangeAndAoA(
        const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements,
        const LumoSensorFusion::SensorFusionSolution &solution,
        const std::vector<LumoSensorFusion::TrackingTargetState> &states) override;
    bool logSensorFusionInputAndOutputWithRangeAndAoA_NoInternalState(
        const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements,
        const LumoSensorFusion::SensorFusionSolution &solution) override;

    // Builders the daemon does not call: the chip's commands and responses, and the range-and-AoA
    // record with one filter state.
    bool logHelloCommand(const std::string &hostSoftwareVersion);
    bool logHelloResponse(const Lumo::HelloResponse &response);
    bool logRangeConfigCommand(const Lumo::RangingConfigCommand &command);
    bool logRangeConfigResponse(const Lumo::RangeSessionResponse &response);
    bool logRangeEnableCommand(const Lumo::RangingEnableCommand &command);
    bool logRangeEnableResponse(const Lumo::RangeSessionResponse &response);
    bool logRangeDisableCommand(const Lumo::RangingDisableCommand &command);
    bool logRangeDisableResponse(const Lumo::RangeSessionResponse &response);
    bool logGetConfigCommand(const std::vector<Lumo::ConfigParamId> &ids);
    bool logGetConfigResponse(const Lumo::GetConfigResponse &response);
    bool logSetConfigCommand(const std::vector<Lumo::ConfigItem> &items);
    bool logSetConfigResponse(const Lumo::SetConfigResponse &response);
    bool logTimeSyncEvent(const Lumo::TimeSync &times, const std::optional<TimeSyncPolyFit> &fit);
    bool logRangeCompleteEvent(const Lumo::RangeCompleteEvent &event);
    bool logSensorFusionInputAndOutputWithRangeAndAoA(
        const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements,
        const LumoSensorFusion::SensorFusionSolution &solution, const LumoSensorFusion::EKFStateAndCovariance &state);

private:
    mutable std::mutex fMutex;
    const std::shared_ptr<platform::RecordOutputStream> fStream;
    std::string fDirectory;
    std::string fPrefix;
    std::string fPath;
    bool fEnabled = false;
};

} // namespace lumo::protobuf
