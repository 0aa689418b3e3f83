/*
 * Drives a GVOBRQMConnection, which counts the callbacks sent to a client and refuses to go on
 * once too many are unconfirmed, over the in-process bus. The fixture wraps the service's end of a
 * connection, and send() pushes one state callback through the wrapper. What is sent stays pending
 * at the client until a test calls takePending, so the test decides when barriers run and the
 * count falls. The tests cover the refusal at the cap, the release by barriers, and sends after
 * the connection or the wrapper is gone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GVErrors.h"
#include "GVOBRQMConnection.h"
#include "platform/client/GVClientKeys.h"
#include "platform/client/GVProtocols.h"
#include "platform/ipc_inprocess.h"
#include "platform/log.h"

namespace {

using namespace platform;
using namespace platform::ipc;

class CountingClient : public GVRangingClientProtocol {
public:
    void didFailWithError(const ErrorValue &) override {}
    void rangingServiceDidUpdateState(uint64_t) override { ++received; }
    // Rises when takePending delivers a callback, not when the service sends it.
    size_t received = 0;
};

class Service : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(const std::shared_ptr<Connection> &connection) override {
        connection->setRemoteObjectInterface(Interface::withProtocol(GVRangingClientProtocol::protocol()));
        connection->setQueue(queue);
        connection->resume();
        // Keeps the accepted end so that SetUp can wrap it once the client has connected.
        end = connection;
        return true;
    }
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("com.quenta.ostrand.rqmQueue");
    std::shared_ptr<Connection> end;
};

// A ranging service end whose client holds what it receives until the test takes it.
struct Fixture : ::testing::Test {
    void SetUp() override {
        listener = bus->listenerForService(GVRangingServiceName);
        listener->setDelegate(service);
        listener->resume();
        client = bus->connect(GVRangingServiceName, Credentials{9, 501, "/usr/bin/tool"}, {});
        client->setExportedInterface(Interface::withProtocol(GVRangingClientProtocol::protocol()));
        client->setExportedObject(clientObject);
        client->resume();
        // The wrapper is built from the end the delegate stored, so the connection must have been
        // accepted by now.
        ASSERT_TRUE(service->end);
        cap = std::make_unique<GVOBRQMConnection>(service->end);
    }

    // One callback through the cap; what the block saw.
    struct Outcome {
        // Proxy without code means the callback was sent, code without proxy means it was refused,
        // and neither means the wrapper no longer had a connection to offer.
        bool proxy;
        std::optional<int64_t> code;
    };
    // The block writes to a local by reference and the result is returned straight after the call,
    // so this relies on the block running before the call returns.
    Outcome send() {
        Outcome outcome{false, std::nullopt};
        cap->actOnRemoteObjectAndScheduleBarrierBlock(
            [&](const std::shared_ptr<Object> &remote, const std::optional<ErrorValue> &error) {
                outcome.proxy = remote != nullptr;
                if (error) {
                    outcome.code = error->code;
                    return;
                }
                if (auto c = std::dynamic_pointer_cast<GVRangingClientProtocol>(remote)) {
                    c->rangingServiceDidUpdateState(GVRangingServiceStateReady);
                }
            });
        return outcome;
    }

    std::shared_ptr<InProcessBus> bus = InProcessBus::create();
    std::shared_ptr<Service> service = std::make_shared<Service>();
    std::shared_ptr<Listener> listener;
    std::shared_ptr<CountingClient> clientObject = std::make_shared<CountingClient>();
    std::shared_ptr<InProcessConnection> client;
    std::unique_ptr<GVOBRQMConnection> cap;
};

using GVOBRQMConnectionTest = Fixture;

TEST_F(GVOBRQMConnectionTest, TheThousandthUnconfirmedSendGets2001AndInvalidates) {
    EXPECT_EQ(cap->maxAllowedOutgoingMessages(), 1000u);
    // Nothing is taken here, so no barrier lowers the count: it reaches 999, one below the cap.
    for (int i = 1; i <= 999; ++i) {
        const Outcome o = send();
        ASSERT_TRUE(o.proxy && !o.code) << i;
    }
    log::CaptureSink capture;
    std::optional<ErrorValue> refusal;
    // Written out instead of using send() because the whole error is checked, not just its code.
    cap->actOnRemoteObjectAndScheduleBarrierBlock(
        [&](const std::shared_ptr<Object> &remote, const std::optional<ErrorValue> &error) {
            EXPECT_FALSE(remote);
            refusal = error;
        });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->domain, kGVErrorDomain);
    EXPECT_EQ(refusal->code, 2001);
    EXPECT_EQ(refusal->localizedDescription(),
              "FATAL CLIENT ERROR: Client hasn't dequeued rqm messages. Invalidating connection.");
    EXPECT_TRUE(capture.contains(
        log::Level::Error, "FATAL CLIENT ERROR: Client hasn't dequeued 1000 rqm messages. Invalidating connection."));
    EXPECT_FALSE(client->isValid());
    // The wrapper keeps the invalidated connection, which refuses the proxy: not counted.
    const uint64_t before = cap->outgoingMessagesCount();
    const Outcome after = send();
    EXPECT_FALSE(after.proxy);
    EXPECT_EQ(after.code, kConnectionInvalid);
    EXPECT_EQ(cap->outgoingMessagesCount(), before);
}

TEST_F(GVOBRQMConnectionTest, PromptBarriersRefuseNothing) {
    // Ten times the default cap passes, because taking after each send lets the barriers run and
    // keeps the count under one interval.
    for (int i = 1; i <= 10000; ++i) {
        const Outcome o = send();
        ASSERT_TRUE(o.proxy && !o.code) << i;
        client->takePending();
        ASSERT_LT(cap->outgoingMessagesCount(), GVOBRQMConnection::kBarrierInterval) << i;
    }
    EXPECT_EQ(clientObject->received, 10000u);
    EXPECT_TRUE(client->isValid());
}

TEST_F(GVOBRQMConnectionTest, ABarrierTakesAwayOnlyWhatWasCountedWhenItWasScheduled) {
    for (int i = 0; i < 100; ++i) {
        send();
    }
    // These sends schedule further barriers, which stay pending behind the first one.
    for (int i = 0; i < 850; ++i) {
        ASSERT_FALSE(send().code);
    }
    EXPECT_EQ(cap->outgoingMessagesCount(), 950u);
    EXPECT_EQ(client->takePending(100), 100u); // the client took what came before the first barrier
    // 950 less the 100 counted when the first barrier was scheduled; the 850 sent later still
    // count.
    EXPECT_EQ(cap->outgoingMessagesCount(), 850u);
    // 149 sends bring the count from 850 to 999, so the next one reaches 1000 and is refused.
    for (int i = 1; i < 150; ++i) {
        ASSERT_FALSE(send().code) << i;
    }
    EXPECT_EQ(send().code, 2001); // 150 sends after the release
}

TEST_F(GVOBRQMConnectionTest, ABarrierMayRunAfterTheWrapperIsGone) {
    for (int i = 0; i < 100; ++i) {
        send();
    }
    // Destroys the wrapper while the barrier of the hundredth send is still pending; taking the
    // messages then runs it without the object that scheduled it.
    cap.reset();
    EXPECT_EQ(client->takePending(), 100u);
}

TEST_F(GVOBRQMConnectionTest, ACapOfOneRefusesEveryCountedMessage) {
    cap->setMaxAllowedOutgoingMessages(1);
    // The first send already brings the count to 1, which equals the cap, so nothing reaches the
    // client.
    EXPECT_EQ(send().code, 2001);
    EXPECT_EQ(client->pendingCount(), 0u);
}

TEST_F(GVOBRQMConnectionTest, AfterInvalidateBlocksGetNothingWhileTheCountClimbsToTheCap) {
    cap->setMaxAllowedOutgoingMessages(5);
    cap->invalidate();
    EXPECT_FALSE(cap->connection());
    EXPECT_FALSE(client->isValid());
    // Counts 1 to 4 stay below the cap of 5, so the block still runs but gets neither proxy nor
    // error.
    for (int i = 1; i <= 4; ++i) {
        const Outcome o = send();
        EXPECT_FALSE(o.proxy);
        EXPECT_FALSE(o.code) << i;
    }
    EXPECT_EQ(cap->outgoingMessagesCount(), 4u);
    EXPECT_EQ(send().code, 2001);
    // Once the cap is reached the refusal repeats on later sends.
    EXPECT_EQ(send().code, 2001);
}

} // namespace
