#include "GVRangingDaemonStack.h"

#include "GVRangingManager.h"

#include "GVBluetoothProvider.h"
#include "GVCoexProvider.h"
#include "GVConfigurationManager.h"
#include "GVGeoMonitor.h"
#include "GVGlobalDebugSettings.h"
#include "GVLumoProvider.h"
#include "GVMotionProvider2.h"
#include "GVRegulatoryProvider.h"
#include "LumoProtobufLogger.h"
#include "ProxyObjects/Objects/AOPLumoProxyObject.h"
#include "ProxyObjects/Objects/BluetoothProxyObject.h"
#include "ProxyObjects/Objects/CoexProxyObject.h"
#include "ProxyObjects/Objects/MotionProxyObject.h"
#include "ProxyObjects/Objects/RegulatoryProxyObject.h"
#include "ProxyObjects/Objects/TransportProxyObject.h"
#include "SolutionProvider/LumoSolutionProviderDefaultFactory.h"

namespace {

constexpr double kMotionUpdateInterval = 0.02;

class DaemonStack final : public GVRangingStack {
public:
    DaemonStack(lumo::LumoServiceProviderClient &client, const GVRangingDaemonStackOptions &options)
        : fSensorQueue(platform::DispatchQueue::create("com.quenta.ostrand.SensorQueue")),
          fLogger(std::make_shared<lumo::protobuf::Logger>("/var/db/ostrand/", "ostrand-new-",
                                                           GVGlobalDebugSettings::sharedSettings())),
          // Each proxy object is given its provider's address before the provider is built.
          fAOPLumoProxy(&fLumoProvider), fMotionProxy(&fMotionProvider), fCoexProxy(&fCoexProvider),
          fBluetoothProxy(&fBluetoothProvider), fTransportProxy(nullptr), fRegulatoryProxy(&fRegulatoryProvider),
          fMotionProvider(fSensorQueue, &fMotionProxy, kMotionUpdateInterval), fCoexProvider(fSensorQueue, &fCoexProxy),
          fBluetoothProvider(fSensorQueue, &fBluetoothProxy),
          fRegulatoryProvider(fSensorQueue, &fRegulatoryProxy, regulatorySources()),
          fConfigurationManager(std::make_shared<GVConfigurationManager>(&fBluetoothProvider, &fRegulatoryProvider)),
          fLumoProvider(fSensorQueue, fConfigurationManager, &fAOPLumoProxy, fLogger, GVLumoProvider::Options{}),
          fServiceProvider(
              {&fAOPLumoProxy, &fMotionProxy, &fCoexProxy, &fBluetoothProxy, &fTransportProxy, &fRegulatoryProxy},
              {&fBluetoothProvider, &fCoexProvider, &fMotionProvider, &fRegulatoryProvider, &fLumoProvider}, &client,
              fSensorQueue, fLogger, std::make_shared<lumo::LumoSolutionProviderDefaultFactory>(),
              options.registrationWait) {}

    std::shared_ptr<platform::DispatchQueue> sensorQueue() override { return fSensorQueue; }
    std::shared_ptr<GVConfigurationManager> configurationManager() override { return fConfigurationManager; }

    void start() override { fServiceProvider.start(); }
    lumo::LumoServiceProviderState state() const override { return fServiceProvider.state(); }
    lumo::LumoServiceResult registerForService(const lumo::LumoServiceRequest &request) override {
        return fServiceProvider.registerForService(request);
    }
    lumo::LumoServiceResult unregisterForService(lumo::serviceattributes::Ticket ticket) override {
        return fServiceProvider.unregisterForService(ticket);
    }
    lumo::LumoServiceResult sendUserTriggerStart(lumo::serviceattributes::Ticket ticket,
                                                 const lumo::LumoStartRangingOptions &options) override {
        return fServiceProvider.sendUserTriggerStart(ticket, options);
    }
    lumo::LumoServiceResult sendUserTriggerStop(lumo::serviceattributes::Ticket ticket) override {
        return fServiceProvider.sendUserTriggerStop(ticket);
    }

    bool pushBeaconWhitelist(const std::vector<lumo::LumoDeviceDescriptor> &beacons,
                             std::optional<platform::ErrorValue> *error) override {
        return fLumoProvider.pushBeaconWhitelist(beacons, error);
    }
    bool getChipInfo(Lumo::LumoChipInfo &info) override { return fLumoProvider.getChipInfo(info); }
    std::unique_ptr<platform::Value> getPreflightInfo() override { return fLumoProvider.getPreflightInfo(); }
    bool hasFailedLumoUpdate() override { return fLumoProvider.hasFailedLumoUpdate(); }
    std::optional<Lumo::HelloResponse> sendHelloSync(int64_t timeoutMs) override {
        return fLumoProvider.sendHelloSync(timeoutMs);
    }
    std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t timeoutMs) override {
        return fLumoProvider.getPowerStats(timeoutMs);
    }
    bool triggerLogCollection(Lumo::LogDumpReason reason, const std::string &text) override {
        return fLumoProvider.triggerLogCollection(reason, text);
    }
    void pushRangeTimestampEvent(const lumo::RangeTimestampEvent &event) override {
        fLumoProvider.pushRangeTimestampEvent(event);
    }

private:
    static GVRegulatoryProvider::Sources regulatorySources() {
        GVRegulatoryProvider::Sources sources;
        sources.geoMonitor = GVGeoMonitor::factory();
        return sources;
    }

    std::shared_ptr<platform::DispatchQueue> fSensorQueue;
    std::shared_ptr<lumo::protobuf::Logger> fLogger;
    lumo::proxyobjects::AOPLumoProxyObject fAOPLumoProxy;
    lumo::proxyobjects::MotionProxyObject fMotionProxy;
    lumo::proxyobjects::CoexProxyObject fCoexProxy;
    lumo::proxyobjects::BluetoothProxyObject fBluetoothProxy;
    lumo::proxyobjects::TransportProxyObject fTransportProxy;
    lumo::proxyobjects::RegulatoryProxyObject fRegulatoryProxy;
    GVMotionProvider2 fMotionProvider;
    GVCoexProvider fCoexProvider;
    GVBluetoothProvider fBluetoothProvider;
    GVRegulatoryProvider fRegulatoryProvider;
    std::shared_ptr<GVConfigurationManager> fConfigurationManager;
    GVLumoProvider fLumoProvider;
    lumo::LumoServiceProvider fServiceProvider;
};

} // namespace

GVRangingStackFactory GVRangingDaemonStackFactory(GVRangingDaemonStackOptions options) {
    return [options](lumo::LumoServiceProviderClient &client) -> std::unique_ptr<GVRangingStack> {
        return std::make_unique<DaemonStack>(client, options);
    };
}

GVRangingManager &GVRangingManager::instance() {
    // Built on first use and never destroyed: the stack's queues may still run at exit.
    static auto *manager = new GVRangingManager(GVRangingDaemonStackFactory());
    return *manager;
}
