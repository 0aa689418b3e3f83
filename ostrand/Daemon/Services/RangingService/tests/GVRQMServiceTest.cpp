// The connection side the proxy-holding services share, over the in-process bus: the entitlement
// rule, what an accepted connection is given, and the teardown on interruption and invalidation.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "GVRQMService.h"
#include "GVServiceInterfaces.h"
#include "platform/client/GVClientKeys.h"
#include "platform/client/GVProtocols.h"
#include "platform/ipc_inprocess.h"
#include "platform/log.h"

namespace {

using namespace platform;
using namespace platform::ipc;

// Stands in for a real client proxy: it keeps the client's information, counts terminations and
// answers the ranging commands with success at once.
class FakeProxy : public GVClientProxy, public GVRangingServerProtocol {
public:
    void activate() override {}
    // Leaves info in place, so a second teardown of the same proxy can still log the client's name
    // and pid.
    void terminate() override { ++terminations; }
    std::optional<Dictionary> clientInfo() const override { return info; }
    void connectWithClientInfo(const Dictionary &clientInfo) override { info = clientInfo; }
    void configureForP2PRanging(const GVRemoteDevice &, const Dictionary &, GVReplyBlock reply) override {
        reply(true, std::nullopt);
    }
    void startP2PRanging(const GVRemoteDevice &, GVReplyBlock reply) override { reply(true, std::nullopt); }
    void stopP2PRanging(const GVRemoteDevice &, GVReplyBlock reply) override { reply(true, std::nullopt); }

    // Atomic because the teardown runs on the service's queue while the test reads the count from
    // its own thread.
    std::atomic<int> terminations{0};
    // Empty until the client has introduced itself. It is a plain field, so tests drain the queue
    // before they read it.
    std::optional<Dictionary> info;
};

// The smallest concrete service: it supplies the texts and the three factories, and records what
// the factories made. An empty entitlement means that none is required, and strong chooses whether
// the connection's handlers hold the proxy strongly or weakly.
class TestService : public GVRQMService {
public:
    TestService(std::string entitlement, bool strong)
        : GVRQMService(Traits{"GVTestService", "com.quenta.ostrand.rqm.test", std::move(entitlement),
                              "Accepting connection from an entitled client with pid %d",
                              "GVTestService: RQM connection teardown. Process name: %@, pid: %d", strong},
                       DispatchQueue::create("test.rqmQueue")) {}

    // These are strong references. A test that checks when a proxy dies has to clear them first.
    std::vector<std::shared_ptr<FakeProxy>> made;
    std::vector<std::shared_ptr<const Interface>> remotes;

protected:
    std::shared_ptr<GVClientProxy> makeClientProxy(const std::shared_ptr<Connection> &,
                                                   const std::shared_ptr<DispatchQueue> &) override {
        made.push_back(std::make_shared<FakeProxy>());
        return made.back();
    }
    // Makes a new interface on each call and records it, so a test can tell whether two
    // connections were given the same one.
    std::shared_ptr<const Interface> makeRemoteObjectInterface() override {
        remotes.push_back(GVMakeRangingClientInterface());
        return remotes.back();
    }
    std::shared_ptr<const Interface> exportedInterface() override { return GVMakeRangingServerInterface(); }
};

class Delegate : public ListenerDelegate {
public:
    explicit Delegate(std::shared_ptr<TestService> s) : service(std::move(s)) {}
    bool shouldAcceptNewConnection(const std::shared_ptr<Connection> &connection) override {
        answers.push_back(service->shouldAcceptNewConnection(connection));
        return answers.back();
    }
    std::shared_ptr<TestService> service;
    // One entry for each connection offered, so comparing the whole vector also checks how often
    // the service was asked.
    std::vector<bool> answers;
};

// A listening TestService on a bus of its own. The members are initialised in the order they are
// declared, so the bus and the service exist before the listener is looked up by the service's
// name.
struct Rig {
    Rig(std::string entitlement = kGVRQMEntitlement, bool strong = true)
        : service(std::make_shared<TestService>(std::move(entitlement), strong)),
          delegate(std::make_shared<Delegate>(service)), listener(bus->listenerForService(service->ipcServiceName())) {
        listener->setDelegate(delegate);
        listener->resume();
    }
    // The default pid is the transport's pid that the rejection, interruption and invalidation
    // lines are expected to show. No object is exported, as these tests send nothing to the
    // client.
    std::shared_ptr<InProcessConnection> connect(Dictionary entitlements, int32_t pid = 4242) {
        auto client = bus->connect(service->ipcServiceName(), Credentials{pid, 501, "/usr/bin/tool"}, entitlements);
        client->setExportedInterface(GVMakeRangingClientInterface());
        client->setRemoteObjectInterface(GVMakeRangingServerInterface());
        client->resume();
        return client;
    }
    // Waits until the blocks queued earlier on the service's queue have run. Messages and
    // teardowns run there, so their effects are checked after this.
    void drain() {
        service->queue()->sync([] {});
    }

    // Declared first, so it captures from before the service is built until after the other
    // members are gone.
    log::CaptureSink log;
    std::shared_ptr<InProcessBus> bus = InProcessBus::create();
    std::shared_ptr<TestService> service;
    std::shared_ptr<Delegate> delegate;
    std::shared_ptr<Listener> listener;
};

// The type decides as well as the value: booleans and numbers count when nonzero, while a string
// or an array is refused even if its content looks true.
TEST(RQMService, OnlyANumberThatReadsTrueIsAnEntitlement) {
    const struct {
        const char *name;
        std::optional<Value> value;
        bool accepted;
    } cases[] = {
        {"true", Value(true), true},
        {"the number 1", Value(int64_t{1}), true},
        {"absent", std::nullopt, false},
        {"false", Value(false), false},
        {"0", Value(int64_t{0}), false},
        {"0.0", Value(0.0), false},
        {"the string 1", Value(std::string("1")), false},
        {"the string true", Value(std::string("true")), false},
        {"an array holding true", Value(Array{Value(true)}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Dictionary entitlements;
        // The absent case leaves the key out altogether, which differs from granting it the value
        // false.
        if (c.value) {
            entitlements[kGVRQMEntitlement] = *c.value;
        }
        auto client = rig.connect(entitlements);
        // Read without a drain, since the delegate has already answered by the time connect()
        // returns.
        ASSERT_EQ(rig.delegate->answers, std::vector<bool>{c.accepted});
        EXPECT_EQ(rig.service->rqmSessions().size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(rig.service->made.size(), c.accepted ? 1u : 0u) << "a refused client gets no proxy";
        EXPECT_EQ(client->isValid(), c.accepted);
        EXPECT_EQ(rig.log.contains(log::Level::Error,
                                   "Entitlement check failed! - rejecting unentitled client with pid 4242"),
                  !c.accepted);
    }
}

TEST(RQMService, AServiceWithoutAnEntitlementAcceptsEveryClient) {
    // The empty entitlement string switches the check off, so a client with an empty dictionary
    // gets a session.
    Rig rig("", false);
    auto client = rig.connect({});
    EXPECT_EQ(rig.delegate->answers, std::vector<bool>{true});
    EXPECT_EQ(rig.service->rqmSessions().size(), 1u);
}

// Each connection gets its own remote interface with the client's allowed classes, and its
// messages arrive on the service's queue.
TEST(RQMService, AnAcceptedConnectionIsConfiguredAndDeliversOnTheServiceQueue) {
    Rig rig;
    const Dictionary granted{{kGVRQMEntitlement, Value(true)}};
    auto a = rig.connect(granted);
    auto b = rig.connect(granted);
    ASSERT_EQ(rig.service->remotes.size(), 2u);
    EXPECT_NE(rig.service->remotes[0], rig.service->remotes[1]);
    // Index 0 is the callback's one parameter, the list of solutions. Both the container and its
    // element class must be allowed.
    const std::vector<std::string> *solutionClasses =
        rig.service->remotes[0]->classes(gvselector::kDidReceiveNewSolutions, 0, false);
    ASSERT_TRUE(solutionClasses);
    EXPECT_EQ(*solutionClasses, (std::vector<std::string>{"array", GVLumoSolutionClass}));

    auto server = a->remoteObjectProxy<GVRangingServerProtocol>({});
    ASSERT_TRUE(server);
    server->connectWithClientInfo({{GVProcessNameKey, Value("tool")}, {GVProcessIdentifierKey, Value(int64_t{77})}});
    rig.drain();
    EXPECT_EQ(rig.service->made[0]->info->at(GVProcessNameKey), Value("tool"));
    // The information sent over the first connection must not show up in the second connection's
    // proxy.
    EXPECT_FALSE(rig.service->made[1]->info);
}

// Interruption and then invalidation tear the connection down twice; the teardown line needs the
// client's information, the termination does not.
TEST(RQMService, InterruptionThenInvalidationTearsDownTwiceAndForgetsTheProxy) {
    // Covers the four combinations of strong or weak handlers with and without client information.
    for (const bool strong : {true, false}) {
        for (const bool sentInfo : {true, false}) {
            SCOPED_TRACE(std::string(strong ? "strong" : "weak") + (sentInfo ? ", with info" : ", without info"));
            Rig rig(kGVRQMEntitlement, strong);
            auto client = rig.connect({{kGVRQMEntitlement, Value(true)}});
            // Taken as a weak reference so that the test can watch the proxy's lifetime without
            // extending it.
            std::weak_ptr<FakeProxy> proxy = rig.service->made.at(0);
            if (sentInfo) {
                client->remoteObjectProxy<GVRangingServerProtocol>({})->connectWithClientInfo(
                    {{GVProcessNameKey, Value("ranger")}, {GVProcessIdentifierKey, Value(int64_t{31})}});
                // Makes sure the information has reached the proxy before the interruption, or the
                // first teardown could find none to log.
                rig.drain();
            }
            // Drops the test's own strong reference; otherwise the last check could never see the
            // proxy expire.
            rig.service->made.clear();

            client->interrupt();
            rig.drain();
            EXPECT_TRUE(rig.log.contains("connection interrupted for pid: 4242"));
            EXPECT_TRUE(rig.service->rqmSessions().empty());
            // The connection still exports it (and strong handlers hold it): the second
            // teardown reaches it again.
            ASSERT_TRUE(proxy.lock());
            // Holds without client information too, so termination does not depend on the client
            // having introduced itself.
            EXPECT_EQ(proxy.lock()->terminations, 1);
            client.reset(); // the client leaves
            rig.drain();
            EXPECT_TRUE(rig.log.contains("connection invalidated for pid: 4242"));
            // Name and pid here are what the client sent, 31, while the two lines above show the
            // transport's pid, 4242.
            const size_t teardowns =
                rig.log.count("GVTestService: RQM connection teardown. Process name: ranger, pid: 31");
            if (!sentInfo) {
                EXPECT_EQ(teardowns, 0u);
            } else if (strong) {
                // A strong handler keeps the proxy alive for the second teardown, and info
                // survives termination, so the line is logged once for the interruption and once
                // for the invalidation.
                EXPECT_EQ(teardowns, 2u);
            } else {
                // A weak handler finds the proxy only if the backend still holds it as the
                // exported object when the handler runs, which it may or may not.
                EXPECT_GE(teardowns, 1u);
                EXPECT_LE(teardowns, 2u);
            }
            EXPECT_TRUE(rig.service->rqmSessions().empty());
            EXPECT_FALSE(proxy.lock()) << "nothing holds the proxy once the connection dropped its handlers";
        }
    }
}

TEST(RQMServiceDeathTest, TeardownRequiresAProxy) {
    // In this style the child process runs the test binary again instead of just forking, which
    // suits a process that may already have queue threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto service = std::make_shared<TestService>(kGVRQMEntitlement, true);
    EXPECT_DEATH(service->handleRQMDisconnection(nullptr), "Invalid parameter: proxy must not be null");
}

} // namespace
