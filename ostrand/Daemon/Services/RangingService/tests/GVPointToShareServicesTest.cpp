// The beacon, aided and companion services on the shared accept path, over the in-process bus
// with their real proxies: who is let in, and what a client that is let in can do until it
// leaves.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "GVAidedRangingService.h"
#include "GVBeaconRangingService.h"
#include "GVCompanionRangingService.h"
#include "GVFakeRangingStack.h"
#include "GVServiceInterfaces.h"
#include "platform/client/GVClientKeys.h"
#include "platform/ipc_inprocess.h"
#include "platform/log.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace platform;
using namespace platform::ipc;

// Records the states in order of arrival. It implements the aided client protocol, and the same
// type is exported for the beacon and companion rows too.
class StateClient : public GVAidedRangingClientProtocol {
public:
    void didFailWithError(const ErrorValue &) override {}
    void rangingServiceDidUpdateState(uint64_t state) override { states.push_back(state); }
    void sendDataToPeers(const Data &) override {}
    std::vector<uint64_t> states;
};

// One service under test: how to build it, the interfaces both ends use, and what is expected of
// it.
struct ServiceCase {
    const char *name;
    std::function<std::shared_ptr<GVRQMService>(std::shared_ptr<DispatchQueue>, GVRangingManager &)> make;
    const char *serviceName;
    // Whether a client without the entitlement is turned away.
    bool needsEntitlement;
    std::function<std::shared_ptr<Interface>()> clientInterface;
    std::function<std::shared_ptr<Interface>()> serverInterface;
    // The name and pid in this line are those the client sends with connectWithClientInfo.
    const char *teardownLine;
};

// The aided service is the one row that lets in a client without the entitlement, and it also has
// a client interface of its own.
const ServiceCase kServices[] = {
    {"beacon",
     [](std::shared_ptr<DispatchQueue> q, GVRangingManager &m) {
         return GVBeaconRangingService::serviceWithQueue(std::move(q), m);
     },
     GVBeaconRangingServiceName, true, GVMakeRangingClientInterface, GVMakeBeaconRangingServerInterface,
     "GVBeaconRangingService: RQM connection teardown. Process name: tool, pid: 4242"},
    {"aided",
     [](std::shared_ptr<DispatchQueue> q, GVRangingManager &m) {
         return GVAidedRangingService::serviceWithQueue(std::move(q), m);
     },
     GVAidedRangingServiceName, false, GVMakeAidedRangingClientInterface, GVMakeAidedRangingServerInterface,
     "GVAidedRangingService: RQM connection teardown. Process name: tool, pid: 4242"},
    {"companion",
     [](std::shared_ptr<DispatchQueue> q, GVRangingManager &m) {
         return GVCompanionRangingService::serviceWithQueue(std::move(q), m);
     },
     GVCompanionRangingServiceName, true, GVMakeRangingClientInterface, GVMakeCompanionRangingServerInterface,
     "GVCompanionRangingService: RQM connection teardown. Process name: tool, pid: 4242"},
};

class Delegate : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(const std::shared_ptr<Connection> &connection) override {
        return service->shouldAcceptNewConnection(connection);
    }
    // Must be set before the listener resumes, because the delegate forwards to it without a
    // check.
    std::shared_ptr<GVRQMService> service;
};

TEST(PointToShareServices, EntitlementsDecideWhoIsLetInAndALetInClientIsServedUntilItLeaves) {
    for (const ServiceCase &c : kServices) {
        SCOPED_TRACE(c.name);
        // Declared first in the loop body, so it is destroyed after the local handles to the
        // manager, queue, bus and service below.
        platform::testing::TempStateRoot root;
        // A new sink for each service, so a line logged by an earlier row cannot satisfy a later
        // check.
        log::CaptureSink log;
        GVFakeRangingManager fake;
        auto queue = DispatchQueue::create("com.quenta.ostrand.rqmQueue");
        auto bus = InProcessBus::create();
        auto delegate = std::make_shared<Delegate>();
        delegate->service = c.make(queue, fake.manager);
        EXPECT_EQ(delegate->service->ipcServiceName(), c.serviceName);
        auto listener = bus->listenerForService(c.serviceName);
        listener->setDelegate(delegate);
        listener->resume();

        // Opens a client the way a real one would: the interfaces and the exported object are set
        // before resume.
        const auto connect = [&](Dictionary entitlements, const std::shared_ptr<StateClient> &object) {
            auto client = bus->connect(c.serviceName, Credentials{4242, 501, "/usr/bin/tool"}, entitlements);
            client->setExportedInterface(c.clientInterface());
            client->setExportedObject(object);
            client->setRemoteObjectInterface(c.serverInterface());
            client->resume();
            return client;
        };
        // Comes without entitlements. The aided service accepts it, while the other two reject it
        // and log its pid.
        auto stranger = connect({}, std::make_shared<StateClient>());
        EXPECT_EQ(stranger->isValid(), !c.needsEntitlement);
        EXPECT_EQ(
            log.contains(log::Level::Error, "Entitlement check failed! - rejecting unentitled client with pid 4242"),
            c.needsEntitlement);
        stranger.reset();
        // An empty synchronous block returns after the work queued before it, so the teardown of
        // an accepted stranger is finished before the sessions are looked at.
        queue->sync([] {});
        EXPECT_TRUE(delegate->service->rqmSessions().empty());

        auto object = std::make_shared<StateClient>();
        auto client = connect({{kGVRQMEntitlement, Value(true)}}, object);
        ASSERT_TRUE(client->isValid());
        // Exactly one session shows that the stranger left nothing behind.
        ASSERT_EQ(delegate->service->rqmSessions().size(), 1u);
        // The call arrives on the service's queue, so the sync below has to come before
        // takePending: first the service answers, then the client takes the answer. Ready is
        // expected once, without the client having asked for a state.
        client->remoteObjectProxy<GVServerProtocol>({})->connectWithClientInfo(
            {{GVProcessNameKey, Value("tool")}, {GVProcessIdentifierKey, Value(4242)}});
        queue->sync([] {});
        client->takePending();
        EXPECT_EQ(object->states, (std::vector<uint64_t>{GVRangingServiceStateReady})) << "probed on connecting";

        // Dropping the client's end is how it leaves; the sync then waits for the teardown to log
        // its line and forget the session.
        client.reset();
        queue->sync([] {});
        EXPECT_TRUE(log.contains(c.teardownLine));
        EXPECT_TRUE(delegate->service->rqmSessions().empty());
        listener->invalidate();
    }
}

} // namespace
