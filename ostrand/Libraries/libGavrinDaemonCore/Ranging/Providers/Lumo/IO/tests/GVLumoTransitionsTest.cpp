// The state machine's rows, each event raised the way the recovery raises it, and the start-up
// with the firmware in each of its states.
#include "gvlumo_rig.h"

namespace gvlumotest {
namespace {

using Event = GVLumo::Event;
using State = GVLumo::State;

// Puts the controller in a state, raises one event there, and waits for what the queue does.
void raise(Rig &rig, State from, Event event) {
    rig.onQueue([&] {
        // Releases what an earlier raise() left held; otherwise the callers' counts of held
        // assertions, expected to be 0 or 1, would include it.
        rig.link().recoveryAssertion.reset();
        rig.link().storeState(from);
    });
    // Cleared after the state is stored and before the event is raised, so what the lists hold
    // afterwards comes from this event. Recovery steps, timer counts and analytics are not cleared
    // here and add up from one call to the next.
    rig.events.clear();
    rig.logs.clear();
    rig.onQueue([&] { rig.link().setState(event); });
    rig.drain(); // the notifications, posted behind
}

// One boot serves the whole table, since raise() stores each row's starting state over whatever
// the previous row left behind. The rows can therefore be reordered or extended without regard to
// their neighbours.
TEST(GVLumoTransitions, RowsThatLogOrMoveWithoutWork) {
    Rig rig;
    rig.toReady();
    // What one row expects: the state afterwards, the exact list of owner events (an empty list
    // means the owner hears nothing), a piece of text the log must contain, and whether a power
    // assertion is held at the end.
    struct Case {
        State from;
        Event event;
        State to;
        std::vector<LumoState> events;
        const char *line;
        bool assertionTaken;
    };
    const char *kAlready = "GVLumo, already started, ignoring HostStartup";
    // A fatal chip error leads to ErrorHandling from each state listed with it, but the side
    // effects differ. From Ready and Off an assertion is taken and FirmwareCrash sent; from
    // PreBoot, Booting and PrepareForService FirmwareCrash is sent without an assertion; from
    // Error and ErrorHandling the owner hears nothing. The row that casts 9 to Event expects the
    // log to name it HostStartup.
    const Case cases[] = {
        {State::UnknownToHost,
         Event::StartBoot,
         State::UnknownToHost,
         {},
         "GVLumo::setStateFromUnknownToHost ignoring unexpected event while in state: UnknownToHost, event: StartBoot",
         false},
        {State::UnknownToHost,
         static_cast<Event>(9),
         State::UnknownToHost,
         {},
         "ignoring unexpected event while in state: UnknownToHost, event: HostStartup",
         false},
        {State::PreBoot, Event::HostStartup, State::PreBoot, {}, kAlready, false},
        {State::PreBoot,
         Event::FatalChipError,
         State::ErrorHandling,
         {LumoState::FirmwareCrash},
         "Error state - FatalChipError. Start error handling.",
         false},
        {State::Booting, Event::HostStartup, State::Booting, {}, kAlready, false},
        {State::Booting,
         Event::ChipReset,
         State::Booting,
         {},
         "Unexpected chip reset event received while booting",
         false},
        {State::Booting,
         Event::FatalChipError,
         State::ErrorHandling,
         {LumoState::FirmwareCrash},
         "Error state - FatalChipError. Start error handling.",
         false},
        {State::PrepareForService, Event::HostStartup, State::PrepareForService, {}, kAlready, false},
        {State::PrepareForService,
         Event::FatalChipError,
         State::ErrorHandling,
         {LumoState::FirmwareCrash},
         "Error state - FatalChipError. Start error handling.",
         false},
        {State::Ready, Event::HostStartup, State::Ready, {}, kAlready, false},
        {State::Ready,
         Event::FatalChipError,
         State::ErrorHandling,
         {LumoState::FirmwareCrash},
         "GVLumo: deassertUWBCommsOwnership",
         true},
        {State::Error, Event::HostStartup, State::Error, {}, kAlready, false},
        {State::Error,
         Event::StartBoot,
         State::Error,
         {},
         "GVLumo, in error state, but getting StartBoot dispatch block",
         false},
        {State::Error,
         Event::FatalChipError,
         State::ErrorHandling,
         {},
         "Error state - FatalChipError. Start error handling.",
         false},
        {State::ErrorHandling, Event::HostStartup, State::ErrorHandling, {}, kAlready, false},
        {State::ErrorHandling,
         Event::StartBoot,
         State::ErrorHandling,
         {},
         "GVLumo, in error handling state, but getting StartBoot dispatch block",
         false},
        {State::ErrorHandling,
         Event::BootError,
         State::ErrorHandling,
         {},
         "Event - BootError. Already in ErrorHandling state, ignoring.",
         false},
        {State::ErrorHandling,
         Event::FatalChipError,
         State::ErrorHandling,
         {},
         "Error state - FatalChipError. Already in ErrorHandling state, ignoring.",
         false},
        {State::ErrorHandling,
         Event::ChipReset,
         State::ErrorHandling,
         {},
         "Event - ChipReset. Already in ErrorHandling state, ignoring.",
         false},
        {State::Off,
         Event::HostStartup,
         State::Off,
         {},
         "GVLumo unexpected event while in state: Off, event: HostStartup, ignoring",
         false},
        {State::Off,
         Event::BootSuccess,
         State::Off,
         {},
         "GVLumo unexpected event while in state: Off, event: BootSuccess, ignoring",
         false},
        {State::Off,
         Event::FatalChipError,
         State::ErrorHandling,
         {LumoState::FirmwareCrash},
         "GVLumo: deassertUWBCommsOwnership",
         true},
        {State::Unavailable,
         Event::ChipReset,
         State::Unavailable,
         {},
         "GVLumo unexpected event while in state: Unavailable, event: ChipReset, ignoring",
         false},
        {State::Unavailable,
         Event::HostStartup,
         State::Unavailable,
         {},
         "GVLumo unexpected event while in state: Unavailable, event: HostStartup, ignoring",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(stateName(c.from) + " + " + eventName(c.event));
        raise(rig, c.from, c.event);
        EXPECT_EQ(rig.lumo->currentState(), c.to);
        // Compares the whole list, so an additional or repeated event fails the row just as a
        // missing one does.
        EXPECT_EQ(rig.events.items(), c.events);
        EXPECT_TRUE(rig.logs.contains(c.line));
        EXPECT_EQ(rig.powerAssertions->held().size(), c.assertionTaken ? 1u : 0u);
    }
    // Steps accumulate over the loop, so one check at the end covers every row: even those that
    // end in ErrorHandling must not have asked the recovery for a next step.
    EXPECT_TRUE(rig.recovery->stepsTaken().empty());
}

TEST(GVLumoTransitions, AChipResetBootsAgain) {
    Rig rig;
    rig.toReady();
    // The events are listed in order from the reset up to Ready, and the flag tells whether the
    // reset also has the firmware's logs collected.
    struct Case {
        State from;
        std::vector<LumoState> events;
        bool firmwareLogsDumped;
    };
    // From PreBoot the reset simply boots, with no RuntimeError and no log collection. From Ready
    // and Off it counts as a runtime error first, so RuntimeError precedes BootStarted and one
    // collection is reported.
    const Case cases[] = {
        {State::PreBoot, {LumoState::BootStarted, LumoState::BootSuccessful, LumoState::Ready}, false},
        {State::Ready,
         {LumoState::RuntimeError, LumoState::BootStarted, LumoState::BootSuccessful, LumoState::Ready},
         true},
        {State::Off,
         {LumoState::RuntimeError, LumoState::BootStarted, LumoState::BootSuccessful, LumoState::Ready},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(stateName(c.from));
        // Analytics and timer counts grow over the whole life of the rig, so each case measures
        // its own increase. With two collections on record beforehand, a case that dumps logs must
        // end with three.
        const size_t dumps = rig.analyticsEvents("com.quenta.ostrand.LumoHostTriggeredLogCollection").size();
        const int cancels = rig.recovery->bootROMTimerCancels;
        const size_t boots = rig.analyticsEvents("com.quenta.ostrand.LumoBootResult").size();
        raise(rig, c.from, Event::ChipReset);
        // The single drain in raise() need not cover a whole boot, so this waits for Ready. It
        // cannot be satisfied by the Ready of an earlier case, because raise() emptied the list
        // before raising the event.
        EXPECT_EQ(rig.events.waitFor(LumoState::Ready), c.events);
        EXPECT_EQ(rig.lumo->currentState(), State::Ready);
        EXPECT_EQ(rig.analyticsEvents("com.quenta.ostrand.LumoBootResult").size(), boots + 1);
        const auto collections = rig.analyticsEvents("com.quenta.ostrand.LumoHostTriggeredLogCollection");
        // Asserted rather than expected, because back() below needs a collection to exist.
        ASSERT_EQ(collections.size(), dumps + (c.firmwareLogsDumped ? 1 : 0));
        if (c.firmwareLogsDumped) {
            EXPECT_EQ(collections.back().payload.at("LogCollectionType"), platform::Value(2));
            EXPECT_EQ(
                collections.back().payload.at("LogCollectionReason"),
                platform::Value("GVLumo::setStateFromError: Event::ChipReset triggering firmware log collection."));
        } else {
            // Without a log collection the reset must instead cancel the boot ROM timer, exactly
            // once.
            EXPECT_EQ(rig.recovery->bootROMTimerCancels, cancels + 1);
        }
        EXPECT_TRUE(rig.powerAssertions->held().empty()); // released at Ready
    }
}

TEST(GVLumoTransitions, ABootErrorIsCollectedInALaterBlockOnlyIfStillInError) {
    Rig rig;
    rig.toReady();
    // The drain in raise() also runs the block the event posted, so the state seen below is
    // already ErrorHandling, with the reset flag set and one assertion held.
    raise(rig, State::PrepareForService, Event::BootError);
    EXPECT_EQ(rig.events.items(), std::vector<LumoState>{LumoState::RuntimeError});
    EXPECT_EQ(rig.lumo->currentState(), State::ErrorHandling);
    EXPECT_TRUE(rig.link().resetAfterLogCollection);
    EXPECT_EQ(rig.powerAssertions->held().size(), 1u);

    // All four steps share one block, so the collection's block, posted by setState, cannot run
    // until the state has been moved on to PreBoot.
    rig.onQueue([&] {
        // Cleared because the first half left it true; the last check can then show that the
        // ignored event did not set it again.
        rig.link().resetAfterLogCollection = false;
        rig.link().storeState(State::Error);
        rig.link().setState(Event::BootError);
        rig.link().storeState(State::PreBoot); // left Error before the collection's block runs
    });
    rig.drain();
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, "GVLumo is no longer in Error. Ignoring the event."));
    EXPECT_EQ(rig.lumo->currentState(), State::PreBoot);
    EXPECT_FALSE(rig.link().resetAfterLogCollection);
}

TEST(GVLumoStartUp, TheFirmwaresStateDecidesTheFirstStep) {
    // The firmware state is the raw number the chip answers with; steps and collections are what
    // the controller must have asked for by the time its queue is drained.
    struct Case {
        const char *name;
        uint8_t firmwareState;
        State state;
        std::vector<GVLumo::NextStep> steps;
        size_t collections;
    };
    // With a collection already in progress the controller starts none of its own and takes no
    // step. After a crash it reports one collection and then asks the recovery to boot. Both end
    // in ErrorHandling.
    const Case cases[] = {
        {"log collection in progress", 2, State::ErrorHandling, {}, 0},
        {"crashed", 3, State::ErrorHandling, {GVLumo::NextStep::Boot}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig::Setup setup;
        setup.chipFaults = [&](sim::ChipFaults &f) { f.firmwareStateAnswer = c.firmwareState; };
        // Each case needs a new rig, since the answer matters while the controller starts up and
        // must be in place before activation.
        Rig rig(setup);
        EXPECT_EQ(rig.activateUntil(LumoState::AOPJobsReset), std::vector<LumoState>{LumoState::AOPJobsReset});
        // The first drain waits for blocks already queued, the second for blocks those have queued
        // in turn.
        rig.drain();
        rig.drain();
        EXPECT_EQ(rig.lumo->currentState(), c.state);
        EXPECT_EQ(rig.recovery->stepsTaken(), c.steps);
        EXPECT_EQ(rig.analyticsEvents("com.quenta.ostrand.LumoHostTriggeredLogCollection").size(), c.collections);
        EXPECT_EQ(rig.powerAssertions->held().size(), 1u); // recovery has begun
        // The recording recovery only notes the Boot step and does not carry it out, so no
        // calibration may have reached the chip.
        EXPECT_TRUE(rig.device->chip()->pushedCalibrationFiles().empty());
        EXPECT_EQ(rig.events.items(), std::vector<LumoState>{LumoState::AOPJobsReset});
    }
}

} // namespace
} // namespace gvlumotest
