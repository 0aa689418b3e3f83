/*
 * Runs clients against a fake service registered by name in the same process. A message goes from
 * the client's connection to the service, and replies and connection errors come back as events on
 * the client's queue. The tests follow a connection through its life: held until resume,
 * interrupted and reopened, made invalid for good, or cancelled. The registration object keeps the
 * name in use, so each test holds it for as long as the service should exist.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/messaging.h"
#include "platform/testing/fake_messaging.h"
#include "platform/testing/gate.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using messaging::kConnectionInterrupted;
using messaging::kConnectionInvalid;
using platform::testing::FakeMessagingService;

const std::string kName = "com.quenta.test.messaging";

Dictionary message(int id) { return Dictionary{{"id", Value(id)}}; }

// A client's connection and what its handler saw, in order.
struct Client {
    explicit Client(const std::string &name = kName) : connection(messaging::createConnection(name, queue)) {
        connection->setEventHandler([this](const Value &event) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(event);
            }
            // The lock is released first, so the woken waiter does not block on it at once.
            changed.notify_all();
        });
    }
    // Returns as soon as at least count events have arrived, or false after 5 seconds, so a lost
    // event fails the test instead of hanging it.
    bool waitForEvents(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return events.size() >= count; });
    }
    std::vector<Value> seen() {
        // The empty block lets handlers already queued finish, so the copy includes their events.
        // It must run before the mutex is taken: those handlers need the same mutex, and waiting
        // for them while holding it would deadlock.
        queue->sync([] {});
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    // Members are built in this order and destroyed in reverse. The queue comes first because the
    // connection is created with it, and the connection comes last so that it goes before the
    // state its handler uses.
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("test.messaging.client");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Value> events;
    std::shared_ptr<messaging::Connection> connection;
};

std::vector<Dictionary> ids(std::initializer_list<int> values) {
    std::vector<Dictionary> out;
    for (int v : values) {
        out.push_back(message(v));
    }
    return out;
}

TEST(Messaging, MessagesReachTheServiceInOrderAndItsRepliesRunOnTheClientsQueue) {
    auto service = std::make_shared<FakeMessagingService>();
    auto registration = messaging::registerService(kName, service);
    ASSERT_TRUE(registration.isRegistered());
    Client client;
    client.connection->sendMessage(message(1)); // held until resume
    EXPECT_TRUE(service->messages().empty());
    client.connection->resume();
    client.connection->sendMessage(message(2));
    EXPECT_EQ(service->messages(), ids({1, 2}));
    EXPECT_EQ(service->connections(), 1u);

    bool onClientQueue = false;
    client.connection->setEventHandler(
        [&](const Value &event) { onClientQueue = client.queue->isCurrent() && event == Value(message(9)); });
    service->sendToAll(message(9));
    // Waits for the reply's handler, which writes the plain bool above, before that bool is read.
    client.queue->sync([] {});
    EXPECT_TRUE(onClientQueue);
}

TEST(Messaging, AnAbsentServiceMakesTheConnectionInvalidAndLaterMessagesGoNowhere) {
    Client client("com.quenta.test.nobody");
    client.connection->resume();
    ASSERT_TRUE(client.waitForEvents(1));
    EXPECT_TRUE(messaging::isConnectionError(client.seen()[0], kConnectionInvalid));
    EXPECT_EQ(client.seen()[0].error()->localizedDescription(), "Connection invalid");

    auto service = std::make_shared<FakeMessagingService>();
    auto registration = messaging::registerService("com.quenta.test.nobody", service);
    // The service exists by now, but an invalid connection does not look it up again: the message
    // is dropped and no second error event follows.
    client.connection->sendMessage(message(1));
    EXPECT_TRUE(service->messages().empty());
    EXPECT_EQ(client.seen().size(), 1u);
}

TEST(Messaging, ARestartInterruptsAndTheNextMessageReachesTheServiceAgain) {
    auto service = std::make_shared<FakeMessagingService>();
    auto registration = messaging::registerService(kName, service);
    Client client;
    client.connection->resume();
    // Drops the open connections but keeps the name registered, which is why the client sees an
    // interruption and not an invalid connection.
    registration.interruptClients();
    ASSERT_TRUE(client.waitForEvents(1));
    EXPECT_TRUE(messaging::isConnectionError(client.seen()[0], kConnectionInterrupted));
    EXPECT_EQ(service->connectedCount(), 0u);

    client.connection->sendMessage(message(1));
    EXPECT_EQ(service->messages(), ids({1}));
    // Counts every connection opened so far, the first and the one the message reopened, while
    // connectedCount covers only those open now.
    EXPECT_EQ(service->connections(), 2u);
    service->sendToAll(message(2));
    ASSERT_TRUE(client.waitForEvents(2));
    EXPECT_EQ(client.seen()[1], Value(message(2)));
}

TEST(Messaging, AWithdrawnServiceInvalidatesItsClientsAndAReturnServesOnlyNewOnes) {
    auto service = std::make_shared<FakeMessagingService>();
    auto registration = messaging::registerService(kName, service);
    Client client;
    client.connection->resume();
    // Assigning an empty registration lets go of the old one, which withdraws the service.
    registration = messaging::ServiceRegistration();
    ASSERT_TRUE(client.waitForEvents(1));
    EXPECT_TRUE(messaging::isConnectionError(client.seen()[0], kConnectionInvalid));

    registration = messaging::registerService(kName, service);
    client.connection->sendMessage(message(1));
    EXPECT_TRUE(service->messages().empty());
    Client later;
    later.connection->resume();
    later.connection->sendMessage(message(2));
    EXPECT_EQ(service->messages(), ids({2}));
}

TEST(Messaging, ANameServesOneServiceAtATime) {
    auto first = std::make_shared<FakeMessagingService>();
    auto second = std::make_shared<FakeMessagingService>();
    // The result has to be kept: dropping it would free the name, and the second service could
    // then register.
    auto registration = messaging::registerService(kName, first);
    EXPECT_FALSE(messaging::registerService(kName, second).isRegistered());
    EXPECT_FALSE(messaging::registerService("com.quenta.test.null", nullptr).isRegistered());
}

TEST(Messaging, CancelWaitsForARunningHandlerAndNoneRunsAfterIt) {
    auto service = std::make_shared<FakeMessagingService>();
    auto registration = messaging::registerService(kName, service);
    Client client;
    platform::testing::Gate gate;
    std::atomic<int> calls{0};
    std::atomic<bool> afterCancel{false};
    std::atomic<bool> cancelled{false};
    // Only the first call stops at the gate, which keeps a handler running while cancel is tried.
    // A call that finds cancelled set has started after cancel returned, which is what the test
    // rules out.
    client.connection->setEventHandler([&](const Value &) {
        if (cancelled) {
            afterCancel = true;
        }
        if (++calls == 1) {
            gate.enterAndWait();
        }
    });
    client.connection->resume();
    service->sendToAll(message(1));
    service->sendToAll(message(2));
    ASSERT_TRUE(gate.waitEntered());
    EXPECT_TRUE(gate.actionWaitsForHeldThread([&] {
        client.connection->cancel();
        // Set only once cancel has returned, so a handler that overlaps with cancel is not counted
        // as late.
        cancelled = true;
    }));
    client.queue->sync([] {});
    EXPECT_FALSE(afterCancel); // the second event may run while cancel waits, never after it
    service->sendToAll(message(3));
    client.queue->sync([] {});
    EXPECT_FALSE(afterCancel);
    EXPECT_EQ(service->connectedCount(), 0u);

    // A handler may cancel its own connection.
    Client self;
    // Here cancel runs inside the very handler it would otherwise wait for, so waiting would never
    // end; it has to return at once.
    self.connection->setEventHandler([&](const Value &) { self.connection->cancel(); });
    self.connection->resume();
    service->sendToAll(message(3));
    self.queue->sync([] {});
    EXPECT_EQ(service->connectedCount(), 0u);
}

} // namespace
