// The ranging manager's stack as scripted answers, with what it was asked: registrations give
// tickets from 1 upwards, the configuration manager assigns the channels its regulatory fake
// allows, and starts and stops answer as told.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "GVRangingStack.h"
#include "ProxyFakes.h"
#include "Regulatory/GVConfigurationManager.h"

namespace daemon_services_testing {

using lumo::LumoServiceResult;
using Ticket = lumo::serviceattributes::Ticket;

// The first field carries the outcome: a plain bool here, the internal request with its ticket for
// a registration. The second holds an error only on failure.
inline LumoServiceResult ok() { return LumoServiceResult{true, std::nullopt}; }
inline LumoServiceResult failure(int64_t code, std::string message) {
    return LumoServiceResult{false, lumo::LumoServiceError{code, std::move(message)}};
}

// The list is read on each call, so a change to channels shows in the next answer. It starts with
// CH9 alone.
class ChannelsProvider : public fakes::FakeRegulatoryProvider {
public:
    std::vector<Lumo::LumoChannelConfig> getDesignatedRfChannels() override { return channels; }
    std::vector<Lumo::LumoChannelConfig> channels{Lumo::LumoChannelConfig::CH9};
};

// The service provider as scripted answers, with what it was asked.
class ScriptedStack : public GVRangingStack {
public:
    // The configuration manager is given pointers to two members of this object. Both are declared
    // before fConfiguration and so are built before it; moving them below it would hand over
    // objects not yet constructed.
    ScriptedStack() : fConfiguration(std::make_shared<GVConfigurationManager>(&fBluetooth, &regulatory)) {}
    std::shared_ptr<platform::DispatchQueue> sensorQueue() override { return fQueue; }
    std::shared_ptr<GVConfigurationManager> configurationManager() override {
        // Clearing the flag only hides the manager. Setting it again gives back the same one, with
        // its state.
        return withConfiguration ? fConfiguration : nullptr;
    }
    void start() override {}
    lumo::LumoServiceProviderState state() const override { return lumo::LumoServiceProviderState::Ready; }
    // The request is recorded before the answer is chosen, so refused ones are listed too. A
    // refusal uses up no ticket: if the first request is refused and the second accepted, the
    // second gets ticket 1.
    LumoServiceResult registerForService(const lumo::LumoServiceRequest &request) override {
        registered.push_back(request);
        if (!registrations) {
            return failure(109, "Service is not ready.");
        }
        return LumoServiceResult{lumo::LumoServiceRequestInternal{nextTicket++, request, std::nullopt}, std::nullopt};
    }
    // Succeeds for any ticket, issued or not, and records repeats, so a test has to check the list
    // itself.
    LumoServiceResult unregisterForService(Ticket ticket) override {
        unregistered.push_back(ticket);
        return ok();
    }
    // Both lists grow together, so one index describes one call. A start that answers with failure
    // is recorded as well.
    LumoServiceResult sendUserTriggerStart(Ticket ticket, const lumo::LumoStartRangingOptions &options) override {
        started.push_back(ticket);
        startOptions.push_back(options);
        return startResult;
    }
    LumoServiceResult sendUserTriggerStop(Ticket ticket) override {
        stopped.push_back(ticket);
        return stopResult;
    }
    // From here to pushRangeTimestampEvent the answers are fixed and nothing is recorded.
    bool pushBeaconWhitelist(const std::vector<lumo::LumoDeviceDescriptor> &,
                             std::optional<platform::ErrorValue> *) override {
        return true;
    }
    bool getChipInfo(Lumo::LumoChipInfo &) override { return true; }
    std::unique_ptr<platform::Value> getPreflightInfo() override { return nullptr; }
    bool hasFailedLumoUpdate() override { return false; }
    std::optional<Lumo::HelloResponse> sendHelloSync(int64_t) override { return std::nullopt; }
    std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t) override { return std::nullopt; }
    bool triggerLogCollection(Lumo::LogDumpReason, const std::string &) override { return true; }
    void pushRangeTimestampEvent(const lumo::RangeTimestampEvent &) override {}

    ChannelsProvider regulatory;
    bool withConfiguration = true;
    bool registrations = true;
    LumoServiceResult startResult = ok();
    LumoServiceResult stopResult = ok();
    Ticket nextTicket = 1;
    std::vector<lumo::LumoServiceRequest> registered;
    std::vector<lumo::LumoStartRangingOptions> startOptions;
    std::vector<Ticket> unregistered, started, stopped;

private:
    fakes::FakeBluetoothProvider fBluetooth;
    std::shared_ptr<GVConfigurationManager> fConfiguration;
    std::shared_ptr<platform::DispatchQueue> fQueue = platform::DispatchQueue::create("test.sensor");
};

} // namespace daemon_services_testing
