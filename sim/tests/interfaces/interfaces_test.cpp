// The chip library's controller and supervisor interfaces against the simulated device: the
// paths they take when the device works, and when a fault is switched on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <tuple>

#include "InterfaceToLumo/LumoCommandPackets.h"
#include "InterfaceToLumo/LumoHeader.h"
#include "LumoCalFile.h"
#include "LumoSupervisorCommands.h"
#include "LumoSupervisorReport.h"
#include "MessageHandlers/LumoEvents.h"
#include "MessageHandlers/LumoResponses.h"
#include "libLumoIO/LumoControllerInterface.h"
#include "libLumoIO/LumoSupervisorInterface.h"
#include "platform/paths.h"
#include "platform/testing/gate.h"
#include "platform/testing/inbox.h"
#include "platform/testing/temp_root.h"
#include "sim/antenna/model.h"
#include "sim/chip.h"
#include "sim/supervisor.h"

namespace sim {
namespace {

using platform::registry::kError;

using platform::testing::Inbox;

// Drives the chip library's controller and supervisor link against a simulated chip and
// supervisor, and checks both the return values and what arrives through the callbacks. The
// fixtures gather packets, crashes, states, errors and reports in inboxes that are filled from a
// dispatch queue. Fault tests set a fault on the simulated object with updateFaults(), make the
// call and compare the outcome. Where something must not happen, the queue is drained first, so
// that whatever was posted has already run. In the controller tests start() comes before boot(),
// and the firmware must be booted before it answers commands. Packets are built and read by byte
// offset, low byte first.
uint16_t u16(const std::vector<uint8_t> &b, size_t offset) {
    return static_cast<uint16_t>(b[offset] | b[offset + 1] << 8);
}

// The header word is stored low byte first, so 0x40 in byte 1 makes the word 0x4000. With both ids
// zero this is the command that the fault tables below address as {0, 0}.
std::vector<uint8_t> helloCommand() {
    std::vector<uint8_t> hello(36, 0);
    hello[1] = 0x40;
    return hello;
}

// The first two bytes read as 0x4006. The low 6 is the message id, which is why the fault table
// names this command {0, 6}.
std::vector<uint8_t> sleepEnableCommand() { return {0x06, 0x40, 0, 0, 1, 1, 0, 0, 0, 0}; }

// Puts a link to the test booter where the controller looks for its library. Call it after the
// TempStateRoot is made and once per root, since create_symlink throws when the path already
// exists.
void installBooter() {
    const std::string path = platform::resolvePath(Lumo::LumoControllerInterface::kBooterLibraryPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(SIM_BOOTER_PATH, path);
}

// The daemon's side of the driver. Chip events come at once, so that draining the queue shows
// that one never came.
class ControllerTest : public ::testing::Test {
protected:
    // Crashes and state changes go into their own inboxes and also into the shared order list. The
    // separate inboxes hold the values, while the list shows which of the two came first.
    void SetUp() override {
        installBooter();
        controller.setCrashCallback([this](Lumo::_lumoCrashlogDescriptor *d) {
            crashes.add(*d);
            order.add("crash");
        });
        controller.setFwStateChangeCallback([this](Lumo::FirmwareState s) {
            states.add(s);
            order.add("state " + std::to_string(static_cast<int>(s)));
        });
        controller.setErrorReportCallback([this](Lumo::LumoControllerError e, const void *, size_t) { errors.add(e); });
    }
    void TearDown() override {
        // Disconnects on the callback queue itself, so no callback is half-way through an inbox
        // when the link is cut.
        queue->sync([this] { controller.disconnect(); });
    }
    // Takes the options by value because it overrides the delay whatever the caller chose. A
    // failed ASSERT in here or in boot() leaves only the helper, and the test body goes on.
    void start(Chip::Options options = {}) {
        options.eventDelay = std::chrono::milliseconds(0);
        // The chip has to exist before connect(), which looks for it.
        chip = Chip::create(options);
        ASSERT_TRUE(controller.connect(queue));
    }
    void boot() {
        Lumo::LumoBootReport report;
        ASSERT_TRUE(controller.bootChip(report));
        // After this the boot's state change and its UWB init done event are already in the
        // inboxes. Tests that count from zero must clear them or allow for them.
        drain();
    }
    void drain() {
        queue->sync([] {});
    }
    // Called right after send() without a drain, so it relies on the response having been
    // delivered by the time send() returns, with no event after it. Gives an empty vector when no
    // packet has come.
    std::vector<uint8_t> lastPacket() {
        auto got = packets.items();
        return got.empty() ? std::vector<uint8_t>{} : got.back().first;
    }
    void clearFaults() {
        // Replaces the whole fault set, so faults set by earlier steps go as well.
        chip->updateFaults([](ChipFaults &f) { f = {}; });
    }

    // Declared first, so it is made before the other members and removed after them.
    platform::testing::TempStateRoot root;
    std::shared_ptr<Chip> chip;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("LumoQueue");
    Inbox<std::pair<std::vector<uint8_t>, bool>> packets;
    Inbox<Lumo::_lumoCrashlogDescriptor> crashes;
    Inbox<Lumo::FirmwareState> states;
    Inbox<Lumo::LumoControllerError> errors;
    Inbox<std::string> order;
    // Declared last, so it is destroyed first, while the inboxes that its callbacks write to still
    // exist. The packet is copied into the inbox, because the callback gets the bytes by
    // reference.
    Lumo::LumoControllerInterface controller{[this](std::vector<uint8_t> &bytes, bool isResponse) {
        packets.add({bytes, isResponse});
    }};
};

TEST_F(ControllerTest, BootsCalibratesAndAnswersHello) {
    start();
    EXPECT_TRUE(controller.isChipPresent());
    Lumo::LumoBootReport report;
    ASSERT_TRUE(controller.bootChip(report));
    // Packets pile up in one inbox: one event from the boot, two confirmations from the
    // calibration, then the hello response. That makes the response the fourth packet, got[3].
    auto got = packets.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].second); // UWB init done, an event
    uint8_t expected = 0;
    // The count that comes back in expected says how many confirmation events to wait for. With 3
    // as the first argument it is 2, and with the boot's event that gives three packets.
    ASSERT_TRUE(controller.sendCalibration(3, expected, 0, 0, report));
    EXPECT_EQ(expected, 2);
    EXPECT_EQ(packets.waitFor(3).size(), 3u);

    const auto hello = helloCommand();
    ASSERT_TRUE(controller.send(hello.data(), hello.size()));
    got = packets.waitFor(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[3].second);
    EXPECT_EQ(got[3].first.size(), Chip::kHelloResponseSize);

    Lumo::LumoChipInfo info;
    ASSERT_TRUE(controller.getChipInfo(&info));
    EXPECT_EQ(info.UCID, chip->options().ucid);
}

// Brings the fixed-size packets to the vector type that the table of cases holds.
template <size_t N> std::vector<uint8_t> bytesOf(const std::array<uint8_t, N> &packet) {
    return {packet.begin(), packet.end()};
}

TEST_F(ControllerTest, CalibrationConfirmationsDecodeAsFactoryCommandComplete) {
    start();
    boot();
    // Drops the event that boot() brought, so the wait below counts confirmations alone and they
    // sit at index 0 and 1.
    packets.clear();
    Lumo::LumoBootReport report;
    uint8_t events = 0;
    ASSERT_TRUE(controller.sendCalibration(3, events, 0, 0, report));
    const auto got = packets.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &event = got[i].first;
        // Confirmations arrive as events, not as the response to a command, although
        // sendCalibration() caused them.
        EXPECT_FALSE(got[i].second);
        // Header word, status, completed command, one more field: 10 bytes.
        ASSERT_EQ(event.size(), 10u);
        const auto header = Lumo::decodeHeaderWord(Lumo::readHeaderWord(event));
        EXPECT_EQ(Lumo::toMessageType(header), Lumo::MessageType::Event);
        EXPECT_EQ(Lumo::toFactoryTestMessageId(header), Lumo::FactoryTestMessageId::CommandComplete);
        const auto complete = Lumo::decodeFactoryTestCommandCompleteEvent(event);
        EXPECT_EQ(complete.status, Lumo::LumoErrorCode::SUCCESS);
        EXPECT_EQ(complete.completedCommandOid, 32);
    }
}

TEST_F(ControllerTest, ResponsesHaveTheSizesTheirDecodersRequire) {
    start();
    boot();
    std::vector<uint8_t> rangingConfig;
    // The three ranging commands carry different session ids, so a reply that echoes another
    // command's id is noticed. The two bytes of each id differ as well: 0x0102 read in the wrong
    // order would be 0x0201.
    ASSERT_EQ(
        Lumo::buildRangingConfigCommandPacket({.session_id = 0x0102, .device_address_list = {1, 2}}, rangingConfig), 0);
    std::array<uint8_t, Lumo::kRangingEnableCommandSize> enable{};
    ASSERT_EQ(Lumo::buildRangingEnableCommandPacket({.session_id = 0x0304}, enable), 0);
    std::array<uint8_t, Lumo::kRangingDisableCommandSize> disable{};
    ASSERT_EQ(Lumo::buildRangingDisableCommandPacket({.session_id = 0x0506}, disable), 0);
    std::array<uint8_t, Lumo::kTxPowerBackoffCommandSize> backoff{};
    ASSERT_EQ(Lumo::buildTxPowerBackoffCommandPacket({}, backoff), 0);
    std::array<uint8_t, Lumo::kMeasureTemperatureCommandSize> temperature{};
    ASSERT_EQ(Lumo::buildMeasureTemperatureCommandPacket(temperature), 0);
    std::array<uint8_t, Lumo::kLogRequestCommandSize> logRequest{};
    ASSERT_EQ(Lumo::buildLogRequestCommandPacket(1, logRequest), 0);
    std::array<uint8_t, Lumo::kLogConfigCommandSize> logConfig{};
    ASSERT_EQ(Lumo::buildLogConfigCommandPacket(0x0108, logConfig), 0);
    std::vector<uint8_t> getConfig;
    ASSERT_EQ(Lumo::buildGetConfigCommandPacket({Lumo::ConfigParamId::GlobalEventMask}, getConfig), 0);
    std::vector<uint8_t> setConfig;
    ASSERT_EQ(Lumo::buildSetConfigCommandPacket({{Lumo::ConfigParamId::RFChannel, {9}}}, setConfig), 0);
    std::array<uint8_t, Lumo::kStopTestCommandSize> stopTest{};
    ASSERT_EQ(Lumo::buildStopTest(stopTest), 0);
    std::array<uint8_t, Lumo::kTxCwCommandSize> txCw{};
    ASSERT_EQ(Lumo::buildTxCw({}, txCw), 0);
    std::vector<uint8_t> testTx2;
    ASSERT_EQ(Lumo::buildTestTXCommand2Packet({}, testTx2), 0);

    using Decode = std::function<void(const std::vector<uint8_t> &)>;
    // Builds a check for one ranging decoder. The function pointer and the id are captured by
    // value, because the returned check runs long after this call has ended.
    auto session = [](Lumo::RangeSessionResponse (*decode)(const std::vector<uint8_t> &), uint16_t id) -> Decode {
        return [decode, id](const std::vector<uint8_t> &r) {
            const auto response = decode(r);
            EXPECT_EQ(response.status, Lumo::LumoErrorCode::SUCCESS);
            EXPECT_EQ(response.sessionId, id);
        };
    };
    // For replies without a decoder of their own. The status is the 16-bit value after the
    // four-byte header word, so the reply needs at least 6 bytes; the size check in the loop runs
    // first and guarantees them.
    auto statusOnly = [](const std::vector<uint8_t> &r) { EXPECT_EQ(u16(r, 4), 0); };
    struct Case {
        const char *name;
        std::vector<uint8_t> command;
        size_t size; // the response's layout
        Decode decode;
    };
    // Sizes count the whole reply. A bare status reply is 4 bytes of header word plus 2 of status,
    // 6 in all, and the ranging replies have 8, which leaves room for a 16-bit session id.
    const Case cases[] = {
        {"hello", helloCommand(), 68,
         [](const auto &r) { EXPECT_EQ(Lumo::decodeHelloResponse(r).hsiVersion(), 0x001E); }},
        {"ranging config", rangingConfig, 8, session(Lumo::decodeRangeConfigResponse, 0x0102)},
        {"ranging enable", bytesOf(enable), 8, session(Lumo::decodeRangeEnableResponse, 0x0304)},
        {"ranging disable", bytesOf(disable), 8, session(Lumo::decodeRangeDisableResponse, 0x0506)},
        {"get config", getConfig, 13,
         [](const auto &r) { EXPECT_EQ(Lumo::decodeGetConfigResponse(r).configItems.size(), 1u); }},
        {"set config", setConfig, 7,
         [](const auto &r) { EXPECT_EQ(Lumo::decodeSetConfigResponse(r).numConfigsSetSuccessfully, 1); }},
        {"sleep enable", sleepEnableCommand(), 6, statusOnly},
        {"tx power backoff", bytesOf(backoff), 6,
         [](const auto &r) { EXPECT_EQ(Lumo::decodeTxPowerBackoffResponse(r), Lumo::LumoErrorCode::SUCCESS); }},
        {"measure temperature", bytesOf(temperature), 10,
         [](const auto &r) {
             const auto response = Lumo::decodeMeasureTemperatureResponse(r);
             EXPECT_EQ(response.status, Lumo::LumoErrorCode::SUCCESS);
             EXPECT_EQ(response.temperature, 25000);
         }},
        {"log request", bytesOf(logRequest), 10,
         [](const auto &r) {
             const auto response = Lumo::decodeLogRequestResponse(r);
             EXPECT_EQ(response.status, Lumo::LumoErrorCode::SUCCESS);
             EXPECT_EQ(response.data.size(), 4u);
         }},
        {"log config", bytesOf(logConfig), 7,
         [](const auto &r) { EXPECT_EQ(Lumo::decodeLogConfigResponse(r).status, 0); }},
        {"stop test", bytesOf(stopTest), 6, statusOnly},
        {"tx cw", bytesOf(txCw), 6, statusOnly},
        {"test tx2", testTx2, 6, statusOnly},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(controller.send(c.command.data(), c.command.size()));
        const auto reply = lastPacket();
        ASSERT_EQ(reply.size(), c.size);
        // Compares the ids of the command and of the reply. A packet left over from the case
        // before would carry other ids and fail here, even if its size happened to match.
        const auto sent = Lumo::decodeHeaderWord(Lumo::readHeaderWord(c.command));
        const auto answered = Lumo::decodeHeaderWord(Lumo::readHeaderWord(reply));
        EXPECT_EQ(Lumo::toMessageType(answered), Lumo::MessageType::Response);
        EXPECT_EQ(answered.groupId, sent.groupId);
        EXPECT_EQ(answered.messageId, sent.messageId);
        // A decoder throws on a size it doesn't accept, so this turns a wrong layout into a test
        // failure with the case's name. The expectations inside the check report on their own.
        EXPECT_NO_THROW(c.decode(reply));
    }
}

// Takes every pending crash log of a core as the debug manager does: size first, then the log.
size_t dequeueAll(Lumo::LumoControllerInterface &controller, uint8_t core) {
    size_t taken = 0;
    uint64_t size = 0;
    // With a null buffer the call reports the size of the next log and leaves it pending; the
    // second call, with a buffer of that size, takes it. A size of 0 means that none is left and
    // ends the loop.
    while (controller.DequeueCrashLog(core, nullptr, nullptr, 0, &size) && size > 0) {
        std::vector<uint8_t> log(size);
        Lumo::_lumoLogHeader header{};
        // Stops when a log can't be taken. It would still be pending, so going on would ask for
        // the same one again. The count covers only logs that were really taken.
        if (!controller.DequeueCrashLog(core, &header, log.data(), log.size(), &size)) {
            break;
        }
        ++taken;
    }
    return taken;
}

TEST_F(ControllerTest, FatalCrashCollectsItsLogsThenFallsToTheBootROM) {
    start();
    struct Case {
        const char *name;
        std::function<void()> crash;
        // The number of logs the crash leaves on cores 0 and 1 together.
        size_t logs;
    };
    const Case cases[] = {
        {"firmware crash",
         [this] {
             // Three records make three logs. One is taken by hand below, so dequeueAll() has to
             // find the other 2 over both cores.
             chip->crash({{0, 3, "assert", false, {}}, {0, 5, "again", false, {}}, {1, 70, "dsp", false, {}}});
         },
         3},
        {"host-triggered fatal crash log", [this] { ASSERT_TRUE(controller.triggerCrashLog(true)); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for each case, because the one before ends with the chip in its boot ROM. The
        // order list is cleared afterwards, since booting adds a state change of its own.
        boot();
        order.clear();
        c.crash();
        // The state change to log collection is announced before the crash callback, and it is the
        // state the controller reports while logs are pending.
        EXPECT_EQ(order.waitFor(2), (std::vector<std::string>{"state 2", "crash"}));
        EXPECT_EQ(controller.getFirmwareState(), Lumo::FirmwareState::FirmwareLogCollectionInProgress);

        // A log left behind keeps the firmware collecting.
        uint64_t size = 0;
        ASSERT_TRUE(controller.DequeueCrashLog(0, nullptr, nullptr, 0, &size));
        std::vector<uint8_t> log(size);
        ASSERT_TRUE(controller.DequeueCrashLog(0, nullptr, log.data(), log.size(), &size));
        drain();
        // Here one log has been taken. If it was the only one, the firmware has already fallen to
        // the boot ROM and the list has a third entry. With three logs two are still pending, so
        // the list stays at two.
        EXPECT_EQ(order.items().size(), c.logs == 1 ? 3u : 2u);
        // Takes the rest, 2 for the firmware crash and 0 for the host-triggered one. After that
        // both cases must show the same three entries.
        EXPECT_EQ(dequeueAll(controller, 0) + dequeueAll(controller, 1), c.logs - 1);
        EXPECT_EQ(order.waitFor(3), (std::vector<std::string>{"state 2", "crash", "state 0"}));
        EXPECT_EQ(controller.getFirmwareState(), Lumo::FirmwareState::BootROM);
    }
}

TEST_F(ControllerTest, NonFatalCrashLeavesTheFirmwareRunning) {
    start();
    boot();
    order.clear();
    ASSERT_TRUE(controller.triggerCrashLog(false));
    EXPECT_EQ(order.waitFor(1), std::vector<std::string>{"crash"});
    EXPECT_EQ(dequeueAll(controller, 0), 1u);
    // A fatal crash changes the state once its last log is taken, so this drain comes after the
    // dequeue: a wrong state change would be in the list by now.
    drain();
    EXPECT_EQ(order.items(), std::vector<std::string>{"crash"});
    EXPECT_EQ(controller.getFirmwareState(), Lumo::FirmwareState::FirmwareRunning);
}

TEST_F(ControllerTest, ACoreDumpReadToItsEndIsForgotten) {
    start();
    boot();
    ASSERT_TRUE(controller.triggerCrashLog(true));
    crashes.waitFor(1);
    // Takes the logs first, which sends a crashed chip to its boot ROM. The core dump must still
    // be readable after that.
    dequeueAll(controller, 0);
    Lumo::_lumoLogHeader info{};
    ASSERT_TRUE(controller.getCoreDumpInfo(0, &info));
    const uint32_t size = info.size;
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> chunk(300);
    // Steps on by the number of bytes received, not by the size of the buffer, so a short last
    // read works: a dump of 700 bytes would be read to offsets 300, 600 and 700.
    for (uint32_t offset = 0; offset < size;) {
        uint64_t count = 0;
        ASSERT_TRUE(controller.readCoreDump(0, offset, chunk.size(), chunk.data(), &count));
        // A read that brings nothing before the end would leave the offset where it is and the
        // loop would not finish.
        ASSERT_GT(count, 0u);
        offset += static_cast<uint32_t>(count);
    }

    // A later crash without a core dump finds none.
    boot();
    chip->crash({{0, 70, "non-fatal", false, {}}});
    // The first crash is still in the inbox, so the second one makes the count 2.
    crashes.waitFor(2);
    Lumo::_lumoLogHeader later{};
    ASSERT_TRUE(controller.getCoreDumpInfo(0, &later)); // none there counts as success
    EXPECT_EQ(later.size, 0u);
}

TEST_F(ControllerTest, ChipCommandsAreRefusedWhileTheSupervisorHoldsTheChip) {
    start();
    boot();
    auto supervisor = Supervisor::create(chip);
    // The link gets a queue of its own, apart from the one that carries the controller's
    // callbacks.
    LumoSupervisorInterface link(platform::DispatchQueue::create("SensorQueue"));
    ASSERT_TRUE(link.connectSupervisor());
    const auto hello = helloCommand();
    // Connecting the supervisor link doesn't take the chip away from the controller. It is the
    // ownership property below that does.
    EXPECT_TRUE(controller.send(hello.data(), hello.size()));

    ASSERT_TRUE(link.setLumoProperty(LumoSupervisorPropertyType::UWBCommsOwnership, flagPayload(true)));
    EXPECT_FALSE(controller.send(hello.data(), hello.size()));
    std::vector<uint8_t> out;
    EXPECT_TRUE(link.sendCommandToLumo(LumoSupervisorCommandType::Hello, {}, out)); // the supervisor's own path

    // Giving the ownership back is enough for the controller to send again, without a new
    // connection or boot.
    ASSERT_TRUE(link.setLumoProperty(LumoSupervisorPropertyType::UWBCommsOwnership, flagPayload(false)));
    EXPECT_TRUE(controller.send(hello.data(), hello.size()));
}

// File 1 is the calibration of the device's antennas: the model's four forward tables in whole
// degrees over the calibrated field, read through the booter as the chip controller reads it.
TEST_F(ControllerTest, FileOneCarriesTheForwardTablesOfTheDevicesAntennas) {
    for (const auto type : {platform::DeviceType::M531, platform::DeviceType::Other}) {
        SCOPED_TRACE(static_cast<int>(type));
        Chip::Options options;
        options.deviceType = type;
        // The chip is null on the first pass, where start() makes it and connects the controller.
        // On the second pass the controller is already connected, so only the chip is exchanged.
        if (!chip) {
            start(options);
        } else {
            chip = Chip::create(options); // the booter's chip is the newest
        }
        const auto file = controller.getCalibration(1);
        // The parser is given a bare pointer, so file is kept in scope for as long as the tables
        // are read.
        const auto parser = Lumo::parseLumoCalFile(file.get());
        // Must hold before the loop below, which dereferences the optional tables without a check
        // of its own.
        ASSERT_TRUE(parser && parser->hasAllTables());
        // Other devices have the W301's antennas and its calibration.
        const auto antennas = type == platform::DeviceType::Other ? platform::DeviceType::W301 : type;
        // Byte 6 of the file's header names the antennas, so for the Other device it must hold the
        // W301's number and not its own.
        EXPECT_EQ(parser->header[6], static_cast<uint8_t>(antennas));
        const auto &model = antenna::Model::forDeviceType(antennas);
        using antenna::Channel;
        using antenna::Pair;
        // Pairs each table of the file with the antenna pair and channel that it must reproduce.
        // Pointers avoid copying the tables.
        const std::tuple<const std::optional<AOAtoPDOAMapping> *, Pair, Channel> tables[] = {
            {&parser->AOAtoPDOAMapping_CV_Ch5, Pair::CV, Channel::Ch5},
            {&parser->AOAtoPDOAMapping_CH_Ch5, Pair::CH, Channel::Ch5},
            {&parser->AOAtoPDOAMapping_CV_Ch9, Pair::CV, Channel::Ch9},
            {&parser->AOAtoPDOAMapping_CH_Ch9, Pair::CH, Channel::Ch9},
        };
        for (const auto &[table, pair, channel] : tables) {
            // These bounds make the loops below cover each table exactly, 181 by 181 angles,
            // without stepping outside it.
            ASSERT_EQ((*table)->minAzDeg(), 0);
            ASSERT_EQ((*table)->maxAzDeg(), 180);
            ASSERT_EQ((*table)->minElDeg(), 0);
            ASSERT_EQ((*table)->maxElDeg(), 180);
            // Calibrated up to theta 150; behind that the tables hold no values.
            double worst = 0;
            int empty = 0;
            for (int phi = 0; phi <= 180; ++phi) {
                for (int theta = 0; theta <= 180; ++theta) {
                    // Mind the order of the angles: the table takes phi first, while
                    // directionFromSpherical() below takes theta first.
                    const int16_t value = (**table)(phi, theta);
                    if (theta > 150) {
                        // 0x7FFF marks an angle without a value. It is counted and skipped, since
                        // comparing it with the model would spoil the worst error.
                        empty += value == 0x7FFF ? 1 : 0;
                        continue;
                    }
                    const double exact = model.pdoaDeg(pair, channel, antenna::directionFromSpherical(theta, phi));
                    // The difference is wrapped because phases meet at the ends of the circle: 180
                    // in the table against -179.8 in the model differs by 359.8 on paper but by
                    // only 0.2 degrees in fact.
                    worst = std::max(worst, std::abs(antenna::wrapDegrees(value - exact)));
                }
            }
            // Rounding to whole degrees is off by at most half a degree, so a larger error means a
            // wrong table, pair or channel.
            EXPECT_LE(worst, 0.5);
            // Theta 151 to 180 gives 30 values for each of the 181 values of phi, 5430 in all.
            EXPECT_EQ(empty, 181 * 30);
        }
    }
}

TEST_F(ControllerTest, BooterFaultsFailTheBooterCalls) {
    start();
    struct Case {
        const char *name;
        std::function<void(ChipFaults &)> fault;
        // Runs while the fault is on. The cases share one chip and one controller, so their order
        // matters where a check looks at the state that is left behind.
        std::function<void()> check;
    };
    const Case cases[] = {
        {"allocation refused", [](ChipFaults &f) { f.allocateFails = true; },
         [this] {
             Lumo::LumoBootReport report;
             EXPECT_FALSE(controller.bootChip(report));
             EXPECT_FALSE(controller.preflight());
             EXPECT_FALSE(controller.getCalibration(1));
             // Without the Lumo prefix this is the simulator's own enum, read from the chip
             // itself. It shows that the refused calls didn't reach the chip, whatever the
             // controller says.
             EXPECT_EQ(chip->firmwareState(), FirmwareState::BootROM);
         }},
        {"boot status", [](ChipFaults &f) { f.bootStatus = -7; },
         [this] {
             Lumo::LumoBootReport report;
             EXPECT_FALSE(controller.bootChip(report));
             // The booter's status comes back unchanged in the report, so the caller can tell a
             // failed boot from a failure before or after it.
             EXPECT_EQ(report.bootReturnValue, -7);
             EXPECT_EQ(controller.getFirmwareState(), Lumo::FirmwareState::BootROM);
         }},
        {"handle not given back", [](ChipFaults &f) { f.destroyFails = true; },
         [this] {
             Lumo::LumoBootReport report;
             // bootChip() answers for the clean-up as well: it is false here although the boot
             // went through, and only the report shows the difference.
             EXPECT_FALSE(controller.bootChip(report));
             EXPECT_EQ(report.bootReturnValue, 0); // the boot itself worked
             EXPECT_FALSE(controller.getCalibration(1));
         }},
        {"calibration status", [](ChipFaults &f) { f.calibrationStatus = 5; },
         [this] {
             Lumo::LumoBootReport report;
             // Starts at a number the call would not give, so the 0 below shows that a failed
             // calibration resets the count. A caller then waits for no confirmations.
             uint8_t events = 9;
             EXPECT_FALSE(controller.sendCalibration(3, events, 0, 0, report));
             EXPECT_EQ(report.calibrationReturnValue, 5);
             EXPECT_EQ(events, 0);
             EXPECT_TRUE(chip->pushedCalibrationFiles().empty());
         }},
        {"failed forward", [](ChipFaults &f) { f.failedForward = true; },
         [this] {
             bool failed = false;
             // The return value tells whether the question could be asked, and the parameter holds
             // the answer, so both have to be looked at.
             EXPECT_TRUE(controller.hasFailedForward(failed));
             EXPECT_TRUE(failed);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        chip->updateFaults(c.fault);
        c.check();
        // Cleared after every case, since the chip is shared and a fault left on would make the
        // next case fail for the wrong reason.
        clearFaults();
    }
    // Starts as true, so that false below must have come from the call.
    bool failed = true;
    EXPECT_TRUE(controller.hasFailedForward(failed));
    EXPECT_FALSE(failed);
}

TEST_F(ControllerTest, MissingChipEventsShowAsEventsThatNeverCome) {
    start();
    chip->updateFaults([](ChipFaults &f) {
        f.noUWBInitDone = true;
        f.droppedCalibrationEvents = 1;
    });
    boot();
    EXPECT_TRUE(packets.items().empty()); // no UWB init done
    Lumo::LumoBootReport report;
    uint8_t events = 0;
    ASSERT_TRUE(controller.sendCalibration(3, events, 0, 0, report));
    // The count is what the caller should expect, not what has arrived. It stays at 2 although one
    // confirmation is dropped, so a caller needs a time limit on its wait.
    EXPECT_EQ(events, 2);
    drain();
    EXPECT_EQ(packets.items().size(), 1u); // one of the two confirmations
    // With 1 as the first argument one more confirmation comes, which takes the inbox from 1
    // packet to 2.
    ASSERT_TRUE(controller.sendCalibration(1, events, 0, 0, report));
    drain();
    EXPECT_EQ(packets.items().size(), 2u); // the fault was for one event only
}

TEST_F(ControllerTest, DriverFaultsTakeTheFailurePaths) {
    Chip::Options options;
    // An absent chip shows in isChipPresent(); the connection and the later boot() still succeed
    // in this test.
    options.present = false;
    start(options);
    EXPECT_FALSE(controller.isChipPresent());
    const auto hello = helloCommand();
    EXPECT_FALSE(controller.send(hello.data(), hello.size())); // no firmware yet
    boot();

    // Commands are refused by their group and message id, and {0, 0} is hello.
    chip->updateFaults([](ChipFaults &f) { f.refusedCommands[{0, 0}] = kError; });
    EXPECT_FALSE(controller.send(hello.data(), hello.size()));
    clearFaults();

    chip->updateFaults([](ChipFaults &f) { f.resetStatus = kError; });
    EXPECT_FALSE(controller.reset());
    // Asks the chip and not the controller, since the point is that a refused reset leaves the
    // firmware running.
    EXPECT_EQ(chip->firmwareState(), FirmwareState::Running); // refused: nothing happened
    clearFaults();
    EXPECT_TRUE(controller.reset());
    EXPECT_EQ(controller.getFirmwareState(), Lumo::FirmwareState::BootROM);

    // What the driver answers to a state query, with the status of the query itself, and what the
    // controller must make of the two.
    struct StateCase {
        std::optional<uint8_t> answer;
        Status status;
        Lumo::FirmwareState expected;
    };
    // 2 is passed on as log collection. 4 and 7 become Error although the query worked, and so
    // does a query that fails without an answer.
    for (const StateCase &c : {StateCase{2, 0, Lumo::FirmwareState::FirmwareLogCollectionInProgress},
                               StateCase{4, 0, Lumo::FirmwareState::Error}, StateCase{7, 0, Lumo::FirmwareState::Error},
                               StateCase{std::nullopt, kError, Lumo::FirmwareState::Error}}) {
        SCOPED_TRACE(c.answer.value_or(0xFF));
        // Sets both fields each time, so nothing of the case before stays in force.
        chip->updateFaults([&](ChipFaults &f) {
            f.firmwareStateAnswer = c.answer;
            f.firmwareStateStatus = c.status;
        });
        EXPECT_EQ(controller.getFirmwareState(), c.expected);
    }
}

TEST_F(ControllerTest, ChosenCommandAnswersReachTheDaemon) {
    start();
    boot();
    struct Case {
        const char *name;
        CommandId command;
        // The first value replaces the reply's status and the second its length; an empty one
        // leaves the usual value. So the first case gives 6 bytes with status 6, and the second
        // gives 8 bytes with status 0.
        CommandAnswer answer;
        std::vector<uint8_t> bytes;
        size_t size;
        uint16_t status;
    };
    const Case cases[] = {
        {"sleep enable with status 6", {0, 6}, {6, std::nullopt}, sleepEnableCommand(), 6, 6},
        {"sleep enable of 8 bytes", {0, 6}, {std::nullopt, 8}, sleepEnableCommand(), 8, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        chip->updateFaults([&](ChipFaults &f) { f.commandAnswers[c.command] = c.answer; });
        // send() succeeds even when the chip's status is not 0. It reports on the transport, and
        // the command's own result has to be read from the reply.
        ASSERT_TRUE(controller.send(c.bytes.data(), c.bytes.size()));
        const auto reply = lastPacket();
        ASSERT_EQ(reply.size(), c.size);
        EXPECT_EQ(u16(reply, 4), c.status);
        clearFaults();
    }
    // The daemon's own decoder refuses the cut hello.
    chip->updateFaults([](ChipFaults &f) { f.commandAnswers[{0, 0}] = {std::nullopt, 40}; });
    const auto hello = helloCommand();
    ASSERT_TRUE(controller.send(hello.data(), hello.size()));
    EXPECT_THROW(Lumo::decodeHelloResponse(lastPacket()), std::range_error);
}

TEST_F(ControllerTest, OnlyTheChosenWriteOfAParameterIsRefused) {
    start();
    boot();
    // Refuses the second write of parameter 31 with status 1 and lets the others through. The
    // count is kept for that parameter, not for the command.
    chip->updateFaults([](ChipFaults &f) { f.commandAnswers[{0, 5}] = {1, std::nullopt, ConfigWrite{31, 2}}; });
    struct Write {
        uint8_t value;
        Lumo::LumoErrorCode status;
        uint8_t set;
        uint8_t kept; // the parameter's value afterwards
    };
    // Traced: 0xA1 is stored; 0xA2 is refused, so nothing is set and 0xA1 stays; 0xA3 is the third
    // write and is stored again.
    const Write writes[] = {{0xA1, Lumo::LumoErrorCode::SUCCESS, 1, 0xA1},
                            {0xA2, Lumo::LumoErrorCode::INVALID_CMD_PARAM, 0, 0xA1},
                            {0xA3, Lumo::LumoErrorCode::SUCCESS, 1, 0xA3}};
    for (const Write &w : writes) {
        SCOPED_TRACE(static_cast<int>(w.value));
        std::vector<uint8_t> packet;
        ASSERT_EQ(Lumo::buildSetConfigCommandPacket({{Lumo::ConfigParamId::TxPowerTableEntry, {w.value}}}, packet), 0);
        ASSERT_TRUE(controller.send(packet.data(), packet.size()));
        const auto answer = Lumo::decodeSetConfigResponse(lastPacket());
        EXPECT_EQ(answer.status, w.status);
        EXPECT_EQ(answer.numConfigsSetSuccessfully, w.set);
        // Looks into the chip, because the reply alone doesn't show that the refused value was
        // left out. TxPowerTableEntry is the parameter the chip keeps under 31.
        EXPECT_EQ(chip->configValue(31), std::vector<uint8_t>{w.kept});
    }
    // Writes of other parameters neither count nor are refused.
    std::vector<uint8_t> other;
    ASSERT_EQ(Lumo::buildSetConfigCommandPacket({{Lumo::ConfigParamId::RFChannel, {9}}}, other), 0);
    ASSERT_TRUE(controller.send(other.data(), other.size()));
    EXPECT_EQ(Lumo::decodeSetConfigResponse(lastPacket()).status, Lumo::LumoErrorCode::SUCCESS);
}

TEST_F(ControllerTest, UnsolicitedEventsOfAnyBytesReachTheDaemon) {
    start();
    // No boot() here: events that the chip is told to send arrive without running firmware, and
    // the inbox starts empty.
    chip->sendEvent({0x0D, 0xC2, 0x00, 0x00, 0x00, 0x00}); // UWB init done, status 0
    // Two bytes can't hold the four-byte header word. This event and the next one don't reach the
    // packet callback; each raises one InvalidEventParameter instead, which makes the two errors
    // below.
    chip->sendEvent({0x01, 0x02});
    chip->sendEvent(std::vector<uint8_t>(113, 0));
    drain();
    const auto got = packets.items();
    ASSERT_EQ(got.size(), 1u);
    const auto header = Lumo::decodeHeaderWord(Lumo::readHeaderWord(got[0].first));
    EXPECT_TRUE(Lumo::isEvent(header));
    EXPECT_EQ(Lumo::toRangingMessageId(header), Lumo::RangingMessageId::UWBInitDone);
    EXPECT_EQ(errors.items(),
              (std::vector<Lumo::LumoControllerError>{Lumo::LumoControllerError::InvalidEventParameter,
                                                      Lumo::LumoControllerError::InvalidEventParameter}));
}

TEST_F(ControllerTest, HappeningsReachTheDebugCallbacks) {
    start();
    boot();
    // 7 is not a state the library knows, and 200 is not an error code it knows. Both still reach
    // the callbacks, as Error and as UnknownError.
    chip->reportFirmwareState(7);
    chip->reportError(200, {});
    auto gotStates = states.waitFor(2); // running, then the odd state
    ASSERT_EQ(gotStates.size(), 2u);
    EXPECT_EQ(gotStates[1], Lumo::FirmwareState::Error);
    ASSERT_EQ(errors.waitFor(1).size(), 1u);
    EXPECT_EQ(errors.waitFor(1)[0], Lumo::LumoControllerError::UnknownError);

    chip->appendFirmwareLog("watchdog fed");
    std::string logs;
    std::vector<uint8_t> chunk(64);
    uint64_t count = 0;
    // Reads until a call brings nothing. The text is joined before the search, because a line can
    // be split between two chunks of 64 bytes.
    do {
        ASSERT_TRUE(controller.dequeueFirmwareLogs(chunk.data(), chunk.size(), &count));
        // Takes only the bytes of this call, since the rest of the chunk may still hold text from
        // the one before.
        logs.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
    } while (count > 0);
    EXPECT_NE(logs.find("watchdog fed"), std::string::npos);

    ASSERT_TRUE(controller.triggerCrashLog(true));
    auto gotCrashes = crashes.waitFor(1);
    ASSERT_EQ(gotCrashes.size(), 1u);
    Lumo::_lumoLogHeader dump{};
    ASSERT_TRUE(controller.getCoreDumpInfo(0, &dump));
    const uint64_t dumpId = dump.log_id; // packed fields: copy before comparing
    const uint64_t describedId = gotCrashes[0].ap.coredump.log_id;
    // The id ties the dump to the crash: the descriptor names the dump, and a reader can check
    // that it fetched the right one.
    EXPECT_EQ(dumpId, describedId);
}

// Writes the low byte first, whatever the host's byte order, and drops bits beyond the width:
// 0x4010 over 4 bytes becomes 10 40 00 00. The caller must leave room for offset + width, and
// width must not exceed 8.
void putLE(std::vector<uint8_t> &bytes, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A create packet laid out field by field: the job's header, up to two chained entries, and
// the job's own range-enable command (its 16-byte prefix, header word and payload).
struct CreateLayout {
    // The defaults fit together as a job that is accepted, so a test changes only what it is
    // about. Session type, job type, trigger and command id belong together and have to be changed
    // as a set.
    uint16_t ticket = 1;
    uint32_t sessionType = 20;
    uint8_t jobType = 1;
    uint8_t trigger = 0;
    uint8_t commandId = 17;
    size_t chained = 0;
};

std::vector<uint8_t> createPacket(const CreateLayout &layout) {
    // Starts as zeros because the supervisor checks unused parts too: a stray byte in a reserved
    // field or an absent entry gets the packet refused.
    std::vector<uint8_t> packet(263, 0);
    putLE(packet, 0, layout.ticket, 2);
    putLE(packet, 2, layout.sessionType, 4);
    packet[6] = layout.jobType;
    packet[7] = layout.trigger;
    packet[22] = static_cast<uint8_t>(layout.chained);
    // There is room for two entries, at 23 and 111, which end at 199. A third would run into the
    // job's own command, so a count of 3 is made by patching byte 22 of a finished packet.
    for (size_t i = 0; i < layout.chained; ++i) {
        const size_t entry = 23 + 88 * i;
        putLE(packet, entry, 1, 4);                          // trigger flag
        putLE(packet, entry + 4, 0x0200000000000002 + i, 8); // the chained peer
        // Skips 24 bytes of the entry and the 16-byte prefix of its command, so the header word of
        // the first entry lies at 63.
        putLE(packet, entry + 24 + 16, 0x4010, 4);           // its peer-to-peer command
    }
    // The entries end at 199 and the prefix takes 16 bytes, so the header word is at 215 and the
    // payload starts at 219. Command 17 gives the word 0x4011.
    putLE(packet, 215, 0x4000u | layout.commandId, 4);
    // The interval's place depends on the command: 253 in the packet for command 16, 231 for the
    // others.
    putLE(packet, 219 + (layout.commandId == 16 ? 34 : 12), 100, 2); // interval, ms
    return packet;
}

// The payload of a start request. It has to name the ticket that the job was created with.
std::vector<uint8_t> trigger(uint16_t ticket) {
    std::vector<uint8_t> bytes(24, 0);
    putLE(bytes, 0, ticket, 2);
    bytes[14] = 1; // start-time base
    return bytes;
}

TEST(ControllerTeardown, FromAnotherThreadWaitsForTheCallbackInFlightAndLetsNoneStartAfter) {
    platform::testing::TempStateRoot root;
    installBooter();
    Chip::Options options;
    options.eventDelay = std::chrono::milliseconds(0);
    auto chip = Chip::create(options);
    auto queue = platform::DispatchQueue::create("LumoQueue");

    // Both ways of ending the link must give the same promise. The chip and queue are shared by
    // the two passes, while the controller, gate and counter are made anew.
    for (const bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "disconnected");
        platform::testing::Gate gate;
        std::atomic<int> stateCalls{0};
        // The callback reads its own captured state after the wait: freed memory if the object
        // went away meanwhile.
        auto controller = std::make_unique<Lumo::LumoControllerInterface>(
            [&gate, own = std::string(64, 'x')](std::vector<uint8_t> &, bool isResponse) {
                // Holds the queue's thread inside the callback for an event. The boot sends one,
                // UWB init done, which is enough to have a callback in flight.
                if (!isResponse) {
                    gate.enterAndWait();
                    EXPECT_EQ(own.size(), 64u);
                }
            });
        controller->setCrashCallback([](Lumo::_lumoCrashlogDescriptor *) {});
        controller->setFwStateChangeCallback([&stateCalls](Lumo::FirmwareState) { ++stateCalls; });
        controller->setErrorReportCallback([](Lumo::LumoControllerError, const void *, size_t) {});
        ASSERT_TRUE(controller->connect(queue));
        Lumo::LumoBootReport report;
        ASSERT_TRUE(controller->bootChip(report)); // firmware running, then UWB init done
        // Without this the teardown could start before the callback does, and there would be
        // nothing for it to wait for.
        ASSERT_TRUE(gate.waitEntered());
        chip->reportFirmwareState(1); // queued behind the callback in flight

        // Starts at a number the counter can't have, so the comparison fails if the action didn't
        // run to its end.
        int callsAtTeardown = -1;
        // The teardown runs while the callback is held. The count is taken straight after it
        // returns, so any state callback that starts later makes the counter larger than this.
        EXPECT_TRUE(gate.actionWaitsForHeldThread([&] {
            if (destroy) {
                controller.reset();
            } else {
                controller->disconnect();
            }
            callsAtTeardown = stateCalls.load();
        }));
        // Lets the state report that was queued behind the held callback have its turn before the
        // counter is compared.
        queue->sync([] {});
        EXPECT_EQ(stateCalls.load(), callsAtTeardown); // nothing after the teardown returned
        // Ends the controller in the disconnected pass, before the gate and counter that its
        // callbacks refer to. In the destroyed pass the pointer is already null and nothing
        // happens.
        controller.reset();
    }
}

// Connects a link to a supervisor whose chip is not booted. Job commands and properties work like
// this, but a command that needs the firmware, such as Hello, is refused until the chip runs.
class SupervisorLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        chip = Chip::create();
        supervisor = Supervisor::create(chip);
        // Set before the connection and before reports are started, so the first report already
        // finds its handler.
        link.setHIDEventsHandler([this](const GVLumoHIDEventDataRaw &event) { reports.add(event.data); });
        ASSERT_TRUE(link.connectSupervisor());
        queue->sync([this] { link.startReceivingHIDEvents(); });
    }
    void TearDown() override {
        // Stops the reports on the queue that delivers them, so no handler is running when the
        // members are destroyed.
        queue->sync([this] { link.stopReceivingHIDEvents(); });
    }
    // On a refusal out holds the supervisor's error record and not a reply, so tests read it after
    // a false result as well.
    bool command(LumoSupervisorCommandType type, const std::vector<uint8_t> &payload, std::vector<uint8_t> &out) {
        return link.sendCommandToLumo(type, payload, out);
    }

    std::shared_ptr<Chip> chip;
    std::shared_ptr<Supervisor> supervisor;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("SensorQueue");
    Inbox<std::vector<uint8_t>> reports;
    // Built from the queue above, and destroyed before the inbox that its handler writes to.
    LumoSupervisorInterface link{queue};
};

TEST_F(SupervisorLinkTest, JobCommandsReportTheTablesStatuses) {
    enum Step { Create, Start, Stop, Cancel };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<uint8_t> jobStatuses;
    };
    // Creating a job reports nothing. A start gives 1 and 3, a stop gives 4 and 2. Cancelling a
    // running job stops it first, hence 4, 2 and then 5; a job that isn't running gives only the
    // 5.
    const Case cases[] = {
        {"create", {Create}, {}},
        {"start", {Create, Start}, {1, 3}},
        {"stop", {Create, Start, Stop}, {1, 3, 4, 2}},
        {"start again", {Create, Start, Stop, Start}, {1, 3, 4, 2, 1, 3}},
        {"cancel while running", {Create, Start, Cancel}, {1, 3, 4, 2, 5}},
        {"cancel when stopped", {Create, Start, Stop, Cancel}, {1, 3, 4, 2, 5}},
        {"cancel never started", {Create, Cancel}, {5}},
    };
    uint16_t ticket = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new ticket for every case, since the inbox keeps the reports of all the earlier ones
        // and the ticket is what tells them apart below.
        ++ticket;
        std::vector<uint8_t> out;
        for (Step step : c.steps) {
            const bool sent =
                step == Create
                    ? command(LumoSupervisorCommandType::CreateRequest, createPacket({.ticket = ticket}), out)
                : step == Start ? command(LumoSupervisorCommandType::StartRequest, trigger(ticket), out)
                : step == Stop  ? command(LumoSupervisorCommandType::StopRequest, ticketPayload(ticket), out)
                                : command(LumoSupervisorCommandType::CancelRequest, ticketPayload(ticket), out);
            ASSERT_TRUE(sent) << step;
        }
        // The order matters: the supervisor must first hand over its reports before draining the
        // link's queue can show that the handler has seen them.
        supervisor->drain();
        queue->sync([] {});
        std::vector<uint8_t> got;
        for (const auto &bytes : reports.items()) {
            const auto packet = LumoSupervisorReportPacket::decode(bytes);
            ASSERT_TRUE(packet);
            ASSERT_EQ(packet->type(), LumoSupervisorReportType::RequestStatus);
            // std::get throws for another kind of body, so the type is asserted on the line
            // before.
            const auto &update = std::get<AOPLumoStatusUpdate>(packet->body);
            if (update.ticketId == ticket) {
                got.push_back(update.jobStatus);
            }
        }
        EXPECT_EQ(got, c.jobStatuses);
    }
    EXPECT_EQ(supervisor->jobCount(), 4u); // created, started, stopped, started again

    // The cancel's last status reaches the ranging library as RequestInvalidated (3).
    AOPLumoStatusUpdate invalidated;
    invalidated.jobStatus = 5;
    EXPECT_EQ(invalidated.requestStatus(), 3);
}

TEST_F(SupervisorLinkTest, JobCommandsOutsideTheTableAreRefused) {
    std::vector<uint8_t> out;
    // Ticket 3 exists but is not started, and ticket 4 is not created at all. The refusals below
    // are built on these two.
    ASSERT_TRUE(command(LumoSupervisorCommandType::CreateRequest, createPacket({.ticket = 3}), out));
    struct Case {
        const char *name;
        LumoSupervisorCommandType type;
        std::vector<uint8_t> payload;
        // The error status depends on the command that was refused: 8 for create, 9 for start, 10
        // for stop and 11 for cancel.
        uint16_t errorStatus;
    };
    const Case cases[] = {
        {"stop before start", LumoSupervisorCommandType::StopRequest, ticketPayload(3), 10},
        {"create again", LumoSupervisorCommandType::CreateRequest, createPacket({.ticket = 3}), 8},
        {"start unknown", LumoSupervisorCommandType::StartRequest, trigger(4), 9},
        {"cancel unknown", LumoSupervisorCommandType::CancelRequest, ticketPayload(4), 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(command(c.type, c.payload, out));
        const auto error = readAOPLumoErrorOutputBuffer(out.data(), out.size());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status, c.errorStatus);
    }
    // The refused commands left job 3 as it was, so it can still be started. A second start is
    // refused with the same status as one for an unknown ticket.
    ASSERT_TRUE(command(LumoSupervisorCommandType::StartRequest, trigger(3), out));
    EXPECT_FALSE(command(LumoSupervisorCommandType::StartRequest, trigger(3), out)); // running already
    EXPECT_EQ(readAOPLumoErrorOutputBuffer(out.data(), out.size())->status, 9);
}

TEST_F(SupervisorLinkTest, CreatePacketIsCheckedAsThePacketBuilderLaysItOut) {
    struct Case {
        const char *name;
        std::vector<uint8_t> packet;
        std::optional<int64_t> refusedAt; // the offending field's offset
    };
    // Works on its own copy, so a base packet can be used for several cases. It changes a single
    // byte; in a wider field the others keep their values.
    auto with = [](std::vector<uint8_t> packet, size_t offset, uint8_t value) {
        packet[offset] = value;
        return packet;
    };
    const CreateLayout pts{.ticket = 1};
    const CreateLayout ib2{.ticket = 2, .sessionType = 19, .jobType = 2, .trigger = 3, .commandId = 19};
    const CreateLayout p2p{.ticket = 3, .sessionType = 17, .jobType = 0, .trigger = 4, .commandId = 16};
    // The fullest packet that is accepted, with both entries in use. The case with three chained
    // entries starts from it and changes only the count.
    const CreateLayout chained{
        .ticket = 4, .sessionType = 17, .jobType = 3, .trigger = 4, .commandId = 16, .chained = 2};
    // The offset expected is the start of the field, not the changed byte: clearing byte 216 turns
    // the command word 0x4011 into 0x0011, and the error names 215. In the last case the count is
    // 1, so the second entry at 111 must be empty, and a byte at 115 is reported there.
    const Case cases[] = {
        {"point-to-share responder", with(createPacket(pts), 7, 1), std::nullopt},
        {"IB2", createPacket(ib2), std::nullopt},
        {"peer-to-peer", createPacket(p2p), std::nullopt},
        {"multi-session with two chained", createPacket(chained), std::nullopt},
        {"unknown job type", with(createPacket({.ticket = 5}), 6, 4), 6},
        {"session type of another job", with(createPacket({.ticket = 6}), 2, 17), 2},
        {"trigger of another job", with(createPacket({.ticket = 7}), 7, 4), 7},
        {"reserved byte set", with(createPacket({.ticket = 8}), 8, 1), 8},
        {"command of another job", with(createPacket({.ticket = 9}), 215, 0x10), 215},
        {"no command", with(createPacket({.ticket = 10}), 216, 0), 215},
        {"three chained", with(createPacket(chained), 22, 3), 22},
        {"chained entry on a peer-to-peer job",
         createPacket({.ticket = 11, .sessionType = 17, .jobType = 0, .trigger = 4, .commandId = 16, .chained = 1}),
         22},
        {"chained entry without its command",
         with(
             createPacket({.ticket = 12, .sessionType = 17, .jobType = 3, .trigger = 4, .commandId = 16, .chained = 1}),
             23 + 40, 0),
         23 + 40},
        {"bytes in an absent entry",
         with(
             createPacket({.ticket = 13, .sessionType = 17, .jobType = 3, .trigger = 4, .commandId = 16, .chained = 1}),
             111 + 4, 1),
         111 + 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out;
        const bool accepted = command(LumoSupervisorCommandType::CreateRequest, c.packet, out);
        EXPECT_EQ(accepted, !c.refusedAt);
        if (c.refusedAt) {
            const auto error = readAOPLumoErrorOutputBuffer(out.data(), out.size());
            ASSERT_TRUE(error);
            // The packet with three entries reuses ticket 4, which exists by then, yet it gets
            // this status and not the one for a duplicate. So the layout is checked before the
            // ticket.
            EXPECT_EQ(error->status, 7); // SERVICE_REQUEST_VALIDATION_ERROR
            EXPECT_EQ(error->arg1, *c.refusedAt);
        }
    }
    // The four accepted packets have the tickets 1 to 4. None of the refused ones left a job
    // behind.
    EXPECT_EQ(supervisor->jobCount(), 4u);
}

TEST_F(SupervisorLinkTest, AllowListHoldsAtMost25Beacons) {
    auto allowList = [](uint32_t kind, uint64_t count) {
        // Four bytes of kind, eight of count and room for 25 addresses of 6 bytes: 12 + 150 = 162.
        std::vector<uint8_t> packet(162, 0);
        putLE(packet, 0, kind, 4);
        putLE(packet, 4, count, 8);
        // The count field may claim more than the packet can hold. For 26 the last address would
        // start at 162, just past the end, so only 25 are written.
        for (size_t i = 0; i < std::min<uint64_t>(count, 25); ++i) {
            packet[12 + 6 * i] = static_cast<uint8_t>(i + 1);
        }
        return packet;
    };
    struct Case {
        uint32_t kind;
        uint64_t count;
        bool accepted;
    };
    // An empty list is valid, and so are the kinds 0 and 1. The third case fails on its count
    // alone and the fourth on its kind.
    for (const Case c : {Case{0, 0, true}, Case{1, 25, true}, Case{0, 26, false}, Case{2, 1, false}}) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(link.setLumoProperty(LumoSupervisorPropertyType::BeaconAllowList, allowList(c.kind, c.count)),
                  c.accepted);
    }
    auto stray = allowList(0, 1);
    // Byte 18 is the start of the second address, while the count says that there is one. Unused
    // slots have to be zero.
    stray[12 + 6] = 0xAA; // a second address beyond the count
    EXPECT_FALSE(link.setLumoProperty(LumoSupervisorPropertyType::BeaconAllowList, stray));
    std::vector<uint8_t> out;
    ASSERT_TRUE(link.getLumoProperty(LumoSupervisorPropertyType::BeaconAllowList, out));
    // The refused lists came after this one and changed nothing, so the property still reads back
    // byte for byte as it was set.
    EXPECT_EQ(out, allowList(1, 25)); // the last one accepted
}

TEST_F(SupervisorLinkTest, FaultsTakeTheFailurePaths) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(command(LumoSupervisorCommandType::Hello, {}, out)); // chip not running
    EXPECT_EQ(out.size(), 20u);                                       // the error record

    // 40 is the number of the CheckIn command. The three values are the call's result, then the
    // status and subtype that the error record must carry.
    supervisor->updateFaults([](SupervisorFaults &f) { f.refusedCommands[40] = {kError, 4, 10}; });
    EXPECT_FALSE(command(LumoSupervisorCommandType::CheckIn, {}, out));
    auto error = readAOPLumoErrorOutputBuffer(out.data(), out.size());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, 4);
    EXPECT_EQ(error->subtype, 10);

    // Refuses both writing and reading of property 209, the ownership. ChipSleep below still
    // works, so the fault is bound to its property.
    supervisor->updateFaults([](SupervisorFaults &f) { f.refusedProperties[209] = kError; });
    EXPECT_FALSE(link.setLumoProperty(LumoSupervisorPropertyType::UWBCommsOwnership, {1}));
    EXPECT_FALSE(link.getLumoProperty(LumoSupervisorPropertyType::UWBCommsOwnership, out));
    EXPECT_TRUE(link.setLumoProperty(LumoSupervisorPropertyType::ChipSleep, {1}));

    // Gives the bytes that a read of property 213 returns, in place of what the supervisor would
    // answer.
    supervisor->updateFaults([](SupervisorFaults &f) { f.propertyReads[213] = {1, 0}; });
    ASSERT_TRUE(link.getLumoProperty(LumoSupervisorPropertyType::CalDataPushed, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 0}));

    supervisor->updateFaults([](SupervisorFaults &f) { f.openStatus = kError; });
    // The status applies when a link is opened, and the fixture's link is open already, so the
    // test needs a second one.
    LumoSupervisorInterface second(queue);
    EXPECT_FALSE(second.connectSupervisor());
}

TEST_F(SupervisorLinkTest, ReportsOfAnySizeAndContentReachTheHandler) {
    supervisor->sendReport({1, 2, 3});
    // Lets the first report go out at its own 3 bytes before the size is forced for those that
    // follow.
    supervisor->drain();
    // From here the size is set by the fault and not by the bytes: a report of 146 bytes arrives
    // with 147.
    supervisor->updateFaults([](SupervisorFaults &f) { f.reportSize = 147; });
    supervisor->sendReport(std::vector<uint8_t>(146, 0xE2));
    auto got = reports.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(got[1].size(), 147u); // the chip controller's size check drops it
}

} // namespace
} // namespace sim
