/*
 * Performs one collection run against the chip controller and leaves files, metrics and an outcome
 * behind. Run::run creates a staging directory with its summary, drains the firmware log, dequeues
 * crash logs core by core, reads core dumps if a fatal log turned up, then makes room and renames
 * the directory into place. The order matters: handleCrashLog fills fRegions, which writeCoreDump
 * later needs to put a header in front of a dump. Failures on the way set two sticky flags that
 * are copied into the outcome at the end.
 */
#include "LumoCrashLogCollection.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "LumoCrashLog.h"
#include "LumoCrashReportFolder.h"
#include "LumoLogging.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace Lumo {
namespace {

// Applied with chmod after creation, because the process umask narrows the modes that mkdir and
// fopen give.
constexpr mode_t kDirectoryMode = 0770;
constexpr mode_t kFileMode = 0660;
constexpr size_t kChunkSize = 4096;
// The core numbers double as indexes into kCoreNames and the two-element arrays in Run, so a
// further core would need all of them widened.
constexpr uint8_t kCores[] = {0, 1};
constexpr const char *kCoreNames[] = {"AP", "DSP"};

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::optional<uid_t> lookUpUser(const std::string &name) {
    struct passwd entry {};
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    // getpwnam_r returns 0 with a null result when the name is unknown, so both conditions are
    // tested.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

// Dump directory paths end in a slash so that file names can be appended directly; rename gets
// them without it. A lone "/" is kept.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

const _lumoCrashlogEntry &entryOf(const _lumoCrashlogDescriptor &descriptor, uint8_t core) {
    return core == 0 ? descriptor.ap : descriptor.dsp;
}

// The state of a single collection. It keeps references to the controller, settings and callback,
// so these must outlive it, and its counters and flags are not reset, so one object serves one
// run.
class Run {
public:
    Run(LumoControllerInterface &controller, const CollectionSettings &settings, const MetricCallback &metric,
        const _lumoCrashlogDescriptor *descriptor)
        : fController(controller), fSettings(settings), fMetric(metric), fDescriptor(descriptor) {}

    CollectionOutcome run(const std::string &reason, bool firmwareLogsOnly);

private:
    bool writesFiles() const { return fSettings.firmwareLogsEnabled || fSettings.saveCrashLogs; }
    void chown(const std::string &path, const char *failure);
    void chmod(const std::string &path, mode_t mode, const char *failure);
    File openDataFile(const std::string &name);
    void addToSummary(const std::string &name);
    void summaryLine(const std::string &line);

    bool dumpFirmwareLogs();
    bool drainFirmwareLogs(std::FILE *file);
    CollectionResult dequeueCrashLogs();
    void handleCrashLog(uint8_t core, const _lumoLogHeader &header, const std::vector<uint8_t> &bytes, bool &sawFatal,
                        bool &wroteFile);
    bool writeCoreDumps();
    bool writeCoreDump(uint8_t core, const _lumoLogHeader &info, bool &stop);

    LumoControllerInterface &fController;
    const CollectionSettings &fSettings;
    const MetricCallback &fMetric;
    const _lumoCrashlogDescriptor *fDescriptor;
    // Empty when the owner could not be looked up, in which case chown does nothing.
    std::optional<uid_t> fOwner;
    std::string fDumpDirectory; // with a trailing slash
    // Null when the run writes no files, which turns summaryLine into a no-op.
    File fSummary;
    bool fInterfaceError = false;
    bool fFilesystemError = false;
    std::array<int, 2> fCrashLogCount{};
    // Set once a log with the descriptor's log_id arrives for the core; this ends that core's
    // dequeue loop.
    std::array<bool, 2> fMatched{};
    // Filled from a fatal log when the core dump on offer has the id named in the descriptor. If
    // left empty, the dump is saved raw.
    std::array<std::vector<crashlog::CoreDumpRegion>, 2> fRegions;
};

void Run::chown(const std::string &path, const char *failure) {
    // A group of -1 leaves the group unchanged. The failure format takes errno alone, while the
    // one given to chmod takes the path and then errno.
    if (fOwner && ::chown(path.c_str(), *fOwner, static_cast<gid_t>(-1)) != 0) {
        logError(failure, errno);
        fFilesystemError = true;
    }
}

void Run::chmod(const std::string &path, mode_t mode, const char *failure) {
    if (::chmod(path.c_str(), mode) != 0) {
        logError(failure, path, errno);
        fFilesystemError = true;
    }
}

// Needs fDumpDirectory to be set. A null result has already been logged and flagged; a failed
// chmod is flagged too, but the file is still returned.
File Run::openDataFile(const std::string &name) {
    const std::string path = fDumpDirectory + name;
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        logError("Error trying to open file: %s", path);
        fFilesystemError = true;
        return file;
    }
    chmod(path, kFileMode, "Unable to chmod file '%s': %d");
    return file;
}

void Run::summaryLine(const std::string &line) {
    if (fSummary) {
        std::fputs(line.c_str(), fSummary.get());
        std::fputc('\n', fSummary.get());
        // Flushing per line keeps the summary on disk in step with the files started so far.
        std::fflush(fSummary.get());
    }
}

void Run::addToSummary(const std::string &name) { summaryLine(name); }

CollectionOutcome Run::run(const std::string &reason, bool firmwareLogsOnly) {
    const std::string name = crashreports::dumpDirectoryName(platform::clock::wallTime());
    const std::string temporary = platform::resolvePath(crashreports::kStagingFolder) + name;
    const std::string folder = platform::resolvePath(crashreports::kCrashReportFolder);
    const std::string final = folder + name;
    fDumpDirectory = temporary;
    fOwner = lookUpUser(fSettings.owner);

    CollectionOutcome outcome;
    if (writesFiles()) {
        // mkdir makes one level, so the staging folder must exist already. Failing here or at the
        // summary ends the run before the controller is asked for anything.
        if (::mkdir(temporary.c_str(), kDirectoryMode) != 0) {
            logError("Unable to create a temp directory location: %d", errno);
            outcome.filesystemError = true;
            return outcome;
        }
        chown(temporary, "Error changing the ownership of the temp directory to _ostrand: %d");
        chmod(temporary, kDirectoryMode, "Unable to chmod '%s': %d");
        const std::string summaryPath = temporary + "summary.txt";
        fSummary.reset(std::fopen(summaryPath.c_str(), "w"));
        if (!fSummary) {
            logError("Error trying to open file: %s", summaryPath);
            outcome.filesystemError = true;
            return outcome;
        }
        chmod(summaryPath, kFileMode, "Unable to chmod '%s': %d");
        summaryLine("Reason: " + reason);
        summaryLine("");
        summaryLine(std::string("Firmware Logs: ") + (fSettings.firmwareLogsEnabled ? "Enabled" : "Disabled"));
        summaryLine(std::string("Crash Logs: ") + (fSettings.saveCrashLogs ? "Enabled" : "Disabled"));
        summaryLine("");
    }

    // A failed firmware log dump does not stop the run; crash logs are still collected.
    if (!dumpFirmwareLogs()) {
        logError("Error collecting firmware logs.");
    }
    CollectionResult result = CollectionResult::NoCrashLog;
    if (!firmwareLogsOnly) {
        result = dequeueCrashLogs();
        // Core dumps are read when a fatal log was seen, and after dequeueCrashLogs, which gathers
        // their regions.
        if (result == CollectionResult::FatalCollected && !writeCoreDumps()) {
            result = CollectionResult::FatalCoreDumpsFailed;
        }
    }

    if (writesFiles()) {
        fSummary.reset();
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            logError("Unable to create the parent directory for debug logs: %d", ec.value());
            fFilesystemError = true;
        } else {
            chmod(folder, kDirectoryMode, "Unable to chmod '%s': %d");
            chown(folder, "Error changing the ownership of parent directory to _ostrand: %d");
            // Room is made before the move. If that fails, the rename is skipped and the new dump
            // stays under its staging path.
            if (!crashreports::makeRoomForNewLogs(folder)) {
                logError("Unable to make room for new logs");
                // rename works within one file system, so both folders must be on the same one.
                fFilesystemError = true;
            } else if (std::rename(withoutTrailingSlash(temporary).c_str(), withoutTrailingSlash(final).c_str()) != 0) {
                logError("Error moving the directory to the final location: %d", errno);
                logDefault("Logs can be found in this temporary directory: %s", temporary);
                fFilesystemError = true;
            } else {
                logDefault("Logs can be found in this directory: %s", final);
            }
        }
    }
    outcome.result = result;
    outcome.interfaceError = fInterfaceError;
    outcome.filesystemError = fFilesystemError;
    return outcome;
}

bool Run::dumpFirmwareLogs() {
    if (!fSettings.firmwareLogsEnabled) {
        logDefault("Firmware logs are disabled");
        return true;
    }
    // Opened ahead of the pause, so a file that cannot be created does not interrupt the
    // firmware's logging.
    File file = openDataFile("LumoFirmwareLogs.bin");
    if (!file) {
        return false;
    }
    logDefault("Writing firmware logs to %s", fDumpDirectory + "LumoFirmwareLogs.bin");
    addToSummary("LumoFirmwareLogs.bin");
    if (!fController.pauseFirmwareLogs()) {
        logError("Error while pausing the firmware logs");
        fInterfaceError = true;
        return false;
    }
    // Logs paused here are resumed whichever way the dump ends.
    const bool drained = drainFirmwareLogs(file.get());
    // A failed resume makes the whole dump count as failed even when draining succeeded.
    if (!fController.resumeFirmwareLogs()) {
        logError("Error while resuming the firmware logs");
        fInterfaceError = true;
        return false;
    }
    return drained;
}

// Reads chunks of up to 4096 bytes until the controller reports 0 bytes, which is the normal end.
bool Run::drainFirmwareLogs(std::FILE *file) {
    std::vector<uint8_t> buffer(kChunkSize);
    for (;;) {
        uint64_t count = 0;
        if (!fController.dequeueFirmwareLogs(buffer.data(), buffer.size(), &count)) {
            fInterfaceError = true;
            return false;
        }
        if (count == 0) {
            return true;
        }
        // A count above the capacity cannot serve as the write length, since fwrite would read
        // past the buffer. For 5000, the full 4096 bytes are written and the drain ends as a
        // failure.
        if (count > buffer.size()) {
            logError("dequeued more data (%zu) than the buffer capacity.", static_cast<size_t>(count));
            std::fwrite(buffer.data(), 1, buffer.size(), file);
            fInterfaceError = true;
            return false;
        }
        std::fwrite(buffer.data(), 1, static_cast<size_t>(count), file);
    }
}

// Takes the logs of one core until none is left, an error occurs or the descriptor's log has been
// seen, then goes on to the next core. An error on the AP core therefore does not keep the DSP
// core from being read.
CollectionResult Run::dequeueCrashLogs() {
    bool sawFatal = false;
    bool wroteFile = false;
    for (uint8_t core : kCores) {
        for (;;) {
            uint64_t size = 0;
            // The null buffer asks for the size; the second call below fetches the log and must
            // deliver exactly that many bytes.
            if (!fController.DequeueCrashLog(core, nullptr, nullptr, 0, &size)) {
                fInterfaceError = true;
                break;
            }
            if (size == 0) {
                break;
            }
            if (size > crashlog::kMaxLogSize) {
                logError("Unexpectedly large crashlog of size:%zu is available", static_cast<size_t>(size));
                fInterfaceError = true;
                break;
            }
            std::vector<uint8_t> bytes(static_cast<size_t>(size));
            _lumoLogHeader header{};
            uint64_t received = 0;
            if (!fController.DequeueCrashLog(core, &header, bytes.data(), bytes.size(), &received) ||
                received != size) {
                logError("DequeueCrashLog for core: %d failed. Buffer Size: %zu, received Size: %zu", core,
                         bytes.size(), static_cast<size_t>(received));
                fInterfaceError = true;
                break;
            }
            handleCrashLog(core, header, bytes, sawFatal, wroteFile);
            // Without a descriptor this stays false, and the core is drained until it is empty or
            // an error occurs.
            if (fMatched[core]) {
                break;
            }
        }
    }
    if (fDescriptor != nullptr) {
        for (uint8_t core : kCores) {
            // A size of 0 in the descriptor means that no crash log is expected for that core.
            if (entryOf(*fDescriptor, core).crashlog.size != 0 && !fMatched[core]) {
                logError(core == 0 ? "No AP crashlog available with ID that matches the descriptor"
                                   : "No DSP crashlog available with ID that matches the descriptor");
                fInterfaceError = true;
            }
        }
    }
    // A fatal log decides the result even if its file was not saved. Non-fatal logs count once a
    // file was opened for them, so with saving off they give NoCrashLog.
    if (sawFatal) {
        return CollectionResult::FatalCollected;
    }
    return wroteFile ? CollectionResult::NonFatalSaved : CollectionResult::NoCrashLog;
}

// Classifies one log, reports metrics, saves the bytes and compares the header with the
// descriptor, in that order. Saving and comparing apply to corrupted logs too, so these can still
// be the one the descriptor names.
void Run::handleCrashLog(uint8_t core, const _lumoLogHeader &header, const std::vector<uint8_t> &bytes, bool &sawFatal,
                         bool &wroteFile) {
    const std::optional<uint32_t> code = crashlog::crashCode(bytes);
    std::string kind;
    bool corrupted = header.is_corrupted != 0;
    if (corrupted) {
        kind = "Corrupted";
        if (fMetric) {
            // The callback gets a pointer to a local, valid for the length of the call. The same
            // holds for the payloads below.
            uint8_t payload = core;
            fMetric(MetricType::CrashLogCorrupted, &payload);
        }
    } else if (!code) {
        // Too short to say what crashed: kept as it came, never read further.
        logError("Crash log of %zu bytes for core: %d holds no crash code", bytes.size(), core);
        fInterfaceError = true;
        corrupted = true;
        kind = "Corrupted";
    } else if (*code < crashlog::kFirstNonFatalCrashCode) {
        kind = "Fatal";
        sawFatal = true;
        if (fDescriptor == nullptr) {
            logError("No crashlog descriptor available.");
        } else {
            _lumoLogHeader info{};
            if (!fController.getCoreDumpInfo(core, &info)) {
                logError("No coredump to be dequeued for core: %d", core);
            } else if (info.log_id == entryOf(*fDescriptor, core).coredump.log_id) {
                logDefault("Crashlog's log_id matches the coredump's log_id. Extracting the coredump regions.");
                fRegions[core] = crashlog::extractCoreDumpRegions(bytes);
            } else {
                logError("The coredump log_id does not match with the crashlog log_id");
            }
        }
    } else {
        kind = "NonFatal";
    }
    kind += core == 0 ? "-AP" : "-DSP";
    logDefault("Received %s crash log", kind);

    // A log that is not marked corrupted has a crash code at this point, since the branch for a
    // missing code sets the flag. The uses of *code below rely on this.
    if (fSettings.extractCrashString && !corrupted) {
        // A log of 16 to 31 bytes has a code but gives no crash string result, and so no metric.
        if (const auto crashString = crashlog::extractCrashString(bytes); crashString && fMetric) {
            const bool fatal = *code < crashlog::kFirstNonFatalCrashCode;
            if (!crashString->text.empty()) {
                FirmwareCrashMetric payload{crashString->text, *code, fatal, core};
                fMetric(MetricType::FirmwareCrash, &payload);
            } else {
                CrashReasonNotExtractedMetric payload{crashString->sectionFound, crashString->versionFound, *code,
                                                      fatal, core};
                fMetric(MetricType::CrashReasonNotExtracted, &payload);
            }
        }
    }

    if (fSettings.saveCrashLogs) {
        // The counter runs per core across all kinds: a fatal AP log followed by a non-fatal one
        // gives LumoCrashLogFatal-AP-1.bin and LumoCrashLogNonFatal-AP-2.bin.
        const std::string name = "LumoCrashLog" + kind + "-" + std::to_string(++fCrashLogCount[core]) + ".bin";
        File file(std::fopen((fDumpDirectory + name).c_str(), "wb"));
        if (file) {
            addToSummary(name);
            chmod(fDumpDirectory + name, kFileMode, "Unable to chmod file '%s': %d");
            logDefault("Writing %s crash log to %s", kind, fDumpDirectory + name);
            std::fwrite(bytes.data(), 1, bytes.size(), file.get());
            wroteFile = true;
        } else {
            logError("Error trying to open file: %s", fDumpDirectory + name);
            fFilesystemError = true;
        }
    } else {
        logDefault("Crash log saving is disabled");
    }

    if (fDescriptor == nullptr) {
        return;
    }
    const _lumoLogHeader expected = entryOf(*fDescriptor, core).crashlog;
    if (expected.log_id != header.log_id) {
        return;
    }
    // The log_id alone makes the match; differences in the other header fields are flagged as
    // interface errors without undoing it.
    fMatched[core] = true;
    if (expected.size != header.size) {
        logError("Size of the dequeued crash log does not match the size in descriptor");
        fInterfaceError = true;
    }
    if (expected.core != header.core) {
        logError("core type of the dequeued crash log does not match the core type in descriptor");
        fInterfaceError = true;
    }
    if (expected.log_type != header.log_type) {
        logError("log type of the dequeued crash log does not match the log type in descriptor");
        fInterfaceError = true;
    }
    if (expected.is_corrupted != header.is_corrupted) {
        logError("is_corrupted flag of the dequeued crash log does not match the flag in descriptor");
        fInterfaceError = true;
    }
}

bool Run::writeCoreDumps() {
    if (!fSettings.saveCrashLogs) {
        logDefault("Core dump saving is disabled");
        // Counts as success, so the run's result stays FatalCollected.
        return true;
    }
    bool succeeded = true;
    for (uint8_t core : kCores) {
        _lumoLogHeader info{};
        if (!fController.getCoreDumpInfo(core, &info)) {
            logError("Unable to get the coredump info for core: %d", core);
            fInterfaceError = true;
            return false;
        }
        if (info.size == 0) {
            logDefault("No coredumps to read for core: %d", core);
            continue;
        }
        bool stop = false;
        // A failed read leaves stop unset, and the next core's dump is still tried. A descriptor
        // that fails its checks or a file that cannot be opened sets it and ends the loop.
        if (!writeCoreDump(core, info, stop)) {
            succeeded = false;
        }
        if (stop) {
            return false;
        }
    }
    return succeeded;
}

bool Run::writeCoreDump(uint8_t core, const _lumoLogHeader &info, bool &stop) {
    if (info.size > crashlog::kMaxLogSize) {
        logError("Coredump size is unexpectedly large: %d", static_cast<int>(info.size));
        fInterfaceError = stop = true;
        return false;
    }
    if (info.core != core) {
        logError("Descriptor core: %d doesn't match the requested core: %d", info.core, core);
        fInterfaceError = stop = true;
        return false;
    }
    if (info.log_type != 1) {
        logError("Invalid log type: %d in the coredump descriptor", info.log_type);
        fInterfaceError = stop = true;
        return false;
    }
    std::vector<crashlog::CoreDumpRegion> &regions = fRegions[core];
    std::string name = kCoreNames[core];
    if (info.is_corrupted != 0) {
        name += "-Corrupted";
    }
    // Both raw cases leave regions empty, which skips the header below. To get a header, regions
    // of 4096 and 8192 bytes need a dump of exactly 12288.
    if (regions.empty()) {
        logError("No coredump regions available for core %d. Saving the raw coredump.", core);
        fInterfaceError = true;
        name += "-Raw";
    } else if (crashlog::regionsLength(regions) != info.size) {
        // A header over regions that are not the dump's bytes would misplace every one of them.
        logError("Coredump regions of core %d hold %llu bytes, the coredump %u. Saving the raw coredump.", core,
                 static_cast<unsigned long long>(crashlog::regionsLength(regions)), static_cast<unsigned>(info.size));
        fInterfaceError = true;
        regions.clear();
        name += "-Raw";
    }
    logDefault("Received %s coredump", name);
    const std::string fileName = "LumoCoreDump-" + name + ".bin";
    File file = openDataFile(fileName);
    if (!file) {
        stop = true;
        return false;
    }
    logDefault("Writing coredump to %s", fDumpDirectory + fileName);
    if (!regions.empty()) {
        logDefault(core == 0 ? "Number of coredump sections available for AP is: %d"
                             : "Number of coredump sections available for DSP is: %d",
                   static_cast<int>(regions.size()));
        // The header goes first because its file offsets assume that the dump's bytes start right
        // behind it.
        const std::vector<uint8_t> header = crashlog::coreFileHeader(core, regions);
        std::fwrite(header.data(), 1, header.size(), file.get());
    }
    addToSummary(fileName);
    std::vector<uint8_t> buffer(kChunkSize);
    for (uint32_t offset = 0; offset < info.size;) {
        uint64_t count = 0;
        // A count of 0 is treated as a failure, since the offset would not move and the loop would
        // not end. Short reads are fine: the next request starts after the bytes actually
        // received.
        if (!fController.readCoreDump(core, offset, buffer.size(), buffer.data(), &count) || count == 0 ||
            count > buffer.size()) {
            logError("reading coredump failed. received size is: %zu", static_cast<size_t>(count));
            fInterfaceError = true;
            return false;
        }
        std::fwrite(buffer.data(), 1, static_cast<size_t>(count), file.get());
        offset += static_cast<uint32_t>(count);
    }
    return true;
}

} // namespace

CollectionOutcome runCrashLogCollection(LumoControllerInterface &controller, const CollectionSettings &settings,
                                        const MetricCallback &metric, const std::string &reason,
                                        const _lumoCrashlogDescriptor *descriptor, bool firmwareLogsOnly) {
    return Run(controller, settings, metric, descriptor).run(reason, firmwareLogsOnly);
}

} // namespace Lumo
