// The debug manager's requests, states and driver callbacks over the scripted driver.
#include "LumoDebugManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "crash_log_builder.h"
#include "debug_rig.h"
#include "platform/log.h"

namespace {

using Lumo::DebugManagerEvent;
using Lumo::LogCollectionStatus;
using Lumo::LogDumpReason;
using lumotest::CrashLogBuilder;
using lumotest::DebugRig;
using lumotest::Descriptor;
using Op = platform::testing::FakeLumoDriver::Op;

// Short enough to let a trigger run out within a test, yet long enough for the requests a test
// makes while it is pending.
constexpr auto kShortTimer = std::chrono::milliseconds(100);
constexpr LogDumpReason kAllReasons[] = {LogDumpReason::TriggerFatal, LogDumpReason::TriggerNonFatal,
                                         LogDumpReason::DumpFirmwareLogsOnly,
                                         LogDumpReason::DumpAllExistingLogsIfCrashlog};

// For the tests that wait until the manager gives up on a crash log.
DebugRig::Options shortTimer() {
    DebugRig::Options options;
    options.timer = kShortTimer;
    return options;
}

// What a later trigger request says about the state a test left the manager in.
LogCollectionStatus probe(DebugRig &rig) { return rig.manager->dumpLogs(LogDumpReason::TriggerNonFatal, "probe"); }

TEST(DebugManager, NamesTheDumpReasons) {
    EXPECT_EQ(Lumo::logDumpReasonToString(LogDumpReason::TriggerFatal), "TriggerFatal");
    EXPECT_EQ(Lumo::logDumpReasonToString(LogDumpReason::TriggerNonFatal), "TriggerNonFatal");
    EXPECT_EQ(Lumo::logDumpReasonToString(LogDumpReason::DumpFirmwareLogsOnly), "DumpFirmwareLogsOnly");
    // A value outside the enum falls through to the last name instead of failing.
    EXPECT_EQ(Lumo::logDumpReasonToString(static_cast<LogDumpReason>(9)), "DumpAllExistingLogsIfCrashlog");
}

TEST(DebugManager, EmptyClientCallbackIsFatal) {
    // This style runs the death test in a freshly started process, which avoids forking one that
    // may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Lumo::LumoDebugManager(nullptr, nullptr, nullptr), "fClientCallback");
}

TEST(DebugManager, RefusesEmptyReasonsFirstAndEverythingBeforeConnecting) {
    DebugRig rig;
    // The empty text is checked before the connection, so this is not NotConnected even though
    // nothing is connected yet.
    EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::TriggerFatal, ""), LogCollectionStatus::EmptyReason);
    for (LogDumpReason reason : kAllReasons) {
        EXPECT_EQ(rig.manager->dumpLogs(reason, "text"), LogCollectionStatus::NotConnected);
    }
    rig.connect();
    EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::TriggerNonFatal, ""), LogCollectionStatus::EmptyReason);
    // None of the refused requests got as far as the driver.
    EXPECT_TRUE(rig.driver->crashTriggers.empty());
}

TEST(DebugManager, RequestsFollowTheStateTable) {
    DebugRig rig(shortTimer());
    rig.connect();
    platform::log::CaptureSink logs;
    ASSERT_EQ(rig.manager->dumpLogs(LogDumpReason::TriggerNonFatal, "first"), LogCollectionStatus::Success);
    // While a non-fatal trigger is pending, only TriggerFatal gets through. These calls have to
    // finish before the 100 ms timer runs out, or the state changes under them.
    for (LogDumpReason reason : {LogDumpReason::TriggerNonFatal, LogDumpReason::DumpFirmwareLogsOnly,
                                 LogDumpReason::DumpAllExistingLogsIfCrashlog}) {
        EXPECT_EQ(rig.manager->dumpLogs(reason, "again"), LogCollectionStatus::BusyNonFatalInProgress);
    }
    ASSERT_EQ(rig.manager->dumpLogs(LogDumpReason::TriggerFatal, "promoted"), LogCollectionStatus::Success);
    EXPECT_TRUE(logs.contains("Promoting crashlog trigger from NonFatal to Fatal. Cancel the existing timer."));
    for (LogDumpReason reason : kAllReasons) {
        EXPECT_EQ(rig.manager->dumpLogs(reason, "busy"), LogCollectionStatus::BusyFatalInProgress);
    }
    // One entry for each accepted trigger, false for non-fatal and true for fatal. The promotion
    // sends a second trigger, and the busy requests add none.
    EXPECT_EQ(rig.driver->crashTriggers, (std::vector<bool>{false, true}));

    // The fatal crash log never comes.
    EXPECT_EQ(rig.events(1), (std::vector<DebugManagerEvent>{DebugManagerEvent::LogCollectionFatalFailed}));
    ASSERT_FALSE(rig.onlyDump().empty());
    // 44 is the length of the expected text; the rest of the summary is not compared.
    EXPECT_EQ(lumotest::readFile(rig.onlyDump() + "summary.txt").substr(0, 44),
              "Reason: Fatal crashlog callback not received");
    // The probe has to come last, since in Idle it starts a new request itself.
    EXPECT_EQ(probe(rig), LogCollectionStatus::Success); // back in Idle
}

TEST(DebugManager, AnUnansweredTriggerLeavesOneDirectoryAndItsFailedEvent) {
    struct Case {
        LogDumpReason reason;
        const char *summary;
        DebugManagerEvent event;
    };
    for (const Case &c : {Case{LogDumpReason::TriggerNonFatal, "Reason: NonFatal crashlog callback not received\n",
                               DebugManagerEvent::LogCollectionNonFatalFailed},
                          Case{LogDumpReason::TriggerFatal, "Reason: Fatal crashlog callback not received\n",
                               DebugManagerEvent::LogCollectionFatalFailed}}) {
        SCOPED_TRACE(c.summary);
        DebugRig rig(shortTimer());
        rig.connect();
        // Taken before the request, so the measured span includes the whole timer and the lower
        // bound below holds.
        const auto requested = std::chrono::steady_clock::now();
        ASSERT_EQ(rig.manager->dumpLogs(c.reason, "asked"), LogCollectionStatus::Success);
        EXPECT_EQ(rig.events(1), std::vector<DebugManagerEvent>{c.event});
        EXPECT_GE(std::chrono::steady_clock::now() - requested, kShortTimer);
        ASSERT_EQ(rig.dumps().size(), 1u);
        EXPECT_EQ(lumotest::readFile(rig.onlyDump() + "summary.txt").substr(0, std::strlen(c.summary)), c.summary);
        // Idle: nothing more happens.
        std::this_thread::sleep_for(3 * kShortTimer);
        rig.drain();
        EXPECT_EQ(rig.events().size(), 1u);
        EXPECT_EQ(rig.dumps().size(), 1u);
    }
}

TEST(DebugManager, ARefusedTriggerCollectsAtOnceAndStaysIdle) {
    DebugRig rig;
    rig.connect();
    // The failure stays in force, which is why the probe further down is refused in the same way.
    rig.driver->fail(Op::TriggerCrashLog, platform::registry::kError);
    EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::TriggerNonFatal, "asked"), LogCollectionStatus::TriggerFailed);
    // The directory is there as soon as dumpLogs returns, with no callback or timer involved. It
    // is counted before the probe, whose own refused trigger may collect again.
    ASSERT_EQ(rig.dumps().size(), 1u);
    EXPECT_EQ(lumotest::readFile(rig.onlyDump() + "summary.txt").substr(0, 45),
              "Reason: Triggering crashlog collection failed");
    // Had the refused trigger left a pending state behind, this would be BusyNonFatalInProgress.
    EXPECT_EQ(probe(rig), LogCollectionStatus::TriggerFailed); // Idle, not busy
    // The caller learns of the failure from the return value, and no event repeats it.
    EXPECT_TRUE(rig.events().empty());
}

TEST(DebugManager, ExistingLogsAreCollectedOnlyWhenTheChipHasOne) {
    DebugRig rig;
    rig.connect();
    EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::DumpAllExistingLogsIfCrashlog, "look"),
              LogCollectionStatus::Success);
    // Finding no crash log still counts as success, but not even the crash-report folder is
    // created.
    EXPECT_FALSE(std::filesystem::exists(rig.folder()));

    // Code 70 is not below 64, so the file is named NonFatal, and core 1 gives the DSP part of its
    // name.
    rig.driver->crashLogs[1].push_back(lumotest::crashLog(7, 1, CrashLogBuilder(70).bytes()));
    EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::DumpAllExistingLogsIfCrashlog, "look"),
              LogCollectionStatus::Success);
    EXPECT_EQ(lumotest::entries(rig.onlyDump()),
              (std::vector<std::string>{"LumoCrashLogNonFatal-DSP-1.bin", "LumoFirmwareLogs.bin", "summary.txt"}));
    EXPECT_TRUE(rig.events().empty()); // no outcome event for such a run
}

TEST(DebugManager, FirmwareLogsOnlyLeavesTheCrashLogsQueued) {
    DebugRig rig;
    rig.connect();
    rig.driver->firmwareLogs = {'f', 'w', '-', 'l', 'o', 'g'};
    rig.driver->crashLogs[0].push_back(lumotest::crashLog(7, 0, CrashLogBuilder(1).bytes()));
    EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::DumpFirmwareLogsOnly, "logs"), LogCollectionStatus::Success);
    EXPECT_EQ(lumotest::entries(rig.onlyDump()), (std::vector<std::string>{"LumoFirmwareLogs.bin", "summary.txt"}));
    EXPECT_EQ(lumotest::readFile(rig.onlyDump() + "LumoFirmwareLogs.bin"), "fw-log");
    // Still queued, so a later run can collect it.
    EXPECT_EQ(rig.driver->crashLogs[0].size(), 1u);
}

// What the driver has to offer when it reports a crash. The last one is a fatal crash whose core
// dump is announced but cannot be read.
enum class Outcome { Nothing, NonFatal, Fatal, FatalCoreDumpFails };

// Queues what gives the run's result and returns the driver's crash report for it.
Descriptor prepare(DebugRig &rig, Outcome outcome) {
    Descriptor descriptor;
    if (outcome == Outcome::Nothing) {
        // An empty descriptor with nothing queued: the callback comes, but there is no log to
        // take.
        return descriptor;
    }
    const bool fatal = outcome != Outcome::NonFatal;
    const std::vector<uint8_t> memory(32, 0xAB);
    // Codes below 64 are fatal, so 3 and 90 pick the kind. The log's one region has the same
    // length as the memory, so the core dump agrees with what the log describes.
    auto log = lumotest::crashLog(
        0x10, 0, CrashLogBuilder(fatal ? 3 : 90).regions({{0x20000000, static_cast<uint32_t>(memory.size())}}).bytes());
    // The log is both queued in the driver and named in the descriptor, so the report matches what
    // can be read.
    rig.driver->crashLogs[0].push_back(log);
    descriptor.crashLog(log, 0);
    // Only a fatal crash comes with a core dump here.
    if (fatal) {
        auto dump = lumotest::coreDump(0x11, 0, memory);
        rig.driver->coreDumps[0] = dump;
        descriptor.coreDump(dump, 0);
    }
    if (outcome == Outcome::FatalCoreDumpFails) {
        // The dump stays announced, so the manager tries to read it and fails. That gives
        // InterfaceError first and LogCollectionFatalFailed after it.
        rig.driver->fail(Op::ReadCoreDump, platform::registry::kError);
    }
    return descriptor;
}

TEST(DebugManager, DriverCrashOutcomesByState) {
    using E = DebugManagerEvent;
    enum class State { Idle, NonFatal, Fatal };
    struct Case {
        State state;
        Outcome outcome;
        std::vector<E> events;
        LogCollectionStatus after;
    };
    const auto idle = LogCollectionStatus::Success;
    const auto nonFatal = LogCollectionStatus::BusyNonFatalInProgress;
    const auto fatal = LogCollectionStatus::BusyFatalInProgress;
    // Three states times four outcomes. A fatal crash ends in Idle from any state and sends its
    // event even if nobody asked. A non-fatal log completes a pending non-fatal request only: in
    // Idle it brings no event, and a pending fatal request keeps waiting. An empty report changes
    // nothing.
    const Case cases[] = {
        {State::Idle, Outcome::Nothing, {}, idle},
        {State::Idle, Outcome::NonFatal, {}, idle},
        {State::Idle, Outcome::Fatal, {E::LogCollectionFatalSucceeded}, idle},
        {State::Idle, Outcome::FatalCoreDumpFails, {E::InterfaceError, E::LogCollectionFatalFailed}, idle},
        {State::NonFatal, Outcome::Nothing, {}, nonFatal},
        {State::NonFatal, Outcome::NonFatal, {E::LogCollectionNonFatalSucceeded}, idle},
        {State::NonFatal, Outcome::Fatal, {E::LogCollectionFatalSucceeded}, idle},
        {State::NonFatal, Outcome::FatalCoreDumpFails, {E::InterfaceError, E::LogCollectionFatalFailed}, idle},
        {State::Fatal, Outcome::Nothing, {}, fatal},
        {State::Fatal, Outcome::NonFatal, {}, fatal},
        {State::Fatal, Outcome::Fatal, {E::LogCollectionFatalSucceeded}, idle},
        {State::Fatal, Outcome::FatalCoreDumpFails, {E::InterfaceError, E::LogCollectionFatalFailed}, idle},
    };
    for (const Case &c : cases) {
        // State in the tens and outcome in the units: 12 is a fatal crash during a non-fatal
        // request.
        SCOPED_TRACE(static_cast<int>(c.state) * 10 + static_cast<int>(c.outcome));
        DebugRig rig;
        rig.connect();
        if (c.state != State::Idle) {
            ASSERT_EQ(rig.manager->dumpLogs(c.state == State::Fatal ? LogDumpReason::TriggerFatal
                                                                    : LogDumpReason::TriggerNonFatal,
                                            "asked"),
                      LogCollectionStatus::Success);
        }
        platform::log::CaptureSink logs;
        // The driver's report is what ends the request in these cases; the probe below then shows
        // whether the manager still waits.
        rig.crash(prepare(rig, c.outcome));
        EXPECT_EQ(rig.events(), c.events);
        EXPECT_EQ(logs.contains("No crashlogs were available to dequeue"), c.outcome == Outcome::Nothing);
        EXPECT_EQ(probe(rig), c.after);
    }
}

TEST(DebugManager, NullCrashDescriptorIsAnInterfaceError) {
    DebugRig rig;
    rig.connect();
    // Goes past the Descriptor helper, which has no way to stand for a null pointer.
    rig.driver->postCrashRaw(nullptr);
    rig.drain();
    EXPECT_EQ(rig.events(), std::vector<DebugManagerEvent>{DebugManagerEvent::InterfaceError});
    // The callback stops before any collection, so nothing is written to disk.
    EXPECT_FALSE(std::filesystem::exists(rig.folder()));
}

TEST(DebugManager, FirmwareStatesBecomeEvents) {
    using E = DebugManagerEvent;
    struct Case {
        uint32_t state;
        std::vector<E> events;
        const char *log;
    };
    // Each state is logged, but only 0 and 2 reach the client. An unknown value such as 7 is
    // logged as undecodable and otherwise ignored.
    const Case cases[] = {
        {0, {E::LumoBootROM}, "fwStateChangeReceived: FW is in BootROM"},
        {1, {}, "fwStateChangeReceived: FW is in FirmwareRunning"},
        {2, {E::Dead}, "fwStateChangeReceived: FW is in FirmwareLogCollectionInProgress"},
        {3, {}, "fwStateChangeReceived: FW is in FirmwareCrashed"},
        {7, {}, "fwStateChangeReceived: Unable to decode the FW state."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        DebugRig rig;
        rig.connect();
        platform::log::CaptureSink logs;
        rig.driver->postFirmwareState(c.state);
        rig.drain();
        EXPECT_EQ(rig.events(), c.events);
        EXPECT_TRUE(logs.contains(c.log));
    }
}

TEST(DebugManager, BootROMEndsAPendingNonFatalRequestOnly) {
    for (LogDumpReason reason : {LogDumpReason::TriggerNonFatal, LogDumpReason::TriggerFatal}) {
        DebugRig rig;
        rig.connect();
        ASSERT_EQ(rig.manager->dumpLogs(reason, "asked"), LogCollectionStatus::Success);
        rig.driver->postFirmwareState(0);
        rig.drain();
        // No failed event comes with it: a non-fatal request that ends this way ends silently.
        EXPECT_EQ(rig.events(), std::vector<DebugManagerEvent>{DebugManagerEvent::LumoBootROM});
        // A pending fatal request outlives the BootROM state and still waits for its crash log, so
        // the probe finds it busy.
        EXPECT_EQ(probe(rig), reason == LogDumpReason::TriggerNonFatal ? LogCollectionStatus::Success
                                                                       : LogCollectionStatus::BusyFatalInProgress);
    }
}

// The dump's hex lines: four bytes ("xx ") to a line.
size_t dumpedBytes(const platform::log::CaptureSink &logs, const std::string &heading) {
    for (const auto &record : logs.records()) {
        // Matches at the start of the record only. The colon in the heading keeps the packet dump
        // apart from the header dump, whose text goes on with another word.
        if (record.text.rfind(heading, 0) == 0) {
            const std::string hex = record.text.substr(heading.size());
            // Each byte is followed by one space and lines end in newlines, so the spaces after
            // the heading count the bytes.
            return static_cast<size_t>(std::count(hex.begin(), hex.end(), ' '));
        }
    }
    // No such record, which a caller cannot tell from an empty dump.
    return 0;
}

TEST(DebugManager, ErrorReportsAreDumpedAndBecomeEvents) {
    const platform::log::Level threshold = platform::log::threshold();
    // The dumps are expected at Debug level. The threshold outlives this test, so it is put back
    // at the end; an ASSERT added in between could return early and skip that.
    platform::log::setThreshold(platform::log::Level::Debug);
    struct Case {
        uint32_t code;
        size_t size;
        const char *heading;
        size_t dumped;
        DebugManagerEvent event;
    };
    // Codes 4 and 2 dump the packet itself, up to 256 bytes. The others dump at most 20 bytes as a
    // header, or fewer when the packet is shorter, as with 8 and 4. Code 200 is not known and
    // becomes UnknownError.
    const Case cases[] = {
        {4, 300, "Error Reporting Packet:\n", 256, DebugManagerEvent::FWPktDroppedCRCMismatchError},
        {2, 100, "Error Reporting Packet:\n", 100, DebugManagerEvent::FWPktDroppedTooLargeError},
        {0, 300, "Error Reporting Packet Header:\n", 20, DebugManagerEvent::FWPktSeqMismatchError},
        {10, 8, "Error Reporting Packet Header:\n", 8, DebugManagerEvent::TULVPktError},
        {200, 4, "Error Reporting Packet Header:\n", 4, DebugManagerEvent::UnknownError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        DebugRig rig;
        rig.connect();
        platform::log::CaptureSink logs;
        rig.driver->postErrorReport(c.code, std::vector<uint8_t>(c.size, 0x5A));
        rig.drain();
        EXPECT_EQ(rig.events(), std::vector<DebugManagerEvent>{c.event});
        EXPECT_EQ(dumpedBytes(logs, c.heading), c.dumped);
        // The 300-byte packet of code 0 logs the truncation too, although only 20 of its bytes are
        // dumped.
        EXPECT_EQ(logs.contains("Received error packet of size 300, truncating to 256"), c.size == 300);
    }
    {
        DebugRig rig;
        platform::log::CaptureSink logs;
        // Called directly on a manager that was never connected, with no packet at all. The code
        // is logged by number and no event follows.
        rig.manager->errorReportReceived(static_cast<Lumo::LumoControllerError>(13), nullptr, 0);
        EXPECT_TRUE(logs.contains("errorReportReceived: Error Undefined (13)"));
        EXPECT_TRUE(rig.events().empty());
    }
    platform::log::setThreshold(threshold);
}

TEST(DebugManager, AFirmwareCrashReportsItsReasonAsAMetric) {
    using Lumo::MetricType;
    using lumotest::crashLog;
    struct Case {
        const char *name;
        platform::testing::FakeLumoDriver::CrashLog log;
        uint32_t code;
        MetricType type;
        std::string reason;
        bool sectionFound;
        bool versionFound;
    };
    // One metric per crash, of a type that depends on how far reading got. A reason that was read
    // gives FirmwareCrash. A log without a usable crash string gives CrashReasonNotExtracted, with
    // flags for what was found. A corrupted log gives CrashLogCorrupted, even though its crash
    // string is well formed.
    const Case cases[] = {
        {"fatal AP", crashLog(1, 0, CrashLogBuilder(3).crashString("boom").bytes()), 3, MetricType::FirmwareCrash,
         "boom", true, true},
        {"non-fatal DSP", crashLog(1, 1, CrashLogBuilder(70).crashString("warn").bytes()), 70,
         MetricType::FirmwareCrash, "warn", true, true},
        {"48 bytes", crashLog(1, 0, CrashLogBuilder(5).pad(48).bytes()), 5, MetricType::CrashReasonNotExtracted, "",
         false, false},
        {"other version", crashLog(1, 0, CrashLogBuilder(5).crashString("x", 0x102).bytes()), 5,
         MetricType::CrashReasonNotExtracted, "", true, false},
        {"corrupted", crashLog(1, 1, CrashLogBuilder(5).crashString("x").bytes(), true), 5,
         MetricType::CrashLogCorrupted, "", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DebugRig rig;
        rig.connect();
        // Byte 13 of the header holds the core, so queue and descriptor follow the log instead of
        // a second value in the table.
        const uint8_t core = c.log.header[13];
        rig.driver->crashLogs[core].push_back(c.log);
        rig.crash(Descriptor{}.crashLog(c.log, core));
        const auto metrics = rig.metrics();
        // Has to stop the test on failure, since the checks below read metrics[0].
        ASSERT_EQ(metrics.size(), 1u);
        EXPECT_EQ(metrics[0].type, c.type);
        const uint32_t code = c.code;
        if (c.type == MetricType::FirmwareCrash) {
            EXPECT_EQ(metrics[0].crash.crashLogReason, c.reason);
            EXPECT_EQ(metrics[0].crash.crashCode, code);
            // The boundary is 64: codes 3 and 5 are fatal, 70 is not.
            EXPECT_EQ(metrics[0].crash.isFatal, code < 64);
            EXPECT_EQ(metrics[0].crash.core, core);
        } else if (c.type == MetricType::CrashReasonNotExtracted) {
            EXPECT_EQ(metrics[0].notExtracted.crashStringSectionFound, c.sectionFound);
            EXPECT_EQ(metrics[0].notExtracted.crashStringSectionVersionFound, c.versionFound);
            EXPECT_EQ(metrics[0].notExtracted.crashCode, code);
            // Both cases that get here use code 5. A new one with a code of 64 or more would need
            // this expectation to follow the code.
            EXPECT_TRUE(metrics[0].notExtracted.isFatal);
        } else {
            // A corrupted log is checked for its core only, so the table's code and flags play no
            // part here.
            EXPECT_EQ(metrics[0].core, core);
        }
    }
}

TEST(DebugManager, TheFirmwaresCrashReasonBelongsToItsOwnRunOnly) {
    DebugRig rig;
    rig.connect();
    // This crash comes without a request, so its reason is read and gives the one metric.
    auto first = lumotest::crashLog(1, 0, CrashLogBuilder(3).crashString("boom").bytes());
    rig.driver->crashLogs[0].push_back(first);
    rig.crash(Descriptor{}.crashLog(first, 0));
    ASSERT_EQ(rig.metrics().size(), 1u);

    // Later runs the host asks for read no crash reason.
    rig.driver->crashLogs[0].push_back(lumotest::crashLog(2, 0, CrashLogBuilder(3).crashString("again").bytes()));
    EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::DumpAllExistingLogsIfCrashlog, "look"),
              LogCollectionStatus::Success);
    // Must succeed, so that the next crash report answers a pending request. In Idle it would
    // count as the firmware's own crash and read the reason.
    ASSERT_EQ(rig.manager->dumpLogs(LogDumpReason::TriggerNonFatal, "asked"), LogCollectionStatus::Success);
    auto asked = lumotest::crashLog(3, 1, CrashLogBuilder(80).crashString("asked").bytes());
    rig.driver->crashLogs[1].push_back(asked);
    rig.crash(Descriptor{}.crashLog(asked, 1));
    // The count runs over the whole life of the rig, so 1 means that neither later run added a
    // metric, though both logs carried a crash string.
    EXPECT_EQ(rig.metrics().size(), 1u);
}

} // namespace
