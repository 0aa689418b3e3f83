/*
 * Exercises the simulated chip through its driver: booting, commands, time sync, callbacks, crash
 * logs, core dumps and firmware logs. Commands are built by header() and packet() and answered
 * directly by h.command(). Events, states, errors and crash descriptors arrive later on the
 * harness's queue, so tests call waitFor() before reading a copy. Commands and time sync need
 * boot() first, whereas crashes and reports can be injected without it. Faults are set on the chip
 * itself with updateFaults().
 */
#include "sim/chip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "harness.h"

namespace sim {
namespace {

using testing::DriverHarness;
using testing::u16;
using testing::u32;
using testing::u64;

Chip::Options fastChip() {
    Chip::Options options;
    options.eventDelay = std::chrono::milliseconds(1);
    return options;
}

// Lowest byte first: 0x4006 becomes 06 40 00 00.
std::vector<uint8_t> header(uint32_t word) {
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
            static_cast<uint8_t>(word >> 24)};
}

// The payload starts at byte 4, right after the header word.
std::vector<uint8_t> packet(uint32_t word, std::vector<uint8_t> payload) {
    auto bytes = header(word);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

class ChipTest : public ::testing::Test {
protected:
    void SetUp() override {
        chip = Chip::create(fastChip());
        ASSERT_TRUE(h.connect());
    }
    // Waits for the init event, so it is the first in h.events and cannot turn up in the middle of
    // a later check.
    void boot() {
        uint32_t driverState = 0;
        uint32_t statusRegister = 0;
        ASSERT_EQ(chip->boot(driverState, statusRegister), 0);
        ASSERT_TRUE(h.waitFor(h.events, 1));
    }

    std::shared_ptr<Chip> chip;
    DriverHarness h;
};

TEST_F(ChipTest, ServiceCarriesUCIDOnlyWhenChipPresent) {
    auto service = platform::registry::getMatchingService(platform::registry::nameMatching("lumo"));
    ASSERT_TRUE(service);
    EXPECT_EQ(service->property("UCID")->int64Value(), static_cast<int64_t>(chip->options().ucid));

    // The first chip has to go before the second is created, so that the lookup below finds the
    // second's service.
    chip.reset();
    Chip::Options absent = fastChip();
    absent.present = false;
    auto without = Chip::create(absent);
    service = platform::registry::getMatchingService(platform::registry::nameMatching("lumo"));
    ASSERT_TRUE(service);
    // An absent chip still has a service; the missing UCID is what tells the two apart.
    EXPECT_FALSE(service->property("UCID").has_value());
    EXPECT_EQ(Chip::current(), without);
}

TEST_F(ChipTest, BootReportsRunningThenUWBInitDone) {
    EXPECT_EQ(chip->firmwareState(), FirmwareState::BootROM);
    boot();
    auto events = h.copy(h.events);
    ASSERT_EQ(events[0].size(), 6u);
    EXPECT_EQ(u32(events[0], 0), 0xC20Du); // event, ranging, 525
    EXPECT_EQ(u16(events[0], 4), 0);
    // boot() waited for the init event and not for the state, so this also checks that the state
    // was reported first, and just once.
    EXPECT_EQ(h.copy(h.states), std::vector<uint32_t>{1});
    uint8_t state = 0;
    EXPECT_EQ(h.driver->getFirmwareState(state), 0);
    EXPECT_EQ(state, 1);
}

TEST_F(ChipTest, CommandsAnswerWithTheirResponses) {
    boot();
    // 0x4000 is a command, type 1, with group 0 and id 0; its response has type 2 and so reads
    // 0x8000. The version text sits at byte 4 of 36, padded with zeros.
    std::vector<uint8_t> hello = header(0x4000);
    hello.resize(36, 0);
    std::memcpy(hello.data() + 4, "tolvik", 6);
    auto reply = h.command(hello);
    ASSERT_EQ(reply.size(), 68u);
    EXPECT_EQ(u32(reply, 0), 0x8000u);
    EXPECT_GE(u16(reply, 36), 0x001E); // range results decode from this interface version on
    EXPECT_EQ(reply[40], 27);
    EXPECT_EQ(chip->hostSoftwareVersion(), "tolvik");

    struct Case {
        const char *name;
        std::vector<uint8_t> command;
        size_t size;
        uint32_t word;
        uint16_t status;
    };
    // A response repeats the group and id of its command, so its word is 0x4000 higher: 0x4006
    // gives 0x8006. The set config payload is a count, then id, length and value per item: 2
    // items, 4 = {2} and 26 = {3}. The cut one claims 5 bytes for item 26 where one is left, and
    // gets status 3.
    const Case cases[] = {
        {"sleep enable", packet(0x4006, {1, 1, 0, 0, 0, 0}), 6, 0x8006, 0},
        {"log config", packet(0x4454, {0x01, 0x08}), 7, 0x8454, 0},
        {"set config", packet(0x4005, {2, 4, 1, 2, 26, 1, 3}), 7, 0x8005, 0},
        {"set config cut short", packet(0x4005, {2, 4, 1, 2, 26, 5, 3}), 7, 0x8005, 3},
        {"sleep enable too short", packet(0x4006, {1, 1}), 6, 0x8006, 3},
        {"unknown command", packet(0x4007, {}), 6, 0x8007, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = h.command(c.command);
        ASSERT_EQ(r.size(), c.size);
        EXPECT_EQ(u32(r, 0), c.word);
        EXPECT_EQ(u16(r, 4), c.status);
    }
    // The malformed commands ran after the good ones, so these values also show that they changed
    // nothing here.
    EXPECT_EQ(chip->sleepEnabled(), 1);
    // The first payload byte is the high one: 01 08 is stored as 0x0108.
    EXPECT_EQ(chip->logSetting(), 0x0108);
    EXPECT_EQ(chip->configValue(4), std::vector<uint8_t>{2});
    EXPECT_EQ(chip->configValue(26), std::vector<uint8_t>{3});
    EXPECT_EQ(h.command(packet(0x4005, {2, 4, 1, 2, 26, 1, 3}))[6], 2); // items set

    // Get config reads back what was set, in the order asked.
    auto got = h.command(packet(0x4004, {2, 23, 4}));
    // 7 bytes for word, status and count, then an id and a length for both items, with 4 bytes of
    // value for item 23 and 1 for item 4. Item 23 was not set by this test, so its value is the
    // chip's own.
    ASSERT_EQ(got.size(), 7u + 2 + 4 + 2 + 1);
    EXPECT_EQ(u32(got, 0), 0x8004u);
    EXPECT_EQ(u16(got, 4), 0);
    EXPECT_EQ(got[6], 2);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 7, got.end()), (std::vector<uint8_t>{23, 4, 0x06, 0, 0, 0, 4, 1, 2}));
}

TEST_F(ChipTest, CommandsFailWithoutFirmwareOrWhenRefused) {
    int32_t status = 0;
    EXPECT_TRUE(h.command(packet(0x4006, {1, 1, 0, 0, 0, 0}), &status).empty());
    EXPECT_NE(status, 0); // still in the boot ROM
    boot();
    // The key is group and id, so {0, 6} matches 0x4006. The log config command 0x4454 has group 1
    // and id 84 and is not refused.
    chip->updateFaults([](ChipFaults &f) { f.refusedCommands[{0, 6}] = platform::registry::kError; });
    h.command(packet(0x4006, {1, 1, 0, 0, 0, 0}), &status);
    EXPECT_EQ(status, platform::registry::kError);
    h.command(packet(0x4454, {0x01, 0x08}), &status);
    EXPECT_EQ(status, 0); // other commands still answer
    chip->updateFaults([](ChipFaults &f) { f.refusedCommands.clear(); });
    EXPECT_EQ(h.command(packet(0x4006, {1, 1, 0, 0, 0, 0}), &status).size(), 6u);
}

// Numbers the commands in their first payload byte, which is byte 4 of the stored packet. If 64
// were kept, 136 to 199 would remain. The count has to stay below 256 to fit that byte.
TEST_F(ChipTest, KeepsOnlyTheRecentCommands) {
    boot();
    for (uint8_t i = 0; i < 200; ++i) {
        h.command(packet(0x4006, {i, 1, 0, 0, 0, 0}));
    }
    const auto kept = chip->commands();
    ASSERT_EQ(kept.size(), Chip::kCommandHistory);
    EXPECT_EQ(kept.front()[4], 200 - Chip::kCommandHistory);
    EXPECT_EQ(kept.back()[4], 199);
}

TEST_F(ChipTest, ReplyLongerThanCapacityIsCutButReportedWhole) {
    boot();
    std::vector<uint8_t> hello = header(0x4000);
    hello.resize(36, 0);
    std::vector<uint8_t> small(40, 0xEE);
    uint64_t length = 0;
    // Offers 10 bytes of a 40-byte buffer. The length still reports 68, so a caller can tell that
    // the reply was cut, and the 0xEE at byte 10 shows that nothing was written past the capacity.
    ASSERT_EQ(h.driver->performCommand(hello.data(), hello.size(), small.data(), 10, &length), 0);
    EXPECT_EQ(length, 68u);
    EXPECT_EQ(small[10], 0xEE);
}

TEST_F(ChipTest, TimeSyncGivesChipAndHostClocks) {
    platform::Dictionary times;
    EXPECT_NE(h.driver->timeSync(times), 0); // no chip clock before boot
    boot();
    ASSERT_EQ(h.driver->timeSync(times), 0);
    ASSERT_TRUE(times.count("lumo_time") && times.count("continuous_time"));
    EXPECT_TRUE(times["lumo_time"].isNumber());
    EXPECT_GT(times["continuous_time"].int64Value(), 0);
}

TEST_F(ChipTest, CallbacksArriveOnTheQueueAfterTheDriverCall) {
    boot();
    // While this block occupies the queue, callbacks can only line up behind it, so the empty
    // lists are certain to mean that the calls did not invoke them directly.
    h.queue()->sync([&] {
        chip->reportError(2, {1, 2, 3});
        ASSERT_EQ(h.driver->triggerCrashLog(false), 0);
        // Nothing reached the callbacks from inside the calls.
        EXPECT_TRUE(h.copy(h.errors).empty());
        EXPECT_TRUE(h.copy(h.crashes).empty());
    });
    ASSERT_TRUE(h.waitFor(h.errors, 1));
    ASSERT_TRUE(h.waitFor(h.crashes, 1));
    EXPECT_EQ(h.copy(h.errors)[0].code, 2u);
    EXPECT_EQ(h.copy(h.errors)[0].payload, (std::vector<uint8_t>{1, 2, 3}));
}

// Values outside the usual range reach the callbacks unchanged, neither rejected nor clamped.
TEST_F(ChipTest, OddFirmwareStateAndErrorCodesPassThrough) {
    chip->reportFirmwareState(7);
    chip->reportError(200, {});
    ASSERT_TRUE(h.waitFor(h.states, 1));
    ASSERT_TRUE(h.waitFor(h.errors, 1));
    EXPECT_EQ(h.copy(h.states)[0], 7u);
    EXPECT_EQ(h.copy(h.errors)[0].code, 200u);
    EXPECT_TRUE(h.copy(h.errors)[0].payload.empty());
}

TEST_F(ChipTest, DroppedDriverGetsNoCallbackAlreadyPosted) {
    std::atomic<int> delivered{0};
    struct Counter {
        // The callback is a plain function, so the counter travels as its context pointer. It is
        // atomic because the queue may run on another thread.
        static void onState(void *context, uint32_t) { ++*static_cast<std::atomic<int> *>(context); }
    };
    h.driver->registerFirmwareStateCallback(&Counter::onState, &delivered);
    h.queue()->sync([&] {
        chip->reportFirmwareState(1); // posted behind this block
        // The driver goes after the callback was posted but before it can run, which is the case
        // under test. Draining then lets the posted block run before the count is read.
        h.driver.reset();
    });
    h.drain();
    EXPECT_EQ(delivered.load(), 0);
}

TEST_F(ChipTest, FatalCrashLogHasMatchingCoreDump) {
    boot();
    ASSERT_EQ(h.driver->triggerCrashLog(true), 0);
    ASSERT_TRUE(h.waitFor(h.crashes, 1));
    // The descriptor is a row of 15-byte entries: AP crash log at 0, AP core dump at 15, DSP at
    // 30. In an entry, the first 8 bytes identify the log, the size is at 8, the corrupted flag at
    // 12, the core at 13 and the log type at 14.
    const auto descriptor = h.copy(h.crashes)[0];
    EXPECT_EQ(chip->firmwareState(), FirmwareState::LogCollectionInProgress);

    uint64_t size = 0;
    // Without a buffer the call gives the size and leaves the log queued, so the second call can
    // fetch it.
    ASSERT_EQ(h.driver->dequeueCrashLog(0, nullptr, nullptr, 0, &size), 0);
    ASSERT_EQ(size, u32(descriptor, 8)); // the AP entry's crash-log size
    std::vector<uint8_t> log(size);
    std::vector<uint8_t> logHeader(15);
    ASSERT_EQ(h.driver->dequeueCrashLog(0, logHeader.data(), log.data(), log.size(), &size), 0);
    EXPECT_EQ(std::vector<uint8_t>(descriptor.begin(), descriptor.begin() + 15), logHeader);
    EXPECT_LT(u32(log, 12), 64u);         // fatal crash code
    EXPECT_EQ(u32(log, 32), 0x43737472u); // reason section first

    std::vector<uint8_t> dumpHeader(15);
    ASSERT_EQ(h.driver->getCoreDumpInfo(0, dumpHeader.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(descriptor.begin() + 15, descriptor.begin() + 30), dumpHeader);
    EXPECT_EQ(dumpHeader[14], 1); // core-dump log type
    std::vector<uint8_t> dump;
    std::vector<uint8_t> chunk(300);
    uint64_t count = 0;
    // Reads on from the bytes already held: a dump of 700 would take reads of 300, 300 and 100.
    // The check on count stops the loop from spinning if a read yields nothing.
    while (dump.size() < u32(dumpHeader, 8)) {
        ASSERT_EQ(h.driver->readCoreDump(0, static_cast<uint32_t>(dump.size()), chunk.size(), chunk.data(), &count), 0);
        ASSERT_GT(count, 0u);
        dump.insert(dump.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
    }
    EXPECT_EQ(dump.size(), u32(dumpHeader, 8));
    EXPECT_EQ(h.driver->getCoreDumpInfo(0, dumpHeader.data()), platform::registry::kNotFound); // read: gone

    // Nothing more pending; the DSP core had nothing.
    EXPECT_EQ(h.driver->dequeueCrashLog(0, nullptr, nullptr, 0, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(h.driver->getCoreDumpInfo(1, dumpHeader.data()), platform::registry::kNotFound);
    EXPECT_EQ(u32(descriptor, 30 + 8), 0u);
}

TEST_F(ChipTest, InjectedCrashQueuesLogsPerCore) {
    // Two logs for core 1 in one crash; the first is marked corrupted, which is how the test
    // recognises it below.
    chip->crash({{1, 70, "dsp watchdog", true, {}}, {1, 71, "dsp again", false, {}}});
    ASSERT_TRUE(h.waitFor(h.crashes, 1));
    EXPECT_EQ(chip->pendingCrashLogs(1), 2u);
    EXPECT_EQ(chip->firmwareState(), FirmwareState::BootROM); // non-fatal: no state change
    const auto descriptor = h.copy(h.crashes)[0];
    EXPECT_EQ(descriptor[30 + 13], 1); // DSP entry names its core
    uint64_t size = 0;
    std::vector<uint8_t> first(512);
    std::vector<uint8_t> logHeader(15);
    // Logs come out oldest first, so this is the corrupted one, while the descriptor refers to the
    // second.
    ASSERT_EQ(h.driver->dequeueCrashLog(1, logHeader.data(), first.data(), first.size(), &size), 0);
    EXPECT_EQ(logHeader[12], 1);                       // corrupted
    EXPECT_NE(u64(logHeader, 0), u64(descriptor, 30)); // the descriptor names the latest log
}

TEST_F(ChipTest, FirmwareLogsDequeueInChunksUntilEmpty) {
    chip->appendFirmwareLog(std::string(100, 'x'));
    std::string all;
    std::vector<uint8_t> chunk(32);
    uint64_t count = 0;
    ASSERT_EQ(h.driver->pauseFirmwareLogs(), 0);
    EXPECT_TRUE(chip->firmwareLogsPaused());
    // A count of 0 with a success status marks the end. The 100 characters need at least four
    // reads of 32, and the search below allows for other text around them.
    do {
        ASSERT_EQ(h.driver->dequeueFirmwareLogs(chunk.data(), chunk.size(), &count), 0);
        ASSERT_LE(count, chunk.size());
        all.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
    } while (count > 0);
    EXPECT_NE(all.find(std::string(100, 'x')), std::string::npos);
    ASSERT_EQ(h.driver->resumeFirmwareLogs(), 0);
    EXPECT_FALSE(chip->firmwareLogsPaused());
}

// The driver does not keep its chip alive: its call fails with kNotOpen, and the service is gone
// from the registry too.
TEST_F(ChipTest, DriverOfAGoneChipFailsEveryCall) {
    chip.reset();
    uint16_t id = 0;
    EXPECT_EQ(h.driver->getChipId(id), platform::registry::kNotOpen);
    EXPECT_FALSE(platform::registry::getMatchingService(platform::registry::nameMatching("lumo")));
}

} // namespace
} // namespace sim
