// Activation's outcomes and the preferences read at bring-up.
#include <filesystem>

#include "gvlumo_rig.h"
#include "platform/paths.h"
#include "platform/testing/fresh_process.h"

namespace gvlumotest {
namespace {

using State = GVLumo::State;

constexpr uint32_t kGoodbye = 41;

// The three cases end with the same Off event but not in the same state: a missing chip or
// firmware file gives Unavailable, which refuses later activations, while a missing booter gives
// Off, from which activate() may be tried again.
TEST(GVLumoActivation, OutcomesWithoutAChipItsFilesOrItsBooter) {
    struct Case {
        const char *name;
        bool chipPresent;
        // Null when nothing is to be removed.
        const char *removed; // under the state root
        const char *line;
        State state;
        // Without the booter the jobs reset is absent too, since the activation fails before it
        // reaches the supervisor.
        std::vector<LumoState> events;
        size_t goodbyes; // none without a supervisor connection
    };
    const Case cases[] = {
        {"no chip",
         false,
         nullptr,
         "Device does not have chip. Setting state to UNAVAILABLE.",
         State::Unavailable,
         {LumoState::AOPJobsReset, LumoState::Off},
         1},
        {"no firmware file",
         true,
         GVLumo::kFirmwarePath,
         "No Lumo firmware present. Setting state to UNAVAILABLE.",
         State::Unavailable,
         {LumoState::AOPJobsReset, LumoState::Off},
         1},
        {"no booter",
         true,
         sim::Device::kBooterPath,
         "Failed to connect to Lumo AOP services. Setting state to OFF.",
         State::Off,
         {LumoState::Off},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig::Setup setup;
        setup.chip.present = c.chipPresent;
        Rig rig(setup);
        if (c.removed != nullptr) {
            // remove() returns false for a file that was not there, so this also proves that the
            // rig had installed it and that the case tests its absence.
            ASSERT_TRUE(std::filesystem::remove(platform::resolvePath(c.removed)));
        }
        EXPECT_EQ(rig.activateUntil(LumoState::Off), c.events);
        // The Off event can arrive before the rest of the activation's work is done; draining the
        // queue settles the state, the log and the supervisor's commands.
        rig.drain();
        EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, c.line));
        EXPECT_EQ(rig.lumo->currentState(), c.state);
        EXPECT_EQ(rig.supervisorCommands(kGoodbye), c.goodbyes);
        // These activations end before calibration, and none of them counts as a failure to
        // recover from or to alert the user about.
        EXPECT_TRUE(rig.device->chip()->pushedCalibrationFiles().empty());
        EXPECT_TRUE(rig.recovery->stepsTaken().empty());
        EXPECT_EQ(rig.recovery->alertsShown(), 0);
    }
}

// The alert is shown once in the life of the process, whatever the controller.
TEST(GVLumoActivation, AFailedUpdateMakesTheChipUnavailableAndAlertsOncePerProcess) {
    platform::testing::expectInFreshProcess([] {
        // Each run builds its own rig and controller, so only something held by the process can
        // carry over from the first to the second.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            Rig::Setup setup;
            setup.chipFaults = [](sim::ChipFaults &f) { f.failedForward = true; };
            Rig rig(setup);
            EXPECT_EQ(rig.activateUntil(LumoState::Off),
                      (std::vector<LumoState>{LumoState::AOPJobsReset, LumoState::Off}));
            rig.drain();
            EXPECT_EQ(rig.lumo->currentState(), State::Unavailable);
            EXPECT_TRUE(rig.logs.contains("Lumo failed to update. Setting state to UNAVAILABLE."));
            // The recorder belongs to the rig and starts at zero: run 0 shows the alert, and run 1
            // ends in the same state without it.
            EXPECT_EQ(rig.recovery->alertsShown(), run == 0 ? 1 : 0);
        }
    });
}

TEST(GVLumoActivation, IsRefusedOutsideUnknownToHostAndOff) {
    Rig rig;
    rig.toReady();
    rig.lumo->activate();
    rig.drain();
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, "Called GVLumo::activate while in state == Ready"));

    // The state is stored from the controller's queue, so the write cannot overlap work running
    // there.
    rig.onQueue([&] { rig.link().storeState(State::Booting); });
    rig.lumo->activate();
    rig.drain();
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, "Called GVLumo::activate while in state == Booting"));
    // A refusal leaves the state as it was.
    EXPECT_EQ(rig.lumo->currentState(), State::Booting);

    rig.onQueue([&] { rig.link().storeState(State::Unavailable); });
    rig.lumo->activate();
    rig.drain();
    // Unavailable has its own message, unlike the other refused states, which are named in the log
    // line.
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, "GVLumo is unavailable to provide services"));
    EXPECT_EQ(rig.lumo->currentState(), State::Unavailable);
    // The one result comes from toReady(); none of the refused calls booted the chip.
    EXPECT_EQ(rig.analyticsEvents("com.quenta.ostrand.LumoBootResult").size(), 1u);
}

TEST(GVLumoActivation, AgainFromOffBringsTheChipBack) {
    Rig rig;
    rig.toReady();
    rig.lumo->deactivate();
    rig.events.waitFor(LumoState::Off);
    EXPECT_EQ(rig.lumo->currentState(), State::Off);
    // The check-in timer of the first bring-up ends with the deactivation, and the second bring-up
    // makes its own, hence two at the end.
    EXPECT_TRUE(rig.timers.made()[0]->cancelled());
    // Drops the events of the first run, so the list below holds the second activation alone.
    rig.events.clear();

    // The whole boot is repeated from Off, starting with the jobs reset.
    EXPECT_EQ(rig.activateUntil(LumoState::Ready),
              (std::vector<LumoState>{LumoState::AOPJobsReset, LumoState::BootStarted, LumoState::BootSuccessful,
                                      LumoState::Ready}));
    EXPECT_EQ(rig.timers.made().size(), 2u);
}

TEST(GVLumoPreferences, FirmwareLogsAndSleepFollowTheirKeys) {
    struct Case {
        const char *name;
        // Empty leaves the key unset, which is not the same as false: both switch the logs off,
        // but only a set key gives the OVERRIDE line.
        std::optional<bool> firmwareLogs;
        std::optional<bool> sleep;
        // 264 is 0x0108, the bytes 0x01, 0x08 that end the command checked in the cold-start test.
        int logSetting; // -1: none sent
        const char *logLine;
        uint8_t sleepEnable;
        uint8_t sleepProperty;
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, 264, "GVLumo: firmware logging config: disabled", 1, 1},
        {"logs on", true, std::nullopt, -1, "GVLumo: OVERRIDE: firmware logging config: enabled", 1, 1},
        {"logs off", false, true, 264, "GVLumo: OVERRIDE: firmware logging config: disabled", 1, 1},
        {"sleep off", std::nullopt, false, 264, "GVLumo: firmware logging config: disabled", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The preferences are read during bring-up, so they have to be set before toReady().
        if (c.firmwareLogs) {
            rig.setPreference("lumoEnableFirmwareLogs", *c.firmwareLogs);
        }
        if (c.sleep) {
            rig.setPreference("enableLumoFirmwareSleep", *c.sleep);
        }
        rig.toReady();
        EXPECT_TRUE(rig.logs.contains(c.logLine));
        EXPECT_EQ(rig.device->chip()->logSetting(), c.logSetting);
        // Enabled logs need no command, so "logs on" expects 0 here and the other cases 1.
        EXPECT_EQ(rig.chipCommandsOf(1, 84).size(), c.logSetting < 0 ? 0u : 1u);
        const auto sleep = rig.chipCommandsOf(0, 6);
        // Sleep is sent in either case: switching it off means a command with 0 in its fifth byte,
        // not a command left out. The supervisor's property has to agree with it.
        ASSERT_EQ(sleep.size(), 1u);
        EXPECT_EQ(sleep[0], (std::vector<uint8_t>{0x06, 0x40, 0x00, 0x00, c.sleepEnable, 1, 0, 0, 0, 0}));
        EXPECT_EQ(rig.device->supervisor()->property(212), std::vector<uint8_t>{c.sleepProperty});
    }
}

TEST(GVLumoPreferences, CrashLogsFollowTheirKey) {
    Rig rig;
    rig.setPreference("lumoSaveCrashLogs", true);
    rig.toReady();
    EXPECT_TRUE(rig.logs.contains("GVLumo: OVERRIDE: crash log config: enabled"));
}

} // namespace
} // namespace gvlumotest
