// The chip provider behind the chip's proxy object: the library's commands and properties go
// down to the chip controller as supervisor commands and properties, the controller's state
// events and every supervisor report come back up as events and raw measurements. It also
// serves the ranging manager's diagnostics: pass-throughs, the hello and power-statistics
// exchanges and the beacon allow-list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GVGlobalDebugSettings.h"
#include "GVLumo.h"
#include "GVSettingsObserver.h"
#include "HeaderlessDatalessSupport.h"
#include "LumoProtobufLoggerInterface.h"
#include "MessageHandlers/LumoCIRDecoder.h"
#include "MessageHandlers/LumoResponses.h"
#include "ProxyObjects/Objects/AOPLumoProxyObject.h"
#include "ProxyObjects/Provider.h"
#include "ProxyObjects/ProxyObjectProviderBase.h"
#include "platform/dispatch.h"
#include "platform/value.h"

class GVLumoProvider : public lumo::proxyobjects::ProxyObjectProviderBase,
                       public lumo::proxyobjects::LumoProvider,
                       public HeaderlessDatalessSupport {
public:
    // What the ranging manager hands the chip controller besides the queue and configuration.
    struct Options {
        GVLumoRecoveryFactory recoveryFactory;
        GVLumoOptions lumo;
        // The process's debug settings unless a test gives its own.
        std::shared_ptr<GVGlobalDebugSettings> debugSettings;
    };

    // Neither the queue nor the proxy object may be null.
    GVLumoProvider(std::shared_ptr<platform::DispatchQueue> dispatchQueue,
                   std::shared_ptr<GVLumoConfigProducer> configManager,
                   lumo::proxyobjects::AOPLumoProxyObject *lumoProxyObject,
                   std::shared_ptr<lumo::protobuf::LoggerInterface> logger, Options options);
    // Not on the dispatch queue.
    ~GVLumoProvider() override;
    GVLumoProvider(const GVLumoProvider &) = delete;
    GVLumoProvider &operator=(const GVLumoProvider &) = delete;

    bool probe() override { return true; }
    bool relayToProvider(const lumo::AOPLumoCommandMessage &message) override;
    bool relayToProvider(const lumo::AOPLumoPropertyMessage &message) override;
    using lumo::proxyobjects::ProxyObjectProviderBase::relayToProvider;

    // Ask the chip controller to activate or deactivate, and return at once.
    bool start() override;
    bool stop() override;
    void pushRangeTimestampEvent(const lumo::RangeTimestampEvent &event) override;

    bool relayCommandMessage(const lumo::AOPLumoCommandMessage &message);
    bool relayPropertyMessage(const lumo::AOPLumoPropertyMessage &message);

    // Diagnostics, as the chip controller answers them.
    std::unique_ptr<platform::Value> getPreflightInfo();
    bool hasFailedLumoUpdate();
    bool getChipInfo(Lumo::LumoChipInfo &info);
    bool triggerLogCollection(Lumo::LogDumpReason type, const std::string &reason);

    // The exchanges wait on the caller's thread for a report decoded after their own command;
    // from the dispatch queue, where that report would arrive, they answer nothing at once.
    std::optional<Lumo::HelloResponse> sendHelloSync(int64_t timeoutMs);
    std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t timeoutMs);
    // Property 210; on failure the error (code 107) says why.
    bool pushBeaconWhitelist(const std::vector<lumo::LumoDeviceDescriptor> &beacons,
                             std::optional<platform::ErrorValue> *error);

    // The controller's handlers; both run on the dispatch queue.
    void onLumoStateEvent(LumoState state);
    void onLumoReport(const LumoSupervisorReport &report);

    GVLumo &lumo() { return *fLumo; }

private:
    template <class T>
    std::optional<T> exchange(LumoSupervisorCommandType command, int64_t timeoutMs, const uint64_t &serial,
                              const std::optional<T> &cache, const char *timeoutText);
    void handleReport(const LumoSupervisorReport &report);
    void ingest(const lumo::LumoRawMeasurement &measurement);
    void ingest(const lumo::AOPLumoEvent &event);
    void onDebugLevelChanged();

    std::condition_variable fCondition;
    std::mutex fMutex;
    std::shared_ptr<platform::DispatchQueue> fDispatchQueue;
    lumo::proxyobjects::AOPLumoProxyObject *fLumoProxyObject;
    std::shared_ptr<lumo::protobuf::LoggerInterface> fLogger;
    // Guarded by fMutex, with a count of the reports decoded into each.
    std::optional<Lumo::HelloResponse> fHelloResponse;
    std::optional<Lumo::GetPowerStatsResponse> fPowerStats;
    uint64_t fHelloResponses = 0;
    uint64_t fPowerStatsResponses = 0;
    std::shared_ptr<GVGlobalDebugSettings> fDebugSettings;
    std::shared_ptr<GVSettingsObserver> fSettingsObserver;
    std::shared_ptr<GVLumoConfigProducer> fConfigManager;
    // Touched on the dispatch queue only.
    LumoCIRDecoder fCIRDecoder{0};
    // Last, so that it goes first: no handler of its runs once it is gone.
    std::unique_ptr<GVLumo> fLumo;
};
