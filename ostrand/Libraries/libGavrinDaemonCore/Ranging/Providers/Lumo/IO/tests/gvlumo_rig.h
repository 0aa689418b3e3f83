// The chip controller on the simulated device under a state root of its own: timers fired by
// hand, a recording recovery, a configuration producer the test sets, and the owner's state
// events and reports recorded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "GVLumo.h"
#include "InterfaceToLumo/LumoHeader.h"
#include "platform/analytics.h"
#include "platform/log.h"
#include "platform/power.h"
#include "platform/preferences.h"
#include "platform/testing/inbox.h"
#include "platform/testing/temp_root.h"
#include "sim/device.h"

namespace gvlumotest {

// An upper bound for a wait that fails, not a delay: a wait whose condition holds returns early.
inline constexpr auto kGenerous = std::chrono::seconds(10);

// Waits (bounded) until the condition holds; false when it never did.
inline bool eventually(const std::function<bool()> &condition) {
    // Uses the steady clock, so a change of the system time neither shortens nor stretches the
    // wait. The condition is tested before the deadline, so it is evaluated at least once, and it
    // runs on the calling thread.
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The owner's state events, waited for by value.
class StateEvents : public platform::testing::Inbox<LumoState> {
public:
    // The events so far once `state` is among them, or once the bound passed.
    std::vector<LumoState> waitFor(LumoState state) const {
        // Matches the state anywhere in the list, including events heard before the call. To wait
        // for a second Ready, clear the list first. On a timeout the list comes back without the
        // state, so callers have to check the result.
        return waitUntil([state](const std::vector<LumoState> &items) {
            return std::find(items.begin(), items.end(), state) != items.end();
        });
    }
};

// A timer the test fires. Scheduled to start now, it fires once as soon as it is resumed; every
// later fire is the test's.
class ManualTimer : public GVLumoTimer {
public:
    explicit ManualTimer(std::shared_ptr<platform::DispatchQueue> queue) : fQueue(std::move(queue)) {}

    void setHandler(platform::Block handler) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fHandler = std::move(handler);
    }
    void schedule(platform::Nanoseconds start, platform::Nanoseconds interval, platform::Nanoseconds leeway) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fStart = start;
        fInterval = interval;
        fLeeway = leeway;
    }
    // A start of zero is also the initial value, so a timer resumed without being scheduled fires
    // too. The lock is released before fire(), whose block takes the same mutex.
    void resume() override {
        bool now = false;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            now = fStart == platform::Nanoseconds::zero();
        }
        if (now) {
            fire();
        }
    }
    // Cancelling is final, since neither schedule() nor resume() resets the flag.
    void cancel() override {
        std::lock_guard<std::mutex> lock(fMutex);
        fCancelled = true;
    }

    // Posts the handler onto the queue, as an expiry does.
    void fire() {
        // The block holds a strong reference, so the timer outlives a controller that drops it
        // between the posting and the run.
        fQueue->async([this, self = fSelf.lock()] {
            platform::Block handler;
            {
                std::lock_guard<std::mutex> lock(fMutex);
                // Tested when the block runs, not when it is posted, so a cancel that gets in
                // between still stops the handler.
                if (fCancelled) {
                    return;
                }
                // Copied so that it runs without the lock; a handler may then cancel or reschedule
                // its own timer without deadlocking.
                handler = fHandler;
            }
            if (handler) {
                handler();
            }
        });
    }
    bool cancelled() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fCancelled;
    }
    platform::Nanoseconds start() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fStart;
    }
    platform::Nanoseconds interval() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fInterval;
    }
    platform::Nanoseconds leeway() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fLeeway;
    }

    // Weak, so the timer does not keep itself alive. ManualTimers fills it in right after
    // construction, and fire() depends on it for the reference its block holds.
    std::weak_ptr<ManualTimer> fSelf;

private:
    std::shared_ptr<platform::DispatchQueue> fQueue;
    mutable std::mutex fMutex;
    platform::Block fHandler;
    // The interval and leeway are only stored for tests to read. Nothing repeats by itself: each
    // further expiry needs another fire().
    platform::Nanoseconds fStart{0}, fInterval{0}, fLeeway{0};
    bool fCancelled = false;
};

// Keeps every timer it hands out, cancelled ones included, in the order they were made. The source
// refers back to this object, which must outlive whoever calls it.
class ManualTimers {
public:
    GVLumoTimerSource source() {
        return [this](const std::shared_ptr<platform::DispatchQueue> &queue) -> std::shared_ptr<GVLumoTimer> {
            auto timer = std::make_shared<ManualTimer>(queue);
            timer->fSelf = timer;
            std::lock_guard<std::mutex> lock(fMutex);
            fMade.push_back(timer);
            return timer;
        };
    }
    std::vector<std::shared_ptr<ManualTimer>> made() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fMade;
    }

private:
    mutable std::mutex fMutex;
    std::vector<std::shared_ptr<ManualTimer>> fMade;
};

// What the recovery was asked to do; it does nothing else.
struct RecoveryRecord {
    // Guards the fields below, which the recovery writes while the test reads them.
    std::mutex mutex;
    std::vector<GVLumoNextStep> steps;
    std::vector<Lumo::DebugManagerEvent> debugEvents;
    int bootROMTimerCancels = 0;
    int logCollectionTimerCancels = 0;
    int logCollectionTimerStarts = 0;
    int alerts = 0;
    // Empty until the controller's construction calls the recovery factory. Tests use it to store
    // states and raise events as the recovery would.
    std::optional<GVLumoRecoveryLink> link;
    // Runs when the log-collection timer is cancelled.
    std::function<void()> onCancelLogCollectionTimer;

    std::vector<GVLumoNextStep> stepsTaken() {
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }
    int alertsShown() {
        std::lock_guard<std::mutex> lock(mutex);
        return alerts;
    }
};

// Takes no recovery action, so a controller that enters ErrorHandling stays there until the test
// moves it on, and the state can be checked without racing a reboot.
class RecordingRecovery : public GVLumoRecovery {
public:
    explicit RecordingRecovery(std::shared_ptr<RecoveryRecord> record) : fRecord(std::move(record)) {}

    void errorHandlingRoutine(GVLumoNextStep step) override {
        std::lock_guard<std::mutex> lock(fRecord->mutex);
        fRecord->steps.push_back(step);
    }
    void startLogCollectionCompletedTimer() override {
        std::lock_guard<std::mutex> lock(fRecord->mutex);
        ++fRecord->logCollectionTimerStarts;
    }
    void cancelBootROMTimer() override {
        std::lock_guard<std::mutex> lock(fRecord->mutex);
        ++fRecord->bootROMTimerCancels;
    }
    void cancelLogCollectionCompletedTimer() override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(fRecord->mutex);
            ++fRecord->logCollectionTimerCancels;
            // Copied and called after unlocking, so the hook may itself use the record, for
            // instance stepsTaken(), which takes the same mutex.
            hook = fRecord->onCancelLogCollectionTimer;
        }
        if (hook) {
            hook();
        }
    }
    void FailForwardNotification() override {
        std::lock_guard<std::mutex> lock(fRecord->mutex);
        ++fRecord->alerts;
    }
    void debugEventHandler(Lumo::DebugManagerEvent event) override {
        std::lock_guard<std::mutex> lock(fRecord->mutex);
        fRecord->debugEvents.push_back(event);
    }
    void metricHandler(Lumo::MetricType, void *) override {}

private:
    std::shared_ptr<RecoveryRecord> fRecord;
};

// Stands in for the configuration source. Until set() is called, or after it is given nullopt, it
// produces no configuration.
class FakeConfigProducer : public GVLumoConfigProducer {
public:
    std::optional<LumoConfig> produceLumoConfig() override {
        std::function<void()> hook;
        std::optional<LumoConfig> config;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            ++fCalls;
            hook = fHook;
            // Taken together with the hook, before the hook runs, so a set() made from inside the
            // hook affects the next production and not this one.
            config = fConfig;
        }
        if (hook) {
            hook();
        }
        return config;
    }
    void set(std::optional<LumoConfig> config) {
        std::lock_guard<std::mutex> lock(fMutex);
        fConfig = std::move(config);
    }
    // Runs inside every production, on the controller's queue.
    void setHook(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(fMutex);
        fHook = std::move(hook);
    }
    int calls() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fCalls;
    }

private:
    mutable std::mutex fMutex;
    std::optional<LumoConfig> fConfig;
    std::function<void()> fHook;
    int fCalls = 0;
};

// Fills the row with consecutive values: powerRow(10) gives 10, 11, 12 and so on. The rows
// starting at 10 and 40 differ by 30 in every cell, so a swapped row or a shifted cell shows up.
inline TxPowerTableRow powerRow(int8_t first) {
    TxPowerTableRow row{};
    for (size_t i = 0; i < row.size(); ++i) {
        row[i] = static_cast<int8_t>(first + static_cast<int8_t>(i));
    }
    return row;
}

inline constexpr std::array<uint8_t, 8> kMac = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x00};

// Two power rows, debug level 2, coexistence mode 3, the MAC address.
inline LumoConfig standardConfig() {
    LumoConfig config;
    config.debugLevel = 2;
    config.txPowerTable = {powerRow(10), powerRow(40)};
    config.coexMode = 3;
    config.connectionlessMacAddress = kMac;
    return config;
}

// A chip command as the daemon's header decoder reads it.
struct SentCommand {
    uint8_t group = 0;
    uint16_t messageId = 0;
    std::vector<uint8_t> bytes;
};

class Rig {
public:
    // What has to be decided before the device starts or the controller is made. The fault
    // callbacks are optional.
    struct Setup {
        sim::Chip::Options chip;
        std::function<void(sim::ChipFaults &)> chipFaults;
        std::function<void(sim::SupervisorFaults &)> supervisorFaults;
        std::optional<LumoConfig> config = standardConfig();
        Lumo::LumoCommunicationWaits waits;
        // The controller's own recovery instead of the recording one; its alert is counted.
        bool realRecovery = false;
    };

    Rig() : Rig(Setup{}) {}
    explicit Rig(Setup setup) {
        // Overrides whatever delay the caller put in the chip options, so no test waits on
        // simulated event latency.
        setup.chip.eventDelay = std::chrono::milliseconds(0);
        sim::Device::Options options;
        options.booterPath = SIM_BOOTER_PATH;
        options.chip = setup.chip;
        device = sim::Device::start(options);
        if (setup.chipFaults) {
            // Applied before a controller exists, so even its first exchange with the device meets
            // the faults.
            device->chip()->updateFaults(setup.chipFaults);
        }
        if (setup.supervisorFaults) {
            device->supervisor()->updateFaults(setup.supervisorFaults);
        }
        // These replace the recorders for the platform as a whole, and the destructor removes them
        // again, so only one rig should be alive at a time.
        platform::setAnalytics(analytics);
        platform::setPowerAssertions(powerAssertions);
        platform::setTransactions(transactions);
        platform::setTracePoints(tracePoints);
        config->set(setup.config);
        waits = setup.waits;
        realRecovery = setup.realRecovery;
    }
    ~Rig() {
        // The controller goes first: its handlers write into this rig, and whatever it reports
        // while shutting down should still reach the recorders removed below.
        lumo.reset();
        platform::setAnalytics(nullptr);
        platform::setPowerAssertions(nullptr);
        platform::setTransactions(nullptr);
        platform::setTracePoints(nullptr);
    }

    void setPreference(const std::string &key, bool value) {
        ASSERT_TRUE(platform::Preferences::suite(GVLumo::kPreferencesSuite)->setValue(key, platform::Value(value)));
    }

    // Builds the controller without activating it, which leaves room to change preferences, hooks
    // or the configuration first. activateUntil() calls it when the test has not.
    GVLumo &make() {
        GVLumoOptions options;
        options.timers = timers.source();
        options.communicationWaits = waits;
        GVLumoRecoveryFactory factory = [record = recovery](GVLumoRecoveryLink link) {
            record->link.emplace(link);
            return std::make_unique<RecordingRecovery>(record);
        };
        // The controller's own recovery replaces the recording one, so the record receives only
        // the link; its steps and counters stay empty.
        if (realRecovery) {
            // The alert may run after the rig went: it reaches only what it shares.
            factory = [this, real = gvLumoRecoveryFactory([alerts = failureAlerts] {
                                 alerts->shown.fetch_add(1);
                                 std::function<void()> hook;
                                 {
                                     std::lock_guard<std::mutex> lock(alerts->mutex);
                                     hook = alerts->hook;
                                 }
                                 if (hook) {
                                     hook();
                                 }
                             })](GVLumoRecoveryLink link) {
                // Stored as a copy first, because the next statement moves the link into the real
                // factory.
                recovery->link.emplace(link);
                auto made = real(std::move(link));
                // A borrowed pointer: the controller owns the recovery, so this is valid only as
                // long as that controller lives.
                recoveryUnderTest = made.get();
                return made;
            };
        }
        lumo = std::make_unique<GVLumo>(queue, config, std::move(factory), options);
        // Installed before activation, so the first state event is recorded as well.
        lumo->setLumoStateEventsHandler([this](const LumoState &state) { events.add(state); });
        lumo->setLumoReportHandler([this](const LumoSupervisorReport &report) {
            if (reportHook) {
                reportHook(report);
            }
            // Added after the hook has returned, so a test that sees the timestamp knows the hook
            // is done. Only the timestamp is kept; anything else in the report must be read in the
            // hook.
            reports.add(report.timestamp);
        });
        return *lumo;
    }

    // Activates and waits for the owner to hear the state.
    std::vector<LumoState> activateUntil(LumoState last) {
        if (!lumo) {
            make();
        }
        lumo->activate();
        return events.waitFor(last);
    }
    // Requires Ready to be the newest event, not merely one among those heard.
    void toReady() { ASSERT_EQ(activateUntil(LumoState::Ready).back(), LumoState::Ready); }

    // Runs on the controller's queue and waits for it.
    void onQueue(const std::function<void()> &block) { queue->sync(block); }
    // Blocks run in the order they were posted, so an empty one that is waited for proves the
    // earlier ones finished. Work those blocks post in turn may need another drain.
    void drain() {
        queue->sync([] {});
    }
    // Needs make() or activateUntil() to have run, since the link is empty before that.
    GVLumoRecoveryLink &link() { return *recovery->link; }

    // The newest timer scheduled to start that far ahead and not cancelled, or null.
    std::shared_ptr<ManualTimer> liveTimer(platform::Nanoseconds start) const {
        const auto made = timers.made();
        // Searched from the newest back, so when two live timers share a delay the later one is
        // returned.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if ((*it)->start() == start && !(*it)->cancelled()) {
                return *it;
            }
        }
        return nullptr;
    }
    std::vector<int64_t> analyticsIntegers(const std::string &name, const std::string &field) const {
        std::vector<int64_t> values;
        for (const auto &event : analyticsEvents(name)) {
            const auto it = event.payload.find(field);
            // An event whose field is missing or not an integer yields -1 instead of being
            // skipped, so the result keeps one entry per event, in order.
            values.push_back(it == event.payload.end() ? -1 : it->second.int64Value().value_or(-1));
        }
        return values;
    }

    std::vector<SentCommand> chipCommands() const {
        std::vector<SentCommand> sent;
        for (const auto &bytes : device->chip()->commands()) {
            // The first four bytes form a little-endian word: 01 02 03 04 reads as 0x04030201. The
            // last byte is widened to unsigned before the shift, since 0x80 or more shifted by 24
            // would not fit a signed int.
            const uint32_t word = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
            const auto header = Lumo::decodeHeaderWord(word);
            // The stored bytes are the whole command, header word included, so offsets into the
            // payload start after it.
            sent.push_back({header.groupId, header.messageId, bytes});
        }
        return sent;
    }
    std::vector<std::vector<uint8_t>> chipCommandsOf(uint8_t group, uint16_t messageId) const {
        std::vector<std::vector<uint8_t>> bytes;
        for (const auto &command : chipCommands()) {
            if (command.group == group && command.messageId == messageId) {
                bytes.push_back(command.bytes);
            }
        }
        return bytes;
    }
    std::vector<std::vector<uint8_t>> setConfigCommands() const { return chipCommandsOf(0, 5); }
    std::vector<std::vector<uint8_t>> propertyWrites(uint32_t property) const {
        std::vector<std::vector<uint8_t>> writes;
        for (const auto &[type, value] : device->supervisor()->propertyWrites()) {
            if (type == property) {
                writes.push_back(value);
            }
        }
        return writes;
    }
    size_t supervisorCommands(uint32_t type) const {
        // Held in a local so that begin and end belong to the same container.
        const auto all = device->supervisor()->commandsReceived();
        return static_cast<size_t>(std::count(all.begin(), all.end(), type));
    }
    // Returns matches from the whole life of the rig. A test interested in one step compares the
    // count before and after it.
    std::vector<platform::RecordingAnalytics::Event> analyticsEvents(const std::string &name) const {
        std::vector<platform::RecordingAnalytics::Event> found;
        for (const auto &event : analytics->events()) {
            if (event.name == name) {
                found.push_back(event);
            }
        }
        return found;
    }

    // Declared first, so the temporary state root exists before the other members are built and is
    // destroyed after them.
    platform::testing::TempStateRoot root;
    platform::log::CaptureSink logs;
    std::shared_ptr<sim::Device> device;
    std::shared_ptr<platform::RecordingAnalytics> analytics = std::make_shared<platform::RecordingAnalytics>();
    std::shared_ptr<platform::RecordingPowerAssertions> powerAssertions =
        std::make_shared<platform::RecordingPowerAssertions>();
    std::shared_ptr<platform::RecordingTransactions> transactions = std::make_shared<platform::RecordingTransactions>();
    std::shared_ptr<platform::RecordingTracePoints> tracePoints = std::make_shared<platform::RecordingTracePoints>();
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("com.quenta.ostrand.SensorQueue");
    std::shared_ptr<FakeConfigProducer> config = std::make_shared<FakeConfigProducer>();
    std::shared_ptr<RecoveryRecord> recovery = std::make_shared<RecoveryRecord>();
    ManualTimers timers;
    Lumo::LumoCommunicationWaits waits;
    StateEvents events;
    // Runs in the owner's report handler, before the report is recorded.
    std::function<void(const LumoSupervisorReport &)> reportHook;
    platform::testing::Inbox<double> reports;
    bool realRecovery = false;
    // With realRecovery: the recovery the controller built, and the alerts it showed.
    GVLumoRecovery *recoveryUnderTest = nullptr;
    struct Alerts {
        std::atomic<int> shown{0};
        std::mutex mutex;
        // Runs inside each alert, on the alert's queue.
        std::function<void()> hook;
    };
    // Alerts from the real recovery are counted here and not in the record's alerts field. It is
    // shared because an alert can run after the rig is gone.
    std::shared_ptr<Alerts> failureAlerts = std::make_shared<Alerts>();
    std::unique_ptr<GVLumo> lumo;
};

} // namespace gvlumotest
