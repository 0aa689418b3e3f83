// The controller's own recovery on the simulated chip: crashes, boots that fail, error reports,
// refused commands and chips that fall back to their boot ROM, each ending as the controller
// should, with the timers fired by hand.
#include <cstdlib>
#include <filesystem>

#include "gvlumo_rig.h"

namespace gvlumotest {
namespace {

using Lumo::DebugManagerEvent;
using State = GVLumo::State;

// One second and ten seconds. The tests find a timer by its start interval, so these must equal
// the intervals the controller schedules; otherwise the wait for the timer runs out.
constexpr platform::Nanoseconds kBootROMWait{1'000'000'000};
constexpr platform::Nanoseconds kCollectionWait{10'000'000'000};
// Its ResetCounter holds the count at each reset, so a list of the values shows both how many
// resets there were and whether the count went up by one.
constexpr const char *kResetEvent = "com.quenta.ostrand.LumoExternalChipReset";
constexpr const char *kCollectionEvent = "com.quenta.ostrand.LumoHostTriggeredLogCollection";

// The setup shared by these tests. With the real recovery the steps are carried out on the
// simulated chip, so a test can follow a failure all the way back to Ready.
Rig::Setup recoverySetup() {
    Rig::Setup setup;
    setup.realRecovery = true;
    // A boot that never signals fails fast.
    setup.waits.uwbInitDone = std::chrono::milliseconds(30);
    return setup;
}

// Waits for the timer to be scheduled, then fires it.
void fireWhenScheduled(Rig &rig, platform::Nanoseconds start) {
    // The assignment inside the condition keeps the timer that the poll found. If none turns up,
    // the ASSERT returns before the null pointer is used, but the calling test goes on.
    std::shared_ptr<ManualTimer> timer;
    ASSERT_TRUE(eventually([&] { return (timer = rig.liveTimer(start)) != nullptr; }));
    timer->fire();
}

// Callers either clear the events first or have not been Ready before, so an earlier Ready cannot
// answer the wait. Keep to this in new tests.
bool readyAgain(Rig &rig) { return rig.events.waitFor(LumoState::Ready).back() == LumoState::Ready; }

size_t crashFolderEntries(const Rig &rig) {
    // The error code overloads do not throw: if the folder does not exist, the iterator starts at
    // the end and the count is 0.
    std::error_code error;
    const std::filesystem::path folder = rig.root.path() + "/var/log/crashreports/Lumo";
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::end(it);
         it.increment(error)) {
        ++count;
    }
    return count;
}

// Both ways out of a crash must end in Ready with the crash reported once. They differ in whether
// a reset is needed: a chip that falls to its boot ROM is just booted, one that stays crashed
// waits for the BootROM timer and is reset once.
TEST(GVLumoRecovery, AFirmwareCrashIsCollectedAndTheChipBootedAgain) {
    struct Case {
        const char *name;
        bool staysCrashed;
        // The ResetCounter values expected, in order; an empty list means the chip was booted
        // without a reset.
        std::vector<int64_t> resets;
    };
    const Case cases[] = {
        {"the chip falls to its boot ROM", false, {}},
        {"the chip stays crashed until the BootROM timer resets it", true, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(recoverySetup());
        rig.setPreference("lumoSaveCrashLogs", true);
        rig.toReady();
        rig.events.clear();
        // Set before the crash, because the chip's behaviour after crashing depends on it.
        rig.device->chip()->updateFaults([&](sim::ChipFaults &f) { f.staysCrashed = c.staysCrashed; });
        sim::CrashLog crash;
        crash.reason = "watchdog expired";
        rig.device->chip()->crash({crash});
        // Timers here run only by hand, so without this call the chip that stays crashed would
        // wait for its reset until the test gave up.
        if (c.staysCrashed) {
            fireWhenScheduled(rig, kBootROMWait);
        }
        ASSERT_TRUE(readyAgain(rig));
        const auto events = rig.events.items();
        // The list was cleared after the bring-up, so the first entry is the controller's first
        // answer to the crash.
        EXPECT_EQ(events.front(), LumoState::FirmwareCrash);
        rig.drain();
        EXPECT_EQ(rig.analyticsIntegers(kResetEvent, "ResetCounter"), c.resets);
        const auto crashes = rig.analyticsEvents("com.quenta.ostrand.LumoFWGeneratedCrash");
        ASSERT_EQ(crashes.size(), 1u);
        EXPECT_EQ(crashes[0].payload.at("CrashLogReason"), platform::Value("watchdog expired"));
        EXPECT_EQ(crashes[0].payload.at("IsFatal"), platform::Value(int32_t{1}));
        // A lower bound, since one crash may leave more than one entry in the folder.
        EXPECT_GE(crashFolderEntries(rig), 1u);
        EXPECT_TRUE(rig.logs.contains("Next Step: [Boot]"));
        // Ready again: no timer left, and the system may sleep.
        EXPECT_EQ(rig.liveTimer(kBootROMWait), nullptr);
        EXPECT_EQ(rig.liveTimer(kCollectionWait), nullptr);
        EXPECT_TRUE(rig.powerAssertions->held().empty());
    }
}

// Covers the longer timer: the firmware announces a collection and then falls silent, so only the
// timeout can move the controller on, by way of a reset.
TEST(GVLumoRecovery, ACrashLogThatNeverComesEndsInAReset) {
    Rig rig(recoverySetup());
    rig.toReady();
    rig.events.clear();
    // The firmware says it collects its logs, and no crash follows.
    rig.device->chip()->reportFirmwareState(2);
    fireWhenScheduled(rig, kCollectionWait);
    ASSERT_TRUE(readyAgain(rig));
    EXPECT_EQ(rig.events.items().front(), LumoState::FirmwareCrash);
    EXPECT_TRUE(rig.logs.contains("GVLumo: Executing LogCollectionCompleted Timeout Callback."));
    // Read from the event, not from the link, because the counter is back at 0 once a boot
    // completes.
    EXPECT_EQ(rig.analyticsIntegers(kResetEvent, "ResetCounter"), std::vector<int64_t>{1});
}

TEST(GVLumoRecovery, ResetsOfABootThatNeverSignalsAreCountedUntilABootCompletes) {
    Rig::Setup setup = recoverySetup();
    // In place before the first boot, so each boot times out and leads to a reset until the fault
    // is lifted.
    setup.chipFaults = [](sim::ChipFaults &f) { f.noUWBInitDone = true; };
    Rig rig(setup);
    rig.make();
    rig.lumo->activate();
    // Two resets are enough to see the count rise. The fault must be lifted soon after, as the
    // seventh reset in a row ends the process.
    ASSERT_TRUE(eventually([&] { return rig.analyticsEvents(kResetEvent).size() >= 2; }));
    rig.device->chip()->updateFaults([](sim::ChipFaults &f) { f.noUWBInitDone = false; });
    ASSERT_TRUE(readyAgain(rig));
    const auto resets = rig.analyticsIntegers(kResetEvent, "ResetCounter");
    // How many resets happen before the fault is lifted depends on timing, so only the sequence is
    // checked: 1, 2, 3 and so on, without a gap or a restart.
    for (size_t i = 0; i < resets.size(); ++i) {
        EXPECT_EQ(resets[i], static_cast<int64_t>(i + 1));
    }
    // Starts at -1 so that a read that did not happen cannot pass for the expected 0. The field is
    // read on the controller's queue, where it is changed.
    int32_t counter = -1;
    rig.onQueue([&] { counter = rig.link().resetCounter; });
    EXPECT_EQ(counter, 0);
    EXPECT_TRUE(rig.powerAssertions->held().empty());
}

TEST(GVLumoRecovery, ErrorReportsAreCountedWithoutAStateChange) {
    Rig rig(recoverySetup());
    rig.toReady();
    rig.events.clear();
    // The driver's reports 0 to 10 become events 8 to 18; it names none of the last two.
    for (uint32_t code = 0; code <= 10; ++code) {
        rig.device->chip()->reportError(code, {});
    }
    // All eleven driver reports must be in before the next events are handed over, or the order of
    // the codes compared below could change.
    ASSERT_TRUE(eventually([&] { return rig.analyticsEvents("com.quenta.ostrand.LumoControllerError").size() == 11; }));
    // These go straight to the handler, on the queue it works on, because the driver does not
    // produce them.
    rig.onQueue([&] {
        for (uint32_t event = 19; event <= 21; ++event) {
            rig.recoveryUnderTest->debugEventHandler(static_cast<DebugManagerEvent>(event));
        }
    });
    rig.drain();
    std::vector<int64_t> expected;
    // Codes 8 to 18 come from the driver, 19 and 20 from the direct calls. Event 21 was handed
    // over too and must leave nothing, so the list ends at 20.
    for (int64_t code = 8; code <= 20; ++code) {
        expected.push_back(code);
    }
    EXPECT_EQ(rig.analyticsIntegers("com.quenta.ostrand.LumoControllerError", "ErrorCode"), expected);
    EXPECT_EQ(rig.lumo->currentState(), State::Ready);
    EXPECT_TRUE(rig.events.items().empty());
}

// A command refused during the bring-up is treated as a runtime error with a fatal collection, and
// the chip is reset and booted until the command goes through.
TEST(GVLumoRecovery, ARefusedBringUpCommandResetsTheChipUntilItIsTaken) {
    Rig::Setup setup = recoverySetup();
    setup.chipFaults = [](sim::ChipFaults &f) { f.refusedCommands[{1, 84}] = platform::registry::kError; };
    Rig rig(setup);
    rig.make();
    rig.lumo->activate();
    // Waiting for a reset proves that the refusal took effect before it is lifted.
    ASSERT_TRUE(eventually([&] { return !rig.analyticsEvents(kResetEvent).empty(); }));
    rig.device->chip()->updateFaults([](sim::ChipFaults &f) { f.refusedCommands.clear(); });
    ASSERT_TRUE(readyAgain(rig));
    const auto events = rig.events.items();
    // Searched for, not expected at a fixed place, because the number of failed rounds before the
    // fault is lifted varies.
    EXPECT_NE(std::find(events.begin(), events.end(), LumoState::RuntimeError), events.end());
    const auto types = rig.analyticsIntegers(kCollectionEvent, "LogCollectionType");
    EXPECT_NE(std::find(types.begin(), types.end(), 0), types.end());
    EXPECT_TRUE(rig.logs.contains("Next Step: [ResetAndBoot]"));
}

// With the firmware running there is something to collect, so the failed reset turns into a fatal
// collection and the controller recovers. The last death test below refuses the same command with
// the chip in its boot ROM, and there the process ends.
TEST(GVLumoRecovery, AFailedSupervisorResetWithTheFirmwareRunningIsCollected) {
    Rig rig(recoverySetup());
    rig.toReady();
    rig.lumo->deactivate();
    rig.events.waitFor(LumoState::Off);
    // Set once the controller is Off, so the first bring-up is untouched and the next activation
    // meets the refusal.
    rig.device->supervisor()->updateFaults([](sim::SupervisorFaults &f) { f.refusedCommands[39] = {}; });
    rig.events.clear();
    rig.lumo->activate();
    ASSERT_TRUE(readyAgain(rig));
    const auto types = rig.analyticsIntegers(kCollectionEvent, "LogCollectionType");
    const auto results = rig.analyticsIntegers(kCollectionEvent, "Result");
    ASSERT_FALSE(types.empty());
    // Type 0 is the fatal collection and Result 0 its success; a refused trigger gives Result 1,
    // as in the promotion test below.
    EXPECT_EQ(types.back(), 0);
    EXPECT_EQ(results.back(), 0);
}

TEST(GVLumoRecovery, AChipFallingToItsBootROMIsBootedWithoutCountingResets) {
    Rig::Setup setup = recoverySetup();
    setup.chipFaults = [](sim::ChipFaults &f) {
        // Three falls make four arrivals at Ready: the first boot and one after each fall. Each
        // fall also gives one RuntimeError and one dump of the firmware logs.
        f.bootROMFalls = 3;
        f.bootROMFallDelay = std::chrono::milliseconds(40);
    };
    Rig rig(setup);
    rig.make();
    rig.lumo->activate();
    ASSERT_TRUE(eventually([&] {
        // Works on a copy, since events keep arriving while the poll counts and both iterators
        // must belong to the same list.
        const auto events = rig.events.items();
        return std::count(events.begin(), events.end(), LumoState::Ready) == 4;
    }));
    rig.drain();
    const auto events = rig.events.items();
    EXPECT_EQ(std::count(events.begin(), events.end(), LumoState::RuntimeError), 3);
    EXPECT_EQ(rig.logs.count("GVLumo::_triggerLogCollection: type: DumpFirmwareLogsOnly"), 3u);
    // These boots need no reset, so falls like these do not bring the controller closer to its
    // reset limit.
    EXPECT_TRUE(rig.analyticsEvents(kResetEvent).empty());
    EXPECT_EQ(rig.lumo->currentState(), State::Ready);
}

TEST(GVLumoRecovery, ARefusedNonFatalCollectionIsPromotedToFatal) {
    Rig rig(recoverySetup());
    rig.toReady();
    // Just one trigger is refused: the non-fatal one fails, and the fatal one that replaces it is
    // taken.
    rig.device->chip()->updateFaults([](sim::ChipFaults &f) { f.refusedCrashLogTriggers = 1; });
    const size_t before = rig.analyticsEvents(kCollectionEvent).size();
    rig.events.clear();
    ASSERT_TRUE(rig.lumo->triggerLogCollection(Lumo::LogDumpReason::TriggerNonFatal, "diagnostics"));
    ASSERT_TRUE(eventually([&] { return rig.analyticsEvents(kCollectionEvent).size() == before + 2; }));
    auto collections = rig.analyticsEvents(kCollectionEvent);
    // Drops the collections from before the request, leaving the refused try at index 0 and the
    // promoted one at index 1.
    collections.erase(collections.begin(), collections.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(collections[0].payload.at("PromotedToFatal"), platform::Value(int32_t{1}));
    EXPECT_EQ(collections[0].payload.at("Result"), platform::Value(int32_t{1}));
    EXPECT_EQ(collections[1].payload.at("LogCollectionType"), platform::Value(int32_t{0}));
    EXPECT_EQ(collections[1].payload.at("LogCollectionReason"),
              platform::Value(std::string("Failed to trigger non-fatal log collection. Promoting to fatal. - "
                                          "diagnostics")));
    EXPECT_EQ(collections[1].payload.at("PromotedToFatal"), platform::Value(int32_t{0}));
    ASSERT_TRUE(readyAgain(rig));
    // The promoted collection worked, so the next step is a plain Boot, not ResetAndBoot.
    EXPECT_TRUE(rig.logs.contains("Current state: [ErrorHandling], Next Step: [Boot]"));
}

TEST(GVLumoRecovery, DebugEventsByState) {
    // What an event does where it is not expected.
    Rig rig(recoverySetup());
    rig.toReady();

    // The boot ROM reported while the firmware says it runs.
    rig.device->chip()->updateFaults([](sim::ChipFaults &f) { f.firmwareStateAnswer = 1; });
    // The report says 0 while a query of the chip answers 1. The controller has to go by the query
    // and drop the report as out of date.
    rig.device->chip()->reportFirmwareState(0);
    ASSERT_TRUE(eventually([&] { return rig.logs.contains("No longer in BootROM. Ignoring the event"); }));
    rig.drain();
    EXPECT_EQ(rig.lumo->currentState(), State::Ready);
    // The forced answer must go before the next step, which sends the chip through recovery and
    // needs its true state.
    rig.device->chip()->updateFaults([](sim::ChipFaults &f) { f.firmwareStateAnswer.reset(); });

    // A fatal collection's outcome in Ready is the chip failing: recovery, then the outcome.
    rig.events.clear();
    rig.onQueue([&] { rig.recoveryUnderTest->debugEventHandler(DebugManagerEvent::LogCollectionFatalSucceeded); });
    ASSERT_TRUE(readyAgain(rig));
    EXPECT_EQ(rig.events.items().front(), LumoState::FirmwareCrash);

    // Off: dropped, and neither Dead nor an outcome starts recovery's timer.
    rig.lumo->deactivate();
    rig.events.waitFor(LumoState::Off);
    // The line checked below has to come from the event sent while Off.
    rig.logs.clear();
    rig.onQueue([&] { rig.recoveryUnderTest->debugEventHandler(DebugManagerEvent::LogCollectionFatalFailed); });
    rig.drain();
    EXPECT_TRUE(rig.logs.contains("LogCollectionFatalFailed in state Off. Ignoring the event"));
    EXPECT_EQ(rig.lumo->currentState(), State::Off);
}

TEST(GVLumoRecovery, DeactivationEndsRecovery) {
    Rig rig(recoverySetup());
    rig.toReady();
    rig.device->chip()->reportFirmwareState(2);
    std::shared_ptr<ManualTimer> timer;
    // The timer and the recovery's assertion are both taken on the controller's queue.
    ASSERT_TRUE(eventually([&] {
        // Both are polled for together, because seeing the timer alone would not prove that the
        // assertion is already held.
        return (timer = rig.liveTimer(kCollectionWait)) != nullptr && !rig.powerAssertions->held().empty();
    }));
    rig.lumo->deactivate();
    rig.events.waitFor(LumoState::Off);
    rig.drain();
    // The pointer was kept from before the deactivation, so this checks the very timer that
    // recovery had scheduled.
    EXPECT_TRUE(timer->cancelled());
    EXPECT_TRUE(rig.powerAssertions->held().empty());
    EXPECT_EQ(rig.lumo->currentState(), State::Off);
}

TEST(GVLumoRecovery, StartingWhileTheFirmwareCollectsItsLogsIsBoundedByTheTimer) {
    Rig::Setup setup = recoverySetup();
    // The answer is forced from the start, so the activation already finds the firmware collecting
    // and goes to ErrorHandling without any crash.
    setup.chipFaults = [](sim::ChipFaults &f) { f.firmwareStateAnswer = 2; };
    Rig rig(setup);
    rig.make();
    rig.lumo->activate();
    std::shared_ptr<ManualTimer> timer;
    ASSERT_TRUE(eventually([&] { return (timer = rig.liveTimer(kCollectionWait)) != nullptr; }));
    EXPECT_EQ(rig.lumo->currentState(), State::ErrorHandling);
    // Lifted before the timer fires; otherwise the boot after the reset would find the firmware
    // collecting again and wait for another timer.
    rig.device->chip()->updateFaults([](sim::ChipFaults &f) { f.firmwareStateAnswer.reset(); });
    timer->fire();
    ASSERT_TRUE(readyAgain(rig));
    EXPECT_EQ(rig.analyticsIntegers(kResetEvent, "ResetCounter"), std::vector<int64_t>{1});
}

TEST(GVLumoRecovery, DeadWhileUnavailableStartsNoRecovery) {
    Rig::Setup setup = recoverySetup();
    // Puts the controller in Unavailable, where a Dead event must change nothing: no timer, no
    // power assertion, no new state.
    setup.chipFaults = [](sim::ChipFaults &f) { f.failedForward = true; };
    Rig rig(setup);
    rig.make();
    rig.lumo->activate();
    ASSERT_TRUE(eventually([&] { return rig.lumo->currentState() == State::Unavailable; }));
    rig.onQueue([&] { rig.recoveryUnderTest->debugEventHandler(DebugManagerEvent::Dead); });
    // The checks that follow look for things that did not happen, so the event has to be fully
    // handled first.
    rig.drain();
    EXPECT_EQ(rig.liveTimer(kCollectionWait), nullptr);
    EXPECT_EQ(rig.lumo->currentState(), State::Unavailable);
    EXPECT_TRUE(rig.powerAssertions->held().empty());
}

TEST(GVLumoRecovery, CrashMetricsBecomeAnalytics) {
    Rig rig(recoverySetup());
    // The rig is made but not activated, so no chip activity can add analytics to the four calls
    // below.
    rig.make();
    // The 3 here and the 70 in the next metric are in none of the payloads expected below; flags
    // such as false arrive there as 0.
    Lumo::FirmwareCrashMetric crash{"stack overflow", 3, false, 1};
    Lumo::CrashReasonNotExtractedMetric unreadable{true, false, 70, false, 1};
    uint8_t core = 1;
    // The metric type tells the handler what the pointer refers to, so type and data must match in
    // each call. The last call, with type 3 and no data, may only log an error.
    rig.recoveryUnderTest->metricHandler(Lumo::MetricType::FirmwareCrash, &crash);
    rig.recoveryUnderTest->metricHandler(Lumo::MetricType::CrashReasonNotExtracted, &unreadable);
    rig.recoveryUnderTest->metricHandler(Lumo::MetricType::CrashLogCorrupted, &core);
    rig.recoveryUnderTest->metricHandler(static_cast<Lumo::MetricType>(3), nullptr);
    using platform::Dictionary;
    const auto one = [](int32_t value) { return platform::Value(value); };
    const std::pair<const char *, Dictionary> expected[] = {
        {"com.quenta.ostrand.LumoFWGeneratedCrash",
         {{"CrashLogReason", platform::Value("stack overflow")}, {"IsFatal", one(0)}, {"Core", one(1)}}},
        {"com.quenta.ostrand.LumoFWGeneratedCrashError",
         {{"CrashStringSectionFound", one(1)},
          {"CrashStringSectionVersionFound", one(0)},
          {"IsFatal", one(0)},
          {"Core", one(1)}}},
        {"com.quenta.ostrand.LumoCrashLogCorrupted", {{"Core", one(1)}}},
    };
    for (const auto &[name, payload] : expected) {
        const auto events = rig.analyticsEvents(name);
        // Guards the index below and also rules out a metric reported twice.
        ASSERT_EQ(events.size(), 1u) << name;
        // Compares the whole dictionary, so an extra key fails the test as well as a missing or
        // wrong one.
        EXPECT_EQ(events[0].payload, payload) << name;
    }
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, "We shouldn't be here! abort!!!"));
}

class GVLumoRecoveryDeath : public ::testing::Test {
protected:
    void SetUp() override {
        // This style runs the test binary again for the child instead of going on in a fork of a
        // process that may already have threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child inherits this, so its log lines reach stderr, the stream that the death test
        // matches its pattern against.
        setenv("OSTRAND_LOG_STDERR", "1", 1);
    }
};

// The pattern wants seven reset lines before the abort, so a process that gives up sooner does not
// match. The rig is built inside the statement, so the failing boots run in the child alone.
TEST_F(GVLumoRecoveryDeath, TheSeventhResetInARowEndsTheProcess) {
    EXPECT_DEATH(
        {
            Rig::Setup setup = recoverySetup();
            setup.chipFaults = [](sim::ChipFaults &f) { f.noUWBInitDone = true; };
            Rig rig(setup);
            rig.activateUntil(LumoState::Ready);
        },
        "(GVLumo: Resetting chip\\..*){7}fResetCounter exceeded kMaxChipResets \\(5\\), aborting ostrand.*abort with "
        "reason: fResetCounter exceeded kMaxChipResets \\(5\\)");
}

// The refusal is there from the first activation, when the chip is still in its boot ROM. No
// firmware runs that could give a crash log, so the fatal collection fails and the process ends.
TEST_F(GVLumoRecoveryDeath, AFailedSupervisorResetWithTheChipInItsBootROMEndsTheProcess) {
    EXPECT_DEATH(
        {
            Rig::Setup setup = recoverySetup();
            setup.supervisorFaults = [](sim::SupervisorFaults &f) { f.refusedCommands[39] = {}; };
            Rig rig(setup);
            rig.activateUntil(LumoState::Ready);
        },
        "abort with reason: Failed to triggered fatal log collection\\.");
}

} // namespace
} // namespace gvlumotest
