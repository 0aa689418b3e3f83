// The chip controller's recovery: the error-handling routine and its chip resets, the BootROM and
// log-collection timers, and the debug manager's events and metrics.
#include "GVLumoRecovery.h"

#include <iterator>

#include "LumoLog.h"
#include "platform/analytics.h"
#include "platform/assert.h"
#include "platform/format.h"

namespace {

using Lumo::DebugManagerEvent;
using State = GVLumoState;
using Event = GVLumoEvent;
using NextStep = GVLumoNextStep;

const platform::log::Channel &log() { return lumo::generalLog(); }

// 200,000,000 ns, or 200 ms: the leeway given to both recovery timers.
constexpr platform::Nanoseconds kTimerLeeway{200'000'000};

// The text is logged first because abortWithReason does not return.
[[noreturn]] void abortWith(const std::string &text) {
    log().error("%s", text);
    platform::abortWithReason(text);
}

// The table is indexed by the enumerator's value, so its order has to follow DebugManagerEvent
// from zero. An enumerator inserted without a matching entry would shift every name after it.
const char *debugEventName(DebugManagerEvent event) {
    static constexpr const char *kNames[] = {
        "Dead",
        "LogCollectionFatalFailed",
        "LogCollectionFatalSucceeded",
        "LogCollectionNonFatalFailed",
        "LogCollectionNonFatalSucceeded",
        "InterfaceError",
        "FilesystemError",
        "LumoBootROM",
        "FWPktSeqMismatchError",
        "FWPktDroppedMagicMismatchError",
        "FWPktDroppedTooLargeError",
        "FWPktDroppedFWFailure",
        "FWPktDroppedCRCMismatchError",
        "FWPktDroppedRespSeqMismatchError",
        "FWPktDroppedUnhandledTypeError",
        "FWPktDroppedUnhandledInterfaceError",
        "FWPktDroppedUnknownError",
        "DriverCrashlogPktError",
        "TULVPktError",
        "InvalidEventParameterError",
        "UnknownError",
    };
    const auto value = static_cast<uint32_t>(event);
    return value < std::size(kNames) ? kNames[value] : kNames[0];
}

platform::Value int32Value(int64_t value) { return platform::Value(static_cast<int32_t>(value)); }

// The lambda captures the two pointers, not the characters, so name and field must outlive the
// block. The string literals passed in this class do.
void sendAnalytics(const char *name, const char *field, int64_t value) {
    platform::analytics()->send(name, [field, value] { return platform::Dictionary{{field, int32Value(value)}}; });
}

// Leads the chip from an error back to a boot. Debug manager events are posted to the controller,
// and _debugEventHandler turns each into a state event or a NextStep that errorHandlingRoutine
// carries out. The controller's state, reset count and chip access are reached through fLink. The
// object itself holds the failure alert with its queue and two timers, which bound the wait for
// the boot ROM and the wait for a fatal collection's outcome.
class Recovery : public GVLumoRecovery {
public:
    Recovery(GVLumoRecoveryLink link, GVLumoFailureAlert alert)
        : fLink(std::move(link)), fAlert(std::move(alert)),
          fAlertQueue(platform::DispatchQueue::create("com.quenta.ostrand.FailForwardNotification")) {}

    // Carries out one recovery step. ResetAndBoot resets the chip and raises StartBoot at once.
    // Boot does so only if the chip is already in its boot ROM, and otherwise waits under a timer
    // that falls back to ResetAndBoot. PromoteToFatal starts a fatal collection, whose outcome
    // event brings control back here. DoNothing takes the default branch, leaving just the log
    // line above.
    void errorHandlingRoutine(NextStep step) override {
        log().notice("GVLumo: errorHandlingRoutine. Current state: [%s], Next Step: [%s]", stateName(fLink.state()),
                     nextStepName(step));
        switch (step) {
        case NextStep::ResetAndBoot: {
            const bool resetSucceeded = resetChip();
            OSTRAND_ASSERT_COND(resetSucceeded);
            // PreBoot is stored first so that StartBoot is handled from that state, whichever one
            // the error was found in.
            fLink.storeState(State::PreBoot);
            fLink.setState(Event::StartBoot);
            return;
        }
        case NextStep::Boot:
            fLink.storeState(State::PreBoot);
            if (fLink.commMgr.getFirmwareState() == Lumo::FirmwareState::BootROM) {
                fLink.setState(Event::StartBoot);
                return;
            }
            // The chip should report its boot ROM, which raises ChipReset; if it does not, reset it.
            if (!startTimer(fBootROMTimer, fLink.waits.bootROM, "GVLumo: Failed to create timer.",
                            "GVLumo: Starting BootROM timer.", "GVLumo: Cancelling BootRom timer", [this] {
                                log().notice("GVLumo: Executing BootROM Timeout Callback.");
                                errorHandlingRoutine(NextStep::ResetAndBoot);
                            })) {
                abortWith("GVLumo: Failed to start bootROM Timer.");
            }
            return;
        case NextStep::PromoteToFatal:
            fLink.storeState(State::ErrorHandling);
            // If the collection does not start, there is no outcome event to wait for that would
            // lead out of ErrorHandling, so the process is aborted.
            if (!fLink.triggerLogCollection(
                    Lumo::LogDumpReason::TriggerFatal,
                    "GVLumo::errorHandlingRoutine: current state: ErrorHandling, next step: PromoteToFatal")) {
                log().error("GVLumo::errorHandlingRoutine: Failed to promote error to fatal. Aborting ostrand.");
                platform::abortWithReason("GVLumo::errorHandlingRoutine: Failed to promote error to fatal.");
            }
            return;
        default:
            return;
        }
    }

    // Bounds the wait for a fatal collection's outcome. Both outcome events cancel the timer; if
    // neither comes in time, the chip is reset and booted without it. A second call cancels the
    // running timer and starts the full wait again. Failing to start it aborts, since the wait
    // would then have no end.
    void startLogCollectionCompletedTimer() override {
        if (!startTimer(fLogCollectionCompletedTimer, fLink.waits.logCollectionCompleted,
                        "GVLumo: Failed to create LogCollectionCompleted timer.",
                        "GVLumo: Starting LogCollectionCompleted timer.",
                        "GVLumo: Cancelling LogCollectionCompleted timer", [this] {
                            log().notice("GVLumo: Executing LogCollectionCompleted Timeout Callback.");
                            errorHandlingRoutine(NextStep::ResetAndBoot);
                        })) {
            abortWith("GVLumo: Failed to start LogCollectionCompleted Timer.");
        }
    }

    void cancelBootROMTimer() override { cancelTimer(fBootROMTimer, "GVLumo: Cancelling BootRom timer"); }
    void cancelLogCollectionCompletedTimer() override {
        cancelTimer(fLogCollectionCompletedTimer, "GVLumo: Cancelling LogCollectionCompleted timer");
    }

    // Runs the alert on a queue of its own, so the activation that asked for it does not wait for
    // it. The block holds a copy of the alert instead of this object, and an empty alert is
    // skipped.
    void FailForwardNotification() override {
        fAlertQueue->async([alert = fAlert] {
            if (alert) {
                alert();
            }
        });
    }

    // Handling is deferred to a posted block, so the event is judged by the state at the time the
    // block runs, not at the time of the report.
    void debugEventHandler(DebugManagerEvent event) override {
        fLink.post([this, event] { _debugEventHandler(event); });
    }

    // The type alone decides how payload is cast, so the two must match: a FirmwareCrashMetric, a
    // CrashReasonNotExtractedMetric, or a single uint8_t core number for CrashLogCorrupted. In
    // these three cases payload must not be null. Metrics are logged and sent to analytics without
    // touching the controller's state.
    void metricHandler(Lumo::MetricType type, void *payload) override {
        switch (type) {
        case Lumo::MetricType::FirmwareCrash: {
            const auto &metric = *static_cast<const Lumo::FirmwareCrashMetric *>(payload);
            log().notice("FW crash metric being submitted");
            log().error("Crash Reason: %s for core: %d and isFatal: %d", metric.crashLogReason,
                        static_cast<int>(metric.core), metric.isFatal ? 1 : 0);
            // metric is a reference into the payload, but capturing it copies the object, so the
            // block does not depend on the payload's lifetime.
            platform::analytics()->send("com.quenta.ostrand.LumoFWGeneratedCrash", [metric] {
                return platform::Dictionary{
                    {"CrashLogReason", platform::Value(metric.crashLogReason)},
                    {"IsFatal", int32Value(metric.isFatal ? 1 : 0)},
                    {"Core", int32Value(metric.core)},
                };
            });
            return;
        }
        case Lumo::MetricType::CrashReasonNotExtracted: {
            const auto &metric = *static_cast<const Lumo::CrashReasonNotExtractedMetric *>(payload);
            log().error("FW crash string reason wasn't extracted");
            platform::analytics()->send("com.quenta.ostrand.LumoFWGeneratedCrashError", [metric] {
                return platform::Dictionary{
                    {"CrashStringSectionFound", int32Value(metric.crashStringSectionFound ? 1 : 0)},
                    {"CrashStringSectionVersionFound", int32Value(metric.crashStringSectionVersionFound ? 1 : 0)},
                    {"IsFatal", int32Value(metric.isFatal ? 1 : 0)},
                    {"Core", int32Value(metric.core)},
                };
            });
            return;
        }
        case Lumo::MetricType::CrashLogCorrupted:
            log().error("Crashlog received is corrupted");
            sendAnalytics("com.quenta.ostrand.LumoCrashLogCorrupted", "Core", *static_cast<const uint8_t *>(payload));
            return;
        default:
            log().error("We shouldn't be here! abort!!!");
            return;
        }
    }

private:
    // The limit is tested before the count is raised, so starting from zero kMaxChipResets + 1
    // resets go through and the next call aborts. With a limit of 3, counts 0 to 3 pass and a
    // count of 4 aborts. The count goes up even if the reset itself then fails.
    bool resetChip() {
        log().notice("GVLumo: Resetting chip.");
        if (fLink.resetCounter > kMaxChipResets) {
            log().error("fResetCounter exceeded kMaxChipResets (%d), aborting ostrand", kMaxChipResets);
            platform::abortWithReason(platform::format("fResetCounter exceeded kMaxChipResets (%d)", kMaxChipResets));
        }
        const int32_t count = ++fLink.resetCounter;
        sendAnalytics("com.quenta.ostrand.LumoExternalChipReset", "ResetCounter", count);
        return fLink.commMgr.resetChip();
    }

    // Puts a new timer in the member after cancelling the one it held. Schedule and handler are
    // set before resume, so the timer cannot fire without its handler. When it returns false, for
    // an empty block or a timer that could not be created, the member is left empty and nothing is
    // pending.
    bool startTimer(std::shared_ptr<GVLumoTimer> &timer, platform::Nanoseconds after, const char *createFailure,
                    const char *startLine, const char *cancelLine, platform::Block block) {
        cancelTimer(timer, cancelLine);
        if (!block) {
            log().error("GVLumo: null timeoutCB.");
            return false;
        }
        timer = fLink.timers ? fLink.timers(fLink.queue) : nullptr;
        if (!timer) {
            log().error("%s", createFailure);
            return false;
        }
        timer->schedule(after, platform::DispatchTimer::kNoRepeat, kTimerLeeway);
        // A fire that raced its cancellation finds another timer, or none, in the member.
        timer->setHandler([&timer, cancelLine, self = std::weak_ptr<GVLumoTimer>(timer), block] {
            // self is weak so that the handler does not keep its own timer alive. The null test is
            // needed as well: with the member empty and the timer destroyed, both sides of the
            // comparison would be null and a late fire would pass as current.
            if (timer == nullptr || timer != self.lock()) {
                return;
            }
            // The member is cleared before block runs, so the block may start the same timer
            // again; clearing afterwards would cancel the new one.
            cancelTimer(timer, cancelLine);
            block();
        });
        log().notice("%s", startLine);
        timer->resume();
        return true;
    }

    // Emptying the member matters as much as the cancel, because the handler's check relies on it
    // to drop a late fire. With no timer set, this neither logs nor does anything else.
    static void cancelTimer(std::shared_ptr<GVLumoTimer> &timer, const char *line) {
        if (!timer) {
            return;
        }
        log().notice("%s", line);
        timer->cancel();
        timer.reset();
    }

    // A fatal collection's outcome belongs to ErrorHandling. Reported anywhere else it is the
    // chip failing: the controller enters recovery first, unless it is not running the chip.
    bool enterErrorHandlingFor(DebugManagerEvent event) {
        const State state = fLink.state();
        if (state == State::Off || state == State::UnknownToHost || state == State::Unavailable) {
            log().error("GVLumo: DebugManagerEvent::%s in state %s. Ignoring the event", debugEventName(event),
                        stateName(state));
            return false;
        }
        if (state != State::ErrorHandling) {
            fLink.setState(Event::FatalChipError);
        }
        // Read again because setState may have changed it. Callers go on to a recovery step on the
        // strength of this being ErrorHandling.
        const State fCurrentState = fLink.state();
        OSTRAND_ASSERT_COND(fCurrentState == State::ErrorHandling);
        return true;
    }

    // Fatal outcomes lead to a reset or a boot, and a failed non-fatal collection is promoted to
    // fatal. LumoBootROM and Dead act through setState and return early. What remains is reported
    // at most, and reaches errorHandlingRoutine with DoNothing.
    void _debugEventHandler(DebugManagerEvent event) {
        const State state = fLink.state();
        log().notice("GVLumo::debugEventHandler received DebugManagerEvent while in state: %s, event: %s",
                     stateName(state), debugEventName(event));
        NextStep next = NextStep::DoNothing;
        switch (event) {
        case DebugManagerEvent::LogCollectionFatalFailed:
            log().error("GVLumo: DebugManagerEvent::LogCollectionFatalFailed");
            sendAnalytics("com.quenta.ostrand.LumoLogCollectionFailed", "IsFatal", 1);
            // Cancelled ahead of the state check, so the timer stops even when the event is then
            // ignored.
            cancelLogCollectionCompletedTimer();
            if (!enterErrorHandlingFor(event)) {
                return;
            }
            next = NextStep::ResetAndBoot;
            break;
        case DebugManagerEvent::LogCollectionFatalSucceeded:
            log().notice("GVLumo: DebugManagerEvent::LogCollectionFatalSucceeded");
            cancelLogCollectionCompletedTimer();
            if (!enterErrorHandlingFor(event)) {
                return;
            }
            // The flag is good for one collection: it picks a forced reset over waiting for the
            // chip to reach its boot ROM, and is cleared as soon as it has been used.
            next = fLink.resetAfterLogCollection ? NextStep::ResetAndBoot : NextStep::Boot;
            fLink.resetAfterLogCollection = false;
            break;
        case DebugManagerEvent::LogCollectionNonFatalFailed:
            log().error("GVLumo: DebugManagerEvent::LogCollectionNonFatalFailed");
            sendAnalytics("com.quenta.ostrand.LumoLogCollectionFailed", "IsFatal", 0);
            next = NextStep::PromoteToFatal;
            break;
        case DebugManagerEvent::LogCollectionNonFatalSucceeded:
            log().notice("GVLumo: DebugManagerEvent::LogCollectionNonFatalSucceeded");
            break;
        case DebugManagerEvent::InterfaceError:
            log().error("GVLumo: DebugManagerEvent::InterfaceError");
            sendAnalytics("com.quenta.ostrand.LumoInterfaceError", "InterfaceError", 1);
            break;
        case DebugManagerEvent::FilesystemError:
            log().error("GVLumo: DebugManagerEvent::FilesystemError");
            sendAnalytics("com.quenta.ostrand.LumoFilesystemError", "FilesystemError", 1);
            break;
        case DebugManagerEvent::LumoBootROM:
            log().error("GVLumo: DebugManagerEvent::LumoBootROM. Current state: [%s]", stateName(state));
            // The event was posted, so the chip may have left its boot ROM before this block ran.
            // Acting on the old report would raise ChipReset for a chip that has moved on.
            if (fLink.commMgr.getFirmwareState() != Lumo::FirmwareState::BootROM) {
                log().error("GVLumo: DebugManagerEvent::LumoBootROM. No longer in BootROM. Ignoring the event");
            } else {
                fLink.setState(Event::ChipReset);
            }
            return;
        default: {
            // Zero is Dead, which onDead handles completely, hence the return. Values above
            // UnknownError are not sent to analytics. The other events without a case go out by
            // number: going by the order of kNames, FWPktSeqMismatchError is sent as 8.
            const auto value = static_cast<uint32_t>(event);
            if (value == 0 || value > static_cast<uint32_t>(DebugManagerEvent::UnknownError)) {
                if (value == 0) {
                    onDead(state);
                    return;
                }
                break;
            }
            sendAnalytics("com.quenta.ostrand.LumoControllerError", "ErrorCode", value);
            break;
        }
        }
        errorHandlingRoutine(next);
    }

    void onDead(State state) {
        log().error("GVLumo: DebugManagerEvent::Dead");
        // Without a running controller there is nothing to recover; Unavailable stays final.
        if (state != State::ErrorHandling && state != State::UnknownToHost && state != State::Unavailable) {
            // Armed before FatalChipError is raised, so a collection that never reports its
            // outcome still ends in a reset. In ErrorHandling it is not armed again, and a timer
            // already running keeps its deadline.
            startLogCollectionCompletedTimer();
        }
        fLink.setState(Event::FatalChipError);
    }

    GVLumoRecoveryLink fLink;
    GVLumoFailureAlert fAlert;
    std::shared_ptr<platform::DispatchQueue> fAlertQueue;
    std::shared_ptr<GVLumoTimer> fBootROMTimer;
    std::shared_ptr<GVLumoTimer> fLogCollectionCompletedTimer;
};

} // namespace

// Binds the alert now and takes the link later. Each call of the returned function builds a
// separate Recovery with its own copy of the alert, and the link passed in is moved into it.
GVLumoRecoveryFactory gvLumoRecoveryFactory(GVLumoFailureAlert failureAlert) {
    return [failureAlert](GVLumoRecoveryLink link) -> std::unique_ptr<GVLumoRecovery> {
        return std::make_unique<Recovery>(std::move(link), failureAlert);
    };
}
