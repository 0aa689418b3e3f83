// The boot-success sequence's failing steps, the configuration at bring-up and on refresh.
#include "gvlumo_rig.h"

namespace gvlumotest {
namespace {

using State = GVLumo::State;

// BootSuccessful is missing because a step that fails after the boot ends the sequence before that
// event is sent.
const std::vector<LumoState> kRuntimeErrorAtBringUp{LumoState::AOPJobsReset, LumoState::BootStarted,
                                                    LumoState::RuntimeError};

// The steps run before the configuration is asked for and before the check-in timer is made, so a
// failure in any of them leaves both untouched.
TEST(GVLumoBringUp, AFailedStepIsARuntimeErrorAndAFatalCollection) {
    struct Case {
        const char *name;
        // A case sets a fault on one side, the chip or the supervisor, and leaves the other null.
        std::function<void(sim::ChipFaults &)> chip;
        std::function<void(sim::SupervisorFaults &)> supervisor;
        const char *line;
    };
    const Case cases[] = {
        {"hello that does not decode",
         [](sim::ChipFaults &f) {
             // The key is the same pair of numbers that chipCommandsOf() takes, here the hello.
             f.commandAnswers[{0, 0}] = {std::nullopt, 40};
         },
         nullptr, "Failed to send hello."},
        {"calibration flag of two bytes", nullptr,
         [](sim::SupervisorFaults &f) {
             // Both bytes are 1, yet the flag is not accepted: the size is checked before the
             // value.
             f.propertyReads[213] = {1, 1};
         },
         "CalDataPushed property has unexpected size 2"},
        {"calibration never pushed", nullptr, [](sim::SupervisorFaults &f) { f.propertyReads[213] = {0}; },
         "Resetting chip since cal data has not been pushed"},
        {"sleep refused",
         [](sim::ChipFaults &f) {
             f.commandAnswers[{0, 6}] = {6, std::nullopt};
         },
         nullptr, "Enabling sleep failed"},
        {"log setting refused",
         [](sim::ChipFaults &f) {
             f.refusedCommands[{1, 84}] = platform::registry::kError;
         },
         nullptr, "Failed to disable firmware logging"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig::Setup setup;
        setup.chipFaults = c.chip;
        setup.supervisorFaults = c.supervisor;
        Rig rig(setup);
        EXPECT_EQ(rig.activateUntil(LumoState::RuntimeError), kRuntimeErrorAtBringUp);
        // The collection starts after the RuntimeError event, so ErrorHandling has to be waited
        // for; reading the state at once could come too early.
        ASSERT_TRUE(eventually([&] { return rig.lumo->currentState() == State::ErrorHandling; }));
        rig.drain();
        EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, c.line));
        EXPECT_EQ(rig.config->calls(), 0);
        EXPECT_TRUE(rig.link().resetAfterLogCollection);
        EXPECT_TRUE(rig.timers.made().empty());
    }
}

TEST(GVLumoBringUp, TheCalibrationMissingIsReported) {
    Rig::Setup setup;
    // A single zero byte passes the size check and reads as false, so this reaches the report that
    // the calibration is missing.
    setup.supervisorFaults = [](sim::SupervisorFaults &f) { f.propertyReads[213] = {0}; };
    Rig rig(setup);
    rig.activateUntil(LumoState::RuntimeError);
    const auto missing = rig.analyticsEvents("com.quenta.ostrand.LumoCalDataMissing");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].payload.at("HasCalDataBeenPushed"), platform::Value(false));
}

// No configuration is not an error of the chip: the controller shuts down in order, with no
// RuntimeError and no collection. The second jobs reset belongs to that shutdown.
TEST(GVLumoBringUp, WithoutAConfigurationTheControllerTurnsOff) {
    Rig::Setup setup;
    setup.config = std::nullopt;
    Rig rig(setup);
    EXPECT_EQ(rig.activateUntil(LumoState::Off),
              (std::vector<LumoState>{LumoState::AOPJobsReset, LumoState::BootStarted, LumoState::AOPJobsReset,
                                      LumoState::Off}));
    rig.drain();
    EXPECT_EQ(rig.lumo->currentState(), State::Off);
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, "Failed to produce valid lumo config parameters."));
    // The way to Off also has to release the power assertion and give the chip back to the
    // supervisor, as reaching Ready would.
    EXPECT_TRUE(rig.powerAssertions->held().empty());
    EXPECT_EQ(rig.device->supervisor()->property(209), std::vector<uint8_t>{1});
    EXPECT_TRUE(rig.setConfigCommands().empty());
}

TEST(GVLumoConfiguration, AnEmptyPowerTableIsApplied) {
    Rig::Setup setup;
    setup.config = standardConfig();
    // An empty table is a valid configuration, unlike the absent one in the test above.
    setup.config->txPowerTable.clear();
    setup.config->connectionlessMacAddress.reset();
    Rig rig(setup);
    rig.toReady();
    const auto writes = rig.setConfigCommands();
    // The standard configuration gives four writes, two of them power rows; without rows two are
    // left.
    ASSERT_EQ(writes.size(), 2u); // the four parameters and the coexistence bit
    // Byte 4 of a set-config command is its number of items, after the four header bytes.
    EXPECT_EQ(writes[0][4], 4);
    EXPECT_TRUE(rig.logs.contains("GVLumo:applyConfigOptions,regulatory,sendingPowerTable,success"));
    // Without an address the property is left alone rather than written empty.
    EXPECT_TRUE(rig.propertyWrites(211).empty());
}

// A refused row still makes the whole configuration fail, but only after the remaining parts have
// been written.
TEST(GVLumoConfiguration, ARefusedRowStopsTheTableButNotTheRest) {
    Rig::Setup setup;
    setup.config = standardConfig();
    setup.config->txPowerTable = {powerRow(10), powerRow(40), powerRow(70)};
    setup.chipFaults = [](sim::ChipFaults &f) {
        // The refusal applies to the second write of item 31, the power row, so the first row and
        // the other items go through.
        f.commandAnswers[{0, 5}] = {std::nullopt, std::nullopt, sim::ConfigWrite{31, 2}};
    };
    Rig rig(setup);
    EXPECT_EQ(rig.activateUntil(LumoState::RuntimeError), kRuntimeErrorAtBringUp);
    rig.drain();
    const auto writes = rig.setConfigCommands();
    // Rows 10 and 40, then the parameters and the coexistence bit. For a row, byte 7 is its first
    // value, after four header bytes, the count, the id and the length.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0][7], 10);
    EXPECT_EQ(writes[1][7], 40); // refused; 70 is never sent
    EXPECT_EQ(writes[2][4], 4);  // the four parameters
    EXPECT_EQ(writes[3][5], 23); // the coexistence bit
    EXPECT_EQ(rig.device->supervisor()->property(211), std::vector<uint8_t>(kMac.begin(), kMac.end()));
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error,
                                  "GVLumo::setConfigParameters: failed to set power table  failed"));
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, "Failed to apply config parameters."));
    EXPECT_FALSE(rig.logs.contains("GVLumo:applyConfigOptions,regulatory,sendingPowerTable,success"));
}

// The supervisor must hold the chip again once the configuration is written: if it refuses, the
// configuration did not take, rather than leaving a Ready controller whose chip nobody ranges with.
TEST(GVLumoConfiguration, AChipTheSupervisorDidNotTakeBackIsNoAppliedConfiguration) {
    Rig::Setup setup;
    // The start-up, the boot, the release before the configuration, then the one after it.
    setup.supervisorFaults = [](sim::SupervisorFaults &f) {
        // The 4 counts writes of property 209 from the start-up on, so adding or removing an
        // ownership write before the configuration moves the refusal to another step.
        f.refusedPropertyWrite = sim::PropertyWriteRefusal{209, 4};
    };
    Rig rig(setup);
    EXPECT_EQ(rig.activateUntil(LumoState::RuntimeError), kRuntimeErrorAtBringUp);
    rig.drain();
    EXPECT_TRUE(
        rig.logs.contains(platform::log::Level::Error, "GVLumo::setConfigParameters: assertUWBCommsOwnership failed"));
    EXPECT_NE(rig.lumo->currentState(), State::Ready);
}

TEST(GVLumoConfiguration, ARefreshInReadyWritesTheNewConfiguration) {
    Rig rig;
    rig.toReady();
    rig.events.clear();
    LumoConfig refreshed = standardConfig();
    refreshed.txPowerTable = {powerRow(90)};
    refreshed.debugLevel = 3;
    rig.config->set(refreshed);
    // The commands of the bring-up stay in the record, so the refresh is read from this index on.
    const size_t before = rig.setConfigCommands().size();
    rig.lumo->refreshConfiguration();
    rig.drain();
    const auto writes = rig.setConfigCommands();
    // One power row, the parameters and the coexistence bit.
    ASSERT_EQ(writes.size(), before + 3);
    EXPECT_EQ(writes[before][7], 90);
    // The debug level is the first of the four parameters, so its value also falls on byte 7:
    // header, count, id 4, length 1, then 3.
    EXPECT_EQ(writes[before + 1][7], 3);
    EXPECT_EQ(rig.lumo->currentState(), State::Ready);
    // A refresh that succeeds is silent: clients see no event and the state stays Ready.
    EXPECT_TRUE(rig.events.items().empty());
    EXPECT_EQ(rig.device->supervisor()->property(209), std::vector<uint8_t>{1});
}

TEST(GVLumoConfiguration, ARefreshThatCannotBeAppliedOrProducedLeavesReady) {
    {
        SCOPED_TRACE("not applied");
        Rig rig;
        rig.toReady();
        rig.events.clear();
        // Set only after Ready, because the same fault during bring-up would have stopped the rig
        // from getting there.
        rig.device->chip()->updateFaults([](sim::ChipFaults &f) { f.commandAnswers[{0, 5}] = {1, std::nullopt}; });
        rig.lumo->refreshConfiguration();
        EXPECT_EQ(rig.events.waitFor(LumoState::RuntimeError), std::vector<LumoState>{LumoState::RuntimeError});
        EXPECT_EQ(rig.lumo->currentState(), State::ErrorHandling);
        EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, "regulatory,Failed to apply config parameters."));
        const auto collections = rig.analyticsEvents("com.quenta.ostrand.LumoHostTriggeredLogCollection");
        // The first collection was made by the successful bring-up; the one at index 1 comes from
        // the failed refresh.
        ASSERT_EQ(collections.size(), 2u);
        EXPECT_EQ(collections[1].payload.at("LogCollectionType"), platform::Value(0));
        EXPECT_EQ(collections[1].payload.at("LogCollectionReason"),
                  platform::Value("Failed to apply config parameters"));
    }
    {
        SCOPED_TRACE("not produced");
        Rig rig;
        rig.toReady();
        rig.events.clear();
        rig.config->set(std::nullopt);
        rig.lumo->refreshConfiguration();
        // As at bring-up, a missing configuration turns the controller off without a RuntimeError.
        EXPECT_EQ(rig.events.waitFor(LumoState::Off),
                  (std::vector<LumoState>{LumoState::AOPJobsReset, LumoState::Off}));
        EXPECT_EQ(rig.lumo->currentState(), State::Off);
        EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error,
                                      "regulatory,Failed to produce valid lumo config parameters."));
    }
}

TEST(GVLumoConfiguration, ARefreshOutsidePrepareForServiceAndReadyIsDropped) {
    Rig rig;
    rig.toReady();
    // Bring-up has already asked for a configuration, so the check at the end compares with this
    // count instead of zero.
    const int produced = rig.config->calls();
    struct Case {
        State state;
        const char *line;
    };
    // Four of the states drop the refresh with a message of their own; Off and Unavailable report
    // it as an unexpected event.
    const Case cases[] = {
        {State::PreBoot, "GVLumo, regulatory,configuration update ignored during PreBoot"},
        {State::Booting, "GVLumo, regulatory,configuration update ignored during Booting"},
        {State::Error, "GVLumo, regulatory,configuration update ignored during Error"},
        {State::ErrorHandling, "GVLumo, regulatory,configuration update ignored during ErrorHandling"},
        {State::Off, "GVLumo unexpected event while in state: Off, event: Configure, ignoring"},
        {State::Unavailable, "GVLumo unexpected event while in state: Unavailable, event: Configure, ignoring"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Only the stored state changes, while the simulated chip stays as toReady() left it, so
        // the refusal depends on the state alone.
        rig.onQueue([&] { rig.link().storeState(c.state); });
        rig.lumo->refreshConfiguration();
        rig.drain();
        EXPECT_TRUE(rig.logs.contains(c.line));
        EXPECT_EQ(rig.lumo->currentState(), c.state);
    }
    // The state is checked before a configuration is produced, so a dropped refresh does not even
    // ask for one.
    EXPECT_EQ(rig.config->calls(), produced);
}

} // namespace
} // namespace gvlumotest
