// The daemon's regulatory provider. It feeds the regulatory settings from the geographic monitor
// (the country), the airplane-mode and battery-case monitors and the debug settings' test values,
// answers the ranging library's questions from snapshots of the settings, and pushes each change
// that matters to the library as a regulatory event through its proxy object. The persisted area
// is read and written only once the device has been unlocked since boot.
//
// Every handler runs on the provider's queue; the queries come from any thread. Once the
// destructor returns, nothing reaches the provider any more: it withdraws the first-unlock
// observation, both monitors' handlers and the debug subscriptions, and work already queued for
// it finds it gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "GVBatteryCaseMonitor.h"
#include "GVDebugSettings.h"
#include "GVGeoMonitoring.h"
#include "GVRegulatorySettings.h"
#include "GVSystemSettingsMonitor.h"
#include "ProxyObjects/Objects/RegulatoryProxyObject.h"
#include "ProxyObjects/Provider.h"
#include "ProxyObjects/ProxyObjectProviderBase.h"
#include "platform/dispatch.h"
#include "platform/keybag.h"

inline constexpr const char *kGVRegulatoryGroupDefault = "RegulatoryGroup";

class GVRegulatoryProvider final : public lumo::proxyobjects::ProxyObjectProviderBase,
                                   public lumo::proxyobjects::RegulatoryProvider {
public:
    using AirplaneModeMonitorFactory =
        std::function<std::shared_ptr<GVAirplaneModeMonitoring>(std::shared_ptr<platform::DispatchQueue>)>;
    using BatteryCaseMonitorFactory =
        std::function<std::shared_ptr<GVBatteryCaseMonitoring>(std::shared_ptr<platform::DispatchQueue>)>;
    // Makes the debug settings' observer, calling back on the queue.
    using SettingsObserverFactory =
        std::function<std::shared_ptr<GVSettingsObserving>(std::shared_ptr<platform::DispatchQueue>)>;

    // What the provider is built on. Each member left empty takes the daemon's own: the
    // GVGeoMonitor, GVSystemSettingsMonitor and GVBatteryCaseMonitor on the queue, the platform's
    // key bag, the process's debug settings and their GVSettingsObserver, the process's compliance
    // database.
    struct Sources {
        GVGeoMonitorFactory geoMonitor;
        AirplaneModeMonitorFactory airplaneModeMonitor;
        BatteryCaseMonitorFactory batteryCaseMonitor;
        std::shared_ptr<platform::KeyBag> keyBag;
        std::shared_ptr<const GVDebugSettingsReader> debugSettings;
        SettingsObserverFactory settingsObserver;
        LumoRegulatoryCompliance *compliance = nullptr;
    };

    // A null queue, or a factory that makes no geographic monitor, ends the process; without a
    // proxy events are only logged.
    GVRegulatoryProvider(std::shared_ptr<platform::DispatchQueue> queue,
                         lumo::proxyobjects::RegulatoryProxyObject *regulatoryProxy, Sources sources);
    ~GVRegulatoryProvider() override;
    GVRegulatoryProvider(const GVRegulatoryProvider &) = delete;
    GVRegulatoryProvider &operator=(const GVRegulatoryProvider &) = delete;

    bool probe() override { return true; }
    // Nothing sends one; always false.
    bool relayToProvider(const lumo::RegulatoryMessage &message) override;

    // Starts the debug subscriptions (at the first start only), installs the handlers, then the
    // geographic, airplane-mode and battery-case monitors in turn; a failure stops the chain.
    bool start() override;
    // Removes the two monitors' handlers; everything else keeps running.
    bool stop() override;
    bool isUwbAllowed() override;
    std::vector<Lumo::LumoChannelConfig> getDesignatedRfChannels() override;
    TxPowerTable getDesignatedTxPowerTable() override;
    // "RegulatoryGroup" of the daemon's suite when it names a group, else the settings' group.
    std::optional<uint8_t> getRegulatoryGroup() override;
    void refreshCurrentGeoArea() override;
    std::pair<bool, TxPowerTable> getRegulatoryConfig() override;

    // On the queue.
    void onAirplaneModeChanged(GVAirplaneModeStatus status);
    void onBatteryCaseStateChanged(bool attached, unsigned int second);
    void onCountryChange(const std::string &code);
    void onDebugMccChanged(const std::string &key);
    void onDebugAccessoryStateChanged(const std::string &key);

private:
    void installDebugObservers();
    // On the queue, once the key bag has told of the first unlock.
    void onFirstUnlock();
    void relayUwbState(lumo::RegulatoryEventReason reason);
    void relaySettingsChange(lumo::RegulatoryEventReason reason);
    // The callable, run only while the provider lives. Call it on the queue.
    template <class F> auto whileAlive(F f);

    lumo::proxyobjects::RegulatoryProxyObject *const fRegulatoryProxy;
    const std::shared_ptr<platform::DispatchQueue> fQueue;
    LumoRegulatoryCompliance *const fCompliance;
    GVRegulatorySettings fSettings;
    // Read and cleared on the queue only.
    const std::shared_ptr<std::atomic<bool>> fAlive = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<GVGeoMonitoring> fGeoMonitor;
    std::shared_ptr<GVAirplaneModeMonitoring> fSystemSettingsMonitor;
    std::shared_ptr<GVBatteryCaseMonitoring> fBatteryCaseMonitor;
    const std::shared_ptr<platform::KeyBag> fKeyBag;
    uint64_t fFirstUnlockToken = 0;
    const std::shared_ptr<const GVDebugSettingsReader> fDebugSettings;
    const SettingsObserverFactory fSettingsObserverFactory;
    std::mutex fObserverMutex; // guards fSettingsObserver
    std::shared_ptr<GVSettingsObserving> fSettingsObserver;
};
