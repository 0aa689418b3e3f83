// Collection runs over the scripted driver: the files, names, modes and summary they write, and
// how they go on past the driver's and the file system's failures.
#include "LumoCrashLogCollection.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "LumoCrashLog.h"
#include "crash_log_builder.h"
#include "debug_rig.h"
#include "platform/log.h"
#include "platform/testing/fake_clock.h"

namespace {

namespace fs = std::filesystem;
using Lumo::DebugManagerEvent;
using Lumo::LogCollectionStatus;
using Lumo::LogDumpReason;
using lumotest::CrashLogBuilder;
using lumotest::DebugRig;
using lumotest::Descriptor;
using lumotest::readFile;
using Op = platform::testing::FakeLumoDriver::Op;
using E = DebugManagerEvent;

// Keeps the permission, set-ID and sticky bits and drops the file type, so the result compares
// directly with an octal mode. If lstat fails, the zeroed struct gives 0 and the test goes on with
// the failure recorded.
mode_t modeOf(const std::string &path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

uid_t ownerOf(const std::string &path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_uid;
}

// Copies by range, not as a C string, so zero bytes inside a log or dump survive and the result
// can be compared whole with what readFile returns.
std::string text(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// The full path of a descriptor-driven run: two crash logs on different cores plus one core dump,
// followed from the driver's queues to names, contents, modes, ownership and the final drain.
TEST(CrashLogCollection, AFirmwareCrashWritesItsDumpDirectory) {
    lumotest::UtcTime utc;
    platform::testing::ScopedFakeClock clock;
    // The directory name is derived from this time: 1583071509 s is 14:05:09 UTC, and 7,000,000 ns
    // is 7 ms, which is appended without zero padding as ".7".
    clock->setWallTime({1583071509, 7'000'000}); // 2020-03-01 14:05:09.007
    DebugRig::Options options;
    // Needs a "nobody" account on the machine, because the lookup further down dereferences its
    // entry, and needs the right to give files to another user, which normally means running as
    // root.
    options.owner = "nobody";
    DebugRig rig(options);
    rig.connect();

    rig.driver->firmwareLogs = {'l', 'o', 'g'};
    // Twelve bytes, the sum of the two region lengths (8 + 4). The sum has to equal the dump size,
    // or the dump is written as a "-Raw" file with no header.
    const std::vector<uint8_t> memory{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<Lumo::crashlog::CoreDumpRegion> regions{{0x20000000, 8}, {0x30000000, 4}};
    // The same two regions are given twice: encoded in the log's section, which the collection
    // reads, and as the list from which the expected core file header is built. Change both
    // together. Crash code 2 is below 64, so this log is fatal.
    const auto ap = lumotest::crashLog(0x40, 0, CrashLogBuilder(2).regions({{0x20000000, 8}, {0x30000000, 4}}).bytes());
    const auto apDump = lumotest::coreDump(0x41, 0, memory);
    // 64 is the lowest non-fatal code, so this log adds a file but no event of its own.
    const auto dsp = lumotest::crashLog(0x50, 1, CrashLogBuilder(64).crashString("dsp warning").bytes());
    rig.driver->crashLogs[0].push_back(ap);
    rig.driver->crashLogs[1].push_back(dsp);
    rig.driver->coreDumps[0] = apDump;
    // The queues are filled first because this call sets off the run, and its results are checked
    // straight afterwards. The number after each log is its core: 0 appears in file names as AP, 1
    // as DSP.
    rig.crash(Descriptor{}.crashLog(ap, 0).coreDump(apDump, 0).crashLog(dsp, 1));

    EXPECT_EQ(rig.events(), std::vector<E>{E::LogCollectionFatalSucceeded});
    EXPECT_EQ(rig.dumps(), std::vector<std::string>{"Lumo-2020-03-01-14-05-09.7"});
    const std::string dump = rig.onlyDump();
    // The summary lists firmware logs, then crash logs core by core, then core dumps. Both crash
    // logs carry the number 1, so the count does not run on from AP to DSP.
    EXPECT_EQ(readFile(dump + "summary.txt"), "Reason: FW Generated\n\nFirmware Logs: Enabled\nCrash Logs: Enabled\n\n"
                                              "LumoFirmwareLogs.bin\nLumoCrashLogFatal-AP-1.bin\n"
                                              "LumoCrashLogNonFatal-DSP-1.bin\nLumoCoreDump-AP.bin\n");
    EXPECT_EQ(readFile(dump + "LumoFirmwareLogs.bin"), "log");
    EXPECT_EQ(readFile(dump + "LumoCrashLogFatal-AP-1.bin"), text(ap.bytes));
    EXPECT_EQ(readFile(dump + "LumoCrashLogNonFatal-DSP-1.bin"), text(dsp.bytes));
    // The file is a generated header followed by the memory unchanged. With two regions the header
    // takes 32 + 288 + 2 * 72 = 464 bytes, so the whole file is 476.
    EXPECT_EQ(readFile(dump + "LumoCoreDump-AP.bin"), text(Lumo::crashlog::coreFileHeader(0, regions)) + text(memory));

    const uid_t nobody = ::getpwnam("nobody")->pw_uid;
    // The parent folder must get the same mode and owner as the dump directory inside it, or the
    // owner could not reach the dump.
    for (const std::string &path : {rig.folder(), dump}) {
        EXPECT_EQ(modeOf(path), 0770u) << path;
        EXPECT_EQ(ownerOf(path), nobody) << path;
    }
    for (const std::string &name : lumotest::entries(dump)) {
        EXPECT_EQ(modeOf(dump + name), 0660u) << name;
    }
    // The dump is put together in the staging folder and must be gone from there once it has
    // landed.
    EXPECT_FALSE(fs::exists(rig.staging() + "Lumo-2020-03-01-14-05-09.7"));
    EXPECT_EQ(rig.driver->calls(Op::PauseFirmwareLogs), 1u);
    EXPECT_EQ(rig.driver->calls(Op::ResumeFirmwareLogs), 1u);
    // Saved logs must also leave the driver's queues, or the next run would collect them again.
    EXPECT_EQ(rig.driver->crashLogs[0].size() + rig.driver->crashLogs[1].size(), 0u);
}

// An unknown owner account is not an error: the run succeeds, raises no event, and the dump stays
// with the user running the process.
TEST(CrashLogCollection, WithoutTheOwnerNothingChangesHands) {
    DebugRig rig; // "_ostrand" does not exist here
    rig.connect();
    EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::DumpFirmwareLogsOnly, "logs"), LogCollectionStatus::Success);
    EXPECT_EQ(ownerOf(rig.onlyDump()), ::getuid());
    EXPECT_TRUE(rig.events().empty());
}

// The descriptor asks for ID 0x99 while the queue holds 1 and 2. With no match to stop at, the
// core is read until empty and both logs are saved, numbered 1 and 2. Codes 70 and 71 are
// non-fatal, so the mismatch is the only event.
TEST(CrashLogCollection, PendingLogsThatMatchNoDescriptorAreAllSaved) {
    DebugRig rig;
    rig.connect();
    platform::log::CaptureSink logs;
    const auto expected = lumotest::crashLog(0x99, 0, CrashLogBuilder(70).bytes());
    rig.driver->crashLogs[0].push_back(lumotest::crashLog(1, 0, CrashLogBuilder(70).bytes()));
    rig.driver->crashLogs[0].push_back(lumotest::crashLog(2, 0, CrashLogBuilder(71).bytes()));
    rig.crash(Descriptor{}.crashLog(expected, 0));
    EXPECT_TRUE(logs.contains("No AP crashlog available with ID that matches the descriptor"));
    EXPECT_EQ(rig.events(), std::vector<E>{E::InterfaceError});
    EXPECT_EQ(lumotest::entries(rig.onlyDump()),
              (std::vector<std::string>{"LumoCrashLogNonFatal-AP-1.bin", "LumoCrashLogNonFatal-AP-2.bin",
                                        "LumoFirmwareLogs.bin", "summary.txt"}));
}

// Matching goes by ID, and reading a core ends at the match. A wrong size is reported, but the log
// still counts as the match, so the second log stays queued.
TEST(CrashLogCollection, AMatchedLogStopsItsCoreAndIsCheckedAgainstTheDescriptor) {
    DebugRig rig;
    rig.connect();
    platform::log::CaptureSink logs;
    auto first = lumotest::crashLog(1, 0, CrashLogBuilder(70).bytes());
    rig.driver->crashLogs[0].push_back(first);
    rig.driver->crashLogs[0].push_back(lumotest::crashLog(2, 0, CrashLogBuilder(70).bytes()));
    // Must come after the push_back above: the queue holds its own copy with the true size, and
    // only the descriptor built below sees the changed byte.
    first.header[8] ^= 1; // the descriptor says another size
    rig.crash(Descriptor{}.crashLog(first, 0));
    EXPECT_TRUE(logs.contains("Size of the dequeued crash log does not match the size in descriptor"));
    EXPECT_EQ(rig.events(), std::vector<E>{E::InterfaceError});
    EXPECT_EQ(rig.driver->crashLogs[0].size(), 1u); // the second waits for the next run
}

// Fixes the border between fatal and non-fatal at 63 and 64, and shows that the corrupted mark
// outranks the code: code 1 alone would be fatal, but with the mark it raises no event. A 12-byte
// log ends just where the code would start, so it is filed as corrupted and also reported as an
// interface error.
TEST(CrashLogCollection, CrashLogKinds) {
    struct Case {
        const char *name;
        platform::testing::FakeLumoDriver::CrashLog log;
        std::string file;
        std::vector<E> events;
    };
    const Case cases[] = {
        {"code 63",
         lumotest::crashLog(1, 0, CrashLogBuilder(63).bytes()),
         "LumoCrashLogFatal-AP-1.bin",
         {E::LogCollectionFatalSucceeded}},
        {"code 64", lumotest::crashLog(1, 0, CrashLogBuilder(64).bytes()), "LumoCrashLogNonFatal-AP-1.bin", {}},
        {"corrupted",
         lumotest::crashLog(1, 1, CrashLogBuilder(1).bytes(), true),
         "LumoCrashLogCorrupted-DSP-1.bin",
         {}},
        {"too short for a crash code",
         lumotest::crashLog(1, 1, std::vector<uint8_t>(12, 0)),
         "LumoCrashLogCorrupted-DSP-1.bin",
         {E::InterfaceError}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DebugRig rig;
        rig.connect();
        // The core is taken from the log's own header, so the queue, the descriptor and the AP or
        // DSP in the expected file name agree without a separate field in the table.
        const uint8_t core = c.log.header[13];
        rig.driver->crashLogs[core].push_back(c.log);
        rig.crash(Descriptor{}.crashLog(c.log, core));
        EXPECT_EQ(rig.events(), c.events);
        EXPECT_TRUE(fs::exists(rig.onlyDump() + c.file));
    }
}

// A core dump gets a header only when the log's regions can be used. Otherwise the bytes are still
// saved under a "-Raw" name with an interface error, and the fatal result stands because the crash
// log itself, with code 1, was collected.
TEST(CrashLogCollection, CoreDumpsWithAndWithoutUsableRegions) {
    std::vector<lumotest::Region> sixtyFive(65, {0x1000, 1});
    const std::vector<uint8_t> memory(5000, 0x3C); // two chunks
    struct Case {
        const char *name;
        CrashLogBuilder log;
        bool corrupted;
        std::string file;
        std::vector<E> events;
    };
    // Against 5000 bytes of memory, 4000 + 1000 covers the dump, while 4000 alone does not. The
    // corrupted case has one region of the full 5000 bytes, so it keeps its header and differs in
    // name only, with no interface error.
    const Case cases[] = {
        {"regions cover the dump",
         CrashLogBuilder(1).regions({{0x100, 4000}, {0x9000, 1000}}),
         false,
         "LumoCoreDump-DSP.bin",
         {E::LogCollectionFatalSucceeded}},
        {"65 regions",
         CrashLogBuilder(1).regions(sixtyFive),
         false,
         "LumoCoreDump-DSP-Raw.bin",
         {E::InterfaceError, E::LogCollectionFatalSucceeded}},
        {"regions short of the dump",
         CrashLogBuilder(1).regions({{0x100, 4000}}),
         false,
         "LumoCoreDump-DSP-Raw.bin",
         {E::InterfaceError, E::LogCollectionFatalSucceeded}},
        {"no regions section",
         CrashLogBuilder(1),
         false,
         "LumoCoreDump-DSP-Raw.bin",
         {E::InterfaceError, E::LogCollectionFatalSucceeded}},
        {"marked corrupted",
         CrashLogBuilder(1).regions({{0x100, 5000}}),
         true,
         "LumoCoreDump-DSP-Corrupted.bin",
         {E::LogCollectionFatalSucceeded}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DebugRig rig;
        rig.connect();
        const auto log = lumotest::crashLog(0x70, 1, c.log.bytes());
        const auto dump = lumotest::coreDump(0x71, 1, memory, c.corrupted);
        rig.driver->crashLogs[1].push_back(log);
        rig.driver->coreDumps[1] = dump;
        rig.crash(Descriptor{}.crashLog(log, 1).coreDump(dump, 1));
        EXPECT_EQ(rig.events(), c.events);
        const std::string written = readFile(rig.onlyDump() + c.file);
        const bool raw = c.file.find("-Raw") != std::string::npos;
        // Raw files are 5000 bytes, the two-region file 5000 + 464 = 5464, and the corrupted
        // one-region file 5000 + 392 = 5392. The region count is inferred from the file name, so a
        // new case with another count needs this sum changed. It is an ASSERT because a file
        // shorter than the memory would make the subtraction below wrap and substr throw.
        ASSERT_EQ(written.size(),
                  memory.size() + (raw ? 0 : 32 + 288 + 72 * (c.file == "LumoCoreDump-DSP.bin" ? 2 : 1)));
        EXPECT_EQ(written.substr(written.size() - memory.size()), text(memory));
    }
}

TEST(CrashLogCollection, CoreDumpOfAnotherLogIsNotDescribedByItsRegions) {
    DebugRig rig;
    rig.connect();
    platform::log::CaptureSink logs;
    const auto log = lumotest::crashLog(0x70, 0, CrashLogBuilder(1).regions({{0x100, 4}}).bytes());
    const auto dump = lumotest::coreDump(0x99, 0, {1, 2, 3, 4});
    rig.driver->crashLogs[0].push_back(log);
    rig.driver->coreDumps[0] = dump;
    // The descriptor names dump 0x71 while the driver hands over 0x99. The single region is 4
    // bytes, exactly the dump's length, so the size check alone would have accepted it; the ID is
    // what turns the dump raw.
    rig.crash(Descriptor{}.crashLog(log, 0).coreDump(lumotest::coreDump(0x71, 0, {1, 2, 3, 4}), 0));
    EXPECT_TRUE(logs.contains("The coredump log_id does not match with the crashlog log_id"));
    EXPECT_TRUE(fs::exists(rig.onlyDump() + "LumoCoreDump-AP-Raw.bin"));
}

// The log describes a region, but the driver's dump slot is never filled. That is no error: no
// core dump file appears and the fatal event is still the only one.
TEST(CrashLogCollection, ZeroSizedCoreDumpsKeepTheFatalResult) {
    DebugRig rig;
    rig.connect();
    const auto log = lumotest::crashLog(0x70, 0, CrashLogBuilder(1).regions({{0x100, 4}}).bytes());
    rig.driver->crashLogs[0].push_back(log);
    rig.crash(Descriptor{}.crashLog(log, 0));
    EXPECT_EQ(rig.events(), std::vector<E>{E::LogCollectionFatalSucceeded});
    for (const std::string &name : lumotest::entries(rig.onlyDump())) {
        EXPECT_EQ(name.find("LumoCoreDump"), std::string::npos) << name;
    }
}

// The flags govern what is saved, not what is read. The pending log is still taken off the chip
// and its fatal code still raises the event, but no directory is left in staging.
TEST(CrashLogCollection, WithBothFlagsOffLogsAreDrainedAndNothingIsWritten) {
    DebugRig::Options options;
    options.firmwareLogs = false;
    options.saveCrashLogs = false;
    DebugRig rig(options);
    rig.connect();
    platform::log::CaptureSink logs;
    const auto log = lumotest::crashLog(0x70, 0, CrashLogBuilder(1).bytes());
    rig.driver->crashLogs[0].push_back(log);
    rig.driver->coreDumps[0] = lumotest::coreDump(0x71, 0, {1, 2});
    rig.crash(Descriptor{}.crashLog(log, 0));
    EXPECT_EQ(rig.events(), std::vector<E>{E::LogCollectionFatalSucceeded});
    EXPECT_TRUE(rig.driver->crashLogs[0].empty());
    EXPECT_TRUE(lumotest::entries(rig.staging()).empty());
    EXPECT_FALSE(logs.contains("Lumo logging directory usage"));
    EXPECT_TRUE(logs.contains("Crash log saving is disabled"));
    EXPECT_TRUE(logs.contains("Core dump saving is disabled"));
}

// Resume is owed only after a successful pause: a failed dequeue still leads to one resume, a
// failed pause to none. A failed resume counts as one call and is not retried. In each case the
// status stays Success, and the trouble shows only as an event.
TEST(CrashLogCollection, FirmwareLogsPausedByARunAreResumedWhicheverWayItEnds) {
    struct Case {
        Op failing;
        size_t resumes;
    };
    for (const Case &c :
         {Case{Op::DequeueFirmwareLogs, 1}, Case{Op::PauseFirmwareLogs, 0}, Case{Op::ResumeFirmwareLogs, 1}}) {
        SCOPED_TRACE(static_cast<int>(c.failing));
        DebugRig rig;
        rig.connect();
        platform::log::CaptureSink logs;
        rig.driver->firmwareLogs = {'x'};
        rig.driver->fail(c.failing, platform::registry::kError);
        EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::DumpFirmwareLogsOnly, "logs"), LogCollectionStatus::Success);
        EXPECT_EQ(rig.driver->calls(Op::ResumeFirmwareLogs), c.resumes);
        EXPECT_EQ(rig.events(), std::vector<E>{E::InterfaceError});
        EXPECT_TRUE(logs.contains("Error collecting firmware logs."));
        EXPECT_FALSE(rig.onlyDump().empty()); // the run went on
    }
}

TEST(CrashLogCollection, DriverFailuresWhileDequeuingCrashLogs) {
    struct Case {
        const char *name;
        // Each case builds a new rig, so the fault is passed as a function and applied after
        // connect() but before collection starts.
        std::function<void(DebugRig &)> setUp;
        const char *log;
    };
    const Case cases[] = {
        {"dequeue fails", [](DebugRig &rig) { rig.driver->fail(Op::DequeueCrashLog, platform::registry::kError); },
         "error while trying to dequeue FirwmareCrashLogs for core - 0"},
        {"oversized log",
         [](DebugRig &rig) {
             // One byte over 2 MiB: 2 * 1024 * 1024 + 1 = 2097153, the size quoted in the expected
             // message.
             rig.driver->crashLogs[0].push_back(lumotest::crashLog(1, 0, std::vector<uint8_t>(2 * 1024 * 1024 + 1)));
         },
         "Unexpectedly large crashlog of size:2097153 is available"},
        {"log of another core",
         [](DebugRig &rig) {
             // The log's header says core 1, but it sits in the queue of core 0, so the dequeue
             // for core 0 is treated as failed.
             rig.driver->crashLogs[0].push_back(lumotest::crashLog(1, 1, CrashLogBuilder(1).bytes()));
         },
         "DequeueCrashLog for core: 0 failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DebugRig rig;
        rig.connect();
        platform::log::CaptureSink logs;
        c.setUp(rig);
        EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::TriggerNonFatal, "asked"), LogCollectionStatus::Success);
        rig.crash(Descriptor{});
        // Read once after both the requested dump and the crash, so the two steps together may
        // report the fault only once.
        EXPECT_EQ(rig.events(), std::vector<E>{E::InterfaceError});
        EXPECT_TRUE(logs.contains(c.log));
    }
}

// The two cases fail at opposite ends of a run. Without a staging folder it stops before touching
// the driver, with error 2 (ENOENT). With the destination blocked, the logs have already been
// drained, so the finished dump stays in staging as their remaining copy.
TEST(CrashLogCollection, FileSystemFailures) {
    struct Case {
        const char *name;
        std::function<void(DebugRig &)> setUp;
        const char *log;
        bool leftInStaging;
    };
    const Case cases[] = {
        {"no staging folder", [](DebugRig &rig) { fs::remove_all(rig.staging()); },
         "Unable to create a temp directory location: 2", false},
        {"a file where the crash-report folder goes",
         [](DebugRig &rig) {
             // The parent has to exist before the stream can create the file. The stream is a
             // temporary, so the file is closed and on disk by the end of the next statement.
             fs::create_directories(rig.staging() + "crashreports");
             std::ofstream(rig.staging() + "crashreports/Lumo") << "not a folder";
         },
         "Unable to create the parent directory for debug logs", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DebugRig rig;
        rig.connect();
        platform::log::CaptureSink logs;
        c.setUp(rig);
        // The queued log shows how far the run got: still there if setup failed, gone if the
        // failure came later. Code 70 is non-fatal, which leaves the file system error as the only
        // event.
        rig.driver->crashLogs[0].push_back(lumotest::crashLog(1, 0, CrashLogBuilder(70).bytes()));
        EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::DumpAllExistingLogsIfCrashlog, "look"),
                  LogCollectionStatus::Success);
        EXPECT_EQ(rig.events(), std::vector<E>{E::FilesystemError});
        // A run that cannot set up leaves the chip's logs for the next one.
        EXPECT_EQ(rig.driver->crashLogs[0].size(), c.leftInStaging ? 0u : 1u);
        EXPECT_TRUE(logs.contains(c.log));
        bool staged = false;
        for (const std::string &name : lumotest::entries(rig.staging())) {
            // Tests for a prefix, since rfind from position 0 can match only at the start. The
            // filter is needed because the "crashreports" folder also lies in staging and is not a
            // staged dump.
            staged = staged || name.rfind("Lumo-", 0) == 0;
        }
        EXPECT_EQ(staged, c.leftInStaging);
    }
}

// Directory names resolve to the millisecond, so with the clock held still both runs choose the
// same name. The first dump is kept and the second run reports a file system error, though its
// status is still Success. The name itself is not compared, so the time zone does not matter here.
TEST(CrashLogCollection, TwoRunsInOneMillisecondCannotBothLand) {
    platform::testing::ScopedFakeClock clock;
    clock->setWallTime({1583071509, 7'000'000});
    DebugRig rig;
    rig.connect();
    EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::DumpFirmwareLogsOnly, "first"), LogCollectionStatus::Success);
    EXPECT_TRUE(rig.events().empty());
    EXPECT_EQ(rig.manager->dumpLogs(LogDumpReason::DumpFirmwareLogsOnly, "second"), LogCollectionStatus::Success);
    EXPECT_EQ(rig.events(), std::vector<E>{E::FilesystemError});
    EXPECT_EQ(rig.dumps().size(), 1u);
}

} // namespace
