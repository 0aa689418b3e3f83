#pragma once
// What the ranging manager builds and drives: the service provider and the chip provider with
// everything they stand on. The daemon's stack is built by GVRangingManager::instance; tests
// hand the manager a stack of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumoDebugTypes.h"
#include "LumoRangingRecords.h"
#include "MessageHandlers/LumoResponses.h"
#include "ServiceProvider/LumoServiceProvider.h"
#include "libLumoIO/LumoControllerTypes.h"
#include "platform/dispatch.h"
#include "platform/value.h"

class GVConfigurationManager;

class GVRangingStack {
public:
    virtual ~GVRangingStack() = default;

    // The serial queue of the providers, and the service provider's client queue.
    virtual std::shared_ptr<platform::DispatchQueue> sensorQueue() = 0;
    virtual std::shared_ptr<GVConfigurationManager> configurationManager() = 0;

    // The service provider.
    virtual void start() = 0;
    virtual lumo::LumoServiceProviderState state() const = 0;
    virtual lumo::LumoServiceResult registerForService(const lumo::LumoServiceRequest &request) = 0;
    virtual lumo::LumoServiceResult unregisterForService(lumo::serviceattributes::Ticket ticket) = 0;
    virtual lumo::LumoServiceResult sendUserTriggerStart(lumo::serviceattributes::Ticket ticket,
                                                         const lumo::LumoStartRangingOptions &options) = 0;
    virtual lumo::LumoServiceResult sendUserTriggerStop(lumo::serviceattributes::Ticket ticket) = 0;

    // The chip provider.
    virtual bool pushBeaconWhitelist(const std::vector<lumo::LumoDeviceDescriptor> &beacons,
                                     std::optional<platform::ErrorValue> *error) = 0;
    virtual bool getChipInfo(Lumo::LumoChipInfo &info) = 0;
    virtual std::unique_ptr<platform::Value> getPreflightInfo() = 0;
    virtual bool hasFailedLumoUpdate() = 0;
    virtual std::optional<Lumo::HelloResponse> sendHelloSync(int64_t timeoutMs) = 0;
    virtual std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t timeoutMs) = 0;
    virtual bool triggerLogCollection(Lumo::LogDumpReason reason, const std::string &text) = 0;
    virtual void pushRangeTimestampEvent(const lumo::RangeTimestampEvent &event) = 0;
};

// Builds a stack whose service provider reports to `client`.
using GVRangingStackFactory = std::function<std::unique_ptr<GVRangingStack>(lumo::LumoServiceProviderClient &client)>;
