/*
 * Exercises the Supervisor through the registry and HID interfaces that its client would use. The
 * fixture builds a chip and a supervisor on it, finds the service by name, opens a connection and
 * subscribes to reports on a separate queue. Commands return a status and perhaps an error record
 * directly, while their results come later as reports, which the event handler collects under a
 * mutex for the tests to wait on. A job is created with command 33, started with 34 and stopped
 * with 35, each naming it by its ticket.
 */
#include "sim/supervisor.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "harness.h"
#include "sim/chip.h"

namespace sim {
namespace {

using testing::kGenerous;
using testing::u16;
using testing::u32;

// The daemon's side: a user-client connection and a HID subscription on its own queue.
class SupervisorTest : public ::testing::Test {
protected:
    // The supervisor has to exist before the lookup, since the lookup is expected to find the
    // service by name. The assertions stop the setup before a null service is used.
    void SetUp() override {
        Chip::Options options;
        options.eventDelay = std::chrono::milliseconds(1);
        chip = Chip::create(options);
        supervisor = Supervisor::create(chip);
        auto service = platform::registry::getMatchingService(platform::registry::nameMatching("lumo-supervisor"));
        ASSERT_TRUE(service);
        EXPECT_EQ(service->className(), "QuentaSPUInterface");
        ASSERT_EQ(service->openUserClient(0, connection), 0);

        client = platform::hid::EventSystemClient::create(platform::hid::EventSystemClient::Type::Monitor);
        client->setDispatchQueue(queue);
        client->setMatching({{platform::hid::kPrimaryUsagePageKey, platform::Value(0xFF00)},
                             {platform::hid::kPrimaryUsageKey, platform::Value(0x1B)}});
        // The handler captures the fixture by pointer, so it must not run after the fixture is
        // gone, which is what TearDown ensures.
        client->setEventHandler([this](platform::hid::ServiceClient *, platform::hid::Event *event) {
            EXPECT_TRUE(queue->isCurrent());
            {
                // The lock covers only the append and is released before the notification, so a
                // woken waiter does not immediately block on it.
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back(event->data);
            }
            changed.notify_all();
        });
        // Activation comes last so that the first event already finds the queue, the matching and
        // the handler in place.
        client->activate();
    }

    void TearDown() override {
        // No delivery may reach the fixture once its members start to go.
        client->cancel();
        // The empty block waits its turn behind work already on the queue, so a handler that was
        // queued or running before the cancel has finished when this returns.
        queue->sync([] {});
    }

    void bootChip() {
        uint32_t a = 0;
        uint32_t b = 0;
        ASSERT_EQ(chip->boot(a, b), 0);
    }

    // The command or property number travels as the single scalar and the payload as the raw
    // input. Size goes in as the buffer's capacity and comes back as the length of the answer, and
    // out is filled even when the call fails, which is how tests read error records.
    int32_t call(uint32_t selector, uint32_t type, const std::vector<uint8_t> &input,
                 std::vector<uint8_t> *out = nullptr) {
        const uint64_t scalar = type;
        std::vector<uint8_t> buffer(1024, 0);
        size_t size = buffer.size();
        const int32_t status = connection->callMethod(selector, {&scalar, 1}, input, buffer.data(), &size);
        if (out != nullptr) {
            // The reported size is capped at the buffer's own, so a larger figure cannot add bytes
            // that were never received.
            buffer.resize(std::min(size, buffer.size()));
            *out = buffer;
        }
        return status;
    }
    int32_t command(uint32_t type, const std::vector<uint8_t> &input, std::vector<uint8_t> *out = nullptr) {
        return call(Supervisor::kCommand, type, input, out);
    }

    // Returns after the count is reached or the time limit passes, whichever is first. The result
    // may therefore be shorter or longer than asked, and callers check its size before indexing.
    // Reports that came in before the call count too.
    std::vector<std::vector<uint8_t>> waitReports(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, kGenerous, [&] { return reports.size() >= count; });
        return reports;
    }
    // Everything the supervisor sent so far has reached the subscriber.
    std::vector<std::vector<uint8_t>> settledReports() {
        // The order matters: draining the supervisor first puts its reports on the subscriber's
        // queue, and the empty block then waits for them to be handled. The other way round,
        // reports sent during the drain could be missed.
        supervisor->drain();
        queue->sync([] {});
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

    static std::vector<uint8_t> createPacket(uint16_t ticket, uint16_t intervalMs = 100) {
        std::vector<uint8_t> packet(Supervisor::kCreatePacketSize, 0);
        // Numbers go in with the low byte first, so ticket 258, which is 0x0102, is written as 2
        // and then 1.
        packet[0] = static_cast<uint8_t>(ticket);
        packet[1] = static_cast<uint8_t>(ticket >> 8);
        packet[2] = 20; // point-to-share
        packet[6] = 1;
        packet[215] = 0x11; // its range-enable command, message id 17
        packet[216] = 0x40;
        // The interval sits at offsets 231 and 232, again low byte first: 300 ms is 0x012C and
        // becomes 0x2C, 0x01.
        packet[219 + 12] = static_cast<uint8_t>(intervalMs);
        packet[219 + 13] = static_cast<uint8_t>(intervalMs >> 8);
        return packet;
    }
    static std::vector<uint8_t> ticketPayload(uint16_t ticket) {
        return {static_cast<uint8_t>(ticket), static_cast<uint8_t>(ticket >> 8)};
    }
    static std::vector<uint8_t> trigger(uint16_t ticket) {
        auto bytes = std::vector<uint8_t>(Supervisor::kTriggerSize, 0);
        bytes[0] = static_cast<uint8_t>(ticket);
        bytes[1] = static_cast<uint8_t>(ticket >> 8);
        bytes[14] = 1;
        return bytes;
    }

    std::shared_ptr<Chip> chip;
    std::shared_ptr<Supervisor> supervisor;
    std::shared_ptr<platform::registry::UserClient> connection;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("sim.test.SensorQueue");
    std::shared_ptr<platform::hid::EventSystemClient> client;
    // Guards reports, which the handler fills on the subscriber's queue while the test reads it
    // from its own thread. Members are destroyed in reverse order, so reports, changed and this
    // mutex go before the client and the queue that could still use them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> reports;
};

TEST_F(SupervisorTest, PropertiesKeepTheirValuesAndSizes) {
    std::vector<uint8_t> out;
    ASSERT_EQ(call(Supervisor::kGetProperty, 213, {}, &out), 0);
    EXPECT_EQ(out, std::vector<uint8_t>{0}); // calibration not pushed yet

    struct Case {
        uint32_t type;
        size_t size;
    };
    // Each property has one fixed size. A value of that size reads back byte for byte, and one
    // extra byte is refused as a bad argument.
    for (const Case c : {Case{209, 1}, Case{210, 162}, Case{211, 8}, Case{212, 1}, Case{213, 1}}) {
        SCOPED_TRACE(c.type);
        std::vector<uint8_t> value(c.size, 1);
        // Property 210 has inner structure, so a plain fill of ones would put a nonsense count in
        // it. Byte 0 keeps its 1, bytes 1 to 11 are cleared and byte 4 is set to 25.
        if (c.type == 210) {
            std::fill(value.begin() + 1, value.begin() + 12, 0); // kind 1, then a count of 25
            value[4] = 25;
        }
        ASSERT_EQ(call(Supervisor::kSetProperty, c.type, value), 0);
        ASSERT_EQ(call(Supervisor::kGetProperty, c.type, {}, &out), 0);
        EXPECT_EQ(out, value);
        value.push_back(0);
        EXPECT_EQ(call(Supervisor::kSetProperty, c.type, value), platform::registry::kBadArgument);
    }
    EXPECT_EQ(call(Supervisor::kSetProperty, 214, {1}), platform::registry::kUnsupported);
    // An unknown selector is refused even though 213 is a valid property number.
    EXPECT_EQ(call(9, 213, {}), platform::registry::kUnsupported);
}

TEST_F(SupervisorTest, JobCommandsRefuseBadPayloadsWithAnErrorRecord) {
    struct Case {
        const char *name;
        uint32_t type;
        std::vector<uint8_t> payload;
        uint16_t errorStatus;
    };
    // Ticket 1 has to be taken already for the second create to collide with it. Ticket 2 is never
    // created, so the start, stop and cancel cases find no job.
    ASSERT_EQ(command(33, createPacket(1)), 0);
    // A payload of the wrong length gives status 21 for both create and trigger. A missing job, by
    // contrast, has its own status for each command: 9 for start, 10 for stop and 11 for cancel.
    const Case cases[] = {
        {"short create", 33, std::vector<uint8_t>(262, 0), 21},
        {"long trigger", 34, std::vector<uint8_t>(25, 0), 21},
        {"second create", 33, createPacket(1), 8},
        {"start unknown", 34, trigger(2), 9},
        {"stop unknown", 35, ticketPayload(2), 10},
        {"cancel unknown", 36, ticketPayload(2), 11},
        {"unknown command", 42, {}, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out;
        EXPECT_NE(command(c.type, c.payload, &out), 0);
        // The error record is 20 bytes long and begins with the 16-bit status, separate from the
        // call's own return value, which only has to be nonzero.
        ASSERT_EQ(out.size(), 20u);
        EXPECT_EQ(u16(out, 0), c.errorStatus);
    }
    EXPECT_TRUE(settledReports().empty()); // a create reports nothing
}

TEST_F(SupervisorTest, HelloAndPowerStatsAnswerWithReports) {
    std::vector<uint8_t> out;
    EXPECT_NE(command(37, {}, &out), 0); // the chip is not running yet
    bootChip();
    ASSERT_EQ(command(37, {}, &out), 0);
    // Success leaves the output empty, because the answer comes as a report.
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(command(38, {}), 0);
    auto got = waitReports(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(u32(got[0], 0), 229u);
    const auto hello = chip->helloResponse();
    // The chip's response starts at offset 20 of the report and fills 68 bytes, up to offset 88,
    // unchanged.
    EXPECT_EQ(std::vector<uint8_t>(got[0].begin() + 20, got[0].begin() + 88), hello);
    EXPECT_EQ(u32(got[1], 0), 233u);
}

TEST_F(SupervisorTest, ReportsNeverArriveInsideTheCommandCall) {
    // The subscriber's queue is the caller's, as for the chip controller.
    queue->sync([&] {
        // This block occupies the subscriber's queue, so properly queued reports have to wait
        // until it ends. Anything already in the list at this point would have been delivered from
        // within one of the two calls.
        ASSERT_EQ(command(33, createPacket(3)), 0);
        ASSERT_EQ(command(34, trigger(3)), 0);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(reports.empty());
    });
    EXPECT_EQ(waitReports(2).size(), 2u);
}

TEST_F(SupervisorTest, InjectedFaultsReachTheClient) {
    // The first value is what the call returns and the second is the status placed in the error
    // record, as the checks below show.
    supervisor->updateFaults([](SupervisorFaults &f) { f.refusedCommands[40] = {platform::registry::kError, 4}; });
    std::vector<uint8_t> out;
    EXPECT_EQ(command(40, {}, &out), platform::registry::kError);
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(u16(out, 0), 4);
    supervisor->updateFaults([](SupervisorFaults &f) { f.refusedCommands.erase(40); });
    EXPECT_EQ(command(40, {}), 0);

    supervisor->updateFaults([](SupervisorFaults &f) { f.refusedProperties[209] = platform::registry::kError; });
    EXPECT_EQ(call(Supervisor::kSetProperty, 209, {1}), platform::registry::kError);
    EXPECT_EQ(call(Supervisor::kSetProperty, 212, {1}), 0);
    supervisor->updateFaults([](SupervisorFaults &f) { f.refusedProperties.clear(); });

    // Only the third write of 212 is refused; the count includes the write above.
    supervisor->updateFaults([](SupervisorFaults &f) {
        f.refusedPropertyWrite = PropertyWriteRefusal{212, 3, platform::registry::kError};
    });
    // Counting writes of 212: the one above is the first, this is the second, and the write of 209
    // does not count. The next is the third and is refused, and the one after it succeeds again.
    EXPECT_EQ(call(Supervisor::kSetProperty, 212, {0}), 0);
    EXPECT_EQ(call(Supervisor::kSetProperty, 209, {0}), 0);
    EXPECT_EQ(call(Supervisor::kSetProperty, 212, {1}), platform::registry::kError);
    // A refused write changes nothing, so the value is still the 0 from the second write.
    EXPECT_EQ(supervisor->property(212), std::vector<uint8_t>{0});
    EXPECT_EQ(call(Supervisor::kSetProperty, 212, {1}), 0);

    supervisor->updateFaults([](SupervisorFaults &f) { f.reportSize = 145; });
    ASSERT_EQ(command(33, createPacket(5)), 0);
    ASSERT_EQ(command(34, trigger(5)), 0);
    auto got = waitReports(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 145u);

    supervisor->updateFaults([](SupervisorFaults &f) { f.openStatus = platform::registry::kError; });
    auto service = platform::registry::getMatchingService(platform::registry::nameMatching("lumo-supervisor"));
    std::shared_ptr<platform::registry::UserClient> second;
    EXPECT_EQ(service->openUserClient(0, second), platform::registry::kError);
    // The refused open is not counted, and the connection made in SetUp stays open.
    EXPECT_EQ(supervisor->openConnections(), 1u);
}

TEST_F(SupervisorTest, KeepsOnlyTheRecentCommands) {
    // Check-ins come every 2.5 s for the life of the daemon.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(command(40, {}), 0);
    }
    ASSERT_EQ(command(41, {}), 0);
    const auto kept = supervisor->commandsReceived();
    // The loop and the final command make 201 in total, but only the last kCommandHistory are
    // kept, oldest first, so 41 is at the back.
    ASSERT_EQ(kept.size(), Supervisor::kCommandHistory);
    EXPECT_EQ(kept.back(), 41u);
    EXPECT_EQ(kept.front(), 40u);
}

TEST_F(SupervisorTest, GoodbyeClearsTheJobTable) {
    ASSERT_EQ(command(33, createPacket(1)), 0);
    ASSERT_EQ(command(33, createPacket(2)), 0);
    // Command 41 drops both jobs at once. Without it, creating ticket 1 again would be refused as
    // a duplicate.
    ASSERT_EQ(command(41, {}), 0);
    EXPECT_EQ(supervisor->jobCount(), 0u);
    ASSERT_EQ(command(33, createPacket(1)), 0); // the ticket is free again
}

// The seam where the world's ranging cycles come in.
class CountingCycles : public Supervisor::CycleSource {
public:
    // Gives one report per cycle with the ticket in byte 8 and the cycle index in byte 10, so a
    // test can tell which job and which cycle it came from. Only the low byte of the index is
    // kept, so index 256 would read as 0.
    std::vector<std::vector<uint8_t>> cycle(const Supervisor::Job &job, uint64_t index) override {
        std::vector<uint8_t> report(Supervisor::kReportSize, 0);
        report[0] = 224;
        report[8] = static_cast<uint8_t>(job.ticketId);
        report[10] = static_cast<uint8_t>(index);
        return {report};
    }
};

TEST_F(SupervisorTest, RangingJobRunsCyclesOnItsIntervalUntilStopped) {
    // The source is installed before the job starts, so that even the first cycle comes from it.
    supervisor->setCycleSource(std::make_shared<CountingCycles>());
    ASSERT_EQ(command(33, createPacket(9, 2)), 0);
    EXPECT_EQ(supervisor->job(9)->intervalMs, 2u);
    ASSERT_EQ(command(34, trigger(9)), 0);
    auto got = waitReports(5); // two statuses, then cycles
    // Cycles keep running while the test waits, so there may be more than five reports by now.
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(u32(got[1], 0), 226u);
    EXPECT_EQ(got[1][6], 3); // ranging started, before the first cycle
    EXPECT_EQ(u32(got[2], 0), 224u);
    EXPECT_EQ(got[2][8], 9);
    // Consecutive cycle reports carry consecutive indexes, so no cycle was skipped or repeated
    // between them.
    EXPECT_EQ(got[3][10], got[2][10] + 1);

    ASSERT_EQ(command(35, ticketPayload(9)), 0);
    // Cycles sent before the stop may still be on their way, so they are let through before the
    // count is taken.
    const size_t afterStop = settledReports().size();
    // At an interval of 2 ms, this pause is long enough for about ten more cycles, so a job that
    // was still running would raise the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(settledReports().size(), afterStop);
}

} // namespace
} // namespace sim
