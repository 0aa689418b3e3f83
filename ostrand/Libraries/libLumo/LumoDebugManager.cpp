/*
 * Keeps at most one client-triggered crash log request outstanding and runs the collections around
 * it. dumpLogs stores the client's text, triggers the controller and arms a one-shot timer;
 * crashReceived, timerExpired or, for a non-fatal request, a boot ROM report then brings the state
 * back to Idle. Collections go through runCollection, which needs the connection and turns failure
 * flags into events. fLock guards state, reason, timer and connection and stays held while a
 * collection runs, so a client callback invoked from there must not call dumpLogs, connect or
 * disconnect, which take the same non-recursive mutex.
 */
#include "LumoDebugManager.h"

#include <algorithm>
#include <utility>

#include "InterfaceToLumo/LumoByteUtils.h"
#include "LumoLogging.h"
#include "platform/assert.h"

namespace Lumo {
namespace {

// Doubles as a marker: runCollection compares fReason with this text to tell the collection that
// no client asked for the log.
constexpr const char *kFirmwareGenerated = "FW Generated";
constexpr size_t kErrorReportHeaderSize = 20;

const char *stateName(uint32_t state) {
    switch (state) {
    case 0:
        return "Idle";
    case 1:
        return "ClientTriggeredFatal";
    default:
        return "ClientTriggeredNonFatal";
    }
}

// The table is indexed by the raw code without a check, so callers must first reject codes above
// UnknownError, as errorReportReceived does.
const char *controllerErrorName(LumoControllerError code) {
    static constexpr const char *kNames[] = {
        "FWPktSeqMismatch",
        "FWPktDroppedMagicMismatch",
        "FWPktDroppedTooLarge",
        "FWPktDroppedFWFailure",
        "FWPktDroppedCRCMismatch",
        "FWPktDroppedRespSeqMismatch",
        "FWPktDroppedUnhandledType",
        "FWPktDroppedUnhandledInterface",
        "FWPktDroppedUnknownError",
        "DriverCrashlogPktError",
        "TULVPktError",
        "InvalidEventParameter",
        "UnknownError",
    };
    return kNames[static_cast<uint32_t>(code)];
}

} // namespace

std::string logDumpReasonToString(LogDumpReason reason) {
    switch (reason) {
    case LogDumpReason::TriggerFatal:
        return "TriggerFatal";
    case LogDumpReason::TriggerNonFatal:
        return "TriggerNonFatal";
    case LogDumpReason::DumpFirmwareLogsOnly:
        return "DumpFirmwareLogsOnly";
    default:
        return "DumpAllExistingLogsIfCrashlog";
    }
}

LumoDebugManager::LumoDebugManager(LumoControllerInterface *controller, ClientCallback clientCallback,
                                   MetricCallback metricCallback, std::chrono::milliseconds crashLogTimeout,
                                   std::string owner)
    : fController(controller), fClientCallback(std::move(clientCallback)), fMetricCallback(std::move(metricCallback)),
      fCrashLogTimeout(crashLogTimeout), fOwner(std::move(owner)) {
    if (!fClientCallback) {
        platform::assertFail("fClientCallback", __FILE__, __LINE__, __func__);
    }
}

LumoDebugManager::~LumoDebugManager() { disconnect(); }

// Callers hold fLock. Going to Idle also drops the client's reason text, so a collection that
// depends on fReason has to run before this call.
void LumoDebugManager::setState(DebugLogState state) {
    logDefault("DebugLogState transition from: %s to: %s", stateName(static_cast<uint32_t>(fState)),
               stateName(static_cast<uint32_t>(state)));
    if (state == DebugLogState::Idle) {
        fReason.clear();
    }
    fState = state;
}

// Sets a fresh deadline each time but resumes only a suspended timer. fTimerSuspended keeps resume
// and suspend strictly paired, however often arm and disarm are called.
void LumoDebugManager::armTimer() {
    logDefault("LumoDebugManager: Resuming the crashlog timer");
    fCrashLogTimer->schedule(fCrashLogTimeout, platform::DispatchTimer::kNoRepeat, kCrashLogTimerLeeway);
    if (fTimerSuspended) {
        fCrashLogTimer->resume();
        fTimerSuspended = false;
    }
}

void LumoDebugManager::disarmTimer() {
    logDefault("LumoDebugManager: Suspending the crashlog timer");
    if (!fTimerSuspended) {
        fCrashLogTimer->suspend();
        fTimerSuspended = true;
    }
}

void LumoDebugManager::send(DebugManagerEvent event) { fClientCallback(event); }

bool LumoDebugManager::connect(std::shared_ptr<platform::DispatchQueue> queue, bool firmwareLogsEnabled,
                               bool saveCrashLogs) {
    std::lock_guard<std::mutex> lock(fLock);
    // A second connect succeeds without looking at its arguments: the queue and both flags of the
    // first call stay in force until disconnect.
    if (fConnected) {
        return true;
    }
    if (!queue) {
        logError("LumoDebugManager: queue shouldn't be null");
        return false;
    }
    fQueue = std::move(queue);
    fFirmwareLogsEnabled = firmwareLogsEnabled;
    fSaveCrashLogs = saveCrashLogs;
    fCrashLogTimer = platform::DispatchTimer::create(fQueue);
    if (!fCrashLogTimer) {
        logError("Unable to create the timer");
        // Dropping the queue makes a later disconnect return at once, as if connect had not been
        // called.
        fQueue.reset();
        return false;
    }
    fCrashLogTimer->setHandler([this] { timerExpired(); });
    // The timer is taken to start suspended, so the first armTimer resumes it.
    fTimerSuspended = true;
    fController->setCrashCallback([this](_lumoCrashlogDescriptor *descriptor) { crashReceived(descriptor); });
    fController->setFwStateChangeCallback([this](FirmwareState state) { fwStateChangeReceived(state); });
    fController->setErrorReportCallback([this](LumoControllerError code, const void *payload, size_t size) {
        errorReportReceived(code, payload, size);
    });
    fConnected = true;
    return true;
}

void LumoDebugManager::disconnect() {
    std::shared_ptr<platform::DispatchQueue> queue;
    {
        std::lock_guard<std::mutex> lock(fLock);
        // Only the pointer is copied under the lock. Holding fLock across the sync below would
        // deadlock with a callback on the queue that is waiting for the same lock. The copy also
        // keeps the queue alive when stop resets fQueue.
        queue = fQueue;
    }
    if (!queue) {
        return;
    }
    auto stop = [this] {
        std::lock_guard<std::mutex> lock(fLock);
        // Two disconnect calls may both have copied the queue before either ran stop; the later
        // one finds nothing left to undo.
        if (!fConnected) {
            return;
        }
        fCrashLogTimer->cancel();
        fCrashLogTimer.reset();
        fTimerSuspended = true;
        fController->setCrashCallback(nullptr);
        fConnected = false;
        fQueue.reset();
    };
    // On the queue, so that no driver callback or timer expiry overlaps it.
    if (queue->isCurrent()) {
        // A sync onto the queue from the queue itself would wait for itself, so stop runs directly
        // here.
        stop();
    } else {
        queue->sync(stop);
    }
}

// Callers hold fLock. The reason passed in is the text for this run and may differ from fReason,
// as with the timeout texts, while the firmware-generated flag is taken from fReason. One run can
// send both error events, and they go out before the caller sends its success or failure event.
CollectionResult LumoDebugManager::runCollection(const std::string &reason, const _lumoCrashlogDescriptor *descriptor,
                                                 bool firmwareLogsOnly) {
    if (!fConnected) {
        return CollectionResult::NoCrashLog;
    }
    const CollectionSettings settings{fFirmwareLogsEnabled, fSaveCrashLogs, fReason == kFirmwareGenerated, fOwner};
    const CollectionOutcome outcome =
        runCrashLogCollection(*fController, settings, fMetricCallback, reason, descriptor, firmwareLogsOnly);
    if (outcome.interfaceError) {
        send(DebugManagerEvent::InterfaceError);
    }
    if (outcome.filesystemError) {
        send(DebugManagerEvent::FilesystemError);
    }
    return outcome.result;
}

// Asks core 0, then core 1, for the size of a waiting log by passing no buffer. A core whose call
// fails counts as having none, and the first non-zero size ends the search.
bool LumoDebugManager::crashLogPending() {
    for (uint8_t core : {uint8_t{0}, uint8_t{1}}) {
        uint64_t size = 0;
        if (fController->DequeueCrashLog(core, nullptr, nullptr, 0, &size) && size > 0) {
            return true;
        }
    }
    return false;
}

LogCollectionStatus LumoDebugManager::dumpLogs(LogDumpReason reason, const std::string &text) {
    if (text.empty()) {
        logError("reason can't be empty");
        return LogCollectionStatus::EmptyReason;
    }
    logDefault("Request to dump logs for reason: %s", logDumpReasonToString(reason));
    std::lock_guard<std::mutex> lock(fLock);
    if (!fConnected) {
        return LogCollectionStatus::NotConnected;
    }
    if (fState == DebugLogState::ClientTriggeredFatal) {
        return LogCollectionStatus::BusyFatalInProgress;
    }
    if (fState == DebugLogState::ClientTriggeredNonFatal) {
        // While a non-fatal request waits, only a fatal trigger gets through. It stops the old
        // timer, then falls through to the trigger code below, which replaces the reason and the
        // state. The replaced request gets no event of its own.
        if (reason != LogDumpReason::TriggerFatal) {
            return LogCollectionStatus::BusyNonFatalInProgress;
        }
        logDefault("Promoting crashlog trigger from NonFatal to Fatal. Cancel the existing timer.");
        disarmTimer();
    } else if (reason == LogDumpReason::DumpAllExistingLogsIfCrashlog) {
        // With nothing pending on either core no collection runs, and the client still gets
        // Success. These two save-only requests leave state, reason and timer untouched.
        if (crashLogPending()) {
            runCollection(text, nullptr, false);
        }
        return LogCollectionStatus::Success;
    } else if (reason == LogDumpReason::DumpFirmwareLogsOnly) {
        runCollection(text, nullptr, true);
        return LogCollectionStatus::Success;
    }

    const bool fatal = reason == LogDumpReason::TriggerFatal;
    // Reason and state are set before the trigger. A crash callback on the queue blocks on fLock
    // until this call returns, and then finds the request already recorded instead of taking the
    // log for a firmware-generated one.
    fReason = text;
    setState(fatal ? DebugLogState::ClientTriggeredFatal : DebugLogState::ClientTriggeredNonFatal);
    if (fController->triggerCrashLog(fatal)) {
        logDefault("Successfully triggered a crashlog. Start timer.");
        armTimer();
        return LogCollectionStatus::Success;
    }
    // No crash log is expected after a failed trigger, so what is there gets saved at once.
    // fReason still holds the client's text during this run, and the timer stays suspended.
    runCollection("Triggering crashlog collection failed", nullptr, false);
    setState(DebugLogState::Idle);
    return LogCollectionStatus::TriggerFailed;
}

void LumoDebugManager::timerExpired() {
    logError("Crashlog callback timer expired");
    std::lock_guard<std::mutex> lock(fLock);
    if (!fConnected) {
        return;
    }
    // The timer fires once but still counts as resumed, so it is suspended here to bring
    // fTimerSuspended back in step for the next armTimer.
    disarmTimer();
    // In Idle an expiry only suspends the timer. Otherwise the order is collect, go Idle, then
    // report, so the failure event follows any interface or filesystem error from the same run.
    if (fState == DebugLogState::ClientTriggeredNonFatal) {
        runCollection("NonFatal crashlog callback not received", nullptr, false);
        setState(DebugLogState::Idle);
        send(DebugManagerEvent::LogCollectionNonFatalFailed);
    } else if (fState == DebugLogState::ClientTriggeredFatal) {
        runCollection("Fatal crashlog callback not received", nullptr, false);
        setState(DebugLogState::Idle);
        send(DebugManagerEvent::LogCollectionFatalFailed);
    }
}

void LumoDebugManager::crashReceived(_lumoCrashlogDescriptor *descriptor) {
    logDefault("crashReceived");
    std::lock_guard<std::mutex> lock(fLock);
    if (!fConnected) {
        return;
    }
    if (descriptor == nullptr) {
        logError("descriptor is null");
        send(DebugManagerEvent::InterfaceError);
        return;
    }
    // With no request outstanding, the firmware crashed by itself. During a request fReason
    // already holds the client's text and is kept.
    if (fState == DebugLogState::Idle) {
        fReason = kFirmwareGenerated;
    }
    const CollectionResult result = runCollection(fReason, descriptor, false);
    switch (result) {
    // State and timer are left alone, so an outstanding request keeps waiting for another crash
    // report or its timeout.
    case CollectionResult::NoCrashLog:
        logError("No crashlogs were available to dequeue");
        break;
    case CollectionResult::NonFatalSaved:
        // A non-fatal log completes only a non-fatal request. If a fatal one is outstanding, the
        // log is saved but the wait and its timer go on; in Idle no success event is sent.
        if (fState == DebugLogState::ClientTriggeredNonFatal) {
            disarmTimer();
            setState(DebugLogState::Idle);
            send(DebugManagerEvent::LogCollectionNonFatalSucceeded);
        }
        break;
    case CollectionResult::FatalCollected:
    case CollectionResult::FatalCoreDumpsFailed:
        // A fatal log ends a request of either kind, so a non-fatal request can finish with a
        // fatal event. The event is sent in Idle too, when no client asked.
        if (fState != DebugLogState::Idle) {
            disarmTimer();
            setState(DebugLogState::Idle);
        }
        send(result == CollectionResult::FatalCollected ? DebugManagerEvent::LogCollectionFatalSucceeded
                                                        : DebugManagerEvent::LogCollectionFatalFailed);
        break;
    }
    // The firmware's own crash reason belongs to this run only.
    if (fState == DebugLogState::Idle) {
        fReason.clear();
    }
}

void LumoDebugManager::fwStateChangeReceived(FirmwareState state) {
    switch (state) {
    case FirmwareState::BootROM: {
        logDefault("fwStateChangeReceived: FW is in BootROM");
        {
            std::lock_guard<std::mutex> lock(fLock);
            // A non-fatal request is dropped here without a failure event; the client sees only
            // LumoBootROM. A fatal request keeps waiting. The lock is released before the event
            // goes out.
            if (fState == DebugLogState::ClientTriggeredNonFatal) {
                disarmTimer();
                setState(DebugLogState::Idle);
            }
        }
        send(DebugManagerEvent::LumoBootROM);
        break;
    }
    case FirmwareState::FirmwareRunning:
        logDefault("fwStateChangeReceived: FW is in FirmwareRunning");
        break;
    case FirmwareState::FirmwareLogCollectionInProgress:
        logDefault("fwStateChangeReceived: FW is in FirmwareLogCollectionInProgress");
        send(DebugManagerEvent::Dead);
        break;
    case FirmwareState::FirmwareCrashed:
        logDefault("fwStateChangeReceived: FW is in FirmwareCrashed");
        break;
    case FirmwareState::Error:
        logDefault("fwStateChangeReceived: Unable to decode the FW state.");
        break;
    }
}

// Takes no lock, as it reads only the callback. The bytes are logged even when the code turns out
// to be undefined. Oversized and CRC-mismatched packets are logged up to 256 bytes, others up to
// their first 20: a 300-byte packet gives 256 or 20 bytes depending on its code.
void LumoDebugManager::errorReportReceived(LumoControllerError code, const void *payload, size_t size) {
    if (payload != nullptr && size != 0) {
        if (size > kMaxErrorReport) {
            logError("Received error packet of size %zu, truncating to %d", size, static_cast<int>(kMaxErrorReport));
            size = kMaxErrorReport;
        }
        const auto *bytes = static_cast<const uint8_t *>(payload);
        if (code == LumoControllerError::FWPktDroppedTooLarge || code == LumoControllerError::FWPktDroppedCRCMismatch) {
            logBytesAsHex("Error Reporting Packet:\n", bytes, size, 4, "");
        } else {
            logBytesAsHex("Error Reporting Packet Header:\n", bytes, std::min(size, kErrorReportHeaderSize), 4, "");
        }
    }
    const auto raw = static_cast<uint32_t>(code);
    // This check guards both the name table and the event conversion below.
    if (raw > static_cast<uint32_t>(LumoControllerError::UnknownError)) {
        logError("errorReportReceived: Error Undefined (%d)", static_cast<int>(raw));
        return;
    }
    logError("errorReportReceived: %s", controllerErrorName(code));
    // Error codes and events share one order, 8 apart: FWPktDroppedCRCMismatch is 4 and becomes
    // event 12. A new error code needs its name and its event at the matching places.
    send(static_cast<DebugManagerEvent>(raw + 8));
}

} // namespace Lumo
