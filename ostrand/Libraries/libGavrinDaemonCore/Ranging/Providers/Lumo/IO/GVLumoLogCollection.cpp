// Log collection on request: a client's, through the queue or at once by kind, and the
// controller's own, with the outcomes the debug manager can give.
#include "GVLumo.h"

#include "LumoLog.h"
#include "platform/analytics.h"
#include "platform/assert.h"

namespace {

using Lumo::LogCollectionStatus;
using Lumo::LogDumpReason;

const platform::log::Channel &log() { return lumo::generalLog(); }

// PromotedToFatal is derived from the same pair, TriggerNonFatal with TriggerFailed, that makes
// _triggerLogCollection call itself with TriggerFatal. That second call sends an event too, so one
// promoted request yields two: the first with PromotedToFatal 1, the second with type TriggerFatal
// and PromotedToFatal 0.
void sendCollectionEvent(LogDumpReason type, const std::string &reason, LogCollectionStatus status) {
    platform::analytics()->send("com.quenta.ostrand.LumoHostTriggeredLogCollection", [type, reason, status] {
        const bool promoted = type == LogDumpReason::TriggerNonFatal && status == LogCollectionStatus::TriggerFailed;
        return platform::Dictionary{
            {"LogCollectionType", platform::Value(static_cast<int32_t>(type))},
            {"LogCollectionReason", platform::Value(reason)},
            {"Result", platform::Value(static_cast<int32_t>(status))},
            {"PromotedToFatal", platform::Value(static_cast<int32_t>(promoted ? 1 : 0))},
        };
    });
}

} // namespace

// The two dump kinds run at once and return their real outcome. The trigger kinds are posted, so
// true means that the request was queued; a later refusal or failure is only logged.
bool GVLumo::triggerLogCollection(LogDumpReason type, const std::string &reason) {
    log().notice("GVLumo::triggerLogCollection: type: %s, reason: %s", Lumo::logDumpReasonToString(type), reason);
    // Refused here, before anything is posted that could strand the controller in ErrorHandling.
    if (reason.empty() ||
        static_cast<uint32_t>(type) > static_cast<uint32_t>(LogDumpReason::DumpAllExistingLogsIfCrashlog)) {
        log().error("Bad argument triggering log collection.");
        return false;
    }
    if (!fLumoCommMgr.isChipPresent()) {
        log().error("Chip is not present or failed to connect to LumoCommMgr. Ignoring attempt to trigger log "
                    "collection");
        return false;
    }
    if (type == LogDumpReason::DumpFirmwareLogsOnly || type == LogDumpReason::DumpAllExistingLogsIfCrashlog) {
        return _triggerLogCollection(type, reason, Requester::Client);
    }
    post([this, type, reason] {
        // The state is read when the block runs, as it may have changed since the request was
        // queued.
        const State state = fCurrentState;
        if (state != State::Ready && state != State::Off) {
            log().error("Tried to trigger fatal or nonfatal logs, but state is in [%s]", stateName(state));
            return;
        }
        if (!_triggerLogCollection(type, reason, Requester::Client)) {
            log().error("Failed to trigger log collection");
        }
    });
    return true;
}

// The requester decides the price of a failed fatal collection: the controller's own ends the
// process, a client's resets and reboots the chip. It returns false so that callers can return its
// result directly.
bool GVLumo::collectionFailed(Requester requester, const std::string &logText, const std::string &abortReason) {
    log().error("%s", logText);
    if (requester == Requester::Controller) {
        platform::abortWithReason(abortReason);
    }
    // What a failed fatal collection leads to: the chip is reset and booted again.
    fRecovery->errorHandlingRoutine(NextStep::ResetAndBoot);
    return false;
}

// A fatal request moves the controller to ErrorHandling before the dump is asked for, because that
// is the state in which recovery expects the outcome event. A non-fatal request that cannot be
// triggered is tried once more as fatal. The recursion ends there, since a fatal TriggerFailed
// goes to collectionFailed.
bool GVLumo::_triggerLogCollection(LogDumpReason type, const std::string &reason, Requester requester) {
    log().notice("GVLumo::_triggerLogCollection: type: %s, reason: %s", Lumo::logDumpReasonToString(type), reason);
    if (type == LogDumpReason::TriggerFatal) {
        // Left running, this timer could expire during the collection and reset the chip under it.
        fRecovery->cancelBootROMTimer();
        const State state = fCurrentState;
        // The owner must not go on believing the chip ready while every command is refused.
        if (state == State::PrepareForService || state == State::Ready || state == State::Off) {
            postStateEvent(LumoState::RuntimeError);
        }
        storeState(State::ErrorHandling);
        // An assertion still held from an earlier failure is kept rather than replaced.
        if (!fRecoveryAssertion) {
            fRecoveryAssertion = std::make_unique<Lumo::LumoSystemAssertion>(kRecoveryAssertionName, true, true);
        }
        if (!fRecoveryAssertion) {
            return collectionFailed(
                requester, "GVLumo failed to take assertion after triggering fatal log collection, aborting ostrand",
                "GVLumo failed to take assertion after triggering fatal log collection, aborting ostrand");
        }
    }
    const LogCollectionStatus status = fLumoCommMgr.dumpLogs(type, reason);
    sendCollectionEvent(type, reason, status);
    switch (status) {
    case LogCollectionStatus::Success:
        log().notice("Successfully triggered log collection");
        return true;
    case LogCollectionStatus::TriggerFailed:
        if (type == LogDumpReason::TriggerNonFatal) {
            log().error("LogCollectionStatus::TriggerFailed (non-fatal). Promoting to fatal.");
            return _triggerLogCollection(LogDumpReason::TriggerFatal,
                                         "Failed to trigger non-fatal log collection. Promoting to fatal. - " + reason,
                                         requester);
        }
        if (type == LogDumpReason::TriggerFatal) {
            return collectionFailed(requester, "Failed to trigger fatal log collection, aborting ostrand.",
                                    "Failed to triggered fatal log collection.");
        }
        // Neither trigger kind gets this far. A failed dump aborts the process when the controller
        // asked for it, while a client gets false and the chip is not reset.
        log().error("Returned TriggeredFailed for log collection type: %d", static_cast<uint32_t>(type));
        if (requester == Requester::Controller) {
            platform::abortWithReason("Failed to trigger log collection.");
        }
        return false;
    case LogCollectionStatus::BusyNonFatalInProgress:
        // By now a fatal request has put the controller in ErrorHandling without getting its
        // collection started, so this is handled as a failed collection. For other kinds it is an
        // ordinary refusal that leaves the state alone.
        if (type == LogDumpReason::TriggerFatal) {
            return collectionFailed(requester,
                                    "LogCollectionStatus::BusyNonFatalInProgress: Unexpected BusyNonFatalInProgress "
                                    "after triggering fatal log collection. Aborting ostrand.",
                                    "Unexpected BusyNonFatalInProgress after triggering fatal log collection.");
        }
        log().error("LogCollectionStatus::BusyNonFatalInProgress.");
        return false;
    // The fatal collection already under way is left to finish and report its own outcome, so no
    // reset is started from here, not even for a new fatal request.
    case LogCollectionStatus::BusyFatalInProgress:
        log().error("LogCollectionStatus::BusyFatalInProgress.");
        return false;
    case LogCollectionStatus::EmptyReason:
        log().error("Bad argument triggering log collection.");
        return false;
    case LogCollectionStatus::NotConnected:
        log().error("Not ready while triggering log collection.");
        return false;
    }
    return true;
}
