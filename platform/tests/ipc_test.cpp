/*
 * Runs the in-process IPC bus through a small protocol with a note and a question. A call on a
 * proxy becomes a closure that a forwarder sends over its link, and the other end runs it on its
 * exported object. The service end works on a dispatch queue, so tests flush it before checking
 * results. The client end holds its messages until takePending, which lets a test stop between two
 * of them. Interfaces carry the lists of classes that arguments and replies may contain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc_inprocess.h"
#include "platform/log.h"

namespace {

using namespace platform;
using namespace platform::ipc;

// A small protocol: a one-way note and a question with a reply.
class Echo : public virtual Object {
public:
    virtual void note(const Value &value) = 0;
    virtual void ask(const Value &value, std::function<void(const Value &)> reply) = 0;
};

// These selectors key the class lists, so the forwarder and setClasses have to use the same text.
// The log line for a dropped message begins with it too.
const std::string kNote = "note:";
const std::string kAsk = "ask:reply:";

class EchoForwarder : public Echo {
public:
    explicit EchoForwarder(std::shared_ptr<Link> link) : fLink(std::move(link)) {}
    void note(const Value &value) override {
        // The first closure checks the argument against an interface, the second makes the call.
        // Both capture the value by copy because they can run after note() has returned.
        forwardCall<Echo>(
            *fLink, kNote, [value](const Interface &i) { return i.allows(kNote, 0, false, value); },
            [value](Echo &target) { target.note(value); });
    }
    void ask(const Value &value, std::function<void(const Value &)> reply) override {
        // The reply travels back over the same link, so it is wrapped to carry its own class
        // check, with ofReply set to true. The question itself is sent with an empty check.
        auto back = replyOver<const Value &>(fLink, kAsk, std::move(reply), [](const Interface &i, const Value &v) {
            return i.allows(kAsk, 0, true, v);
        });
        forwardCall<Echo>(*fLink, kAsk, {}, [value, back](Echo &target) { target.ask(value, back); });
    }

private:
    std::shared_ptr<Link> fLink;
};

class EchoProtocol : public Protocol {
public:
    EchoProtocol() : Protocol("test.Echo") {}
    std::shared_ptr<Object> makeForwarder(std::shared_ptr<Link> link) const override {
        return std::make_shared<EchoForwarder>(std::move(link));
    }
};

// Builds a new Interface at each call, so narrowing the classes of one leaves the others as they
// were.
std::shared_ptr<Interface> echoInterface() { return Interface::withProtocol(std::make_shared<EchoProtocol>()); }

// Records what reaches it and on which queue.
class Recorder : public Echo {
public:
    void note(const Value &value) override {
        // Calls arrive on the service's queue while the test reads from its own thread, hence the
        // lock. Entry i of onQueue belongs to entry i of notes.
        std::lock_guard lock(mutex);
        notes.push_back(value);
        onQueue.push_back(queue && queue->isCurrent());
    }
    void ask(const Value &value, std::function<void(const Value &)> reply) override {
        reply(Value(Array{value, Value("answered")}));
    }
    // Returns a copy and leaves the list in place, so a second call gives the same notes again.
    std::vector<Value> takeNotes() {
        std::lock_guard lock(mutex);
        return notes;
    }
    std::mutex mutex;
    std::vector<Value> notes;
    std::vector<bool> onQueue;
    std::shared_ptr<DispatchQueue> queue;
};

// A service that accepts what its predicate lets through and keeps the connections.
class Service : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(const std::shared_ptr<Connection> &connection) override {
        // Recorded before the decision, so refused connections are kept too. The reference held
        // here also keeps the service's end alive for the test to use.
        seen.push_back(connection);
        if (!accept) {
            return false;
        }
        connection->setExportedInterface(exported);
        connection->setExportedObject(object);
        connection->setRemoteObjectInterface(echoInterface());
        connection->setQueue(queue);
        connection->setInvalidationHandler([this] { ++invalidations; });
        connection->setInterruptionHandler([this] { ++interruptions; });
        // Comes last, so that interfaces, object, queue and handlers are in place before the first
        // message can arrive.
        connection->resume();
        return true;
    }
    void flush() {
        queue->sync([] {});
    }
    bool accept = true;
    std::shared_ptr<Interface> exported = echoInterface();
    std::shared_ptr<Recorder> object = std::make_shared<Recorder>();
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("test.service");
    std::vector<std::shared_ptr<Connection>> seen;
    std::atomic<int> invalidations{0};
    std::atomic<int> interruptions{0};
};

struct Fixture : ::testing::Test {
    void SetUp() override {
        service->object->queue = service->queue;
        listener = bus->listenerForService("test.echo");
        listener->setDelegate(service);
        listener->resume();
    }
    // The invalidation handler is set before resume, so that a refusal is counted as well. No
    // queue is set: what is sent to this end waits for takePending.
    std::shared_ptr<InProcessConnection> connectClient(Dictionary entitlements = {}) {
        auto client = bus->connect("test.echo", Credentials{4242, 501, "/usr/bin/tool"}, std::move(entitlements));
        client->setExportedInterface(echoInterface());
        client->setExportedObject(clientObject);
        client->setRemoteObjectInterface(echoInterface());
        client->setInvalidationHandler([this] { ++clientInvalidations; });
        client->resume();
        return client;
    }
    std::shared_ptr<InProcessBus> bus = InProcessBus::create();
    std::shared_ptr<Service> service = std::make_shared<Service>();
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Recorder> clientObject = std::make_shared<Recorder>();
    int clientInvalidations = 0;
};

using InProcessIpc = Fixture;

TEST_F(InProcessIpc, ServiceSeesTheClientsIdentityAndCallsArriveInOrderOnItsQueueAsCopies) {
    auto client = connectClient({{"com.example.allowed", Value(true)}});
    ASSERT_EQ(service->seen.size(), 1u);
    const auto &end = service->seen[0];
    EXPECT_EQ(end->serviceName(), "test.echo");
    EXPECT_EQ(end->processIdentifier(), 4242);
    EXPECT_EQ(end->credentials().uid, 501u);
    EXPECT_EQ(end->credentials().executable, "/usr/bin/tool");
    EXPECT_EQ(end->valueForEntitlement("com.example.allowed"), Value(true));
    EXPECT_FALSE(end->valueForEntitlement("com.example.other"));

    auto server = client->remoteObjectProxy<Echo>(nullptr);
    ASSERT_TRUE(server);
    Dictionary sent{{"n", Value(1)}};
    for (int i = 0; i < 50; ++i) {
        // The same dictionary is changed on each turn. If the messages shared its storage, all 50
        // notes could end up showing 49 instead of their own number.
        sent["n"] = Value(i);
        server->note(Value(sent));
    }
    service->flush();
    const auto notes = service->object->takeNotes();
    ASSERT_EQ(notes.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(notes[i].find("n")->int64Value(), i);
        EXPECT_TRUE(service->object->onQueue[i]);
    }
}

TEST_F(InProcessIpc, RefusedOrUnlistenedConnectionsAreInvalidAndRefuseProxies) {
    service->accept = false;
    auto refused = connectClient();
    EXPECT_FALSE(refused->isValid());
    EXPECT_EQ(clientInvalidations, 1);
    std::vector<int64_t> codes;
    // An invalid connection gives no proxy and reports why through the handler, before the call
    // returns.
    EXPECT_FALSE(refused->remoteObjectProxyWithErrorHandler([&](const ErrorValue &e) { codes.push_back(e.code); }));
    EXPECT_EQ(codes, std::vector<int64_t>{kConnectionInvalid});

    auto nobody = bus->connect("test.nobody", {}, {});
    nobody->resume();
    EXPECT_FALSE(nobody->isValid());
}

TEST_F(InProcessIpc, HeldClientTakesMessagesAndBarriersRunOnceEverythingBeforeThemWasTaken) {
    auto client = connectClient();
    const auto &end = service->seen.at(0);
    auto toClient = end->remoteObjectProxy<Echo>(nullptr);
    std::vector<int> barriers;
    for (int i = 1; i <= 6; ++i) {
        toClient->note(Value(i));
        // Barriers follow messages 3 and 6. Taking two messages runs neither, the third runs the
        // first barrier, and the last three run the second. Barriers are not counted as messages:
        // pendingCount is 6, not 8.
        if (i % 3 == 0) {
            end->scheduleSendBarrierBlock([&barriers, i] { barriers.push_back(i); });
        }
    }
    EXPECT_EQ(client->pendingCount(), 6u);
    EXPECT_EQ(client->takePending(2), 2u);
    EXPECT_TRUE(barriers.empty());
    EXPECT_EQ(client->takePending(1), 1u);
    EXPECT_EQ(barriers, std::vector<int>{3});
    EXPECT_EQ(client->takePending(), 3u);
    EXPECT_EQ(barriers, (std::vector<int>{3, 6}));
    EXPECT_EQ(clientObject->takeNotes().size(), 6u);
}

TEST_F(InProcessIpc, RepliesComeBackToTheCaller) {
    auto client = connectClient();
    auto server = client->remoteObjectProxy<Echo>(nullptr);
    std::vector<Value> answers;
    server->ask(Value("q"), [&](const Value &v) { answers.push_back(v); });
    // The flush lets the service answer, but the answer is itself a message to the client and
    // waits there like any other.
    service->flush();
    EXPECT_TRUE(answers.empty()); // held at the client end until taken
    EXPECT_EQ(client->takePending(), 1u);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], Value(Array{Value("q"), Value("answered")}));
}

TEST_F(InProcessIpc, ArgumentsOfClassesNotAllowedAreDropped) {
    // The list applies at each depth. The first note is dropped for the Data inside its
    // dictionary, the second for an array even though it is empty; the third nests only listed
    // classes.
    service->exported->setClasses({classes::kDictionary, classes::kString, classes::kNumber}, kNote, 0, false);
    auto client = connectClient();
    auto server = client->remoteObjectProxy<Echo>(nullptr);
    log::CaptureSink capture;
    server->note(Value(Dictionary{{"k", Value(Data{1, 2})}}));
    server->note(Value(Dictionary{{"k", Value(Array{})}}));
    server->note(Value(Dictionary{{"k", Value(Dictionary{{"n", Value(2.5)}})}}));
    service->flush();
    const auto notes = service->object->takeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].find("k")->find("n")->doubleValue(), 2.5);
    EXPECT_EQ(capture.count("note: carries a class not allowed"), 2u);
}

TEST(IpcInterface, AllowsOnlyListedClassesThroughTheWholeTree) {
    Interface interface(std::make_shared<EchoProtocol>());
    interface.setClasses({classes::kArray, classes::kString}, kNote, 0, false);
    interface.setClass(classes::kData, kAsk, 0, true);
    struct Case {
        std::string selector;
        unsigned argument;
        bool ofReply;
        Value value;
        bool allowed;
    };
    // Lists are kept per selector, argument and direction. "text" is refused as the reply of ask,
    // where only Data is listed, but allowed as its question, which has no list.
    const Case cases[] = {
        {kNote, 0, false, Value(Array{Value("a"), Value(Array{Value("b")})}), true},
        {kNote, 0, false, Value(Array{Value("a"), Value(1)}), false},
        {kNote, 0, false, Value(Dictionary{}), false},
        {kNote, 1, false, Value(Dictionary{{"x", Value(1)}}), true}, // no list: the declared type's default
        {kAsk, 0, true, Value(Data{}), true},
        {kAsk, 0, true, Value("text"), false},
        {kAsk, 0, false, Value("text"), true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(interface.allows(c.selector, c.argument, c.ofReply, c.value), c.allowed)
            << c.selector << " " << c.argument << " " << c.value.description();
    }
    // A dictionary's keys are strings, so a list without strings refuses a non-empty one.
    interface.setClasses({classes::kDictionary, classes::kNumber}, kNote, 0, false);
    EXPECT_TRUE(interface.allows(kNote, 0, false, Value(Dictionary{})));
    // Strings were on the earlier list for this argument, so the refusal also shows that
    // setClasses replaces a list and does not add to it.
    EXPECT_FALSE(interface.allows(kNote, 0, false, Value(Dictionary{{"k", Value(1)}})));
}

TEST_F(InProcessIpc, InvalidationRunsEachEndsHandlerOnceReleasesExportedObjectsAndFailsLaterSends) {
    auto client = connectClient();
    const auto end = service->seen.at(0);
    auto toClient = end->remoteObjectProxy<Echo>(nullptr);
    std::weak_ptr<Recorder> exported = service->object;
    // Leaves the connection as the recorder's owner, so the weak pointer expiring below shows that
    // invalidation let go of it.
    service->object.reset();
    toClient->note(Value(1));
    std::vector<int64_t> errors;
    auto server = client->remoteObjectProxy<Echo>([&](const ErrorValue &e) { errors.push_back(e.code); });

    end->invalidate();
    end->invalidate();
    // The service's handler runs on its queue, so its count is read after the flush. Two
    // invalidate calls still give one run at each end.
    service->flush();
    EXPECT_EQ(service->invalidations, 1);
    EXPECT_EQ(clientInvalidations, 1);
    EXPECT_TRUE(exported.expired());
    EXPECT_EQ(client->pendingCount(), 0u); // what was not taken is gone
    server->note(Value(2));
    EXPECT_EQ(errors, std::vector<int64_t>{kConnectionInvalid});
    bool barrierRan = false;
    // Nothing can be taken any more, so the barrier runs at once; otherwise code waiting for it
    // would wait forever.
    end->scheduleSendBarrierBlock([&] { barrierRan = true; });
    EXPECT_TRUE(barrierRan);
}

TEST_F(InProcessIpc, ClientGoingAwayInvalidatesAndInterruptionKeepsTheConnection) {
    auto client = connectClient();
    client->interrupt();
    service->flush();
    EXPECT_EQ(service->interruptions, 1);
    EXPECT_TRUE(client->isValid());
    // This was the last reference to the client's end; dropping it is enough to invalidate the
    // service's end, without a call to invalidate().
    client.reset();
    service->flush();
    EXPECT_EQ(service->invalidations, 1);
}

} // namespace
