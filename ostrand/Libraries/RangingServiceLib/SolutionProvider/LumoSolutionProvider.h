// Turns chip measurements and motion samples into client solutions: raw measurements go to the
// measurement engine, its measurement sets to the emission policy and sensor fusion, and motion
// samples to sensor fusion, whose fused solutions leave per attached ticket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "GVHostTimeConverter.h"
#include "LumoMeasurementEngineInterface.h"
#include "LumoProtobufLoggerInterface.h"
#include "LumoSensorFusionManagerInterface.h"
#include "LumoServiceAttributes.h"
#include "LumoSolution.h"
#include "ProxyObjects/LumoMeasurementConsumer.h"
#include "ServiceProvider/ServiceRequestsDatabase.h"
#include "platform/dispatch.h"

namespace lumo {

// Builds the neighbours the provider owns, so that tests can hand in their own.
class LumoSolutionProviderFactory {
public:
    virtual ~LumoSolutionProviderFactory() = default;
    virtual std::unique_ptr<LumoMeasurementEngineInterface>
    makeMeasurementEngine(std::function<void(const LumoMeasurementSet &)> callback, int deviceType) = 0;
    virtual std::unique_ptr<LumoSensorFusionManagerInterface>
    makeSensorFusionManager(int deviceType, const LumoSensorFusion::SensorLeverArms &leverArms) = 0;
    virtual std::unique_ptr<AoaHypothesesCalculatorInterface> makeAoaHypothesesCalculator(int deviceType) = 0;
};

// The result of handing one measurement set to sensor fusion.
enum class SensorFusionOutcome : int {
    Success = 0,
    NotOKForSensorFusion = 1,
    NoAoAHypotheses = 2,
    FailedToConvertHostContinuousTime = 3,
    FailedToAddToTrackingTargetSet = 4,
    FailedToGetFilterSolution = 5,
};

// "Success" for any value outside the enumeration.
std::string toString(SensorFusionOutcome outcome);

class LumoSolutionProvider : public LumoMeasurementConsumer {
public:
    using SolutionCallback = std::function<void(const LumoSolution &)>;

    // How a ticket's ranging ended: a stop keeps the ticket's computation preference, so that a
    // restarted request is served again; a cancel forgets the ticket.
    enum class TicketEnd { Stopped, Cancelled };

    // Throws std::runtime_error for an empty callback; a missing database or factory is a fault.
    LumoSolutionProvider(SolutionCallback callback, std::shared_ptr<const ReadOnlyServiceRequestDatabase> database,
                         std::shared_ptr<protobuf::LoggerInterface> logger,
                         std::shared_ptr<LumoSolutionProviderFactory> factory);
    ~LumoSolutionProvider() override;
    LumoSolutionProvider(const LumoSolutionProvider &) = delete;
    LumoSolutionProvider &operator=(const LumoSolutionProvider &) = delete;

    // False (and nothing stored) for Unspecified.
    bool registerForComputationType(serviceattributes::Ticket ticket, serviceattributes::MeasurementType type);
    void notifyServiceCancelOrStop(serviceattributes::Ticket ticket, TicketEnd end = TicketEnd::Cancelled);

    // On the caller's thread; engine work is posted to the solution queue.
    void ingestMeasurement(const LumoRawMeasurement &measurement) override;
    // Posts the sample to sensor fusion on the solution queue.
    void ingestMeasurement(const LumoDeviceMotion &motion) override;
    virtual void ingestRangeTimestampEvent(const RangeTimestampEvent &event);
    virtual void ingestRangeResultDebugEvent(const RangeResultDebugEvent &event);

    // The engine's callback, on the solution queue.
    void ingestMeasEngineLumoMeasurementSet(const LumoMeasurementSet &set);

private:
    void ingestRangeResult(const RangeResult &result);
    void ingestCIRData(const CIRData &data);
    void ingestAOACIRDataEvent(const AOACIRDataEvent &event);
    void ingestTOACIRDataEvent(const TOACIRDataEvent &event);
    void ingestSuperframeStats(const ResponderSuperframeStats &stats);

    void emitForMeasurementSet(const LumoMeasurementSet &set);
    SensorFusionOutcome computeAndEmitSensorFusionSolution(const LumoMeasurementSet &set);
    // True when at least one solution was emitted.
    bool computeAndEmitSensorFusionSolution(const LumoDeviceMotion &motion);

    void initReverseLUTs();
    void onCalFileParsed(bool forwardTablesAvailable, bool reverseLUTFileExists);
    void calculateReverseLUTsOnCalQueue();
    void installCalculator(std::unique_ptr<AoaHypothesesCalculatorInterface> calculator);

    std::optional<serviceattributes::MeasurementType> preferenceFor(serviceattributes::Ticket ticket);
    std::optional<uint8_t> rfChannelFor(serviceattributes::Ticket ticket) const;
    std::optional<double> toHostContinuous(double hostAbsTime);
    std::optional<double> toHostAbsolute(double hostContTime);
    enum class Queue { Solution, Calibration };
    // Runs the block on the queue; an exception is caught and logged there. Dropped once the
    // provider is being destroyed.
    void post(Queue queue, const char *what, platform::Block block);

    SolutionCallback fSolutionCallback;
    std::shared_ptr<LumoSolutionProviderFactory> fFactory;
    int fDeviceType;
    std::unique_ptr<LumoMeasurementEngineInterface> fEngine;
    std::unique_ptr<LumoSensorFusionManagerInterface> fSensorFusionManager;
    GVHostTimeConverter fTimeConverter;
    std::mutex fTimeConverterMutex;
    std::mutex fMutex;      // the preference table
    std::mutex fQueueMutex; // guards the two queue pointers, which the destructor empties first
    std::shared_ptr<platform::DispatchQueue> fSolutionQueue;
    std::shared_ptr<platform::DispatchQueue> fCalQueue;
    std::unordered_map<serviceattributes::Ticket, serviceattributes::MeasurementType> fPreferences;
    std::shared_ptr<protobuf::LoggerInterface> fLogger;
    std::shared_ptr<const ReadOnlyServiceRequestDatabase> fDatabase;
    bool fRegisteredCalFileCallback = false;
    LumoSensorFusion::IMUData fMotionSample; // the solution queue's only
};

} // namespace lumo
