// From a cold start to Ready on the simulated device, and the boots that go otherwise.
#include "LumoParameterCache.h"
#include "gvlumo_rig.h"
#include "platform/testing/fresh_process.h"

namespace gvlumotest {
namespace {

using platform::Value;

constexpr uint32_t kResetJobs = 39;
constexpr uint32_t kCheckIn = 40;
constexpr uint32_t kOwnership = 209;
constexpr uint32_t kMacAddress = 211;
constexpr uint32_t kSleep = 212;
constexpr uint32_t kCalDataPushed = 213;

// A single-item set-config command carrying one power row: header word, count, id 31, length.
std::vector<uint8_t> powerRowCommand(const TxPowerTableRow &row) {
    std::vector<uint8_t> bytes{0x05, 0x40, 0x00, 0x00, 1, 31, 23};
    bytes.insert(bytes.end(), row.begin(), row.end());
    return bytes;
}

TEST(GVLumoColdStart, BootsConfiguresAndHandsTheChipToTheSupervisor) {
    Rig rig;
    const auto events = rig.activateUntil(LumoState::Ready);
    EXPECT_EQ(events, (std::vector<LumoState>{LumoState::AOPJobsReset, LumoState::BootStarted,
                                              LumoState::BootSuccessful, LumoState::Ready}));
    EXPECT_EQ(rig.lumo->currentState(), GVLumo::State::Ready);

    // The jobs reset, then the first check-in as soon as the timer started, then one per fire.
    auto commands = rig.device->supervisor()->commandsReceived();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], kResetJobs);
    EXPECT_EQ(commands[1], kCheckIn);
    const auto timers = rig.timers.made();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0]->interval(), std::chrono::nanoseconds(2'500'000'000));
    EXPECT_EQ(timers[0]->leeway(), std::chrono::nanoseconds(1'000'000));
    timers[0]->fire();
    timers[0]->fire();
    rig.drain();
    EXPECT_EQ(rig.supervisorCommands(kCheckIn), 3u);

    // The chip is the host's during the boot and the supervisor's at the end.
    const auto ownership = rig.propertyWrites(kOwnership);
    ASSERT_GE(ownership.size(), 3u);
    EXPECT_EQ(ownership.front(), std::vector<uint8_t>{1}); // the start-up
    EXPECT_EQ(ownership[1], std::vector<uint8_t>{0});      // the boot
    EXPECT_EQ(ownership.back(), std::vector<uint8_t>{1});
    EXPECT_EQ(rig.device->supervisor()->property(kOwnership), std::vector<uint8_t>{1});
    EXPECT_EQ(rig.device->supervisor()->property(kCalDataPushed), std::vector<uint8_t>{1});
    EXPECT_TRUE(rig.logs.contains("GVLumo: hasCalDataBeenPushed 1"));
    EXPECT_EQ(rig.device->supervisor()->property(kSleep), std::vector<uint8_t>{1});
    EXPECT_EQ(rig.device->supervisor()->property(kMacAddress), std::vector<uint8_t>(kMac.begin(), kMac.end()));
    EXPECT_TRUE(rig.logs.contains("GVLumo::setLumoConnectionlessMacAddress: 0x0000060504030201"));

    // The hello, cached.
    EXPECT_EQ(rig.device->chip()->hostSoftwareVersion(), "tolvik");
    const auto hello = LumoParameterCache::instance().helloResponse();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->firmwareVersion.substr(0, rig.device->chip()->options().firmwareVersion.size()),
              rig.device->chip()->options().firmwareVersion);

    // Sleep allowed, firmware logging switched off (a non-internal device without preferences).
    EXPECT_EQ(rig.chipCommandsOf(0, 6),
              (std::vector<std::vector<uint8_t>>{{0x06, 0x40, 0x00, 0x00, 1, 1, 0, 0, 0, 0}}));
    EXPECT_EQ(rig.chipCommandsOf(1, 84), (std::vector<std::vector<uint8_t>>{{0x54, 0x44, 0x00, 0x00, 0x01, 0x08}}));

    // One 30-byte write per power row in order, the four parameters, the coexistence bit.
    const LumoConfig config = standardConfig();
    const auto writes = rig.setConfigCommands();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].size(), 30u);
    EXPECT_EQ(writes[0], powerRowCommand(config.txPowerTable[0]));
    EXPECT_EQ(writes[1], powerRowCommand(config.txPowerTable[1]));
    EXPECT_EQ(writes[2], (std::vector<uint8_t>{0x05, 0x40, 0x00, 0x00, 4, 4, 1, 2, 21, 1, 2, 22, 1, 3, 26, 1, 3}));
    EXPECT_EQ(writes[3], (std::vector<uint8_t>{0x05, 0x40, 0x00, 0x00, 1, 23, 4, 0x07, 0x00, 0x00, 0x00}));
    EXPECT_EQ(rig.chipCommandsOf(0, 4).size(), 1u); // the mask read
    EXPECT_EQ(rig.device->chip()->configValue(23), (std::vector<uint8_t>{0x07, 0x00, 0x00, 0x00}));

    // Recovery held from the start-up until Ready.
    EXPECT_EQ(rig.powerAssertions->createdCount(), 1u);
    EXPECT_TRUE(rig.powerAssertions->held().empty());
    EXPECT_TRUE(rig.transactions->openNames().empty());

    const auto result = rig.analyticsEvents("com.quenta.ostrand.LumoBootResult");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].payload.at("BootSuccess"), Value(1));
    const auto dump = rig.analyticsEvents("com.quenta.ostrand.LumoHostTriggeredLogCollection");
    ASSERT_EQ(dump.size(), 1u);
    EXPECT_EQ(dump[0].payload.at("LogCollectionType"), Value(3));
    EXPECT_EQ(dump[0].payload.at("Result"), Value(0));
    EXPECT_TRUE(rig.recovery->stepsTaken().empty());
}

TEST(GVLumoColdStart, FirmwareAlreadyRunningIsNotLoadedAgain) {
    Rig rig;
    rig.toReady();
    rig.lumo.reset(); // the daemon restarts; the chip keeps running
    rig.events.clear();
    const size_t calDataWrites = rig.propertyWrites(kCalDataPushed).size();

    const auto events = rig.activateUntil(LumoState::Ready);
    EXPECT_EQ(events, (std::vector<LumoState>{LumoState::AOPJobsReset, LumoState::BootStarted,
                                              LumoState::BootSuccessful, LumoState::Ready}));
    EXPECT_EQ(rig.propertyWrites(kCalDataPushed).size(), calDataWrites);
    EXPECT_EQ(rig.analyticsEvents("com.quenta.ostrand.LumoBootResult").size(), 1u);
    EXPECT_TRUE(rig.logs.contains("GVLumo: Firmware State: FirmwareRunning"));
    EXPECT_EQ(rig.device->supervisor()->property(kOwnership), std::vector<uint8_t>{1});
}

TEST(GVLumoColdStart, ABootThatNeverSignalsIsReportedAndCollected) {
    Rig::Setup setup;
    setup.chipFaults = [](sim::ChipFaults &f) { f.noUWBInitDone = true; };
    setup.waits.uwbInitDone = std::chrono::milliseconds(50);
    Rig rig(setup);
    const auto events = rig.activateUntil(LumoState::BootError);
    EXPECT_EQ(events, (std::vector<LumoState>{LumoState::AOPJobsReset, LumoState::BootStarted, LumoState::BootError}));

    const auto failure = rig.analyticsEvents("com.quenta.ostrand.LumoBootFailure");
    ASSERT_EQ(failure.size(), 1u);
    const platform::Dictionary &fields = failure[0].payload;
    EXPECT_EQ(fields.size(), 8u);
    for (const char *key : {"BootReturnValue", "DriverState", "BootStatusRegister", "CalibrationReturnValue",
                            "SendCalibrationTimeout", "SetCalDataPushedFalseFailure", "SetCalDataPushedTrueFailure"}) {
        ASSERT_EQ(fields.count(key), 1u) << key;
        EXPECT_TRUE(fields.at(key).isInteger()) << key;
    }
    EXPECT_EQ(fields.at("UWBInitDoneTimeout"), Value(1));
    EXPECT_EQ(fields.at("BootReturnValue"), Value(0));
    const auto result = rig.analyticsEvents("com.quenta.ostrand.LumoBootResult");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].payload.at("BootSuccess"), Value(0));

    // A later block starts the fatal collection, which resets the chip once it succeeds.
    ASSERT_TRUE(eventually([&] { return rig.lumo->currentState() == GVLumo::State::ErrorHandling; }));
    rig.drain();
    EXPECT_TRUE(rig.link().resetAfterLogCollection);
    EXPECT_TRUE(rig.logs.contains("GVLumo::setStateFromError: Event::BootError triggering fatal crash log."));
    EXPECT_EQ(rig.powerAssertions->held().size(), 1u);
}

// Bring-up hands booter file 1 to the parameter cache whatever it holds, so that the solution
// provider hears of it and takes the forward tables or, without them, its built-in ones.
TEST(GVLumoColdStart, CalibrationFileOneReachesTheParameterCache) {
    struct Case {
        const char *name;
        std::optional<std::vector<uint8_t>> fileOne; // absent: the device's own calibration
        bool allTables;
        const char *line;
    };
    const Case cases[] = {
        {"the device's calibration", std::nullopt, true, "4 of 4 AoA-to-PDOA tables"},
        {"not a calibration file", std::vector<uint8_t>{'n', 'o', 'p', 'e'}, false, "calibration refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::expectInFreshProcess([&c] {
            Rig rig;
            if (c.fileOne) {
                rig.device->chip()->setCalibrationFile(1, *c.fileOne);
            }
            rig.toReady();
            EXPECT_TRUE(rig.logs.contains(c.line));
            std::optional<bool> allTables;
            LumoParameterCache::instance().readLumoCalFileParser([&](const LumoCalFileParser *parser) {
                if (parser) {
                    allTables = parser->hasAllTables();
                }
            });
            EXPECT_EQ(allTables, c.allTables);
        });
    }
}

} // namespace
} // namespace gvlumotest
