// The ranging service and its client proxy over the ranging manager on a scripted stack, reached
// through the in-process bus as a client reaches them: the commands, their error table, what the
// client receives and in which order, and the teardown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GVErrors.h"
#include "GVRangingManager.h"
#include "GVRangingService.h"
#include "GVRangingServiceProxy.h"
#include "GVServiceInterfaces.h"
#include "ScriptedRangingStack.h"
#include "platform/client/GVClientKeys.h"
#include "platform/ipc_inprocess.h"
#include "platform/log.h"

namespace {

using namespace platform;
using namespace platform::ipc;
using namespace daemon_services_testing;
using lumo::serviceattributes::MeasurementType;

// The client's object: replies and callbacks as lines, in the order they arrived.
class RecordingClient : public GVRangingClientProtocol {
public:
    // Declares the whole set of callbacks as implemented, so that none is held back for this
    // client and the recorded order is complete.
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const ErrorValue &error) override { lines.push_back("error " + std::to_string(error.code)); }
    void rangingServiceDidUpdateState(uint64_t state) override { lines.push_back("state " + std::to_string(state)); }
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &s) override {
        lines.push_back("solutions " + std::to_string(s.size()));
    }
    void rangingRequestDidUpdateStatus(uint64_t status) override {
        lines.push_back("status " + std::to_string(status));
    }
    void remoteDevice(const GVRemoteDevice &device, int64_t state) override {
        lines.push_back("device " + device.description() + " " + std::to_string(state));
    }
    // Shared with the command replies, which reply() adds here, so one list shows how callbacks
    // and replies interleave.
    std::vector<std::string> lines;
};

// A full eight-byte address, so it is registered as it stands, without zero-filling.
const GVRemoteDevice kPeer{Data{1, 0, 0, 0, 0, 2, 0, 0}, std::nullopt, 0, std::nullopt};

// Runs the real service, proxy and manager, with just the stack scripted. A test issues a command
// through the client's end, calls take() to let both sides run, and compares the lines that
// arrived.
class RangingServiceProxyTest : public ::testing::Test {
protected:
    RangingServiceProxyTest()
        : manager([this](lumo::LumoServiceProviderClient &) {
              auto s = std::make_unique<ScriptedStack>();
              stack = s.get();
              return s;
          }) {}

    void SetUp() override {
        service = GVRangingService::serviceWithQueue(queue, manager);
        // Set before the listener resumes, as the routing delegate needs the service for the first
        // connection.
        delegate->service = service;
        listener = bus->listenerForService(GVRangingServiceName);
        listener->setDelegate(delegate);
        listener->resume();
        client = connect();
        server = client->remoteObjectProxy<GVRangingServerProtocol>({});
        ASSERT_TRUE(server);
        server->connectWithClientInfo({{GVProcessNameKey, Value("ranger")}, {GVProcessIdentifierKey, Value(77)}});
        take();
        // Introducing itself is enough for the client to receive one state line. It is cleared
        // below so that tests start from an empty list.
        ASSERT_EQ(clientObject->lines, std::vector<std::string>{"state 2"}) << "activation probes the state";
        clientObject->lines.clear();
    }

    std::shared_ptr<InProcessConnection> connect() {
        auto end = bus->connect(GVRangingServiceName, Credentials{4242, 501, "/usr/bin/ranger"},
                                {{kGVRQMEntitlement, Value(true)}});
        end->setExportedInterface(GVMakeRangingClientInterface());
        end->setExportedObject(clientObject);
        end->setRemoteObjectInterface(GVMakeRangingServerInterface());
        end->resume();
        return end;
    }
    // Runs what the service queue has and hands the client what reached it.
    void take() {
        queue->sync([] {});
        client->takePending();
    }
    // Makes a reply block that records one line: the command's name, the result and, on failure,
    // the code and description, as in "stop false 103 Stop ranging failed".
    GVReplyBlock reply(const std::string &name) {
        return [this, name](bool success, const std::optional<ErrorValue> &error) {
            std::string line = name + (success ? " true" : " false");
            if (error) {
                line += " " + std::to_string(error->code) + " " + error->localizedDescription().value_or("");
            }
            clientObject->lines.push_back(line);
        };
    }
    // Returns just the lines this command caused: older ones are cleared first, and the exchange
    // leaves the list empty again.
    std::vector<std::string> configure(const Dictionary &options, const GVRemoteDevice &device = kPeer) {
        clientObject->lines.clear();
        server->configureForP2PRanging(device, options, reply("configure"));
        take();
        return std::exchange(clientObject->lines, {});
    }
    // Sends start or stop and returns the lines it caused, in the same way as configure().
    std::vector<std::string> command(bool start, const GVRemoteDevice &device = kPeer) {
        clientObject->lines.clear();
        if (start) {
            server->startP2PRanging(device, reply("start"));
        } else {
            server->stopP2PRanging(device, reply("stop"));
        }
        take();
        return std::exchange(clientObject->lines, {});
    }
    // The proxy of the first session. At least one session must exist, and the reference stays
    // good while the service keeps that session.
    GVRangingServiceProxy &proxy() {
        auto sessions = service->rqmSessions();
        return dynamic_cast<GVRangingServiceProxy &>(**sessions.begin());
    }

    log::CaptureSink log;
    // Declared before the manager, so its null initialiser has already run should the factory be
    // called during the manager's construction.
    ScriptedStack *stack = nullptr;
    GVRangingManager manager;
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("com.quenta.ostrand.rqmQueue");
    std::shared_ptr<GVRangingService> service;
    std::shared_ptr<InProcessBus> bus = InProcessBus::create();
    struct Routing : ListenerDelegate {
        // Weak, so the delegate does not keep the service alive.
        std::weak_ptr<GVRangingService> service;
        bool shouldAcceptNewConnection(const std::shared_ptr<Connection> &connection) override {
            return service.lock()->shouldAcceptNewConnection(connection);
        }
    };
    std::shared_ptr<Routing> delegate = std::make_shared<Routing>();
    std::shared_ptr<Listener> listener;
    std::shared_ptr<RecordingClient> clientObject = std::make_shared<RecordingClient>();
    std::shared_ptr<InProcessConnection> client;
    std::shared_ptr<GVRangingServerProtocol> server;

    // The client leaves and the queue is drained while the fixture's members still exist, so the
    // teardown does not run into their destruction. After a test that already dropped both
    // handles, the resets do nothing.
    void TearDown() override {
        server.reset();
        client.reset();
        queue->sync([] {});
    }
};

// The line expected after a successful configure, with state 1 for the device. kPeer is defined
// earlier in the same file, so it is initialised before this uses it.
const std::string kDeviceLine = "device " + kPeer.description() + " 1";

// A role must be a number and must be 0 or 1. A missing role and one of the wrong type give the
// same message, while 2 and -1 are read but refused as invalid.
TEST_F(RangingServiceProxyTest, ConfigureRefusalsLeaveNoJob) {
    const struct {
        const char *name;
        Dictionary options;
        // Breaks the stack for one case; an empty function leaves it as it is.
        std::function<void(ScriptedStack &)> script;
        std::string reply;
    } cases[] = {
        {"no options", {}, {}, "configure false 100 No session role provided."},
        {"the role as a string",
         {{GVP2PArgsRangingRole, Value("0")}},
         {},
         "configure false 100 No session role provided."},
        {"role 2", {{GVP2PArgsRangingRole, Value(2)}}, {}, "configure false 100 Invalid session role provided."},
        {"role -1", {{GVP2PArgsRangingRole, Value(-1)}}, {}, "configure false 100 Invalid session role provided."},
        {"no configuration manager",
         {{GVP2PArgsRangingRole, Value(0)}},
         [](ScriptedStack &s) { s.withConfiguration = false; },
         "configure false 999 Configuration Manager Error."},
        {"no RF channel allowed",
         {{GVP2PArgsRangingRole, Value(0)}},
         [](ScriptedStack &s) { s.regulatory.channels.clear(); },
         "configure false 101 Failed to prepare service request."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Restores what an earlier case's script may have changed, so that each case fails for its
        // own reason.
        stack->withConfiguration = true;
        stack->regulatory.channels = {Lumo::LumoChannelConfig::CH9};
        if (c.script) {
            c.script(*stack);
        }
        EXPECT_EQ(configure(c.options), std::vector<std::string>{c.reply});
    }
    EXPECT_TRUE(stack->registered.empty());
    // Zero stands for no job.
    EXPECT_EQ(proxy().p2pServiceId(), 0);

    // An option the parser rejects: its own description.
    stack->regulatory.channels = {Lumo::LumoChannelConfig::CH9};
    const auto lines = configure({{GVP2PArgsRangingRole, Value(0)}, {GVDebugConfigArgRFChannel, Value(2)}});
    ASSERT_EQ(lines.size(), 1u);
    // Checks that the line starts with the code. The rest is the parser's own text, so just the
    // option's name is looked for in it.
    EXPECT_EQ(lines[0].rfind("configure false 100 ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("rf_channel"), std::string::npos) << lines[0];
    EXPECT_TRUE(log.contains(log::Level::Error, "GVRangingServiceProxy failed to parse range enable parameters."));
    EXPECT_TRUE(stack->registered.empty());
}

// The registered request: the role's default, the assigned channel, the options over it, and the
// solution variant as the computation preference.
TEST_F(RangingServiceProxyTest, ConfigureRegistersTheRequestRepliesAndThenReportsTheDeviceConfigured) {
    const struct {
        const char *name;
        // Role 0 registers an initiator and role 1 a responder. Variant 1 asks for sensor fusion,
        // while 0, an unknown value such as 5, or no variant at all gives raw.
        Dictionary options;
        lumo::serviceattributes::Role role;
        MeasurementType preference;
        // The assigned channel is 1. The last case passes 0 as an option, which shows that an
        // option wins even when its value is zero.
        uint8_t channel;
    } cases[] = {
        {"initiator",
         {{GVP2PArgsRangingRole, Value(0)}},
         lumo::serviceattributes::Role::Initiator,
         MeasurementType::Raw,
         1},
        {"responder",
         {{GVP2PArgsRangingRole, Value(1)}},
         lumo::serviceattributes::Role::Responder,
         MeasurementType::Raw,
         1},
        {"fused variant",
         {{GVP2PArgsRangingRole, Value(0)}, {GVDebugConfigArgSolutionVariant, Value(1)}},
         lumo::serviceattributes::Role::Initiator,
         MeasurementType::SensorFusion,
         1},
        {"raw variant",
         {{GVP2PArgsRangingRole, Value(0)}, {GVDebugConfigArgSolutionVariant, Value(0)}},
         lumo::serviceattributes::Role::Initiator,
         MeasurementType::Raw,
         1},
        {"unknown variant",
         {{GVP2PArgsRangingRole, Value(0)}, {GVDebugConfigArgSolutionVariant, Value(5)}},
         lumo::serviceattributes::Role::Initiator,
         MeasurementType::Raw,
         1},
        {"channel option over the assigned channel",
         {{GVP2PArgsRangingRole, Value(0)}, {GVDebugConfigArgRFChannel, Value(0)}},
         lumo::serviceattributes::Role::Initiator,
         MeasurementType::Raw,
         0},
    };
    // The stack hands out tickets counting up from 1, so the case number is also the ticket
    // expected.
    Ticket expected = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that index 0 below is this case's request and the unregistered
        // list holds just the job it replaced.
        stack->registered.clear();
        stack->unregistered.clear();
        log.clear();
        // The reply comes first and the device's state second.
        EXPECT_EQ(configure(c.options), (std::vector<std::string>{"configure true", kDeviceLine}));
        ASSERT_EQ(stack->registered.size(), 1u);
        const lumo::LumoServiceRequest &r = stack->registered[0];
        EXPECT_EQ(r.role, c.role);
        EXPECT_EQ(r.computation_preference, c.preference);
        EXPECT_EQ(r.range_enable_params.rf_channel, c.channel);
        ASSERT_TRUE(r.peer && r.peer->lumo_mac_address);
        EXPECT_EQ(r.peer->type, 1);
        EXPECT_EQ(*r.peer->lumo_mac_address, (std::array<uint8_t, 8>{1, 0, 0, 0, 0, 2, 0, 0}));
        // A later configure replaces the earlier job.
        if (expected > 1) {
            // For the third case, expected is 3, so ticket 2 must have been unregistered.
            EXPECT_EQ(stack->unregistered, std::vector<Ticket>{static_cast<Ticket>(expected - 1)});
        }
        // The increment comes after the comparison and prepares the ticket of the next case.
        EXPECT_EQ(proxy().p2pServiceId(), expected++);
        // The line must appear exactly when the case passes the variant option; the log was
        // cleared above, so earlier cases do not count.
        EXPECT_EQ(log.contains("P2P Ranging: GVDebugConfigArgSolutionVariant passed as an option."),
                  c.options.count(GVDebugConfigArgSolutionVariant) == 1);
    }
}

TEST_F(RangingServiceProxyTest, StartAndStopDriveTheStoredTicketAndFailWithTheirCodes) {
    // Without a configure both commands are refused by the proxy itself, with 102 for start and
    // 103 for stop, and the stack is never reached.
    EXPECT_EQ(command(true),
              std::vector<std::string>{"start false 102 Must configure for ranging before calling start ranging."});
    EXPECT_EQ(command(false), std::vector<std::string>{"stop false 103 This remote device is unknown"});
    EXPECT_TRUE(stack->started.empty());
    EXPECT_TRUE(stack->stopped.empty());

    // Registers the first job, so the stored ticket is 1.
    configure({{GVP2PArgsRangingRole, Value(0)}});
    EXPECT_EQ(command(true), std::vector<std::string>{"start true"});
    ASSERT_EQ(stack->startOptions.size(), 1u);
    EXPECT_EQ(stack->startOptions[0].start_time_base, 1);
    EXPECT_EQ(stack->startOptions[0].start_time_ticks, 0u);
    // Start names the same peer that was registered.
    EXPECT_EQ(stack->startOptions[0].peer, stack->registered[0].peer);
    EXPECT_EQ(command(false), std::vector<std::string>{"stop true"});
    EXPECT_EQ(command(true), std::vector<std::string>{"start true"}) << "stop keeps the ticket";
    // Both starts used ticket 1: stopping does not give it up, so no second configure is needed.
    EXPECT_EQ(stack->started, (std::vector<Ticket>{1, 1}));

    // From here the stack refuses. The client first gets the manager's error 109 as a callback and
    // then the failed reply with the command's own code.
    stack->startResult = failure(109, "Service is not ready.");
    stack->stopResult = failure(109, "Service is not ready.");
    EXPECT_EQ(command(true),
              (std::vector<std::string>{"error 109", "start false 102 Initate user triggered ranging failed"}));
    EXPECT_EQ(command(false), (std::vector<std::string>{"error 109", "stop false 103 Stop ranging failed"}));
}

TEST_F(RangingServiceProxyTest, ARefusedRegistrationReportsTheManagersErrorThenReplies) {
    stack->registrations = false;
    EXPECT_EQ(configure({{GVP2PArgsRangingRole, Value(0)}}),
              (std::vector<std::string>{"error 109", "configure false 101 Register for service failed"}));
    // A refused registration must not be stored as if it were a job.
    EXPECT_EQ(proxy().p2pServiceId(), 0);
}

// Once the old job is unregistered, a failed registration leaves no ticket behind: the next
// configure is not refused with 105 and start asks for a configure.
TEST_F(RangingServiceProxyTest, AFailedReconfigurationLeavesNoStaleTicket) {
    // Gives the next configure a job, ticket 1, to replace.
    configure({{GVP2PArgsRangingRole, Value(0)}});
    stack->registrations = false;
    EXPECT_EQ(configure({{GVP2PArgsRangingRole, Value(0)}}),
              (std::vector<std::string>{"error 109", "configure false 101 Register for service failed"}));
    // The old job is unregistered before the new registration is tried, so after the failure
    // neither exists.
    EXPECT_EQ(stack->unregistered, std::vector<Ticket>{1});
    // Start fails with the same text as before the first configure, so the proxy has dropped
    // ticket 1.
    EXPECT_EQ(command(true),
              std::vector<std::string>{"start false 102 Must configure for ranging before calling start ranging."});
    stack->registrations = true;
    EXPECT_EQ(configure({{GVP2PArgsRangingRole, Value(0)}}), (std::vector<std::string>{"configure true", kDeviceLine}));
    // Still one entry: the successful configure did not unregister ticket 1 a second time.
    EXPECT_EQ(stack->unregistered, std::vector<Ticket>{1}) << "nothing left to unregister";
}

// A device without a Lumo MAC address touches no job; a short one is zero-filled.
TEST_F(RangingServiceProxyTest, ADeviceWithoutAnAddressIsRefusedAndAShortOneIsZeroFilled) {
    configure({{GVP2PArgsRangingRole, Value(0)}});
    // Has a value in another field but no Lumo MAC address in the first, so it cannot be used as a
    // peer.
    const GVRemoteDevice none{std::nullopt, Data{1, 2, 3, 4, 5, 6}, 0, std::nullopt};
    const std::string refused = " false 106 Invalid peer information.";
    EXPECT_EQ(configure({{GVP2PArgsRangingRole, Value(0)}}, none), std::vector<std::string>{"configure" + refused});
    EXPECT_EQ(command(true, none), std::vector<std::string>{"start" + refused});
    EXPECT_EQ(command(false, none), std::vector<std::string>{"stop" + refused});
    // A refused configure must be stopped before it replaces the job: nothing was unregistered and
    // ticket 1 is still stored.
    EXPECT_TRUE(stack->unregistered.empty());
    EXPECT_TRUE(stack->started.empty());
    EXPECT_TRUE(stack->stopped.empty());
    EXPECT_EQ(proxy().p2pServiceId(), 1);

    const GVRemoteDevice shortAddress{Data{0xAA, 0xBB}, std::nullopt, 0, std::nullopt};
    configure({{GVP2PArgsRangingRole, Value(0)}}, shortAddress);
    // The two given bytes keep their place at the front and the six missing ones become zero.
    EXPECT_EQ(*stack->registered.back().peer->lumo_mac_address, (std::array<uint8_t, 8>{0xAA, 0xBB, 0, 0, 0, 0, 0, 0}));
}

// The client leaving tears the connection down: the manager forgets the client and cancels its job.
TEST_F(RangingServiceProxyTest, TheClientLeavingTerminatesTheProxyAndCancelsItsJob) {
    configure({{GVP2PArgsRangingRole, Value(0)}});
    // Weak, so the test itself does not keep the proxy alive and can check at the end that it is
    // gone.
    std::weak_ptr<GVClientProxy> weak = *service->rqmSessions().begin();
    server.reset();
    client.reset();
    // The teardown runs on the service's queue, so its effects are visible after this.
    queue->sync([] {});
    EXPECT_TRUE(service->rqmSessions().empty());
    EXPECT_EQ(stack->unregistered, std::vector<Ticket>{1});
    // The pid is 77, which the client sent, not the transport's 4242.
    EXPECT_TRUE(log.contains("GVGenericRangingService: RQM connection teardown. Process name: ranger, pid: 77"));
    EXPECT_TRUE(log.contains("GVRangingServiceProxy dealloc"));
    EXPECT_FALSE(weak.lock());
}

// A connection that records how the service set it up, and is otherwise inert.
class SetUpRecorder : public ipc::Connection {
public:
    const std::string &serviceName() const override { return fName; }
    ipc::Credentials credentials() const override { return {5, 501, "/usr/bin/tool"}; }
    // Grants any entitlement it is asked about, so the service accepts it.
    std::optional<Value> valueForEntitlement(const std::string &) const override { return fGranted; }
    void setExportedInterface(std::shared_ptr<const Interface> interface) override { exported = interface; }
    void setExportedObject(std::shared_ptr<ipc::Object> object) override { exportedObject = object; }
    void setRemoteObjectInterface(std::shared_ptr<const Interface> interface) override { remote = interface; }
    void setQueue(std::shared_ptr<DispatchQueue> q) override { queue = q; }
    // Both handlers are dropped, so nothing from this connection ever triggers a teardown.
    void setInterruptionHandler(Block) override {}
    void setInvalidationHandler(Block) override {}
    void resume() override { resumed = true; }
    void invalidate() override {}
    std::shared_ptr<ipc::Object> remoteObjectProxyWithErrorHandler(ipc::ErrorHandler) override { return nullptr; }
    void scheduleSendBarrierBlock(Block) override {}

    std::shared_ptr<const Interface> exported, remote;
    std::shared_ptr<ipc::Object> exportedObject;
    std::shared_ptr<DispatchQueue> queue;
    bool resumed = false;

private:
    std::string fName = GVRangingServiceName;
    std::optional<Value> fGranted{Value(true)};
};

// Every ranging connection shares one exported interface; each gets a client interface of its
// own, the proxy as its object and the service's queue.
TEST_F(RangingServiceProxyTest, ConnectionsShareTheExportedInterfaceButNotTheClientOne) {
    auto a = std::make_shared<SetUpRecorder>();
    auto b = std::make_shared<SetUpRecorder>();
    // Called directly, past the listener, since these connections do not come from the bus.
    ASSERT_TRUE(service->shouldAcceptNewConnection(a));
    ASSERT_TRUE(service->shouldAcceptNewConnection(b));
    // The null check comes first, because two connections without an interface would also compare
    // equal.
    EXPECT_TRUE(a->exported && a->exported == b->exported);
    EXPECT_TRUE(a->remote && b->remote && a->remote != b->remote);
    EXPECT_TRUE(std::dynamic_pointer_cast<GVRangingServiceProxy>(a->exportedObject));
    EXPECT_NE(a->exportedObject, b->exportedObject);
    EXPECT_EQ(a->queue, queue);
    EXPECT_TRUE(a->resumed && b->resumed);
    // Index 1 is the options dictionary, counting the device as 0. The list names the dictionary
    // and the kinds of value it may hold.
    const auto *options = a->exported->classes(gvselector::kConfigureForP2PRanging, 1, false);
    ASSERT_TRUE(options);
    EXPECT_EQ(*options, (std::vector<std::string>{"dictionary", "array", "number", "string"}));
    // The recorders discard their handlers, so the transport would not tear down the sessions
    // opened through them. The loop does it directly for each session except the one proxy()
    // returns; this-> is needed because the loop variable has the same name.
    for (const auto &proxy : service->rqmSessions()) {
        if (proxy.get() != &this->proxy()) {
            service->handleRQMDisconnection(proxy);
        }
    }
}

// What the client says of itself is followed by what the transport reports.
TEST_F(RangingServiceProxyTest, TheConnectionLineIsFollowedByTheReportedCredentials) {
    const auto created = "GVGenericRanging: RQM connection created. Process name: ranger, pid: 77";
    // The connection was made in SetUp; the sink is the fixture's first member, so it was already
    // capturing then.
    const auto records = log.records();
    size_t i = 0;
    while (i < records.size() && records[i].text != created) {
        ++i;
    }
    // Fails both when the line was not found, with i equal to the size, and when it is the last
    // record with nothing after it.
    ASSERT_LT(i + 1, records.size());
    // It must be the very next record. The pids differ on purpose: 77 is the client's claim and
    // 4242 is what the transport reports.
    EXPECT_EQ(records[i + 1].text,
              "GVGenericRanging: RQM connection credentials. pid: 4242, uid: 501, executable: /usr/bin/ranger");
}

} // namespace
