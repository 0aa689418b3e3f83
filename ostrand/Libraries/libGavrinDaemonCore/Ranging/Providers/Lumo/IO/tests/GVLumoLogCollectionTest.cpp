// Log collection on a client's request.
#include "gvlumo_rig.h"

namespace gvlumotest {
namespace {

using Lumo::LogDumpReason;
using State = GVLumo::State;
using platform::Value;

// The payload of this event is where the tests read how a request was classed, how it ended and
// whether it was promoted.
constexpr const char *kCollectionEvent = "com.quenta.ostrand.LumoHostTriggeredLogCollection";

// Crashes the chip while the controller is off and waits until the crash log has been taken and
// the chip sits in its boot ROM, where it cannot be asked for another.
void crashWhileOff(Rig &rig) {
    // The controller must have reached Off before the chip crashes; still in Ready, it would meet
    // the crash as a failure of its own.
    rig.lumo->deactivate();
    rig.events.waitFor(LumoState::Off);
    rig.device->chip()->crash({sim::CrashLog{}});
    // A failed ASSERT returns from this helper only, not from the test that called it, which then
    // goes on with the chip in the wrong state.
    ASSERT_TRUE(eventually([&] { return rig.device->chip()->firmwareState() == sim::FirmwareState::BootROM; }));
    // Drops the events of the shutdown and the crash, so that a caller can compare the whole list
    // with what its own request causes.
    rig.events.clear();
}

TEST(GVLumoLogCollection, ABadRequestIsRefusedBeforeAnythingIsPosted) {
    Rig rig;
    rig.toReady();
    // A baseline taken after the bring-up, so the check at the end holds however many collections
    // came before.
    const size_t collections = rig.analyticsEvents(kCollectionEvent).size();
    struct Case {
        const char *name;
        LogDumpReason type;
        std::string reason;
    };
    // The first three pair a known kind with an empty reason. The last has a reason, so only its
    // kind can get it refused.
    const Case cases[] = {
        {"fatal without a reason", LogDumpReason::TriggerFatal, ""},
        {"non-fatal without a reason", LogDumpReason::TriggerNonFatal, ""},
        {"firmware logs without a reason", LogDumpReason::DumpFirmwareLogsOnly, ""},
        {"an unknown kind", static_cast<LogDumpReason>(4), "diagnostics"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has to log the error itself; a line left from the case before would satisfy
        // the check.
        rig.logs.clear();
        EXPECT_FALSE(rig.lumo->triggerLogCollection(c.type, c.reason));
        // Lets anything wrongly posted to the queue run first, otherwise the missing log line and
        // the unchanged state would prove nothing.
        rig.drain();
        EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, "Bad argument triggering log collection."));
        EXPECT_FALSE(rig.logs.contains("Request to dump logs"));
        EXPECT_EQ(rig.lumo->currentState(), State::Ready);
    }
    EXPECT_EQ(rig.analyticsEvents(kCollectionEvent).size(), collections);
    EXPECT_EQ(rig.events.items().size(), 4u); // the bring-up's only
}

TEST(GVLumoLogCollection, AFatalRequestInReadyTellsTheOwner) {
    Rig rig;
    rig.toReady();
    rig.events.clear();
    EXPECT_TRUE(rig.lumo->triggerLogCollection(LogDumpReason::TriggerFatal, "diagnostics"));
    // The wait returns the events gathered since the clear, so the equality also proves that no
    // other event came before RuntimeError.
    EXPECT_EQ(rig.events.waitFor(LumoState::RuntimeError), std::vector<LumoState>{LumoState::RuntimeError});
    rig.drain();
    EXPECT_EQ(rig.lumo->currentState(), State::ErrorHandling);
    EXPECT_EQ(rig.powerAssertions->held().size(), 1u);
    const auto collection = rig.analyticsEvents(kCollectionEvent).back();
    // The kind is reported as a number: 0 for this fatal request, and in the tests below 1 for a
    // non-fatal one and 2 for firmware logs only.
    EXPECT_EQ(collection.payload.at("LogCollectionType"), Value(0));
    EXPECT_EQ(collection.payload.at("LogCollectionReason"), Value("diagnostics"));
    EXPECT_EQ(collection.payload.at("Result"), Value(0));
    EXPECT_EQ(collection.payload.at("PromotedToFatal"), Value(0));
    EXPECT_EQ(rig.recovery->bootROMTimerCancels, 1);
}

// The Part ends the daemon here; a client's request resets and boots the chip instead.
TEST(GVLumoLogCollection, AClientsCollectionTheChipCannotGiveResetsTheChip) {
    Rig rig;
    rig.toReady();
    crashWhileOff(rig);
    // Counted after the crash, so the two events expected below belong to the request alone.
    const size_t collections = rig.analyticsEvents(kCollectionEvent).size();
    // True means only that the request was accepted. That the chip could not serve it comes out
    // later, in the logs, the analytics and the step given to recovery.
    EXPECT_TRUE(rig.lumo->triggerLogCollection(LogDumpReason::TriggerNonFatal, "diagnostics"));
    ASSERT_TRUE(eventually([&] { return !rig.recovery->stepsTaken().empty(); }));
    rig.drain();
    // The comparison covers the whole list, so a second step, such as one for each failed try,
    // would fail it.
    EXPECT_EQ(rig.recovery->stepsTaken(), std::vector<GVLumo::NextStep>{GVLumo::NextStep::ResetAndBoot});
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error,
                                  "LogCollectionStatus::TriggerFailed (non-fatal). Promoting to fatal."));
    EXPECT_TRUE(
        rig.logs.contains(platform::log::Level::Error, "Failed to trigger fatal log collection, aborting ostrand."));
    EXPECT_EQ(rig.events.items(), std::vector<LumoState>{LumoState::RuntimeError});
    EXPECT_EQ(rig.lumo->currentState(), State::ErrorHandling);

    const auto all = rig.analyticsEvents(kCollectionEvent);
    // One request gives two events: with n before it, index n is the non-fatal try and n + 1 the
    // fatal one. The ASSERT keeps both indexes in range.
    ASSERT_EQ(all.size(), collections + 2);
    const auto &nonFatal = all[collections].payload;
    EXPECT_EQ(nonFatal.at("LogCollectionType"), Value(1));
    EXPECT_EQ(nonFatal.at("Result"), Value(1));
    EXPECT_EQ(nonFatal.at("PromotedToFatal"), Value(1));
    const auto &fatal = all[collections + 1].payload;
    EXPECT_EQ(fatal.at("LogCollectionType"), Value(0));
    // The second try puts the cause of the promotion in front of the client's reason.
    // PromotedToFatal is 1 on the try that gave way and 0 on the one that replaced it.
    EXPECT_EQ(fatal.at("LogCollectionReason"),
              Value("Failed to trigger non-fatal log collection. Promoting to fatal. - diagnostics"));
    EXPECT_EQ(fatal.at("PromotedToFatal"), Value(0));
}

TEST(GVLumoLogCollection, FirmwareLogsAreDumpedAtOnceAndTheOthersOnlyInReadyOrOff) {
    Rig rig;
    rig.toReady();
    EXPECT_TRUE(rig.lumo->triggerLogCollection(LogDumpReason::DumpFirmwareLogsOnly, "diagnostics"));
    EXPECT_EQ(rig.analyticsEvents(kCollectionEvent).back().payload.at("LogCollectionType"), Value(2));

    // Writes the state directly, on the controller's queue, without a real boot that could move on
    // before the request is judged.
    rig.onQueue([&] { rig.link().storeState(State::Booting); });
    const size_t collections = rig.analyticsEvents(kCollectionEvent).size();
    // The call still returns true. The refusal because of the state shows only in the log and in
    // the event count, which stays the same.
    EXPECT_TRUE(rig.lumo->triggerLogCollection(LogDumpReason::TriggerFatal, "diagnostics"));
    rig.drain();
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error,
                                  "Tried to trigger fatal or nonfatal logs, but state is in [Booting]"));
    EXPECT_EQ(rig.analyticsEvents(kCollectionEvent).size(), collections);
    EXPECT_EQ(rig.lumo->currentState(), State::Booting);
}

TEST(GVLumoLogCollection, WithoutAChipNothingIsAsked) {
    Rig::Setup setup;
    // Without a chip the bring-up ends in Off, which is why the rig waits for that state and not
    // for Ready.
    setup.chip.present = false;
    Rig rig(setup);
    rig.activateUntil(LumoState::Off);
    // Off would allow a fatal request, so the missing chip is what refuses it. The log is read
    // before the drain, so the call itself has to write the error.
    EXPECT_FALSE(rig.lumo->triggerLogCollection(LogDumpReason::TriggerFatal, "diagnostics"));
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error,
                                  "Chip is not present or failed to connect to LumoCommMgr. Ignoring attempt to "
                                  "trigger log collection"));
    rig.drain();
    EXPECT_TRUE(rig.analyticsEvents(kCollectionEvent).empty());
}

} // namespace
} // namespace gvlumotest
