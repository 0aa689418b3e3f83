// Construction, the state machine and deactivation.
#include "GVLumo.h"

#include "FailForwardNotification.h"

#include "LumoLog.h"
#include "platform/assert.h"
#include "platform/format.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

const char *firmwareStateName(Lumo::FirmwareState state) {
    switch (state) {
    case Lumo::FirmwareState::FirmwareRunning:
        return "FirmwareRunning";
    case Lumo::FirmwareState::FirmwareLogCollectionInProgress:
        return "FirmwareLogCollectionInProgress";
    case Lumo::FirmwareState::FirmwareCrashed:
        return "FirmwareCrashed";
    case Lumo::FirmwareState::Error:
        return "Error";
    // BootROM shares this branch with any value not named above, so the logged name alone does not
    // prove that the chip reported BootROM.
    default:
        return "BootROM";
    }
}

// The log line and the abort reason are separate texts and may differ. The log comes first because
// the abort does not return.
[[noreturn]] void abortWith(const std::string &logText, const std::string &reason) {
    log().error("%s", logText);
    platform::abortWithReason(reason);
}

} // namespace

// Members are initialized in the order the class declares them. The alive token must therefore
// precede everything that captures it, and the communication manager is built while fRecovery is
// still null.
GVLumo::GVLumo(std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<GVLumoConfigProducer> configManager,
               GVLumoRecoveryFactory recoveryFactory, GVLumoOptions options)
    : fAlive(std::make_shared<const bool>(true)), fAliveToken(fAlive), fDispatchQueue(std::move(queue)),
      fOptions(std::move(options)), fLumoCommMgr(
                                        false, 5,
                                        [this](Lumo::DebugManagerEvent event) {
                                            // The recovery is created in the constructor's body,
                                            // after the communication manager that owns this
                                            // callback. An event arriving in between is dropped.
                                            if (fRecovery) {
                                                fRecovery->debugEventHandler(event);
                                            }
                                        },
                                        [this](Lumo::MetricType type, void *payload) {
                                            if (fRecovery) {
                                                fRecovery->metricHandler(type, payload);
                                            }
                                        },
                                        fOptions.communicationWaits),
      fSupervisorInterface(fDispatchQueue), fConfigManager(std::move(configManager)) {
    OSTRAND_PARAMETER_ASSERT(fDispatchQueue, "fDispatchQueue");
    OSTRAND_PARAMETER_ASSERT(fConfigManager, "fConfigManager");
    // The handler holds a weak token, so a report that arrives after the destructor has dropped
    // fAlive is ignored.
    fSupervisorInterface.setHIDEventsHandler([this, alive = fAliveToken](const GVLumoHIDEventDataRaw &event) {
        if (alive.lock()) {
            handleSupervisorReport(event);
        }
    });
    // No factory: the system's recovery.
    if (!recoveryFactory) {
        recoveryFactory = gvLumoRecoveryFactory(FailForwardNotification);
    }
    // The link gives the recovery two ways to change state: storeState overwrites it with no
    // further effect, while setState runs the transition for an event. Its blocks go through post,
    // so they are dropped once the controller is being destroyed. The callbacks capture this,
    // which is why the recovery must not outlive the controller that owns it.
    fRecovery = recoveryFactory(GVLumoRecoveryLink{
        fDispatchQueue,
        [this](platform::Block block) { post(std::move(block)); },
        fOptions.timers,
        fOptions.recoveryWaits,
        fLumoCommMgr,
        [this] { return fCurrentState.load(); },
        [this](State state) { storeState(state); },
        [this](Event event) { setState(event); },
        [this](LumoState state) { postStateEvent(state); },
        [this](Lumo::LogDumpReason type, const std::string &reason) { return _triggerLogCollection(type, reason); },
        fRecoveryAssertion,
        fResetCounter,
        fResetAfterLogCollection,
    });
    OSTRAND_PARAMETER_ASSERT(fRecovery, "fRecovery");
}

// Passes an empty factory on, which the main constructor replaces with the system's recovery and
// FailForwardNotification as its alert.
GVLumo::GVLumo(std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<GVLumoConfigProducer> configManager,
               GVLumoOptions options)
    : GVLumo(std::move(queue), std::move(configManager), GVLumoRecoveryFactory{}, std::move(options)) {}

GVLumo::~GVLumo() {
    log().notice("~GVLumo()");
    // After this block nothing posted by this object runs, and no timer fires.
    fDispatchQueue->sync([this] {
        fRecovery->cancelBootROMTimer();
        fRecovery->cancelLogCollectionCompletedTimer();
        cancelSupervisorCheckInTimer();
        // Dropping the token on the serial queue means no posted block can be halfway through at
        // that moment. Blocks still waiting find the token expired and do nothing.
        fAlive.reset();
    });
}

void GVLumo::post(platform::Block block) {
    // The block is wrapped with a weak token rather than a strong one, so waiting work does not
    // keep the token valid past the destructor.
    fDispatchQueue->async([alive = fAliveToken, block = std::move(block)] {
        if (alive.lock()) {
            block();
        }
    });
}

void GVLumo::activate() {
    post([this] { (void)activateInternal(); });
}

// Being posted, the shutdown waits behind work already on the queue and cannot cut into a running
// transition.
void GVLumo::deactivate() {
    post([this] { deactivateInternal(); });
}

// The handler is stored on the caller's thread without a lock or a post, so replacing it while the
// queue is delivering would be a data race.
void GVLumo::setLumoReportHandler(ReportHandler handler) {
    OSTRAND_ASSERT_COND(nullptr != handler);
    fLumoReportHandler = std::move(handler);
}

void GVLumo::setLumoStateEventsHandler(StateEventsHandler handler) {
    OSTRAND_ASSERT_COND(nullptr != handler);
    fLumoEventsHandler = std::move(handler);
}

void GVLumo::deactivateInternal() {
    // A second deactivation stops here, so no further goodbye is sent and the owner does not hear
    // Off twice.
    if (fCurrentState == State::Off) {
        log().error("Called GVLumo::deactivate while in OFF state.");
        return;
    }
    // A failed goodbye does not stop the shutdown: the timers, the assertion and the state are
    // dealt with either way.
    if (!sendHostGoodbye()) {
        log().error("Failed to send AP Goodbye");
    }
    cancelSupervisorCheckInTimer();
    // Recovery ends here: no timer may boot the chip behind the owner's back, nor keep it awake.
    fRecovery->cancelBootROMTimer();
    fRecovery->cancelLogCollectionCompletedTimer();
    fRecoveryAssertion.reset();
    // The state is set directly and not through an event, so deactivation works from any state but
    // Off.
    storeState(State::Off);
    postStateEvent(LumoState::Off);
}

// The handler runs in a later block, never inside the transition that reports it. Reports keep
// their order, but the state may have moved on by then: BootStarted is posted before bootLumo runs
// and delivered after it, so the handler should use the value it is given, not currentState().
void GVLumo::postStateEvent(LumoState state) {
    post([this, state] {
        const LumoState value = state;
        fLumoEventsHandler(value);
    });
}

// Changes the state and nothing else. Telling the owner and raising the next event are left to the
// caller.
void GVLumo::storeState(State state) { fCurrentState.store(state); }

// Picks the handler by the state stored at this moment. Handlers call back into this method, so
// one event can cross several states in one call: StartBoot in PreBoot stores Booting, boots the
// chip and raises BootSuccess or BootError there. A handler must therefore store the new state
// before raising the next event, or the old state's handler receives it.
void GVLumo::setState(Event event) {
    const State state = fCurrentState;
    log().notice("GVLumo::setState, currState: [%s], event: [%s]", stateName(state), eventName(event));
    switch (state) {
    case State::UnknownToHost:
        return setStateFromUnknownToHost(event);
    case State::PreBoot:
        return setStateFromPreBoot(event);
    case State::Booting:
        return setStateFromBooting(event);
    case State::PrepareForService:
        return setStateFromPrepareForService(event);
    case State::Ready:
        return setStateFromReady(event);
    case State::Error:
        return setStateFromError(event);
    case State::ErrorHandling:
        return setStateFromErrorHandling(event);
    case State::Off:
        return setStateFromOff(event);
    case State::Unavailable:
        log().notice("GVLumo unexpected event while in state: %s, event: %s, ignoring", stateName(state),
                     eventName(event));
        return;
    }
}

// Reached from the default branches of the state handlers, so an event that a handler does not
// list ends the process. UnknownToHost, Off and Unavailable log such events and ignore them
// instead.
void GVLumo::abortUnexpected(Event event) {
    const auto state = stateName(fCurrentState);
    abortWith(platform::format("GVLumo unexpected event while in state: %s, event: %s, aborting ostrand", state,
                               eventName(event)),
              platform::format("GVLumo unexpected event while in state: %s, event: %s", state, eventName(event)));
}

void GVLumo::takeRecoveryAssertion(const std::string &abortReason) {
    // The new assertion is constructed before the assignment destroys the old one, so replacing it
    // leaves no gap in which none is held.
    fRecoveryAssertion = std::make_unique<Lumo::LumoSystemAssertion>(kRecoveryAssertionName, true, true);
    if (!fRecoveryAssertion) {
        abortWith(abortReason, abortReason);
    }
}

void GVLumo::logAlreadyStarted() { log().notice("GVLumo, already started, ignoring HostStartup"); }

void GVLumo::logConfigurationIgnored() {
    log().notice("GVLumo, regulatory,configuration update ignored during %s", stateName(fCurrentState));
}

void GVLumo::setStateFromUnknownToHost(Event event) {
    if (event != Event::HostStartup) {
        log().notice("GVLumo::setStateFromUnknownToHost ignoring unexpected event while in state: %s, event: %s",
                     stateName(fCurrentState), eventName(event));
        return;
    }
    hostStartup();
}

// Claims the link and resets the supervisor's jobs, then lets the firmware's state choose the way
// in: adopt a running chip, boot it, wait for a log collection, or start error handling.
void GVLumo::hostStartup() {
    if (!assertUWBCommsOwnership()) {
        abortWith("GVLumo::setStateFromUnknownToHost failed to assert UWB comms ownership",
                  "GVLumo::setStateFromUnknownToHost failed to assert UWB comms ownership");
    }
    if (!resetSupervisorJobs()) {
        log().error("GVLumo: Failed to reset AOP jobs.");
        // Error is stored before the collection is triggered. The firmware state is not read on
        // this path.
        storeState(State::Error);
        if (!_triggerLogCollection(Lumo::LogDumpReason::TriggerFatal,
                                   "GVLumo::setStateFromUnknownToHost: failed to reset AOP jobs")) {
            abortWith("GVLumo::setStateFromUnknownToHost: Failed to trigger fatal crashLog, aborting ostrand",
                      "GVLumo::setStateFromUnknownToHost: Failed to trigger fatal crashLog");
        }
        return;
    }
    const Lumo::FirmwareState firmware = fLumoCommMgr.getFirmwareState();
    log().notice("GVLumo: Firmware State: %s", firmwareStateName(firmware));
    // Running firmware is adopted without calling bootLumo. Booting is stored even so, because
    // BootSuccess is handled in that state, while PreBoot would end the process on it.
    if (firmware == Lumo::FirmwareState::FirmwareRunning) {
        storeState(State::Booting);
        postStateEvent(LumoState::BootStarted);
        (void)deassertUWBCommsOwnership();
        setState(Event::BootSuccess);
        return;
    }
    // Taken for the firmware states that still need recovery. The running case has returned by now
    // and takes no assertion here.
    takeRecoveryAssertion(platform::format("GVLumo failed to take assertion - setStateFromUnknownToHost: FWState::%s",
                                           firmwareStateName(firmware)));
    switch (firmware) {
    // Existing logs are requested before the boot starts. PreBoot is then stored so that StartBoot
    // is accepted, and bootLumo runs within this same call.
    case Lumo::FirmwareState::BootROM:
        if (!_triggerLogCollection(Lumo::LogDumpReason::DumpAllExistingLogsIfCrashlog,
                                   "GVLumo::setStateFromUnknownToHost: FWState::BootROM - triggering dump logs")) {
            abortWith("Failed to dump existing logs, aborting ostrand", "Failed to dump exisitng logs");
        }
        storeState(State::PreBoot);
        setState(Event::StartBoot);
        return;
    case Lumo::FirmwareState::FirmwareLogCollectionInProgress:
        // The debug manager's outcome drives the next step; a crash log that never comes ends in
        // a reset rather than a wait that holds the system awake.
        storeState(State::ErrorHandling);
        fRecovery->startLogCollectionCompletedTimer();
        return;
    // As in the BootROM case the logs are requested first, but the boot is left to the recovery,
    // which is told that Boot is the next step.
    case Lumo::FirmwareState::FirmwareCrashed:
        if (!_triggerLogCollection(
                Lumo::LogDumpReason::DumpAllExistingLogsIfCrashlog,
                "GVLumo::setStateFromUnknownToHost: FWState::FirmwareCrashed - triggering dump logs")) {
            abortWith("Failed to dump exisiting logs, aborting ostrand", "Failed to dump exisiting logs");
        }
        storeState(State::ErrorHandling);
        fRecovery->errorHandlingRoutine(NextStep::Boot);
        return;
    // No event is raised here: the state stays Error once the fatal collection has been triggered,
    // until something else moves it.
    case Lumo::FirmwareState::Error:
        storeState(State::Error);
        if (!_triggerLogCollection(Lumo::LogDumpReason::TriggerFatal,
                                   "GVLumo::setStateFromUnknownToHost: FWState::Error - triggering fatal crashLog")) {
            abortWith("Failed to trigger fatal crashLog, aborting ostrand", "Failed to trigger fatal crashLog");
        }
        return;
    default:
        return;
    }
}

void GVLumo::setStateFromPreBoot(Event event) {
    switch (event) {
    case Event::HostStartup:
        return logAlreadyStarted();
    case Event::StartBoot:
        // Booting must be in place before bootLumo runs, because the result is raised as an event
        // straight afterwards and has to be handled there.
        storeState(State::Booting);
        postStateEvent(LumoState::BootStarted);
        return setState(bootLumo() ? Event::BootSuccess : Event::BootError);
    // Stores Error and raises the same event again, so that setStateFromError takes over and moves
    // on to ErrorHandling. The state thus goes PreBoot, Error, ErrorHandling in one call.
    case Event::FatalChipError:
        storeState(State::Error);
        postStateEvent(LumoState::FirmwareCrash);
        return setState(Event::FatalChipError);
    // The timer is cancelled before the boot begins; left running, it could still fire after the
    // reset had already been dealt with.
    case Event::ChipReset:
        fRecovery->cancelBootROMTimer();
        return setState(Event::StartBoot);
    case Event::Configure:
        return logConfigurationIgnored();
    default:
        abortUnexpected(event);
    }
}

void GVLumo::setStateFromBooting(Event event) {
    switch (event) {
    case Event::HostStartup:
        return logAlreadyStarted();
    case Event::BootSuccess:
        return bootSuccessSequence();
    // In Error this event only posts deferredBootError. That block is queued ahead of the
    // BootError report below, so the fatal collection is triggered before the owner hears of the
    // failure.
    case Event::BootError:
        storeState(State::Error);
        setState(Event::BootError);
        return postStateEvent(LumoState::BootError);
    case Event::FatalChipError:
        storeState(State::Error);
        setState(Event::FatalChipError);
        return postStateEvent(LumoState::FirmwareCrash);
    // A reset during the boot is logged and dropped: the state stays Booting, and the boot's own
    // result decides what follows.
    case Event::ChipReset:
        log().error("Unexpected chip reset event received while booting");
        return;
    case Event::Configure:
        return logConfigurationIgnored();
    default:
        abortUnexpected(event);
    }
}

void GVLumo::setStateFromPrepareForService(Event event) {
    switch (event) {
    case Event::HostStartup:
        return logAlreadyStarted();
    // The three events share the move to Error and are then raised again, where they part:
    // BootError posts a fatal log collection, a handshake error ends the process, and ChipReset
    // collects firmware logs and boots again.
    case Event::BootError:
    case Event::LumoServiceHandshakeError:
    case Event::ChipReset:
        storeState(State::Error);
        postStateEvent(LumoState::RuntimeError);
        return setState(event);
    // The handshake ends the bring-up, so the recovery assertion is released here. A later failure
    // in Ready has to take a new one.
    case Event::LumoServiceHandshakeSuccess:
        storeState(State::Ready);
        fRecoveryAssertion.reset();
        return postStateEvent(LumoState::Ready);
    case Event::FatalChipError:
        storeState(State::Error);
        postStateEvent(LumoState::FirmwareCrash);
        return setState(Event::FatalChipError);
    case Event::Configure:
        return updateConfiguration();
    default:
        abortUnexpected(event);
    }
}

void GVLumo::setStateFromReady(Event event) {
    switch (event) {
    case Event::HostStartup:
        return logAlreadyStarted();
    case Event::FatalChipError:
    // The bring-up's assertion was released on reaching Ready, so a new one is taken before
    // recovery starts. A reset is reported as RuntimeError and goes on to a new boot; a fatal
    // error is reported as FirmwareCrash, gives up the comms ownership and ends in ErrorHandling.
    case Event::ChipReset: {
        const State state = fCurrentState;
        takeRecoveryAssertion(platform::format("GVLumo failed to take assertion. state %s, event: %s, aborting ostrand",
                                               stateName(state), eventName(event)));
        storeState(State::Error);
        if (event == Event::ChipReset) {
            postStateEvent(LumoState::RuntimeError);
        } else {
            postStateEvent(LumoState::FirmwareCrash);
            (void)deassertUWBCommsOwnership();
        }
        return setState(event);
    }
    case Event::Configure:
        return updateConfiguration();
    default:
        abortUnexpected(event);
    }
}

// Several handlers store Error and raise their event again, so this is where the kind of failure
// selects the recovery.
void GVLumo::setStateFromError(Event event) {
    switch (event) {
    case Event::HostStartup:
        return logAlreadyStarted();
    case Event::StartBoot:
        log().notice("GVLumo, in error state, but getting StartBoot dispatch block that is executed after the state "
                     "changed to error due to firmware issues");
        return;
    // Posted rather than run at once, so the transition that raised the event finishes first. The
    // block has to check the state again when it runs.
    case Event::BootError:
        return post([this, event] { deferredBootError(event); });
    case Event::LumoServiceHandshakeError:
        abortWith("Lumo Service Handshake Error. Cannot proceeed. Aborting ostrand.", "LumoServiceHandshakeError");
    // Only the state changes here; no collection or reset is started by this branch.
    case Event::FatalChipError:
        log().error("Error state - FatalChipError. Start error handling.");
        return storeState(State::ErrorHandling);
    // Firmware logs are requested before the new boot. PreBoot must be stored before StartBoot is
    // raised, because Error ignores that event and the chip would stay down.
    case Event::ChipReset:
        if (!_triggerLogCollection(Lumo::LogDumpReason::DumpFirmwareLogsOnly,
                                   "GVLumo::setStateFromError: Event::" + eventName(event) +
                                       " triggering firmware log collection.")) {
            abortWith("Failed to dump firmware logs, aborting ostrand", "Failed to dump firmware logs");
        }
        storeState(State::PreBoot);
        return setState(Event::StartBoot);
    case Event::Configure:
        return logConfigurationIgnored();
    default:
        abortUnexpected(event);
    }
}

void GVLumo::deferredBootError(Event event) {
    // Blocks queued earlier may have run since the failure. A deactivation, for example, leaves
    // the state Off, and a fatal collection would then act on a chip the owner has shut down.
    if (fCurrentState != State::Error) {
        log().error("GVLumo is no longer in Error. Ignoring the event.");
        return;
    }
    const std::string reason = "GVLumo::setStateFromError: Event::" + eventName(event) + " triggering fatal crash log.";
    if (!_triggerLogCollection(Lumo::LogDumpReason::TriggerFatal, reason)) {
        abortWith("Failed to trigger fatal crash logs, aborting ostrand", "Failed to trigger fatal crash logs");
    }
    // Set only once the collection was accepted. The recovery was given this field when it was
    // built, so the request for a reset reaches it that way.
    fResetAfterLogCollection = true;
}

// No event handled here changes the state, so repeated failures cannot start a second recovery.
// The way out is a direct store, by the recovery through its link or by deactivation.
void GVLumo::setStateFromErrorHandling(Event event) {
    switch (event) {
    case Event::HostStartup:
        return logAlreadyStarted();
    case Event::StartBoot:
        log().notice("GVLumo, in error handling state, but getting StartBoot dispatch block that is executed after "
                     "the state changed to error due to firmware issues");
        return;
    case Event::BootError:
        log().error("Event - BootError. Already in ErrorHandling state, ignoring.");
        return;
    case Event::FatalChipError:
        log().error("Error state - FatalChipError. Already in ErrorHandling state, ignoring.");
        return;
    case Event::ChipReset:
        log().error("Event - ChipReset. Already in ErrorHandling state, ignoring.");
        return;
    case Event::Configure:
        return logConfigurationIgnored();
    default:
        abortUnexpected(event);
    }
}

void GVLumo::setStateFromOff(Event event) {
    // The filter has to come before the shared handler, which would apply a Configure and end the
    // process on events it does not list. With the chip off, those are logged and ignored.
    if (event != Event::ChipReset && event != Event::FatalChipError) {
        log().error("GVLumo unexpected event while in state: %s, event: %s, ignoring", stateName(fCurrentState),
                    eventName(event));
        return;
    }
    // The same recovery as from Ready.
    setStateFromReady(event);
}
