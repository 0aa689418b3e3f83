// The chip provider over the chip controller on the simulated device, with a proxy object whose
// consumers record every event and raw measurement the provider hands up.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "GVLumoProvider.h"
#include "ProviderTestSupport.h"
#include "gvlumo_rig.h"

namespace providertests {

// Test consumer that keeps only AOP events and raw measurements. The other overloads have empty
// bodies, so a test can't tell from this class whether such an event was ever delivered.
class ChipConsumer : public lumo::proxyobjects::ProxyObjectConsumerBase, public lumo::LumoMeasurementConsumer {
public:
    void handleEvent(const lumo::AOPLumoEvent &event) override { events.add(event); }
    void handleEvent(const lumo::LumoBluetoothEvent &) override {}
    void handleEvent(const lumo::LumoCoexEvent &) override {}
    void handleEvent(const lumo::LumoSecureElementEvent &) override {}
    void handleEvent(const lumo::RegulatoryEvent &) override {}
    void handleEvent(const lumo::LumoPeerMessage &) override {}
    void ingestMeasurement(const lumo::LumoRawMeasurement &measurement) override { measurements.add(measurement); }
    void ingestMeasurement(const lumo::LumoDeviceMotion &) override {}

    // The infrastructure events so far.
    std::vector<lumo::LumoInfrastructureEvent> infrastructure() const {
        // The list is rebuilt from the recorded events on each call, in recorded order, and events
        // without an infrastructure update are skipped.
        std::vector<lumo::LumoInfrastructureEvent> found;
        for (const auto &event : events.values()) {
            if (event.lumo_infra_status_update) {
                found.push_back(event.lumo_infra_status_update->event);
            }
        }
        return found;
    }
    bool waitForInfrastructure(lumo::LumoInfrastructureEvent wanted) const {
        // Each poll takes a fresh copy, so events that arrive while waiting are seen. An event
        // recorded before the call also counts: a second wait for Ready succeeds at once on the
        // first one.
        return gvlumotest::eventually([&] {
            const auto all = infrastructure();
            return std::find(all.begin(), all.end(), wanted) != all.end();
        });
    }

    Recorded<lumo::AOPLumoEvent> events;
    Recorded<lumo::LumoRawMeasurement> measurements;
};

class ProviderRig {
public:
    explicit ProviderRig(gvlumotest::Rig::Setup setup = {}) : rig(std::move(setup)) {
        proxy.setEventConsumer(&consumer);
        proxy.setMeasurementConsumer(&consumer);
        GVLumoProvider::Options options;
        // The lambda holds its own copy of the recovery record and not the rig. It stores the link
        // in that record before building the recovery object, so tests can reach the link from
        // there.
        options.recoveryFactory = [record = rig.recovery](GVLumoRecoveryLink link) {
            record->link.emplace(link);
            return std::make_unique<gvlumotest::RecordingRecovery>(record);
        };
        options.lumo.timers = rig.timers.source();
        options.lumo.communicationWaits = rig.waits;
        options.debugSettings = settings;
        provider = std::make_unique<GVLumoProvider>(rig.queue, rig.config, &proxy, nullptr, std::move(options));
    }
    // The provider goes first, while the queue, proxy and consumer it was wired to still exist.
    // Its place as the last member gives the same order.
    ~ProviderRig() { provider.reset(); }

    // A failed ASSERT returns from this method only, so the calling test runs on unless it checks
    // for a fatal failure itself.
    void toReady() {
        ASSERT_TRUE(provider->start());
        ASSERT_TRUE(consumer.waitForInfrastructure(lumo::LumoInfrastructureEvent::Ready));
    }
    // A report as the controller hands it on, on the dispatch queue.
    void report(const LumoSupervisorReportPacket::Body &body, double timestamp = 12.5) {
        LumoSupervisorReport report{timestamp, LumoSupervisorReportPacket{body}};
        // The block captures the local report by reference, which relies on sync finishing the
        // block before it returns.
        rig.queue->sync([&] { provider->onLumoReport(report); });
    }
    size_t supervisorCommands(uint32_t type) const { return rig.supervisorCommands(type); }

    gvlumotest::Rig rig;
    std::shared_ptr<GVGlobalDebugSettings> settings = std::make_shared<GVGlobalDebugSettings>();
    // Declared before the proxy, which is given its address, so it is destroyed after the proxy.
    ChipConsumer consumer;
    lumo::proxyobjects::AOPLumoProxyObject proxy{nullptr};
    std::unique_ptr<GVLumoProvider> provider;
};

} // namespace providertests
