// Fake providers and consumers for the proxy objects and the scheduler. Each records what it
// was given; calls may come from the scheduler's queue, so the records are locked.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ProxyObjects/LumoMeasurementConsumer.h"
#include "ProxyObjects/Provider.h"
#include "ProxyObjects/ProxyObjectConsumerBase.h"
#include "ProxyObjects/ProxyObjectProviderBase.h"

namespace fakes {

// Shared by every fake of one test, so the order across fakes can be checked.
class Journal {
public:
    // The entry is taken by value and moved in, so the lock is held just for the push.
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(fMutex);
        fEntries.push_back(std::move(entry));
    }
    // Hands back a copy made under the lock, so a test can walk it while other threads keep
    // adding.
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fEntries;
    }

private:
    mutable std::mutex fMutex;
    std::vector<std::string> fEntries;
};

// Keeps a copy of each value in arrival order, so a test can look at a message after the sender's
// object is gone. Each recorder has its own lock and none is held while another is taken.
template <class T> class Recorder {
public:
    void add(const T &value) {
        std::lock_guard<std::mutex> lock(fMutex);
        fValues.push_back(value);
    }
    // Each call makes a new copy, so a reference into the result lasts no longer than the
    // expression that made the call.
    std::vector<T> values() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fValues;
    }

private:
    mutable std::mutex fMutex;
    std::vector<T> fValues;
};

// Holds what the provider fakes share: a scripted, counted probe and an optional journal. The
// concrete fakes inherit its constructor, so each can be built with or without a journal.
class FakeProviderBase : public lumo::proxyobjects::ProxyObjectProviderBase {
public:
    // The journal is borrowed and must outlive the fake; with null, note() does nothing.
    explicit FakeProviderBase(Journal *journal = nullptr) : fJournal(journal) {}
    bool probe() override {
        ++probes;
        return probeResult;
    }
    // Counts each probe, whatever the result. Both fields are atomic, so a test can flip the
    // result while another thread probes.
    std::atomic<int> probes{0};
    std::atomic<bool> probeResult{true};

protected:
    void note(const std::string &entry) {
        if (fJournal) {
            fJournal->add(entry);
        }
    }
    Journal *fJournal;
};

class FakeLumoProvider : public FakeProviderBase, public lumo::proxyobjects::LumoProvider {
public:
    using FakeProviderBase::FakeProviderBase;
    // The command is recorded and journaled before the refusal check, so a refused one still shows
    // up in both. A test can therefore tell "refused by the provider" from "never arrived".
    bool relayToProvider(const lumo::AOPLumoCommandMessage &message) override {
        commands.add(message);
        note("command " + std::to_string(static_cast<int>(message.type)));
        std::lock_guard<std::mutex> lock(fMutex);
        return fRefused.count(message.type) == 0;
    }
    // Property messages are accepted whatever refuse() was told, and they leave no journal entry.
    bool relayToProvider(const lumo::AOPLumoPropertyMessage &message) override {
        properties.add(message);
        return true;
    }
    bool start() override { return true; }
    bool stop() override { return true; }

    // Refusal goes by type alone and lasts as long as the fake, since nothing removes a type.
    // Refusing the same type twice changes nothing.
    void refuse(lumo::AOPLumoCommandMessage::Type type) {
        std::lock_guard<std::mutex> lock(fMutex);
        fRefused.insert(type);
    }

    Recorder<lumo::AOPLumoCommandMessage> commands;
    Recorder<lumo::AOPLumoPropertyMessage> properties;

private:
    // Guards the refused types; the two recorders lock themselves.
    std::mutex fMutex;
    std::set<lumo::AOPLumoCommandMessage::Type> fRefused;
};

// Accepts each motion message and records it without a journal entry, even when a journal was
// given.
class FakeMotionProvider : public FakeProviderBase, public lumo::proxyobjects::MotionProvider {
public:
    using FakeProviderBase::FakeProviderBase;
    bool relayToProvider(const lumo::LumoMotionMessage &message) override {
        messages.add(message);
        return true;
    }
    bool start() override { return true; }
    bool stop() override { return true; }
    Recorder<lumo::LumoMotionMessage> messages;
};

class FakeCoexProvider : public FakeProviderBase, public lumo::proxyobjects::CoexProvider {
public:
    using FakeProviderBase::FakeProviderBase;
    bool relayToProvider(const lumo::LumoCoexMessage &message) override {
        messages.add(message);
        return true;
    }
    bool start() override { return true; }
    bool stop() override { return true; }
    Recorder<lumo::LumoCoexMessage> messages;
};

class FakeBluetoothProvider : public FakeProviderBase, public lumo::proxyobjects::BluetoothProvider {
public:
    using FakeProviderBase::FakeProviderBase;
    bool relayToProvider(const lumo::LumoBluetoothMessage &message) override {
        messages.add(message);
        return true;
    }
    bool start() override { return true; }
    bool stop() override { return true; }
    // Reports that no advertising address is available.
    std::optional<std::array<uint8_t, 6>> getAdvertisingAddress() override { return std::nullopt; }
    Recorder<lumo::LumoBluetoothMessage> messages;
};

// Gives fixed, permissive answers: UWB allowed, one channel, group 0 and an empty power table. A
// refresh changes none of them.
class FakeRegulatoryProvider : public FakeProviderBase, public lumo::proxyobjects::RegulatoryProvider {
public:
    using FakeProviderBase::FakeProviderBase;
    bool relayToProvider(const lumo::RegulatoryMessage &message) override {
        messages.add(message);
        return true;
    }
    bool start() override { return true; }
    bool stop() override { return true; }
    bool isUwbAllowed() override { return true; }
    std::vector<Lumo::LumoChannelConfig> getDesignatedRfChannels() override { return {Lumo::LumoChannelConfig::CH9}; }
    std::optional<uint8_t> getRegulatoryGroup() override { return 0; }
    TxPowerTable getDesignatedTxPowerTable() override { return {}; }
    void refreshCurrentGeoArea() override {}
    std::pair<bool, TxPowerTable> getRegulatoryConfig() override { return {true, {}}; }
    Recorder<lumo::RegulatoryMessage> messages;
};

// Counts events by kind and ignores their content. Secure element events and peer messages are
// swallowed uncounted, so a test can't observe them here.
class FakeConsumer : public lumo::proxyobjects::ProxyObjectConsumerBase {
public:
    void handleEvent(const lumo::AOPLumoEvent &) override { ++aopEvents; }
    void handleEvent(const lumo::LumoBluetoothEvent &) override { ++bluetoothEvents; }
    void handleEvent(const lumo::LumoCoexEvent &) override { ++coexEvents; }
    void handleEvent(const lumo::LumoSecureElementEvent &) override {}
    void handleEvent(const lumo::RegulatoryEvent &) override { ++regulatoryEvents; }
    void handleEvent(const lumo::LumoPeerMessage &) override {}
    std::atomic<int> aopEvents{0}, bluetoothEvents{0}, coexEvents{0}, regulatoryEvents{0};
};

// Raw measurements are just counted, while motions are kept whole so that a test can compare their
// values.
class FakeMeasurementConsumer : public lumo::LumoMeasurementConsumer {
public:
    void ingestMeasurement(const lumo::LumoRawMeasurement &) override { ++rawMeasurements; }
    void ingestMeasurement(const lumo::LumoDeviceMotion &motion) override { motions.add(motion); }
    std::atomic<int> rawMeasurements{0};
    Recorder<lumo::LumoDeviceMotion> motions;
};

} // namespace fakes
