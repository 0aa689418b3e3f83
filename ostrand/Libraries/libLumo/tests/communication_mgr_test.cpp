// The communication manager over the scripted driver: what it does with every kind of packet,
// how it waits, the raw mode, and its connection.
#include "LumoCommunicationMgr.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "message_builder.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/fake_lumo_driver.h"
#include "platform/testing/fake_supervisor.h"
#include "platform/testing/gate.h"
#include "platform/testing/temp_root.h"
#include "test_booter.h"

namespace {

using Lumo::DebugManagerEvent;
using lumotest::headerWord;
using lumotest::Message;
using std::chrono::milliseconds;
using Op = platform::testing::FakeLumoDriver::Op;

// Message types as they stand in the top two bits of the header word. Type 0 is left over and is
// treated as unknown.
constexpr uint32_t kCommand = 1, kResponse = 2, kEvent = 3;
// Logged when an event gets as far as the listener and none is set. Tests without a listener use
// it as proof that an event was passed on and not consumed.
constexpr const char *kPassedOn = "No event listener, ignoring event packet";

// The size counts the whole packet including its header, so a UWB init done event is 6 bytes: four
// of header and two of status.
std::vector<uint8_t> packet(uint32_t type, uint32_t group, uint32_t id, size_t size) {
    return Message(headerWord(type, group, id), size).bytes;
}

// Ignores what it is given, but its presence matters: events are then decoded for delivery, which
// brings out complaints that a rig without a listener would not show.
class NoEvents : public Lumo::LumoEventInterface {
public:
    void onTimeSync(const Lumo::TimeSyncEvent &) override {}
    void onRangeResultEvent(const Lumo::RangeResultEvent &) override {}
    void onRangeCompleteEvent(const Lumo::RangeCompleteEvent &) override {}
    void onRangeDebugEvent(const Lumo::RangeDebugEvent &) override {}
    void onRangeCIREvent(const Lumo::RangeCIREvent &) override {}
    void onLogBufferDataEvent(const std::vector<uint8_t> &) override {}
    void onFactoryTestCommandComplete(const Lumo::FactoryTestCommandCompleteEvent &) override {}
};

// What a test may vary before the manager is built. The defaults give a decoding manager without a
// listener and with a service ready to connect to.
struct RigOptions {
    bool rawMode = false;
    bool ignorePackets = false;
    // When false, the driver exists but no service offers it, so connect() fails until the test
    // creates the service itself.
    bool withService = true;
    std::shared_ptr<Lumo::LumoEventInterface> listener;
    Lumo::LumoCommunicationWaits waits;
    std::function<void(DebugManagerEvent)> onEvent;
};

// Runs a manager against a scripted driver and supervisor inside a temporary directory tree.
// Packets go in directly through receive(), so many tests need no connection; connect() is needed
// only where commands or the booter are involved.
class FakeRig {
public:
    explicit FakeRig(RigOptions options = {})
        : fOptions(std::move(options)), manager(
                                            {}, fOptions.listener, fOptions.rawMode, 0,
                                            [this](DebugManagerEvent e) {
                                                // The callback reads fOptions each time it is
                                                // called, and an empty function is allowed, so tests
                                                // that do not care about events can leave it out.
                                                if (fOptions.onEvent) {
                                                    fOptions.onEvent(e);
                                                }
                                            },
                                            nullptr, fOptions.ignorePackets, fOptions.waits) {
        // The test booter is put where the manager looks for the real one, with the path
        // redirected into the temporary tree. The manager already exists at this point, but the
        // file has to be there only by the time connect() is called.
        const std::filesystem::path booter = platform::resolvePath(Lumo::LumoControllerInterface::kBooterLibraryPath);
        std::filesystem::create_directories(booter.parent_path());
        std::filesystem::copy_file(TEST_BOOTER_PATH, booter, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::create_directories(platform::resolvePath("/var/log"));
        if (fOptions.withService) {
            service.emplace(driver);
        }
    }

    void connect() { ASSERT_TRUE(manager.connect(true, true)); }
    void receive(std::vector<uint8_t> bytes, bool isResponse = false) { manager.packetReceived(bytes, isResponse); }

    // Declared first so that paths resolve into the temporary tree before anything else is built,
    // and so that the tree outlives everything that uses it.
    platform::testing::TempStateRoot root;
    platform::log::CaptureSink logs;
    std::shared_ptr<platform::testing::FakeLumoDriver> driver = std::make_shared<platform::testing::FakeLumoDriver>();
    std::optional<platform::testing::FakeLumoService> service;
    platform::testing::FakeSupervisor supervisor;

private:
    // Placed between the public members on purpose: members are built in the order of declaration,
    // and the manager's initializer and callback use these options. Moving this below the manager
    // would make it read an object not yet built.
    RigOptions fOptions;

public:
    // Last, so that it is destroyed first, while the driver, the supervisor and the options its
    // callback reads are still alive.
    Lumo::LumoCommunicationMgr manager;
};

// The type in the header decides what happens to a packet, not the path it came in on. A response
// on the event path, or an event on the response path, earns a log line but is handled by its
// type. Commands and type 0 are logged and dropped.
TEST(CommunicationMgr, PacketsByTheirType) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool isResponse;
        const char *log;
        bool queued;
        bool passedOn;
    };
    const Case cases[] = {
        {"response", packet(kResponse, 0, 4, 7), true, nullptr, true, false},
        {"response on the event path", packet(kResponse, 0, 4, 7), false, "Unexpected response received", true, false},
        {"event", packet(kEvent, 0, 513, 8), false, nullptr, false, true},
        {"event on the response path", packet(kEvent, 0, 513, 8), true, "Unexpected event received", false, true},
        {"command", packet(kCommand, 0, 5, 8), false,
         "Packet received with unexpected message type 0x01 (command), groupId 0x00, messageId 0x05", false, false},
        {"type 0", packet(0, 1, 3, 8), false,
         "Packet received with unknown message type 0x00, groupId 0x01, messageId 0x03", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        rig.receive(c.bytes, c.isResponse);
        if (c.log != nullptr) {
            EXPECT_TRUE(rig.logs.contains(c.log));
        }
        EXPECT_EQ(rig.logs.contains(kPassedOn), c.passedOn);
        // A timeout of zero still looks at the queue once, which makes this a test for whether the
        // response was queued.
        EXPECT_EQ(rig.manager.waitForResponse(4, 0, milliseconds(0)).has_value(), c.queued);
    }
}

// No firmware is loaded here, so the response and the event are both dropped before sorting:
// nothing is queued and nothing is passed on. Even UWB init done gets no exception.
TEST(CommunicationMgr, IgnoresEveryPacketUntilTheFirmwareIsDownloaded) {
    RigOptions options;
    options.ignorePackets = true;
    FakeRig rig(options);
    rig.receive(packet(kResponse, 0, 4, 7), true);
    rig.receive(packet(kEvent, 0, 525, 6));
    EXPECT_EQ(rig.logs.count("packetReceived: ignoring packet because fIgnorePacketsUntilFirmwareDownloaded == true"),
              2u);
    EXPECT_FALSE(rig.manager.waitForResponse(4, 0, milliseconds(0)));
    EXPECT_FALSE(rig.logs.contains(kPassedOn));
}

// Some events are read and logged before delivery. In a range complete event, status, session and
// reason are at offsets 4, 6 and 8, so it needs 10 bytes and 9 are too few. Reason 19 still has a
// name, while 20 has none and is logged as a number at error level. The message id alone selects
// this handling, so group 2 works as well.
TEST(CommunicationMgr, EventsThePreHandlingReads) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *log;
        platform::log::Level level;
    };
    const Case cases[] = {
        {"range complete, reason 15", Message(headerWord(kEvent, 0, 515), 10).u16(4, 0).u16(6, 3).u16(8, 15),
         "Range Complete Event occurred for reason LOCAL_SESSION_REMOVAL_SUCCESS", platform::log::Level::Default},
        {"range complete, reason 19", Message(headerWord(kEvent, 0, 515), 10).u16(8, 19),
         "Range Complete Event occurred for reason SESSION_ALREADY_DISABLED", platform::log::Level::Default},
        {"range complete, reason 20", Message(headerWord(kEvent, 0, 515), 10).u16(8, 20),
         "Range Complete Event occurred for reason (0x0014)", platform::log::Level::Error},
        {"range complete in any group", Message(headerWord(kEvent, 2, 515), 10).u16(4, 2).u16(6, 9),
         "Range Complete Event: status (0x0002), session (9), reason (0x0000)", platform::log::Level::Default},
        {"UWB init done outside a load", Message(headerWord(kEvent, 0, 525), 6), "UWB Init Done Event: status (0x0000)",
         platform::log::Level::Default},
        {"calibration confirmation outside a push", Message(headerWord(kEvent, 2, 128), 10).u16(6, 32),
         "Factory Command Complete Event: status (0x0000), completed command OID (0x20)",
         platform::log::Level::Default},
        {"short range complete", Message(headerWord(kEvent, 0, 515), 9),
         "packetReceived: event 0x203 too short (9 bytes)", platform::log::Level::Error},
        {"short command complete", Message(headerWord(kEvent, 2, 128), 7),
         "packetReceived: event 0x080 too short (7 bytes)", platform::log::Level::Error},
        {"short UWB init done", Message(headerWord(kEvent, 0, 525), 5),
         "packetReceived: event 0x20d too short (5 bytes)", platform::log::Level::Error},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        rig.receive(c.bytes);
        EXPECT_TRUE(rig.logs.contains(c.level, c.log));
        // Even an event too short to be read is passed on, exactly once; the early reading only
        // observes.
        EXPECT_EQ(rig.logs.count(kPassedOn), 1u);
    }
}

// A complaint raised while one event is decoded ends that event only. Later ones are still
// handled, so one bad packet cannot stop the flow.
TEST(CommunicationMgr, AnEventHandlersComplaintDropsOnlyThatEvent) {
    RigOptions options;
    options.listener = std::make_shared<NoEvents>();
    FakeRig rig(options);
    rig.receive(Message(headerWord(kEvent, 0, 513), 20)); // a range result before any hello
    rig.receive(Message(headerWord(kEvent, 3, 1), 8));    // a group the chip does not have
    // An id that the ranging group does not know is merely logged, so this is not counted among
    // the two dropped events.
    rig.receive(Message(headerWord(kEvent, 0, 525), 8));  // still delivered
    EXPECT_EQ(rig.logs.count("packetReceived: event dropped: "), 2u);
    EXPECT_TRUE(rig.logs.contains("got ranging event with unknown message ID 0x20d"));
}

// The queue is looked at every 10 ms, and once more at the end: 0 ms gives one look, 50 ms gives 5
// + 1 = 6, and 45 ms is rounded up to five steps and also gives 6. Each look throws away one
// response that does not match.
TEST(CommunicationMgr, WaitingLooksOncePerStepAndOnceMore) {
    struct Case {
        milliseconds timeout;
        size_t looks;
    };
    for (const Case &c : {Case{milliseconds(0), 1}, Case{milliseconds(50), 6}, Case{milliseconds(45), 6}}) {
        SCOPED_TRACE(c.timeout.count());
        FakeRig rig;
        // Ten are queued, more than the six that can be discarded, so the log count measures the
        // looks and not the length of the queue.
        for (int i = 0; i < 10; ++i) {
            rig.receive(packet(kResponse, 0, 4, 7), true);
        }
        EXPECT_FALSE(rig.manager.waitForResponse(6, 0, c.timeout));
        EXPECT_EQ(rig.logs.count("waitForResponse: unexpected response at front of responseQueue"), c.looks);
        EXPECT_TRUE(rig.logs.contains("Timed out waiting for response: groupID 00 messageId 06"));
        // The rest are still there, in order.
        EXPECT_TRUE(rig.manager.waitForResponse(4, 0, milliseconds(0)));
    }
}

// Both limits are inclusive: 4 is a bare header and 48 the longest command. An invalid length is
// refused before the driver is called, and the connection is checked first of all.
TEST(CommunicationMgr, CommandsOfFourTo48BytesAreSent) {
    FakeRig rig;
    EXPECT_EQ(rig.manager.sendLumoCommand(packet(kCommand, 0, 0, 8).data(), 8), 1);
    EXPECT_TRUE(rig.logs.contains("connect to Lumo before sending commands"));
    rig.connect();
    for (size_t length : {size_t{3}, size_t{4}, size_t{48}, size_t{49}}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> bytes = packet(kCommand, 0, 0, length);
        // Taken anew for each length, because the driver keeps the commands of earlier rounds.
        const size_t sent = rig.driver->commands.size();
        const bool valid = length >= 4 && length <= 48;
        EXPECT_EQ(rig.manager.sendLumoCommand(bytes.data(), length), valid ? 0 : 1);
        EXPECT_EQ(rig.driver->commands.size(), sent + (valid ? 1 : 0));
        EXPECT_EQ(rig.logs.contains("sendLumoCommand: Invalid payload " + std::to_string(length)), !valid);
    }
    // A null pointer and a driver error both come back as 1, so the return value does not tell a
    // caller which of the two happened.
    EXPECT_EQ(rig.manager.sendLumoCommand(nullptr, 8), 1);
    rig.driver->fail(Op::PerformCommand, platform::registry::kError);
    EXPECT_EQ(rig.manager.sendLumoCommand(packet(kCommand, 0, 0, 8).data(), 8), 1);
}

// Each operation must notice the missing connection and say so in its own words instead of
// reaching for a driver that is not there. The hello command has no message of its own; it reports
// that of the sending step beneath it.
TEST(CommunicationMgr, OperationsBeforeConnectingFailWithTheirMessage) {
    FakeRig rig;
    Lumo::LumoChipInfo info;
    const std::pair<std::function<bool()>, const char *> cases[] = {
        {[&] { return rig.manager.performTimeSync().has_value(); }, "connect to Lumo before timesync"},
        {[&] { return rig.manager.pushCalibration(3, 0, 0) == 0; }, "perform connect before sending calibration"},
        {[&] { return rig.manager.getPreflightInfo() != nullptr; }, "connect to Lumo before querying preflight info"},
        {[&] { return rig.manager.getChipInfo(&info); }, "connect to Lumo before querying chip info"},
        {[&] { return rig.manager.resetChip(); }, "connect to Lumo before resetting chip"},
        {[&] { return rig.manager.isChipPresent(); }, "connect to Lumo before querying chip presence"},
        {[&] { return rig.manager.sendHelloCommand("v"); }, "connect to Lumo before sending commands"},
    };
    for (const auto &[operation, log] : cases) {
        SCOPED_TRACE(log);
        EXPECT_FALSE(operation());
        EXPECT_TRUE(rig.logs.contains(log));
    }
    // This call returns a state and not a success flag, so the missing connection shows up as the
    // Error state.
    EXPECT_EQ(rig.manager.getFirmwareState(), Lumo::FirmwareState::Error);
}

// Holds the driver's queue inside the client callback and lets the crash-log timer expire
// meanwhile. If connecting a second time had given the debug manager a queue of its own, the
// timer's event would get through while the callback is held.
TEST(CommunicationMgr, ConnectingAgainKeepsOneQueueForTheDebugManagerAndTheDriver) {
    platform::testing::Gate gate;
    std::mutex mutex;
    std::vector<DebugManagerEvent> events;
    RigOptions options;
    options.withService = false;
    options.waits.crashLogTimer = milliseconds(50);
    options.onEvent = [&](DebugManagerEvent e) {
        {
            // The lock is released before the gate is entered. Held any longer, it would block the
            // test, which takes the same mutex to look at the events while the callback is
            // waiting.
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(e);
        }
        if (e == DebugManagerEvent::Dead) {
            gate.enterAndWait();
        }
    };
    FakeRig rig(options);
    // With no service the first attempt fails. The second one, after the service appears, must
    // work on the same manager.
    EXPECT_FALSE(rig.manager.connect(true, true));
    EXPECT_TRUE(rig.logs.contains("Failed to connect to lumo service"));
    rig.service.emplace(rig.driver);
    rig.connect();

    ASSERT_EQ(rig.manager.dumpLogs(Lumo::LogDumpReason::TriggerNonFatal, "asked"), Lumo::LogCollectionStatus::Success);
    rig.driver->postFirmwareState(2); // held in the client
    ASSERT_TRUE(gate.waitEntered());
    // The crash-log timer runs out meanwhile; on the driver's queue its expiry waits.
    std::this_thread::sleep_for(milliseconds(200));
    {
        // The timer ran out about 150 ms ago, but only Dead has been recorded, so its event is
        // waiting behind the held callback.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(events, std::vector<DebugManagerEvent>{DebugManagerEvent::Dead});
    }
    gate.release();
    // Lets the callback finish and the waiting expiry run before the events are compared.
    rig.driver->drain();
    rig.driver->drain();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events, (std::vector<DebugManagerEvent>{DebugManagerEvent::Dead,
                                                      DebugManagerEvent::LogCollectionNonFatalFailed}));
}

// Reaches the script inside the copy of the booter that the manager has loaded, so connect() has
// to come first.
TestBooterScript &booterScript() {
    const std::string path = platform::resolvePath(Lumo::LumoControllerInterface::kBooterLibraryPath);
    // RTLD_NOLOAD hands back the library only if it is already in memory. Loading it here instead
    // would hide a manager that had not done so.
    void *handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr) << "booter not loaded";
    auto *instance = reinterpret_cast<decltype(&TestBooterScriptInstance)>(dlsym(handle, "TestBooterScriptInstance"));
    // Gives back only the reference taken above. The manager's own keeps the library loaded, so
    // the function pointer is still valid on the next line.
    dlclose(handle);
    return *instance();
}

// The booter announces one calibration event but reports status 4 for the send. The load still
// waits for that event, so the report carries both the status and the timeout, and the property
// stays cleared.
TEST(CommunicationMgr, ACalibrationSendThatFailsStillWaitsForTheEventsItAnnounced) {
    RigOptions options;
    // Long, because this wait should end through the event posted at boot; if it did run out,
    // uwbInitDoneTimeout below would show it.
    options.waits.uwbInitDone = milliseconds(5000);
    options.waits.calibrationEvent = milliseconds(200);
    FakeRig rig(options);
    rig.connect();
    TestBooterScript &script = booterScript();
    script.sendCalStatus = 4;
    script.calibrationStatus = 1; // one file, one event to wait for
    // The chip reports UWB init done once booted.
    script.hookContext = rig.driver.get();
    // The lambda captures nothing and gets the driver through hookContext, which is passed in as
    // an untyped pointer.
    script.onBoot = [](void *driver) {
        static_cast<platform::testing::FakeLumoDriver *>(driver)->postEvent(Message(headerWord(kEvent, 0, 525), 6));
    };
    Lumo::LumoBootReport report;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(rig.manager.loadFirmware(true, report));
    // The hook is removed before the rig ends, since its context points at the rig's driver.
    script.onBoot = nullptr;
    // At least the full calibration wait has passed, which shows that the failed send did not cut
    // it short.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(200));
    EXPECT_EQ(report.calibrationReturnValue, 4);
    EXPECT_EQ(report.sendCalibrationTimeout, 1);
    EXPECT_EQ(report.uwbInitDoneTimeout, 0);
    EXPECT_TRUE(rig.logs.contains("failed to load calibration"));
    EXPECT_EQ(rig.logs.count("timeout on calibration event"), 1u);
    const auto calls = rig.supervisor.calls();
    ASSERT_EQ(calls.size(), 1u); // CalDataPushed cleared, never set
    EXPECT_EQ(calls[0].selector, platform::testing::FakeSupervisor::kSetProperty);
    EXPECT_EQ(calls[0].scalars, std::vector<uint64_t>{213});
    EXPECT_EQ(calls[0].input, std::vector<uint8_t>{0});
}

// In this mode packets are kept as they arrive, for receiveRawBinary to collect.
RigOptions rawMode() {
    RigOptions options;
    options.rawMode = true;
    return options;
}

// The response arrives last and is still handed out first, followed by the events in their order
// of arrival.
TEST(CommunicationMgr, RawModeQueuesEveryPacketUndecodedWithResponsesFirst) {
    FakeRig rig(rawMode());
    const auto first = packet(kEvent, 0, 515, 10);
    const auto second = packet(kEvent, 0, 525, 6);
    const auto response = packet(kResponse, 0, 4, 7);
    rig.receive(first);
    rig.receive(second);
    rig.receive(response, true);
    std::vector<uint8_t> buffer(64);
    size_t length = 0;
    ASSERT_EQ(rig.manager.receiveRawBinary(buffer.data(), buffer.size(), &length, 0), 0);
    // Each record is a length byte followed by the packet. The total is (1 + 7) + (1 + 10) + (1 +
    // 6) = 26 bytes.
    std::vector<uint8_t> expected{7};
    expected.insert(expected.end(), response.begin(), response.end());
    expected.push_back(10);
    expected.insert(expected.end(), first.begin(), first.end());
    expected.push_back(6);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)), expected);
    EXPECT_TRUE(rig.logs.contains("Received 26 bytes"));
    EXPECT_FALSE(rig.logs.contains("Range Complete Event"));
    EXPECT_FALSE(rig.logs.contains(kPassedOn));
}

// A record takes one byte more than its packet. Packets of 10 and 20 fill 11 + 21 = 32 bytes of
// 40, and nothing is left for the second call. With 20 bytes only the first fits, and the next
// call returns the other 21. A packet of 30 fails in 30 bytes but is kept and comes out when 31
// are offered. One of 300 is refused because its length does not fit in the length byte.
TEST(CommunicationMgr, RawBuffersTakeWholeRecordsOnly) {
    struct Case {
        std::vector<size_t> sizes;
        size_t capacity;
        int result;
        size_t length;
        const char *log;
        size_t nextCapacity;
        int nextResult;
        size_t nextLength;
    };
    const Case cases[] = {
        {{10, 20}, 40, 0, 32, "Received 32 bytes", 40, 1, 0},
        {{10, 20}, 20, 0, 11, "Received 11 bytes", 40, 0, 21},
        {{30}, 30, 1, 0, "Lumo receive buffer of 30 bytes was unable to hold all response data.", 31, 0, 31},
        {{300}, 400, 1, 0, "Rx packet contains 300 bytes, exceeding uint8_t capacity.", 400, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity);
        FakeRig rig(rawMode());
        for (size_t size : c.sizes) {
            rig.receive(packet(kEvent, 0, 513, size));
        }
        std::vector<uint8_t> buffer(c.capacity + c.nextCapacity);
        // Starts with a value no case expects, and is compared only after a successful call.
        size_t length = 99;
        EXPECT_EQ(rig.manager.receiveRawBinary(buffer.data(), c.capacity, &length, 0), c.result);
        EXPECT_TRUE(rig.logs.contains(c.log));
        if (c.result == 0) {
            EXPECT_EQ(length, c.length);
        }
        EXPECT_EQ(rig.manager.receiveRawBinary(buffer.data(), c.nextCapacity, &length, 0), c.nextResult);
        if (c.nextResult == 0) {
            EXPECT_EQ(length, c.nextLength);
        }
    }
}

// The largest timeout accepted is 4194303, which is 2^22 - 1. The next value is refused at once
// and without a log line, unlike a wait that runs out.
TEST(CommunicationMgr, RawReceiveTimeoutsUseTwentyTwoBits) {
    FakeRig rig(rawMode());
    std::vector<uint8_t> buffer(64);
    size_t length = 0;
    EXPECT_EQ(rig.manager.receiveRawBinary(buffer.data(), buffer.size(), &length, 20), 1);
    EXPECT_TRUE(rig.logs.contains("Timed out waiting for rx packets."));
    // Queued in advance, so that the largest timeout returns immediately instead of being waited
    // out.
    rig.receive(packet(kEvent, 0, 513, 8));
    // Removes the earlier timeout message, which would otherwise spoil the check for an empty log.
    rig.logs.clear();
    EXPECT_EQ(rig.manager.receiveRawBinary(buffer.data(), buffer.size(), &length, 4194304), 1);
    EXPECT_TRUE(rig.logs.records().empty());
    EXPECT_EQ(rig.manager.receiveRawBinary(buffer.data(), buffer.size(), &length, 4194303), 0);
    // Eight bytes and their length byte, which also shows that the refused call before left the
    // packet in the queue.
    EXPECT_EQ(length, 9u);
}

// The same reply, message id 5 to a command with id 4, counts as success in raw mode and as
// failure otherwise. Raw mode does not look into packets, so it cannot tell whose answer it got.
TEST(CommunicationMgr, RawCommandsWaitForAnyPacketInRawModeElseForTheirResponse) {
    struct Case {
        bool raw;
        std::vector<uint8_t> reply;
        bool result;
    };
    const auto getConfig = packet(kCommand, 0, 4, 6);
    for (const Case &c : {Case{true, packet(kResponse, 0, 5, 7), true}, Case{false, packet(kResponse, 0, 4, 7), true},
                          Case{false, packet(kResponse, 0, 5, 7), false}}) {
        SCOPED_TRACE(c.raw * 10 + c.result);
        RigOptions options;
        options.rawMode = c.raw;
        FakeRig rig(options);
        rig.connect();
        rig.driver->commandReply = c.reply;
        EXPECT_EQ(rig.manager.sendRawCommand(getConfig.data(), getConfig.size(), milliseconds(30)), c.result);
        EXPECT_EQ(rig.driver->commands.back(), getConfig);
    }
    // A command that the driver rejects fails in raw mode too; the loose matching applies only to
    // replies.
    FakeRig rig(rawMode());
    rig.connect();
    rig.driver->fail(Op::PerformCommand, platform::registry::kError);
    EXPECT_FALSE(rig.manager.sendRawCommand(getConfig.data(), getConfig.size(), milliseconds(30)));
}

// Stop test and tx cw share one log text for a missing response, so the count reaches 2 after
// both. The third command fails without that line, and the count stays the same to the end.
TEST(CommunicationMgr, FactoryTestCommandsWithoutTheirResponse) {
    RigOptions options;
    // sendTestTX2 takes no timeout of its own, so this wait is what limits it.
    options.waits.response = milliseconds(20);
    FakeRig rig(options);
    rig.connect();
    rig.driver->commandReply = packet(kResponse, 0, 4, 7); // never what they wait for
    EXPECT_FALSE(rig.manager.sendStopTest(milliseconds(20)));
    EXPECT_FALSE(rig.manager.sendTxCw({}, milliseconds(20)));
    EXPECT_EQ(rig.logs.count("sendTxCw response failed"), 2u);
    EXPECT_FALSE(rig.manager.sendTestTX2({}));
    EXPECT_EQ(rig.logs.count("sendTxCw response failed"), 2u);

    // Group 2, id 4 is what the stop test command waits for. The earlier reply had the same id in
    // group 0, so the group has to match as well.
    rig.driver->commandReply = packet(kResponse, 2, 4, 6);
    EXPECT_TRUE(rig.manager.sendStopTest(milliseconds(20)));
    rig.driver->fail(Op::PerformCommand, platform::registry::kError);
    EXPECT_FALSE(rig.manager.sendStopTest(milliseconds(20)));
    EXPECT_EQ(rig.logs.count("sendTxCw response failed"), 2u); // a refused send says nothing of a response
}

// Text that is not hex, or that has an odd number of digits such as the seven in 0440000, is
// refused before anything reaches the driver.
TEST(CommunicationMgr, HexCommandsAreSentAsTheirBytes) {
    FakeRig rig;
    rig.connect();
    rig.driver->commandReply = packet(kResponse, 0, 5, 7);
    EXPECT_FALSE(rig.manager.sendHexCommand("zz", milliseconds(20)));
    EXPECT_FALSE(rig.manager.sendHexCommand("0440000", milliseconds(20)));
    EXPECT_TRUE(rig.driver->commands.empty());
    // A get-config command waits for the get-config response, not another.
    EXPECT_FALSE(rig.manager.sendHexCommand("044000000106", milliseconds(20)));
    EXPECT_TRUE(rig.logs.contains("Timed out waiting for response: groupID 00 messageId 04"));
    // The reply now has the id named in the command's header, and the same text succeeds.
    rig.driver->commandReply = packet(kResponse, 0, 4, 7);
    EXPECT_TRUE(rig.manager.sendHexCommand("044000000106", milliseconds(20)));
    EXPECT_EQ(rig.driver->commands.back(), (std::vector<uint8_t>{0x04, 0x40, 0x00, 0x00, 0x01, 0x06}));
}

} // namespace
