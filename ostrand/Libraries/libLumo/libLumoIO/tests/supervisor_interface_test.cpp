/*
 * Tests the supervisor interface against a fake supervisor that records calls, plays back scripted
 * replies and sends HID reports. Commands and properties are synchronous, so their results are
 * checked at once, whereas reports arrive on the owner's queue and the tests drain it first. The
 * later tests hold a thread at a gate to prove an order between threads: teardown waits for a
 * running handler, and a command waits for a connection being opened. Failed calls are also
 * followed into the analytics recorder, which is global and has to be taken out again after use.
 */
#include "libLumoIO/LumoSupervisorInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <thread>

#include "platform/analytics.h"
#include "platform/log.h"
#include "platform/testing/fake_supervisor.h"
#include "platform/testing/gate.h"

using platform::testing::FakeSupervisor;

namespace {

// The interface passes these numbers through as they are, so the tests expect the same 37 and 213
// in the recorded scalars and the analytics payloads.
constexpr auto kHello = static_cast<LumoSupervisorCommandType>(37);
constexpr auto kCalDataPushed = static_cast<LumoSupervisorPropertyType>(213);
constexpr platform::registry::Status kFailure = static_cast<platform::registry::Status>(0xE00002BC);

// The empty block runs behind the reports already queued, so they have been handled when sync()
// returns. Don't call it from the queue itself, where it would wait for its own block.
void drainQueue(const std::shared_ptr<platform::DispatchQueue> &queue) {
    queue->sync([] {});
}

// `aop` is declared last and so destroyed first, while the queue, the fake supervisor and the log
// sink it may still use exist.
class SupervisorInterface : public ::testing::Test {
protected:
    void drain() {
        queue->sync([] {});
    }

    platform::log::CaptureSink logs;
    FakeSupervisor supervisor;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("com.quenta.ostrand.SensorQueue");
    LumoSupervisorInterface aop{queue};
};

TEST_F(SupervisorInterface, ConnectsOnceByName) {
    ASSERT_TRUE(aop.connectSupervisor());
    EXPECT_TRUE(logs.contains(platform::log::Level::Default,
                              "[LumoSupervisorInterface] Successfully connected to LumoSupervisor"));
    // The second call succeeds on the connection already held, so the supervisor sees a single
    // open.
    EXPECT_TRUE(aop.connectSupervisor());
    EXPECT_EQ(supervisor.openCount(), 1u);
    EXPECT_EQ(supervisor.openConnections(), 1u);
}

// The service is looked up when connecting and not at construction: the fake supervisor appears
// only after the interface exists. A failed attempt is not remembered, so the same object connects
// once opening is allowed.
TEST(SupervisorInterfaceConnect, ReportsAMissingOrUnopenableService) {
    platform::log::CaptureSink logs;
    LumoSupervisorInterface aop(platform::DispatchQueue::create("q"));
    EXPECT_FALSE(aop.connectSupervisor());
    EXPECT_TRUE(logs.contains(platform::log::Level::Error,
                              "[LumoSupervisorInterface] BrakelServiceGetMatchingService failed."));

    FakeSupervisor supervisor;
    supervisor.setOpenStatus(kFailure);
    EXPECT_FALSE(aop.connectSupervisor());
    EXPECT_TRUE(logs.contains(platform::log::Level::Error, "[LumoSupervisorInterface] BrakelServiceOpen failed."));
    supervisor.setOpenStatus(platform::registry::kSuccess);
    EXPECT_TRUE(aop.connectSupervisor());
}

// The replies cover none, some and all of the 1024 bytes offered. The offered capacity stays 1024
// whatever comes back, and the result is then cut to the reply's length.
TEST_F(SupervisorInterface, CommandCarriesTypeAndPayloadAndReturnsTheReply) {
    ASSERT_TRUE(aop.connectSupervisor());
    struct Case {
        std::vector<uint8_t> payload;
        size_t replyLength;
    };
    for (const Case &c : {Case{{}, 0}, Case{{0x01, 0x00}, 20}, Case{{0xAA}, 1024}}) {
        supervisor.script(FakeSupervisor::kCommand, platform::registry::kSuccess,
                          std::vector<uint8_t>(c.replyLength, 0x42));
        // Starts with three bytes so that leftovers would show, above all with the empty reply.
        std::vector<uint8_t> out{9, 9, 9};
        EXPECT_TRUE(aop.sendCommandToLumo(kHello, c.payload, out)) << c.replyLength;
        EXPECT_EQ(out, std::vector<uint8_t>(c.replyLength, 0x42));
        const auto call = supervisor.calls().back();
        EXPECT_EQ(call.selector, 3u);
        EXPECT_EQ(call.scalars, std::vector<uint64_t>{37});
        EXPECT_EQ(call.input, c.payload);
        EXPECT_EQ(call.outputCapacity, 1024u);
    }
}

// The result and the reply are separate. The call returns false, yet the 20 bytes sent along with
// the error are kept for the caller to read.
TEST_F(SupervisorInterface, FailedCommandStillReturnsItsReplyBytes) {
    ASSERT_TRUE(aop.connectSupervisor());
    const std::vector<uint8_t> error(20, 0xE7);
    supervisor.script(FakeSupervisor::kCommand, kFailure, error);
    std::vector<uint8_t> out;
    EXPECT_FALSE(aop.sendCommandToLumo(kHello, {}, out));
    EXPECT_EQ(out, error);
}

// A reply of 1025 bytes is one more than the buffer holds. It is refused as a whole and the output
// emptied, even though the supervisor reported success, so a caller does not mistake a cut-off
// reply for a full one.
TEST_F(SupervisorInterface, ReplyLongerThanTheBufferIsRefused) {
    ASSERT_TRUE(aop.connectSupervisor());
    supervisor.script(FakeSupervisor::kCommand, platform::registry::kSuccess, std::vector<uint8_t>(1025, 1));
    std::vector<uint8_t> out{1};
    EXPECT_FALSE(aop.sendCommandToLumo(kHello, {}, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(logs.contains(platform::log::Level::Error, "reply too long (1025 bytes)"));

    supervisor.script(FakeSupervisor::kGetProperty, platform::registry::kSuccess, std::vector<uint8_t>(4000, 1));
    EXPECT_FALSE(aop.getLumoProperty(kCalDataPushed, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(logs.contains(platform::log::Level::Error, "reply too long (4000 bytes)"));
}

TEST_F(SupervisorInterface, PropertiesAreWrittenAndReadBackAtTheirLength) {
    ASSERT_TRUE(aop.connectSupervisor());
    EXPECT_TRUE(aop.setLumoProperty(kCalDataPushed, {1}));
    EXPECT_EQ(supervisor.property(213), std::vector<uint8_t>{1});
    EXPECT_EQ(supervisor.calls().back().scalars, std::vector<uint64_t>{213});

    // Five old bytes must shrink to the one byte the property holds.
    std::vector<uint8_t> out(5, 7);
    ASSERT_TRUE(aop.getLumoProperty(kCalDataPushed, out));
    EXPECT_EQ(out, std::vector<uint8_t>{1});
    const auto call = supervisor.calls().back();
    EXPECT_EQ(call.selector, 2u);
    EXPECT_EQ(call.outputCapacity, 1024u);
    EXPECT_TRUE(call.input.empty());

    // `out` still holds the value read before, so finding it empty shows that a failed read does
    // not leave stale data behind.
    supervisor.script(FakeSupervisor::kGetProperty, kFailure, std::vector<uint8_t>{});
    EXPECT_FALSE(aop.getLumoProperty(kCalDataPushed, out));
    EXPECT_TRUE(out.empty());
    supervisor.script(FakeSupervisor::kSetProperty, kFailure);
    EXPECT_FALSE(aop.setLumoProperty(kCalDataPushed, {0}));
}

// Follows a subscription through start, repeated start, stop and restart. A second start must not
// add another client, or each report would be delivered twice.
TEST_F(SupervisorInterface, OneMonitorClientDeliversReportsWithTheirTime) {
    std::vector<GVLumoHIDEventDataRaw> reports;
    aop.setHIDEventsHandler([&](const GVLumoHIDEventDataRaw &raw) { reports.push_back(raw); });
    aop.startReceivingHIDEvents();
    aop.startReceivingHIDEvents();
    EXPECT_EQ(supervisor.hidService()->matchedClientCount(), 1u);

    // A device with other usage values, whose event must not reach the handler.
    auto otherDevice = platform::hid::Service::create({{platform::hid::kPrimaryUsagePageKey, platform::Value(1)},
                                                       {platform::hid::kPrimaryUsageKey, platform::Value(6)}});
    otherDevice->dispatch({5, {1, 2}});
    // The time is given in nanoseconds and arrives in seconds: 2,500,000,000 becomes 2.5.
    supervisor.sendReport(std::vector<uint8_t>(146, 0xE0), 2'500'000'000ULL);
    drain();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].data, std::vector<uint8_t>(146, 0xE0));
    EXPECT_DOUBLE_EQ(reports[0].timestamp, 2.5);

    aop.stopReceivingHIDEvents();
    // Sent while stopped, so it must be lost and not kept for the restart: the final count is 2
    // and not 3.
    supervisor.sendReport({1}, 1);
    drain();
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_TRUE(logs.contains("LumoSupervisorInterface Cancel handler"));

    aop.startReceivingHIDEvents(); // the same client again
    EXPECT_EQ(supervisor.hidService()->matchedClientCount(), 1u);
    supervisor.sendReport({2}, 1);
    drain();
    EXPECT_EQ(reports.size(), 2u);
}

// A subscription without a handler is allowed, and its reports are logged with their length and
// dropped.
TEST_F(SupervisorInterface, ReportBeforeAHandlerOrWithoutServiceIsDropped) {
    aop.startReceivingHIDEvents();
    supervisor.sendReport(std::vector<uint8_t>(146, 0), 1);
    drain();
    EXPECT_TRUE(logs.contains("Received HID event, but no handler defined. Data len: 146"));

    platform::hid::Event event;
    // The callback is called directly here, because the fake supervisor's own reports come with
    // both a service and an event.
    aop.onHIDEvent(nullptr, &event);
    EXPECT_TRUE(logs.contains(platform::log::Level::Error, "onHIDEvent HIDServiceClient is nil"));
    platform::hid::ServiceClient service(1, {});
    aop.onHIDEvent(&service, nullptr);
    EXPECT_TRUE(logs.contains(platform::log::Level::Error, "onHIDEvent HIDEvent is nil"));
}

// The destructor must not return while a handler runs, and no handler may start after it has
// returned. The first report is held at the gate inside the handler with a second one queued
// behind it, and the interface is then destroyed from another thread.
TEST(SupervisorInterfaceTeardown, WaitsForAReportInFlightAndHearsNoneAfter) {
    FakeSupervisor supervisor;
    auto queue = platform::DispatchQueue::create("com.quenta.ostrand.SensorQueue");
    platform::testing::Gate gate;
    std::atomic<int> handled{0};
    auto aop = std::make_unique<LumoSupervisorInterface>(queue);
    // The handler reads its own captured state after the wait: freed memory if the interface
    // went away meanwhile.
    aop->setHIDEventsHandler([&, own = std::string(64, 'x')](const GVLumoHIDEventDataRaw &) {
        // Only the first report stops at the gate. The second would pass straight through if it
        // were delivered.
        if (++handled == 1) {
            gate.enterAndWait();
            EXPECT_EQ(own.size(), 64u);
        }
    });
    aop->startReceivingHIDEvents();
    supervisor.sendReport(std::vector<uint8_t>(146, 1), 1);
    ASSERT_TRUE(gate.waitEntered());
    supervisor.sendReport(std::vector<uint8_t>(146, 2), 2); // queued behind the one in flight

    int handledAtTeardown = -1;
    // Expects the destruction to wait for as long as the handler is held.
    EXPECT_TRUE(gate.actionWaitsForHeldThread([&] {
        aop.reset(); // from another thread than the queue's
        // Taken right after the destructor returned. Whether the second report was still handled
        // before that is left open, so this may be 1 or 2. What counts is that the number no
        // longer changes.
        handledAtTeardown = handled.load();
    }));
    drainQueue(queue);
    EXPECT_EQ(handled.load(), handledAtTeardown); // nothing after the destruction returned
}

// Without a connection each call fails by itself and does not try to open one, although a
// supervisor is available. Calls that return data empty the caller's buffer, while the write has
// no output and leaves the two bytes as they were. Each failure sends one analytics event with
// kNotOpen.
TEST(SupervisorInterfaceUnconnected, CallsFailWithoutReachingTheSupervisor) {
    FakeSupervisor supervisor;
    auto recorder = std::make_shared<platform::RecordingAnalytics>();
    platform::setAnalytics(recorder);
    LumoSupervisorInterface aop(platform::DispatchQueue::create("q"));
    struct Case {
        const char *name;
        std::function<bool(std::vector<uint8_t> &)> call;
        size_t outSize; // what is left in the caller's buffer of two bytes
    };
    const Case cases[] = {
        {"command", [&](std::vector<uint8_t> &out) { return aop.sendCommandToLumo(kHello, {}, out); }, 0},
        {"property write", [&](std::vector<uint8_t> &) { return aop.setLumoProperty(kCalDataPushed, {1}); }, 2},
        {"property read", [&](std::vector<uint8_t> &out) { return aop.getLumoProperty(kCalDataPushed, out); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out{7, 7};
        EXPECT_FALSE(c.call(out));
        EXPECT_EQ(out.size(), c.outSize);
    }
    EXPECT_TRUE(supervisor.calls().empty());
    const auto events = recorder->events();
    ASSERT_EQ(events.size(), 3u);
    for (const auto &event : events) {
        EXPECT_EQ(event.payload.at("ErrorCode"), platform::Value(platform::registry::kNotOpen));
    }
    // The recorder is set for the whole process, so it has to be removed before other tests run.
    platform::setAnalytics(nullptr);
}

// A supervisor whose user client opens only when the test lets it.
class SlowSupervisor {
public:
    class Handler : public platform::registry::UserClientHandler {
    public:
        platform::registry::Status callMethod(uint32_t, std::span<const uint64_t>, std::span<const uint8_t>,
                                              std::vector<uint8_t> &, size_t) override {
            return platform::registry::kSuccess;
        }
    };

    SlowSupervisor() {
        platform::registry::ServiceDescription description;
        description.name = "lumo-supervisor";
        description.className = "QuentaSPUInterface";
        // Runs on the thread that is connecting and keeps it there until the gate is released.
        description.openUserClient = [this](uint32_t, platform::registry::Status &status) {
            gate.enterAndWait();
            status = platform::registry::kSuccess;
            return std::unique_ptr<platform::registry::UserClientHandler>(std::make_unique<Handler>());
        };
        registration = platform::registry::registerService(std::move(description));
    }

    // Declared before the registration and so destroyed after it: the service is withdrawn before
    // the gate its open callback uses is gone.
    platform::testing::Gate gate;
    platform::registry::Registration registration;
};

// One thread is held in the middle of connectSupervisor() while another sends a command. The
// command must wait and then succeed on the new connection. If it looked at the connection without
// waiting, it would find none and fail.
TEST(SupervisorInterfaceThreads, ACallFromAnotherThreadWaitsForTheConnectionBeingOpened) {
    SlowSupervisor supervisor;
    LumoSupervisorInterface aop(platform::DispatchQueue::create("q"));
    std::thread connecting([&] { EXPECT_TRUE(aop.connectSupervisor()); });
    // Makes sure that the opening has begun, or the command might run before the other thread had
    // started to connect.
    ASSERT_TRUE(supervisor.gate.waitEntered());
    bool sent = false;
    EXPECT_TRUE(supervisor.gate.actionWaitsForHeldThread([&] {
        std::vector<uint8_t> out;
        sent = aop.sendCommandToLumo(kHello, {}, out);
    }));
    connecting.join();
    EXPECT_TRUE(sent);
}

// Stopping needs an earlier start, which creates the HID client. Without it the process ends with
// a message that contains the member's name, so renaming the member also means changing this
// pattern.
TEST(SupervisorInterfaceDeath, StopWithoutSubscriptionIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LumoSupervisorInterface aop(platform::DispatchQueue::create("q"));
    EXPECT_DEATH(aop.stopReceivingHIDEvents(), "fHIDEventSystemClient");
}

} // namespace

namespace {

// A successful command sends no event and each failed call sends exactly one, so three scripted
// failures and one oversized reply make four. The payload names the command or property type
// together with the status.
TEST_F(SupervisorInterface, EachFailedOperationSendsItsAnalyticsEvent) {
    auto recorder = std::make_shared<platform::RecordingAnalytics>();
    platform::setAnalytics(recorder);
    ASSERT_TRUE(aop.connectSupervisor());
    std::vector<uint8_t> out;
    EXPECT_TRUE(aop.sendCommandToLumo(kHello, {}, out));
    EXPECT_TRUE(recorder->events().empty());

    supervisor.script(FakeSupervisor::kCommand, kFailure);
    supervisor.script(FakeSupervisor::kSetProperty, kFailure);
    supervisor.script(FakeSupervisor::kGetProperty, kFailure);
    EXPECT_FALSE(aop.sendCommandToLumo(kHello, {}, out));
    EXPECT_FALSE(aop.setLumoProperty(kCalDataPushed, {1}));
    EXPECT_FALSE(aop.getLumoProperty(kCalDataPushed, out));
    // A refused oversized reply counts as a failure too.
    supervisor.script(FakeSupervisor::kCommand, platform::registry::kSuccess, std::vector<uint8_t>(2048, 0));
    EXPECT_FALSE(aop.sendCommandToLumo(kHello, {}, out));

    const int32_t failure = kFailure;
    const auto events = recorder->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].name, "com.quenta.ostrand.LumoSupervisorCommandError");
    EXPECT_EQ(events[0].payload, (platform::Dictionary{{"CommandType", 37}, {"ErrorCode", failure}}));
    EXPECT_EQ(events[1].name, "com.quenta.ostrand.LumoSupervisorSetPropertyError");
    EXPECT_EQ(events[1].payload, (platform::Dictionary{{"PropertyType", 213}, {"ErrorCode", failure}}));
    EXPECT_EQ(events[2].name, "com.quenta.ostrand.LumoSupervisorGetPropertyError");
    EXPECT_EQ(events[2].payload, (platform::Dictionary{{"PropertyType", 213}, {"ErrorCode", failure}}));
    // The supervisor reported success for this call, so the interface supplies the code itself,
    // kOverrun, for a reply of 2048 bytes against room for 1024.
    EXPECT_EQ(events[3].payload.at("ErrorCode"), platform::Value(platform::registry::kOverrun));
    platform::setAnalytics(nullptr);
}

} // namespace
