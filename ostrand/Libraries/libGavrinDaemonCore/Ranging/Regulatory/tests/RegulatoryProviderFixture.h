// A regulatory provider over a fresh compliance database under a temporary state root, with
// fake monitors, geographic monitor and key bag, its own debug settings, and a consumer on its
// proxy object that records the events. The fixture drives the sources on the provider's queue,
// as the real ones call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GVGlobalDebugSettings.h"
#include "GVRegulatoryProvider.h"
#include "GVSettingsObserver.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/testing/fake_keybag.h"
#include "platform/testing/temp_root.h"

namespace regulatory_testing {

// The defaulted comparison lets a test match a whole vector of events, order included.
struct Event {
    lumo::RegulatoryEventType type;
    lumo::RegulatoryEventReason reason;
    bool operator==(const Event &) const = default;
};

// Keeps regulatory events and drops the other kinds. The mutex is there because events can arrive
// on the provider's queue while the test thread polls take().
class RecordingConsumer : public lumo::proxyobjects::ProxyObjectConsumerBase {
public:
    void handleEvent(const lumo::AOPLumoEvent &) override {}
    void handleEvent(const lumo::LumoBluetoothEvent &) override {}
    void handleEvent(const lumo::LumoCoexEvent &) override {}
    void handleEvent(const lumo::LumoSecureElementEvent &) override {}
    void handleEvent(const lumo::LumoPeerMessage &) override {}
    void handleEvent(const lumo::RegulatoryEvent &event) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fEvents.push_back({event.type, event.reason});
    }
    // Hands over the events and leaves the list empty, so an event is returned once. A test that
    // waits for several must gather them across calls.
    std::vector<Event> take() {
        std::lock_guard<std::mutex> lock(fMutex);
        return std::exchange(fEvents, {});
    }

private:
    std::mutex fMutex;
    std::vector<Event> fEvents;
};

// What the provider did with its geographic monitor.
struct GeoRecord {
    // Guards what the fake monitor writes from the provider's calls. A test should hold it when it
    // reads these fields while the queue may still be working.
    std::mutex mutex;
    // What startMonitoring() answers; set it to false before the provider starts to play a monitor
    // that fails.
    bool startResult = true;
    int starts = 0;
    std::vector<bool> airplaneModes;
    int refreshes = 0;
    std::vector<std::string> testMccs;
    // Stored when the provider asks for its monitor, and called by the fixture's area().
    GVGeoMonitoring::AreaCallback areaCallback;
};

// The provider owns the monitor itself, so the calls are written to a shared record that the test
// can read even after the monitor is gone.
class FakeGeoMonitor : public GVGeoMonitoring {
public:
    explicit FakeGeoMonitor(std::shared_ptr<GeoRecord> record) : fRecord(std::move(record)) {}
    bool startMonitoring() override {
        std::lock_guard<std::mutex> lock(fRecord->mutex);
        // Counts attempts, so a start that is told to fail is included.
        ++fRecord->starts;
        return fRecord->startResult;
    }
    void processAirplaneMode(bool on) override {
        std::lock_guard<std::mutex> lock(fRecord->mutex);
        fRecord->airplaneModes.push_back(on);
    }
    void refreshAndTriggerLocation() override {
        std::lock_guard<std::mutex> lock(fRecord->mutex);
        ++fRecord->refreshes;
    }
    void forwardTestMcc(const std::string &mcc) override {
        std::lock_guard<std::mutex> lock(fRecord->mutex);
        fRecord->testMccs.push_back(mcc);
    }

private:
    std::shared_ptr<GeoRecord> fRecord;
};

// A monitor that starts as told and keeps the handler it is given.
template <class Interface> class FakeMonitor : public Interface {
public:
    using Handler = typename Interface::Handler;
    // Set it before the provider starts, as the answer is taken at the time of the call.
    bool startResult = true;

    bool startMonitoring() override {
        std::lock_guard<std::mutex> lock(fMutex);
        ++fStarts;
        return startResult;
    }
    // Returns a copy, so the caller runs the handler with the mutex released. A handler that
    // called back into this monitor under the lock would deadlock, as the mutex is not recursive.
    // The result is empty until a handler has been set.
    Handler handler() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fHandler;
    }
    int starts() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fStarts;
    }

protected:
    // Shared by the derived fakes, whose interfaces name their setters differently. A later
    // handler replaces the earlier one.
    void keep(Handler handler) {
        std::lock_guard<std::mutex> lock(fMutex);
        fHandler = std::move(handler);
    }

private:
    std::mutex fMutex;
    Handler fHandler;
    int fStarts = 0;
};

class FakeAirplaneModeMonitor : public FakeMonitor<GVAirplaneModeMonitoring> {
public:
    void setAirplaneModeChangedHandler(Handler handler) override { keep(std::move(handler)); }
};

class FakeBatteryCaseMonitor : public FakeMonitor<GVBatteryCaseMonitoring> {
public:
    void setStateChangedHandler(Handler handler) override { keep(std::move(handler)); }
};

struct ProviderOptions {
    // Whether the key bag starts out unlocked.
    bool unlocked = true;
    bool channel5 = false; // the compliance database's channel-5 switch
    // When false, the provider is given a null proxy and the consumer records nothing from it.
    bool withProxy = true;
    platform::DeviceType device = platform::DeviceType::W301;
    bool refuseUnlockObservation = false;
    // Empty means that there was no earlier run.
    std::string storedArea = {}; // left in the area file by an earlier run
};

// Members are built in the order of their declaration, then the constructor body joins them; the
// provider comes last because it takes pointers and factories that refer to the others.
class ProviderFixture {
public:
    explicit ProviderFixture(ProviderOptions options = {})
        : keyBag(std::make_shared<platform::testing::FakeKeyBag>(options.unlocked)) {
        // Written before any database is built on the suite. When the option is off the key stays
        // unset, as the state root is new.
        if (options.channel5) {
            platform::Preferences::suite(kRegulatoryDefaultsSuite)
                ->setValue("RegulatoryChannel5EnabledTestValue", platform::Value(true));
        }
        // The inner scope ends the earlier database before the one under test is built, so the
        // area can pass between them only through what was stored.
        if (!options.storedArea.empty()) {
            LumoRegulatoryCompliance earlier(options.device, kRegulatoryDefaultsSuite,
                                             platform::resolvePath(kRegulatoryAreaFile));
            earlier.unlock();
            earlier.setRegulatoryArea(options.storedArea);
        }
        keyBag->setRefusesObservation(options.refuseUnlockObservation);
        compliance = std::make_unique<LumoRegulatoryCompliance>(options.device, kRegulatoryDefaultsSuite,
                                                                platform::resolvePath(kRegulatoryAreaFile));
        proxy.setEventConsumer(&consumer);
        GVRegulatoryProvider::Sources sources;
        // The lambda holds its own reference to the record and saves the callback there before it
        // returns the monitor.
        sources.geoMonitor = [record = geo](std::shared_ptr<platform::DispatchQueue>,
                                            GVGeoMonitoring::AreaCallback callback) {
            record->areaCallback = std::move(callback);
            return std::make_unique<FakeGeoMonitor>(record);
        };
        // Gives the provider the same object that the fixture keeps, so the handler it sets is the
        // one that airplaneMode() calls.
        sources.airplaneModeMonitor = [m = airplaneMonitor](auto) { return m; };
        sources.batteryCaseMonitor = [m = batteryMonitor](auto) { return m; };
        sources.keyBag = keyBag;
        sources.debugSettings = debugSettings;
        // Captures the fixture itself to count the observers, so the fixture must stay where it is
        // for as long as the provider lives.
        sources.settingsObserver = [this](std::shared_ptr<platform::DispatchQueue> q) {
            ++observersMade;
            return GVSettingsObserver::create(debugSettings, std::move(q));
        };
        // A plain pointer: the database must outlive the provider.
        sources.compliance = compliance.get();
        provider = std::make_unique<GVRegulatoryProvider>(queue, options.withProxy ? &proxy : nullptr, sources);
    }

    // The provider goes first, while the proxy and database it points to still exist. The consumer
    // is then detached before either it or the proxy is destroyed.
    ~ProviderFixture() {
        provider.reset();
        proxy.detachEventConsumer(&consumer);
    }

    // Each source as it calls: on the provider's queue.
    void airplaneMode(GVAirplaneModeStatus status) {
        // sync returns after the handler has run, so its direct effects can be checked at once.
        // Without a handler the call does nothing.
        queue->sync([&] {
            if (auto handler = airplaneMonitor->handler()) {
                handler(status);
            }
        });
    }
    void batteryCase(bool attached, unsigned int second = 0) {
        queue->sync([&] {
            if (auto handler = batteryMonitor->handler()) {
                handler(attached, second);
            }
        });
    }
    void area(const std::string &code) {
        // Needs the callback that the provider hands over when it asks for its geographic monitor.
        queue->sync([&] { geo->areaCallback(code); });
    }
    // Waits for what has been queued so far.
    void drain() {
        queue->sync([] {});
    }

    // Declared first so that it is in place before the other members and removed after them.
    platform::testing::TempStateRoot root;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("regulatory-test");
    std::unique_ptr<LumoRegulatoryCompliance> compliance;
    RecordingConsumer consumer;
    lumo::proxyobjects::RegulatoryProxyObject proxy{nullptr};
    std::shared_ptr<GeoRecord> geo = std::make_shared<GeoRecord>();
    std::shared_ptr<FakeAirplaneModeMonitor> airplaneMonitor = std::make_shared<FakeAirplaneModeMonitor>();
    std::shared_ptr<FakeBatteryCaseMonitor> batteryMonitor = std::make_shared<FakeBatteryCaseMonitor>();
    std::shared_ptr<platform::testing::FakeKeyBag> keyBag;
    std::shared_ptr<GVGlobalDebugSettings> debugSettings = std::make_shared<GVGlobalDebugSettings>();
    int observersMade = 0;
    std::unique_ptr<GVRegulatoryProvider> provider;
};

} // namespace regulatory_testing
