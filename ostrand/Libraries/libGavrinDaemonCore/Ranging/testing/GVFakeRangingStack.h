/*
 * Stands in for the real ranging stack by recording calls and returning answers chosen through
 * public flags. Registrations, removals, triggers and allow-lists are appended to public vectors
 * under one mutex, and the refuse flags are read under the same lock. GVFakeRangingManager wires
 * such a stack into a real GVRangingManager through a factory and keeps a raw pointer, through
 * which a test sets flags before a call and reads the records after it.
 */
#pragma once
// A ranging stack of scripted answers for tests of the manager's clients: the service provider
// stores what it is asked and hands out tickets from 1, the chip provider keeps the pushed
// allow-lists, and the configuration manager is the real one over regulatory answers a test
// sets (no channel: assignRfChannel refuses). Without a configuration manager the manager has
// none to give.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "GVConfigurationManager.h"
#include "GVErrors.h"
#include "GVRangingManager.h"
#include "GVRangingStack.h"

class GVFakeRangingStack : public GVRangingStack {
public:
    using Ticket = lumo::serviceattributes::Ticket;

    struct Trigger {
        Ticket ticket;
        std::optional<lumo::LumoStartRangingOptions> start; // none for a stop
    };

    // The answers follow from channels: while it holds CH9, UWB is allowed, and once it is emptied
    // isUwbAllowed and getRegulatoryConfig both report false. The stack's mutex does not cover it,
    // so change it while no other thread reads it.
    class Regulatory : public lumo::proxyobjects::RegulatoryProvider {
    public:
        bool start() override { return true; }
        bool stop() override { return true; }
        bool isUwbAllowed() override { return !channels.empty(); }
        std::vector<Lumo::LumoChannelConfig> getDesignatedRfChannels() override { return channels; }
        std::optional<uint8_t> getRegulatoryGroup() override { return std::nullopt; }
        TxPowerTable getDesignatedTxPowerTable() override { return {}; }
        void refreshCurrentGeoArea() override {}
        std::pair<bool, TxPowerTable> getRegulatoryConfig() override { return {isUwbAllowed(), {}}; }
        std::vector<Lumo::LumoChannelConfig> channels{Lumo::LumoChannelConfig::CH9};
    };
    class Bluetooth : public lumo::proxyobjects::BluetoothProvider {
    public:
        bool start() override { return true; }
        bool stop() override { return true; }
        std::optional<std::array<uint8_t, lumo::kBtAdvAddressByteLength>> getAdvertisingAddress() override {
            return std::nullopt;
        }
    };

    explicit GVFakeRangingStack(bool withConfigurationManager = true) {
        if (withConfigurationManager) {
            // The configuration manager receives the addresses of this object's own providers, so
            // it must not be used after the stack is gone.
            fConfigurationManager = std::make_shared<GVConfigurationManager>(&bluetooth, &regulatory);
        }
    }

    std::shared_ptr<platform::DispatchQueue> sensorQueue() override { return fQueue; }
    std::shared_ptr<GVConfigurationManager> configurationManager() override { return fConfigurationManager; }
    void start() override {}
    lumo::LumoServiceProviderState state() const override { return lumo::LumoServiceProviderState::Ready; }
    lumo::LumoServiceResult registerForService(const lumo::LumoServiceRequest &request) override {
        std::lock_guard<std::mutex> lock(mutex);
        // A refusal leaves no record and uses no ticket, so the next accepted request still gets
        // the number this one would have had.
        if (refuseRegistrations) {
            return lumo::LumoServiceResult{false, lumo::LumoServiceError{101, "registration refused"}};
        }
        registered.push_back(request);
        return lumo::LumoServiceResult{lumo::LumoServiceRequestInternal{nextTicket++, request, std::nullopt},
                                       std::nullopt};
    }
    lumo::LumoServiceResult unregisterForService(Ticket ticket) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the answer is chosen, so a refused call also appears in the list, unlike
        // a refused registration.
        unregistered.push_back(ticket);
        return answer(refuseUnregistering);
    }
    lumo::LumoServiceResult sendUserTriggerStart(Ticket ticket, const lumo::LumoStartRangingOptions &options) override {
        // Runs before the lock is taken, because std::mutex is not recursive and a callback may
        // need to lock it to read the records. At that moment this call is not yet in triggers,
        // and a refuseTriggers set by the callback already applies to it.
        if (onTrigger) {
            onTrigger();
        }
        std::lock_guard<std::mutex> lock(mutex);
        triggers.push_back({ticket, options});
        return answer(refuseTriggers);
    }
    lumo::LumoServiceResult sendUserTriggerStop(Ticket ticket) override {
        if (onTrigger) {
            onTrigger();
        }
        std::lock_guard<std::mutex> lock(mutex);
        triggers.push_back({ticket, std::nullopt});
        return answer(refuseTriggers);
    }
    bool pushBeaconWhitelist(const std::vector<lumo::LumoDeviceDescriptor> &beacons,
                             std::optional<platform::ErrorValue> *error) override {
        std::lock_guard<std::mutex> lock(mutex);
        // A refused list is not kept, and the caller may pass a null error.
        if (refuseAllowList) {
            if (error) {
                *error = GVCreateError(107);
            }
            return false;
        }
        allowLists.push_back(beacons);
        return true;
    }
    bool getChipInfo(Lumo::LumoChipInfo &) override { return false; }
    std::unique_ptr<platform::Value> getPreflightInfo() override { return nullptr; }
    bool hasFailedLumoUpdate() override { return false; }
    std::optional<Lumo::HelloResponse> sendHelloSync(int64_t) override { return std::nullopt; }
    std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t) override { return std::nullopt; }
    bool triggerLogCollection(Lumo::LogDumpReason, const std::string &) override { return false; }
    void pushRangeTimestampEvent(const lumo::RangeTimestampEvent &) override {}

    // Guards the record vectors, nextTicket and the refuse flags; hold it to read or set them
    // while another thread may call the stack.
    std::mutex mutex;
    Regulatory regulatory;
    Bluetooth bluetooth;
    Ticket nextTicket = 1;
    bool refuseRegistrations = false;
    bool refuseUnregistering = false;
    bool refuseTriggers = false;
    bool refuseAllowList = false;
    std::function<void()> onTrigger; // runs as each start or stop arrives
    std::vector<lumo::LumoServiceRequest> registered;
    std::vector<Ticket> unregistered;
    std::vector<Trigger> triggers;
    std::vector<std::vector<lumo::LumoDeviceDescriptor>> allowLists;

private:
    static lumo::LumoServiceResult answer(bool refuse) {
        if (refuse) {
            return lumo::LumoServiceResult{false, lumo::LumoServiceError{109, "Service is not ready."}};
        }
        return lumo::LumoServiceResult{true, std::nullopt};
    }

    std::shared_ptr<platform::DispatchQueue> fQueue = platform::DispatchQueue::create("test.sensor");
    // Declared last, so this reference is released before the queue and the providers are
    // destroyed.
    std::shared_ptr<GVConfigurationManager> fConfigurationManager;
};

// A manager over a fake stack, with the stack at hand.
struct GVFakeRangingManager {
    // The factory captures this, so the object must stay where it was built.
    explicit GVFakeRangingManager(bool withConfigurationManager = true)
        : manager([this, withConfigurationManager](lumo::LumoServiceProviderClient &) {
              auto s = std::make_unique<GVFakeRangingStack>(withConfigurationManager);
              stack = s.get();
              return s;
          }) {}

    // Not owned: the factory hands the unique_ptr over, and this is null until it runs. It is
    // declared before manager so that its null initializer cannot overwrite a pointer set during
    // the manager's construction.
    GVFakeRangingStack *stack = nullptr;
    GVRangingManager manager;
};
