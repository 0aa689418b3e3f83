// The communication manager on the simulated device: the booter loaded at run time, the chip
// answering through its driver, the supervisor keeping its properties.
#include "LumoCommunicationMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "MessageHandlers/LumoPacketReader.h"
#include "MessageHandlers/LumoResponses.h"
#include "platform/log.h"
#include "platform/testing/gate.h"
#include "sim_device_fixture.h"

namespace {

using Lumo::ConfigParamId;
using Lumo::DebugManagerEvent;
using Lumo::LumoBootReport;
using std::chrono::milliseconds;

// The number under which the supervisor records writes of the CalDataPushed property; the tests
// use it both to filter those writes and to refuse them.
constexpr uint32_t kCalDataPushed = 213;

// Tests that withhold an event sit out these waits in full, so they set the running time of the
// failure cases. They must still be long enough for the simulated chip to answer in the successful
// ones. The other waits keep their defaults.
Lumo::LumoCommunicationWaits shortWaits() {
    Lumo::LumoCommunicationWaits waits;
    waits.uwbInitDone = milliseconds(400);
    waits.calibrationEvent = milliseconds(400);
    return waits;
}

// Header word, then the status.
std::vector<uint8_t> uwbInitDone(uint16_t status) {
    // The first two bytes are the word 0xC20D, low byte first: type 3 (event) in the top two bits,
    // group 0, message id 0x20D = 525.
    return {0x0D, 0xC2, 0x00, 0x00, static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
}

// Header word, status, the completed command, the file.
std::vector<uint8_t> commandComplete(uint16_t status, uint16_t command) {
    // Here the word is 0xC880: type 3, group 2, message id 0x80 = 128. Status and command follow
    // low byte first, so command 32 is sent as 20 00.
    return {0x80,
            0xC8,
            0x00,
            0x00,
            static_cast<uint8_t>(status),
            static_cast<uint8_t>(status >> 8),
            static_cast<uint8_t>(command),
            static_cast<uint8_t>(command >> 8),
            0x01,
            0x00};
}

// A field added to the report has to be added here as well, or a difference in it goes unnoticed.
// The tests write EXPECT_TRUE(a == b) because the templates behind EXPECT_EQ would search the
// report's own namespace and not find this operator.
bool operator==(const LumoBootReport &a, const LumoBootReport &b) {
    return a.bootReturnValue == b.bootReturnValue && a.driverState == b.driverState &&
           a.bootStatusRegister == b.bootStatusRegister && a.calibrationReturnValue == b.calibrationReturnValue &&
           a.sendCalibrationTimeout == b.sendCalibrationTimeout && a.uwbInitDoneTimeout == b.uwbInitDoneTimeout &&
           a.setCalDataPushedFalseFailure == b.setCalDataPushedFalseFailure &&
           a.setCalDataPushedTrueFailure == b.setCalDataPushedTrueFailure;
}

// Runs `happening` on a thread of its own once the condition holds (bounded).
class When {
public:
    // The condition is polled every millisecond on the new thread, so whatever it reads must be
    // safe to read while the test's thread is at work.
    When(std::function<bool()> condition, std::function<void()> happening)
        : fThread([condition = std::move(condition), happening = std::move(happening)] {
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
              while (!condition() && std::chrono::steady_clock::now() < until) {
                  std::this_thread::sleep_for(milliseconds(1));
              }
              // This runs after the five seconds are up even if the condition never held, so the
              // destructor cannot hang on the polling loop.
              happening();
          }) {}
    // Joining here means that the lambdas may capture locals by reference, provided those locals
    // are declared before this object and so are destroyed after it.
    ~When() { fThread.join(); }

private:
    std::thread fThread;
};

// Bundles a simulated device, a log capture and a manager. A test normally calls connect(), then
// load(), since firmware must be running before most commands, and then looks at the chip, the
// supervisor or the logs to see what the manager really did.
class SimRig {
public:
    explicit SimRig(sim::Chip::Options options = {}, Lumo::LumoCommunicationWaits waits = shortWaits())
        : device(options), manager(
                               false, 5, [](DebugManagerEvent) {}, {}, waits) {}

    // A failed ASSERT leaves only this helper, not the test that called it, so later checks in the
    // test still run and may fail too.
    void connect() { ASSERT_TRUE(manager.connect(true, true)); }
    // Calibration is pushed as well, so after this call the chip already lists pushed files and
    // the property already has writes. Tests that count such things compare with a number taken
    // afterwards.
    void load() {
        LumoBootReport report;
        ASSERT_TRUE(manager.loadFirmware(true, report));
    }
    // The writes keep their order, so {{0}, {1}} reads as cleared first and set later.
    std::vector<std::vector<uint8_t>> calDataPushedWrites() const {
        std::vector<std::vector<uint8_t>> writes;
        for (const auto &[type, value] : device.supervisor->propertyWrites()) {
            if (type == kCalDataPushed) {
                writes.push_back(value);
            }
        }
        return writes;
    }
    // Counts commands of group 0 only. The id is the first byte plus the low two bits of the
    // second, and the mask 0x3C picks out the group bits. For example, 05 40 counts as id 5, while
    // 54 44 has group bits set and is skipped.
    size_t commandsOf(uint16_t messageId) const {
        size_t count = 0;
        for (const auto &command : device.chip->commands()) {
            count += (command[0] | (command[1] & 0x03) << 8) == messageId && (command[1] & 0x3C) == 0 ? 1 : 0;
        }
        return count;
    }

    // Order matters: the manager is declared last, so it is built after the device it talks to and
    // destroyed before it, and the log capture covers its whole life.
    lumotest::SimDevice device;
    platform::log::CaptureSink logs;
    Lumo::LumoCommunicationMgr manager;
};

// The manager is stricter than the packet builder, which accepts 32 characters and drops the last.
// Here such a version is refused.
TEST(CommunicationMgrOnSim, HelloCarriesVersionsOfUpTo31Characters) {
    SimRig rig;
    rig.connect();
    rig.load();
    const std::string version31(31, 'v');
    EXPECT_TRUE(rig.manager.sendHelloCommand(version31));
    EXPECT_EQ(rig.device.chip->hostSoftwareVersion(), version31);

    // An unchanged command count shows that the refusal comes before anything reaches the chip.
    const size_t sent = rig.device.chip->commands().size();
    EXPECT_FALSE(rig.manager.sendHelloCommand(std::string(32, 'w')));
    EXPECT_FALSE(rig.manager.sendHelloAndDecode(std::string(32, 'w')));
    EXPECT_EQ(rig.device.chip->commands().size(), sent);

    const auto hello = rig.manager.sendHelloAndDecode("ostrand 1.0");
    ASSERT_TRUE(hello);
    EXPECT_EQ(Lumo::packet::untilNul(hello->firmwareVersion), "sim-fw 1.0.0");
    EXPECT_EQ(hello->hsiVersion(), 0x001E);
}

// Values are checked on the chip itself as well as through the manager, so a matching mistake in
// writing and reading would not go unnoticed. RFChannel is parameter 6 and Preamble is 8.
TEST(CommunicationMgrOnSim, ConfigurationIsWrittenAndReadBack) {
    SimRig rig;
    rig.connect();
    rig.load();
    EXPECT_TRUE(
        rig.manager.setLumoConfigParameters({{ConfigParamId::RFChannel, {1}}, {ConfigParamId::Preamble, {11}}}));
    EXPECT_EQ(rig.device.chip->configValue(6), std::vector<uint8_t>{1});
    EXPECT_EQ(rig.device.chip->configValue(8), std::vector<uint8_t>{11});
    EXPECT_TRUE(rig.manager.getConfig({ConfigParamId::RFChannel}));
    const auto raw = rig.manager.getConfigRaw({ConfigParamId::RFChannel, ConfigParamId::Preamble}, milliseconds(2000));
    ASSERT_TRUE(raw);
    // The decoded items are expected in the order in which the parameters were asked for.
    const auto decoded = Lumo::decodeGetConfigResponse(*raw);
    ASSERT_EQ(decoded.configItems.size(), 2u);
    EXPECT_EQ(decoded.configItems[0].value, std::vector<uint8_t>{1});
    EXPECT_EQ(decoded.configItems[1].value, std::vector<uint8_t>{11});
}

// The same session id, 7, runs through config, enable and disable. Two addresses are given because
// the config builder refuses fewer.
TEST(CommunicationMgrOnSim, RangingSessionCommandsAreAnswered) {
    SimRig rig;
    rig.connect();
    rig.load();
    Lumo::RangingConfigCommand config;
    config.session_id = 7;
    config.device_address_list = {0x1111, 0x2222};
    EXPECT_TRUE(rig.manager.sendRangeConfigCommand(config));
    EXPECT_TRUE(rig.manager.sendRangingEnableCommand({7, 0, 0, 0}));
    EXPECT_TRUE(rig.manager.sendRangingDisableCommand({7, 0}));
    EXPECT_TRUE(rig.logs.contains("Ranging session enabled, sessionID 7"));
    EXPECT_TRUE(rig.logs.contains("Ranging session disabled, sessionID 7"));
    EXPECT_TRUE(rig.manager.measureTemperature());
    EXPECT_TRUE(rig.manager.sendTxPowerBackoffCommandPacket({40, 3, -10, 1}));
}

// The answer key {0, 6} is the group and message id of the command. One fault changes only the
// response size, the other only the status, so each check in the manager is reached by itself.
TEST(CommunicationMgrOnSim, SleepEnableWantsSixBytesOfStatusZero) {
    struct Case {
        const char *name;
        std::optional<sim::CommandAnswer> answer;
        bool result;
        std::vector<const char *> logs;
    };
    const Case cases[] = {
        {"answered", std::nullopt, true, {"Sleep enable command completed successfully."}},
        {"8 bytes",
         sim::CommandAnswer{std::nullopt, 8},
         false,
         {"Size of response: 8 for sleep enable command is different from the expected size: 6",
          "Sleep Enable response failed"}},
        {"status 6", sim::CommandAnswer{6, std::nullopt}, false, {"Error response for the sleep enable command: 6"}},
    };
    // A new rig for each case keeps faults and captured logs from leaking into the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig;
        rig.connect();
        rig.load();
        if (c.answer) {
            rig.device.chip->updateFaults([&](sim::ChipFaults &f) { f.commandAnswers[{0, 6}] = *c.answer; });
        }
        EXPECT_EQ(rig.manager.sendSleepEnable(1, 1, 0), c.result);
        for (const char *log : c.logs) {
            EXPECT_TRUE(rig.logs.contains(log)) << log;
        }
        // The faults alter the answer, not the effect: the chip has taken the setting even where
        // the call returns false, so false does not mean that nothing changed.
        EXPECT_EQ(rig.device.chip->sleepEnabled(), 1);
    }
}

TEST(CommunicationMgrOnSim, LogSettingsAndLogRequest) {
    SimRig rig;
    rig.connect();
    rig.load();
    EXPECT_TRUE(rig.manager.sendLogConfig(0x0108));
    // The setting goes out high byte first, as 01 08. The chip reading back 0x0108 confirms that
    // both sides agree on that order.
    EXPECT_EQ(rig.device.chip->commands().back(), (std::vector<uint8_t>{0x54, 0x44, 0x00, 0x00, 0x01, 0x08}));
    EXPECT_EQ(rig.device.chip->logSetting(), 0x0108);
    EXPECT_TRUE(rig.manager.sendLogRequest(1));
}

TEST(CommunicationMgrOnSim, TimeSyncSamplesBothClocks) {
    SimRig rig;
    rig.connect();
    rig.load();
    const auto first = rig.manager.performTimeSync();
    // In 20 ms the chip counts about 768,000 ticks, enough to make small delays between reading
    // the two clocks insignificant in the rate below.
    std::this_thread::sleep_for(milliseconds(20));
    const auto second = rig.manager.performTimeSync();
    ASSERT_TRUE(first && second);
    EXPECT_GT(second->continuousTime, first->continuousTime);
    EXPECT_GT(second->lumoTime, first->lumoTime);
    // The chip counts 38.4 MHz ticks against the host's nanoseconds.
    const double rate = static_cast<double>(second->lumoTime - first->lumoTime) /
                        static_cast<double>(second->continuousTime - first->continuousTime);
    // 38.4 million ticks per second are 0.0384 per nanosecond. The tolerance is about 2.6 percent,
    // or roughly half a millisecond over the 20 ms gap.
    EXPECT_NEAR(rate, 0.0384, 0.001);
}

TEST(CommunicationMgrOnSim, FirmwareLoadBootsPushesCalibrationAndMarksIt) {
    SimRig rig;
    rig.connect();
    LumoBootReport report;
    // A stale value that the load must overwrite; the expected report below has 0 in this field.
    report.bootReturnValue = 99;
    ASSERT_TRUE(rig.manager.loadFirmware(true, report));
    LumoBootReport expected;
    expected.driverState = 2; // what the simulated booter reports
    expected.bootStatusRegister = 1;
    EXPECT_TRUE(report == expected);
    // The property is cleared and then set, so it does not claim pushed calibration while a load
    // is still under way or after one has failed.
    EXPECT_EQ(rig.calDataPushedWrites(), (std::vector<std::vector<uint8_t>>{{0}, {1}}));
    EXPECT_EQ(rig.device.chip->pushedCalibrationFiles(), (std::vector<int>{1, 2}));
    EXPECT_EQ(rig.device.chip->firmwareState(), sim::FirmwareState::Running);
    // The chip's own events were consumed by the load.
    EXPECT_FALSE(rig.logs.contains("No event listener, ignoring event packet"));
}

// Each case plants one fault and lists its whole effect: result, log line, report fields, property
// writes and files pushed. Together they fix the order of the load: clear the property, boot, wait
// for UWB init done, push calibration, wait for its events, set the property. A failure stops at
// its own step, so the property is never set to 1 here.
TEST(CommunicationMgrOnSim, FirmwareLoadFailuresSayWhatWentWrong) {
    struct Case {
        const char *name;
        std::function<void(SimRig &)> setUp;
        bool pushCalibration;
        bool result;
        const char *log;
        std::function<void(LumoBootReport &)> expect; // the report's fields that are set
        std::vector<std::vector<uint8_t>> calDataPushed;
        std::vector<int> pushed;
    };
    // Fills in what a successful boot leaves in the report. Cases that fail after booting start
    // from this and add their own field.
    const auto noBootFields = [](LumoBootReport &r) {
        r.driverState = 2;
        r.bootStatusRegister = 1;
    };
    const Case cases[] = {
        {"clearing CalDataPushed fails",
         [](SimRig &rig) {
             // The load ends at its first step: the boot fields stay at zero, no file is pushed,
             // and the refused write does not appear among the property writes.
             rig.device.supervisor->updateFaults(
                 [](sim::SupervisorFaults &f) { f.refusedProperties[kCalDataPushed] = platform::registry::kError; });
         },
         true,
         false,
         "failed to set CalDataPushed property to false",
         [](LumoBootReport &r) { r.setCalDataPushedFalseFailure = 1; },
         {},
         {}},
        {"boot refused",
         [](SimRig &rig) { rig.device.chip->updateFaults([](sim::ChipFaults &f) { f.bootStatus = 5; }); },
         true,
         false,
         "firmware download failed",
         [](LumoBootReport &r) {
             // The boot status goes into the report unchanged, and the driver state is 1 instead
             // of the 2 seen after a successful boot.
             r.bootReturnValue = 5;
             r.driverState = 1;
         },
         {{0}},
         {}},
        {"no UWB init done",
         [](SimRig &rig) { rig.device.chip->updateFaults([](sim::ChipFaults &f) { f.noUWBInitDone = true; }); },
         true,
         false,
         "timeout on uwb init done event",
         [&](LumoBootReport &r) {
             // The boot itself worked, so its fields are filled in, but no calibration is sent
             // before the chip has announced that it is ready.
             noBootFields(r);
             r.uwbInitDoneTimeout = 1;
         },
         {{0}},
         {}},
        {"without calibration", [](SimRig &) {}, false, true, "", noBootFields, {{0}}, {}},
        {"one of two calibration events",
         [](SimRig &rig) { rig.device.chip->updateFaults([](sim::ChipFaults &f) { f.droppedCalibrationEvents = 1; }); },
         true,
         false,
         "timeout on calibration event",
         [&](LumoBootReport &r) {
             // Both files reach the chip and only one confirmation comes back. That is enough to
             // fail the load and leave the property at 0.
             noBootFields(r);
             r.sendCalibrationTimeout = 1;
         },
         {{0}},
         {1, 2}},
        {"calibration refused",
         [](SimRig &rig) { rig.device.chip->updateFaults([](sim::ChipFaults &f) { f.calibrationStatus = 7; }); },
         true,
         false,
         "failed to load calibration",
         [&](LumoBootReport &r) {
             // The refusal status is handed through as the calibration result. No calibration
             // timeout is reported along with it.
             noBootFields(r);
             r.calibrationReturnValue = 7;
         },
         {{0}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig;
        rig.connect();
        // Faults go in between connecting and loading, so that they act on the load and not on the
        // connection.
        c.setUp(rig);
        LumoBootReport report;
        EXPECT_EQ(rig.manager.loadFirmware(c.pushCalibration, report), c.result);
        LumoBootReport expected;
        c.expect(expected);
        EXPECT_TRUE(report == expected);
        if (*c.log != '\0') {
            // Exactly one line, so a failure is neither missed nor reported a second time further
            // up.
            EXPECT_EQ(rig.logs.count(c.log), 1u) << c.log;
        }
        EXPECT_EQ(rig.calDataPushedWrites(), c.calDataPushed);
        EXPECT_EQ(rig.device.chip->pushedCalibrationFiles(), c.pushed);
    }
}

// The report is cleared before the connection is checked, so a caller who reuses one does not
// mistake old values for new results. The chip stays in its boot ROM.
TEST(CommunicationMgrOnSim, FirmwareLoadBeforeConnectingLeavesAZeroedReport) {
    SimRig rig;
    LumoBootReport report;
    report.bootReturnValue = 3;
    report.uwbInitDoneTimeout = 1;
    EXPECT_FALSE(rig.manager.loadFirmware(true, report));
    EXPECT_TRUE(report == LumoBootReport{});
    EXPECT_TRUE(rig.logs.contains("perform connect before FW load"));
    EXPECT_EQ(rig.device.chip->firmwareState(), sim::FirmwareState::BootROM);
}

// The chip's own event is withheld and one with status 1 is sent in its place. It is logged, but
// the load goes on waiting and ends in a timeout.
TEST(CommunicationMgrOnSim, AUWBInitDoneThatFailedDoesNotCount) {
    sim::Chip::Options options;
    SimRig rig(options);
    rig.connect();
    rig.device.chip->updateFaults([](sim::ChipFaults &f) { f.noUWBInitDone = true; });
    auto &chip = *rig.device.chip;
    // Sent once the firmware runs, which is while loadFirmware is waiting for the event. It is
    // declared after the rig, so its thread has ended before the chip goes away.
    When failed([&] { return chip.firmwareState() == sim::FirmwareState::Running; },
                [&] { chip.sendEvent(uwbInitDone(1)); });
    LumoBootReport report;
    EXPECT_FALSE(rig.manager.loadFirmware(true, report));
    EXPECT_EQ(report.uwbInitDoneTimeout, 1);
    EXPECT_TRUE(rig.logs.contains("UWB Init Done Event: status (0x0001)"));
}

// One of the two calibration confirmations is dropped. If the wait counted any event, the stray
// one would make up for it and the load would succeed.
TEST(CommunicationMgrOnSim, AStrayUWBInitDoneCountsNothingInTheCalibrationWaits) {
    SimRig rig;
    rig.connect();
    auto &chip = *rig.device.chip;
    chip.updateFaults([](sim::ChipFaults &f) { f.droppedCalibrationEvents = 1; });
    // The first pushed file marks the start of the calibration phase. Sent any earlier, this event
    // could satisfy the UWB init done wait instead.
    When stray([&] { return !chip.pushedCalibrationFiles().empty(); }, [&] { chip.sendEvent(uwbInitDone(0)); });
    LumoBootReport report;
    EXPECT_FALSE(rig.manager.loadFirmware(true, report));
    EXPECT_EQ(report.sendCalibrationTimeout, 1);
    EXPECT_EQ(rig.calDataPushedWrites(), std::vector<std::vector<uint8_t>>{{0}});
    EXPECT_EQ(rig.logs.count("No event listener, ignoring event packet"), 1u); // the stray one
}

// Three events that resemble a confirmation arrive during a push. Each must be passed on as an
// ordinary event, while the push completes on the real ones.
TEST(CommunicationMgrOnSim, OnlyCalibrationConfirmationsSignalAPush) {
    sim::Chip::Options options;
    // Holding back the chip's own events leaves time for the strays to arrive first, while the
    // push is still waiting.
    options.eventDelay = milliseconds(50);
    SimRig rig(options);
    rig.connect();
    rig.load();
    auto &chip = *rig.device.chip;
    // The load has already pushed files, so the condition has to ask for more than this number; a
    // test for not empty would be true at once.
    const size_t before = chip.pushedCalibrationFiles().size();
    When strays([&] { return chip.pushedCalibrationFiles().size() > before; },
                [&] {
                    // The right kind of event but for another command, 16 instead of 32. The next
                    // has the right command but a failing status, and the third is a different
                    // event altogether.
                    chip.sendEvent(commandComplete(0, 16));
                    chip.sendEvent(commandComplete(1, 32));
                    chip.sendEvent(uwbInitDone(0));
                });
    EXPECT_EQ(rig.manager.pushCalibration(3, 0, 0), 0);
    EXPECT_EQ(rig.logs.count("No event listener, ignoring event packet"), 3u);
}

// An empty table succeeds without any traffic. Otherwise each row is a command of its own, so rows
// before a refusal stay in force.
TEST(CommunicationMgrOnSim, PowerTableRowsStopAtTheFirstRefusal) {
    SimRig rig;
    rig.connect();
    rig.load();
    const size_t sent = rig.device.chip->commands().size();
    EXPECT_TRUE(rig.manager.setTxPowerTable({}, true));
    EXPECT_EQ(rig.device.chip->commands().size(), sent);

    const std::vector<std::vector<uint8_t>> rows{std::vector<uint8_t>(23, 1), std::vector<uint8_t>(23, 2),
                                                 std::vector<uint8_t>(23, 3)};
    rig.device.chip->updateFaults([](sim::ChipFaults &f) {
        // The refusal strikes the second row, as the checks show: two set commands were sent, and
        // the chip still holds the first row.
        f.commandAnswers[{0, 5}] = {1, std::nullopt, sim::ConfigWrite{31, 2}};
    });
    EXPECT_FALSE(rig.manager.setTxPowerTable(rows, true));
    EXPECT_TRUE(rig.logs.contains("setLumoConfigParameters: chip refused the configuration: INVALID_CMD_PARAM"));
    EXPECT_TRUE(rig.logs.contains("GVLumo::setConfigParameters: failed to set power table"));
    EXPECT_EQ(rig.commandsOf(5), 2u); // the third row is never sent
    EXPECT_EQ(rig.commandsOf(4), 1u); // read back after the first row only
    EXPECT_EQ(rig.device.chip->configValue(31), rows[0]);
    // Each row goes in a 30-byte packet.
    EXPECT_EQ(rig.device.chip->commands().back().size(), 30u);
}

// A leftover response with message id 4 sits at the front of the queue when the sleep command
// waits for id 6. It is thrown away with a log line and does not fail the command.
TEST(CommunicationMgrOnSim, AStaleResponseIsDiscardedBeforeTheCommandFindsItsOwn) {
    SimRig rig;
    rig.connect();
    rig.load();
    std::vector<uint8_t> stale{0x04, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}; // a get-config response
    rig.manager.packetReceived(stale, true);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.manager.sendSleepEnable(1, 1, 0));
    // Discarding uses up one look at the queue, and the next look comes a 10 ms step later, so the
    // call cannot return sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(10));
    EXPECT_EQ(rig.logs.count("waitForResponse: unexpected response at front of responseQueue: expected groupID 00 "
                             "messageID 06, got groupID 00 messageID 04"),
              1u);
}

// The sequence carries meaning: the firmware state is read before and after the load,
// CalDataPushed is 1 because the load pushed calibration, and the reset comes last because it
// returns the chip to its boot ROM.
TEST(CommunicationMgrOnSim, BringUpPassThroughs) {
    SimRig rig;
    rig.connect();
    EXPECT_TRUE(rig.manager.isChipPresent());
    EXPECT_EQ(rig.manager.getFirmwareState(), Lumo::FirmwareState::BootROM);
    rig.load();
    EXPECT_EQ(rig.manager.getFirmwareState(), Lumo::FirmwareState::FirmwareRunning);
    EXPECT_FALSE(rig.manager.getChipInfo(nullptr));
    EXPECT_TRUE(rig.logs.contains("getChipInfo: invalid parameter"));
    Lumo::LumoChipInfo info;
    ASSERT_TRUE(rig.manager.getChipInfo(&info));
    EXPECT_EQ(info.UCID, rig.device.chip->options().ucid);
    EXPECT_TRUE(rig.manager.getPreflightInfo());
    // Preset to the opposite of the expected answer, so that a call which succeeds without writing
    // its output is caught. The 9 in routing below serves the same purpose.
    bool failedForward = true;
    EXPECT_TRUE(rig.manager.getFailForwardState(failedForward));
    EXPECT_FALSE(failedForward);
    const std::vector<uint8_t> calibration = rig.manager.getCalibrationFile(1); // the forward tables
    EXPECT_FALSE(calibration.empty());
    EXPECT_EQ(calibration, rig.device.chip->calibrationFile(1));
    EXPECT_TRUE(rig.manager.getCalibrationFile(3).empty());
    uint8_t pushed = 0;
    EXPECT_TRUE(rig.manager.getCalDataPushedProperty(pushed));
    EXPECT_EQ(pushed, 1);
    EXPECT_TRUE(rig.manager.setRoutingProperty(false));
    uint8_t routing = 9;
    EXPECT_TRUE(rig.manager.getRoutingProperty(routing));
    EXPECT_EQ(routing, 0);
    EXPECT_EQ(rig.manager.dumpLogs(Lumo::LogDumpReason::DumpFirmwareLogsOnly, "asked"),
              Lumo::LogCollectionStatus::Success);
    EXPECT_TRUE(rig.manager.resetChip());
    EXPECT_EQ(rig.device.chip->firmwareState(), sim::FirmwareState::BootROM);
}

// The command is given as text, so the response to wait for is worked out from its header: 04 40
// means group 0, id 4. The rest is a count of 1 and parameter 6.
TEST(CommunicationMgrOnSim, HexCommandWaitsForTheResponseItsHeaderNames) {
    SimRig rig;
    rig.connect();
    rig.load();
    EXPECT_TRUE(rig.manager.sendHexCommand("044000000106", milliseconds(200))); // get-config of parameter 6
    EXPECT_EQ(rig.device.chip->commands().back(), (std::vector<uint8_t>{0x04, 0x40, 0x00, 0x00, 0x01, 0x06}));
    EXPECT_FALSE(rig.logs.contains("Timed out waiting for response"));
    EXPECT_TRUE(rig.manager.sendStopTest(milliseconds(200)));
    EXPECT_TRUE(rig.manager.sendTxCw({}, milliseconds(200)));
    EXPECT_TRUE(rig.manager.sendTestTX2({}));
}

// The client's callback is held at a gate on the driver's side while the manager is destroyed. The
// destructor has to wait for it, or the callback would go on using a manager that no longer
// exists.
TEST(CommunicationMgrOnSim, DestructionWaitsForADriverCallbackInFlight) {
    lumotest::SimDevice device;
    platform::testing::Gate gate;
    std::atomic<bool> held{false};
    auto manager = std::make_unique<Lumo::LumoCommunicationMgr>(
        false, 0,
        [&](DebugManagerEvent event) {
            // The exchange lets only the first Dead event stop at the gate; a second one passes
            // straight through.
            if (event == DebugManagerEvent::Dead && !held.exchange(true)) {
                gate.enterAndWait();
            }
        },
        nullptr);
    ASSERT_TRUE(manager->connect(false, false));
    device.chip->reportFirmwareState(2);
    ASSERT_TRUE(gate.waitEntered());
    // Destroys the manager while the callback is held, and succeeds only if the destructor did not
    // finish before the gate was opened.
    EXPECT_TRUE(gate.actionWaitsForHeldThread([&] { manager.reset(); }));
}

} // namespace
