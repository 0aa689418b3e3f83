/*
 * Turns changes of country, airplane mode, battery case and debug values into updates of
 * fSettings, and relays the ones that matter to the proxy. A monitor's handler calls one setter,
 * and the UpdateResult it gets back decides whether relayUwbState() or relaySettingsChange() sends
 * an event. Queries go the other way: each takes a snapshot of fSettings and, where tables are
 * needed, looks them up in fCompliance. Taking that first snapshot is also what makes the setters
 * begin to report changes. The constructor builds the monitors, start() attaches the remaining
 * handlers and runs them, and the shared fAlive flag cuts off late callbacks.
 */
#include "GVRegulatoryProvider.h"

#include <array>

#include "GVGeoMonitor.h"
#include "GVGlobalDebugSettings.h"
#include "GVSettingsObserver.h"
#include "LumoLog.h"
#include "platform/assert.h"
#include "platform/client/GVClientKeys.h"

namespace {

using lumo::RegulatoryEvent;
using lumo::RegulatoryEventReason;
using lumo::RegulatoryEventType;

const platform::log::Channel &log() { return lumo::generalLog(); }

const char *uwbStateName(bool allowed) { return allowed ? "UWBAllowed" : "UWBDisallowed"; }

// The groups a "RegulatoryGroup" default may name, in group order.
constexpr std::array<const char *, 8> kGroupNames = {"US", "EU", "TW", "CN", "JP", "KR", "RU", "AR"};

} // namespace

// The callable holds its own reference to the flag, so the check is valid even after the provider
// is destroyed; the captured `this` is used only when the flag is still set. Check and call are
// not one atomic step: they hold together because both run on the queue, where the destructor also
// clears the flag. The deduced return type requires this definition to stand before its first use.
template <class F> auto GVRegulatoryProvider::whileAlive(F f) {
    return [alive = fAlive, f = std::move(f)](auto &&...args) {
        if (alive->load()) {
            f(std::forward<decltype(args)>(args)...);
        }
    };
}

// Only the key bag, debug reader and observer factory are moved out of `sources` here; the monitor
// factories are still needed in the body. fSettings takes *fCompliance, so fCompliance must stay
// declared before it.
GVRegulatoryProvider::GVRegulatoryProvider(std::shared_ptr<platform::DispatchQueue> queue,
                                           lumo::proxyobjects::RegulatoryProxyObject *regulatoryProxy, Sources sources)
    : fRegulatoryProxy(regulatoryProxy), fQueue(std::move(queue)),
      fCompliance(sources.compliance ? sources.compliance : &LumoRegulatoryCompliance::instance()),
      fSettings(*fCompliance), fKeyBag(sources.keyBag ? std::move(sources.keyBag) : platform::KeyBag::system()),
      fDebugSettings(sources.debugSettings
                         ? std::move(sources.debugSettings)
                         : std::shared_ptr<const GVDebugSettingsReader>(GVGlobalDebugSettings::sharedSettings())),
      fSettingsObserverFactory(sources.settingsObserver
                                   ? std::move(sources.settingsObserver)
                                   : [](std::shared_ptr<platform::DispatchQueue> q) {
                                         // Runs only when installDebugObservers() calls the
                                         // factory, so no observer exists before the first
                                         // start().
                                         return std::shared_ptr<GVSettingsObserving>(GVSettingsObserver::create(
                                             GVGlobalDebugSettings::sharedSettings(), std::move(q)));
                                     }) {
    OSTRAND_PARAMETER_ASSERT(fQueue, "queue");
    const GVGeoMonitorFactory geoMonitor =
        sources.geoMonitor ? sources.geoMonitor : GVGeoMonitor::factory(*fCompliance);
    // The country callback is handed over at construction, unlike the other two monitors'
    // handlers, which start() installs and stop() removes.
    fGeoMonitor = geoMonitor(fQueue, whileAlive([this](const std::string &code) { onCountryChange(code); }));
    OSTRAND_PARAMETER_ASSERT(fGeoMonitor, "geoMonitor");

    fSystemSettingsMonitor = sources.airplaneModeMonitor ? sources.airplaneModeMonitor(fQueue)
                                                         : GVSystemSettingsMonitor::initWithQueue(fQueue);
    fBatteryCaseMonitor =
        sources.batteryCaseMonitor
            ? sources.batteryCaseMonitor(fQueue)
            : GVBatteryCaseMonitor::initWithQueue(fQueue, platform::AccessoryManager::shared(), *fCompliance);
    OSTRAND_PARAMETER_ASSERT(fSystemSettingsMonitor, "airplaneModeMonitor");
    OSTRAND_PARAMETER_ASSERT(fBatteryCaseMonitor, "batteryCaseMonitor");

    // After an unlock the stored area may be used at once. Otherwise fCompliance keeps the area in
    // memory until onFirstUnlock() runs.
    if (fKeyBag->unlockedSinceBoot()) {
        fCompliance->unlock();
    } else {
        // On the key bag's thread: only queues the work, and touches nothing of the provider.
        fFirstUnlockToken = fKeyBag->addFirstUnlockObserver(
            [queue = fQueue, work = whileAlive([this] { onFirstUnlock(); })] { queue->async(work); });
        // Token 0 means no observation was registered, and the destructor then has nothing to
        // remove.
        if (fFirstUnlockToken == 0) {
            log().error("regulatory,prov,Failed to observe the first unlock; the regulatory area stays in memory.");
        }
    }
    log().notice("regulatory,prov,initialized");
}

// The sources of callbacks are withdrawn first and the flag is cleared last, so that nothing new
// is queued behind the clearing.
GVRegulatoryProvider::~GVRegulatoryProvider() {
    if (fFirstUnlockToken != 0) {
        fKeyBag->removeObserver(fFirstUnlockToken);
    }
    fSystemSettingsMonitor->setAirplaneModeChangedHandler({});
    fBatteryCaseMonitor->setStateChangedHandler({});
    {
        std::lock_guard<std::mutex> lock(fObserverMutex);
        // Null when start() was never called.
        if (fSettingsObserver) {
            fSettingsObserver->stopObserving(GVDebugConfigArgMcc);
            fSettingsObserver->stopObserving(GVDebugConfigArgAccessoryState);
            fSettingsObserver.reset();
        }
    }
    // Whatever is already on its way to the queue finds the provider gone.
    if (fQueue->isCurrent()) {
        // Already on the queue, a sync to it would wait for itself, so the flag is cleared
        // directly.
        fAlive->store(false);
    } else {
        // Waiting on the queue lets a handler that is already running finish before the members it
        // uses are destroyed.
        fQueue->sync([alive = fAlive] { alive->store(false); });
    }
}

bool GVRegulatoryProvider::relayToProvider(const lumo::RegulatoryMessage &message) {
    if (message.type == 0) {
        log().error("regulatory,prov,received invalid message");
    }
    return false;
}

// Handlers go in before any monitor starts, so a change reported during startup is not lost.
// Nothing is rolled back on failure: if the airplane-mode monitor fails, the battery-case monitor
// is not started, the geographic one keeps running, and the result is false.
bool GVRegulatoryProvider::start() {
    installDebugObservers();
    fSystemSettingsMonitor->setAirplaneModeChangedHandler(
        whileAlive([this](GVAirplaneModeStatus status) { onAirplaneModeChanged(status); }));
    fBatteryCaseMonitor->setStateChangedHandler(
        whileAlive([this](bool attached, unsigned int second) { onBatteryCaseStateChanged(attached, second); }));

    bool ok = fGeoMonitor->startMonitoring();
    log().notice("regulatory,prov,fSystemSettingsMonitor startMonitoring completed, success, %d", ok ? 1 : 0);
    if (ok) {
        ok = fSystemSettingsMonitor->startMonitoring();
        log().notice("regulatory,prov,fSystemSettingsMonitor startMonitoring done, success, %d", ok ? 1 : 0);
    }
    const bool result = ok ? fBatteryCaseMonitor->startMonitoring() : false;
    log().notice("regulatory,prov,fBatteryCaseMonitor startMonitoring done, success, %d", result ? 1 : 0);
    return result;
}

// The monitors themselves are not stopped. A later start() puts the handlers back and asks the
// monitors to start again.
bool GVRegulatoryProvider::stop() {
    fSystemSettingsMonitor->setAirplaneModeChangedHandler({});
    fBatteryCaseMonitor->setStateChangedHandler({});
    return true;
}

void GVRegulatoryProvider::installDebugObservers() {
    std::lock_guard<std::mutex> lock(fObserverMutex);
    // A repeated start() finds the observer and leaves its subscriptions as they are, so no key is
    // subscribed twice.
    if (fSettingsObserver) {
        return;
    }
    fSettingsObserver = fSettingsObserverFactory(fQueue);
    fSettingsObserver->startObserving(GVDebugConfigArgMcc, false,
                                      whileAlive([this](const std::string &key) { onDebugMccChanged(key); }));
    fSettingsObserver->startObserving(GVDebugConfigArgAccessoryState, false, whileAlive([this](const std::string &key) {
                                          onDebugAccessoryStateChanged(key);
                                      }));
}

// Like every query that takes a snapshot, this marks the settings as read, and later changes are
// reported from then on.
bool GVRegulatoryProvider::isUwbAllowed() { return fSettings.getRegulatorySettingsLocked().uwbAllowed; }

// The list depends on the country alone. Airplane mode shows in isUwbAllowed(), not here.
std::vector<Lumo::LumoChannelConfig> GVRegulatoryProvider::getDesignatedRfChannels() {
    log().notice("regulatory,prov,getDesignatedRfChannels()");
    return fCompliance->getDesignatedRfChannels(fSettings.getRegulatorySettingsLocked().iso);
}

TxPowerTable GVRegulatoryProvider::getDesignatedTxPowerTable() {
    // Country and flags come from one snapshot, so the table never mixes two states.
    const GVRegulatorySettings::Snapshot snapshot = fSettings.getRegulatorySettingsLocked();
    return fCompliance->getDesignatedTxPowerTable(snapshot.iso, snapshot.flags);
}

// The index in kGroupNames is the group number: "JP" answers 4. The match is exact, so "jp", an
// unlisted name or an unset default falls through to the group in the settings. The override
// changes this answer only; the power table still follows the country's own group.
std::optional<uint8_t> GVRegulatoryProvider::getRegulatoryGroup() {
    std::string name;
    if (LumoRegulatoryCompliance::getDefaultString(kRegulatoryDefaultsSuite, kGVRegulatoryGroupDefault, name)) {
        for (size_t group = 0; group < kGroupNames.size(); ++group) {
            if (name == kGroupNames[group]) {
                log().notice("regulatory,prov,user provided regulatory group: %@", name);
                return static_cast<uint8_t>(group);
            }
        }
    }
    log().notice("regulatory,prov,using default regulatory group: US");
    return fSettings.getRegulatorySettingsLocked().group;
}

// Returns before the refresh has run.
void GVRegulatoryProvider::refreshCurrentGeoArea() {
    fQueue->async(whileAlive([this] { fGeoMonitor->refreshAndTriggerLocation(); }));
}

std::pair<bool, TxPowerTable> GVRegulatoryProvider::getRegulatoryConfig() {
    // One snapshot serves both halves; two separate queries could straddle a change and pair a
    // permission with another state's table.
    const GVRegulatorySettings::Snapshot snapshot = fSettings.getRegulatorySettingsLocked();
    return {snapshot.uwbAllowed, fCompliance->getDesignatedTxPowerTable(snapshot.iso, snapshot.flags)};
}

// Reads the state anew, because an UpdateResult says only that some channel flipped. If CH5 goes
// off while CH9 stays on, the event is still UWBAllowed.
void GVRegulatoryProvider::relayUwbState(RegulatoryEventReason reason) {
    const bool allowed = isUwbAllowed();
    log().notice("regulatory,prov,relayUwbState,%s,allowed,%s", lumo::regulatoryReasonName(reason),
                 uwbStateName(allowed));
    if (fRegulatoryProxy) {
        fRegulatoryProxy->ingestEvent(
            RegulatoryEvent{allowed ? RegulatoryEventType::UWBAllowed : RegulatoryEventType::UWBDisallowed, reason});
    }
}

void GVRegulatoryProvider::relaySettingsChange(RegulatoryEventReason reason) {
    const GVRegulatorySettings::Snapshot snapshot = fSettings.getRegulatorySettingsLocked();
    log().notice("regulatory,prov,relaySettingsChange,%s,country,%s,flags,%d", lumo::regulatoryReasonName(reason),
                 snapshot.iso, snapshot.flags);
    // The event carries a type and a reason but no values; the new table has to be fetched through
    // the queries.
    if (fRegulatoryProxy) {
        fRegulatoryProxy->ingestEvent(RegulatoryEvent{RegulatoryEventType::ConfigurationChanged, reason});
    }
}

void GVRegulatoryProvider::onAirplaneModeChanged(GVAirplaneModeStatus status) {
    log().notice("regulatory,prov,Airplane Mode changed: %@.", GVAirplaneModeStatusName(status));
    // Any status other than GVAirplaneModeOn counts as off.
    const bool on = status == GVAirplaneModeOn;
    const GVRegulatorySettings::UpdateResult answer = fSettings.setAirplaneMode(on);
    fGeoMonitor->processAirplaneMode(on);
    if (answer.isChannelSettingChanged) {
        relayUwbState(RegulatoryEventReason::AirplaneModeChanged);
    }
}

void GVRegulatoryProvider::onBatteryCaseStateChanged(bool attached, unsigned int second) {
    log().notice("regulatory,prov,bc,%s", attached ? "attached" : "detached");
    // Only reports whose second value is 0 reach the settings; others are just logged.
    if (second != 0) {
        return;
    }
    if (fSettings.setBatteryCaseStatus(attached).isPowerTableChanged) {
        relaySettingsChange(RegulatoryEventReason::BatteryCaseStatusChanged);
    }
}

// An empty code means that no country is known, and withdraws the area's permission from both
// channels.
void GVRegulatoryProvider::onCountryChange(const std::string &code) {
    log().notice("regulatory,prov,onCountryChange");
    GVRegulatorySettings::UpdateResult answer;
    if (!code.empty()) {
        answer = fSettings.setIsoCountry(code);
        log().notice("regulatory,prov,onCountryChange callback: %s.", code);
    } else {
        answer = fSettings.clearIsoCountry();
        log().notice("regulatory,prov,onCountryChange callback: <empty isoCode>.");
    }
    // Both events can follow one change: if the new country has another group and flips CH5 while
    // CH9 stays enabled, the UWB state goes out first and the configuration change second.
    if (answer.isChannelSettingChanged) {
        relayUwbState(RegulatoryEventReason::CountryChanged);
    }
    if (answer.isPowerTableChanged) {
        relaySettingsChange(RegulatoryEventReason::CountryChanged);
    }
}

void GVRegulatoryProvider::onDebugMccChanged(const std::string &key) {
    const std::optional<platform::Value> value = fDebugSettings->objectForKey(key, platform::Value::Kind::String);
    // A missing or non-string value is forwarded as an empty string, not skipped.
    const std::string mcc = value && value->string() ? *value->string() : std::string();
    log().notice("regulatory,prov,test,received mcc %s", mcc);
    fGeoMonitor->forwardTestMcc(mcc);
}

void GVRegulatoryProvider::onDebugAccessoryStateChanged(const std::string &key) {
    const int64_t state = fDebugSettings->integerForKey(key);
    log().notice("regulatory,prov,test,received accessoryState %ld", state);
    // Takes the same path as a real report. The 0 gets it past the filter there, and any nonzero
    // state, such as 2, means attached.
    onBatteryCaseStateChanged(state != 0, 0);
}

void GVRegulatoryProvider::onFirstUnlock() {
    // The unlock comes first, so the cached area is written, or the stored one read, before the
    // monitor is asked to look again.
    fCompliance->unlock();
    fGeoMonitor->refreshAndTriggerLocation();
}
