// The protocols through the in-process backend: calls and replies arrive as copies, allowed
// classes hold, and optional callbacks reach only objects that implement them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/client/GVClientKeys.h"
#include "platform/client/GVProtocols.h"
#include "platform/ipc_inprocess.h"
#include "platform/log.h"

namespace {

using namespace platform;
using namespace platform::ipc;

class RangingServer : public GVRangingServerProtocol {
public:
    void connectWithClientInfo(const Dictionary &info) override { seen.push_back(Value(info)); }
    void configureForP2PRanging(const GVRemoteDevice &device, const Dictionary &options, GVReplyBlock reply) override {
        devices.push_back(device);
        seen.push_back(Value(options));
        reply(false, ErrorValue{"d", 100, nullptr});
    }
    void startP2PRanging(const GVRemoteDevice &, GVReplyBlock reply) override { reply(true, std::nullopt); }
    void stopP2PRanging(const GVRemoteDevice &, GVReplyBlock reply) override { reply(true, std::nullopt); }
    std::vector<Value> seen;
    std::vector<GVRemoteDevice> devices;
};

class Client : public GVAidedRangingClientProtocol {
public:
    explicit Client(uint32_t callbacks) : fCallbacks(callbacks) {}
    uint32_t implementedCallbacks() const override { return fCallbacks; }
    void didFailWithError(const ErrorValue &e) override { calls.push_back("fail " + std::to_string(e.code)); }
    void rangingServiceDidUpdateState(uint64_t s) override { calls.push_back("state " + std::to_string(s)); }
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &s) override {
        calls.push_back("solutions " + std::to_string(s.size()));
    }
    void rangingRequestDidUpdateStatus(uint64_t s) override { calls.push_back("status " + std::to_string(s)); }
    void remoteDevice(const GVRemoteDevice &, int64_t s) override { calls.push_back("device " + std::to_string(s)); }
    void sendDataToPeers(const Data &d) override { calls.push_back("data " + std::to_string(d.size())); }
    std::vector<std::string> calls;

private:
    uint32_t fCallbacks;
};

// A service exporting `server`, with the option rows of the allowed-classes table.
class Service : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(const std::shared_ptr<Connection> &connection) override {
        auto exported = Interface::withProtocol(GVRangingServerProtocol::protocol());
        exported->setClasses({ipc::classes::kDictionary, ipc::classes::kNumber, ipc::classes::kString},
                             gvselector::kConnectWithClientInfo, 0, false);
        exported->setClasses(
            {ipc::classes::kDictionary, ipc::classes::kArray, ipc::classes::kNumber, ipc::classes::kString},
            gvselector::kConfigureForP2PRanging, 1, false);
        connection->setExportedInterface(exported);
        connection->setExportedObject(server);
        connection->setRemoteObjectInterface(Interface::withProtocol(GVAidedRangingClientProtocol::protocol()));
        connection->setQueue(queue);
        connection->resume();
        end = connection;
        return true;
    }
    std::shared_ptr<RangingServer> server = std::make_shared<RangingServer>();
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("test.service");
    std::shared_ptr<Connection> end;
};

struct InProcessProtocols : ::testing::Test {
    std::shared_ptr<InProcessConnection> connect(std::shared_ptr<Client> client) {
        auto connection = bus->connect(GVRangingServiceName, Credentials{7, 501, "/usr/bin/tool"}, {});
        connection->setExportedInterface(Interface::withProtocol(GVAidedRangingClientProtocol::protocol()));
        connection->setExportedObject(std::move(client));
        connection->setRemoteObjectInterface(Interface::withProtocol(GVRangingServerProtocol::protocol()));
        connection->resume();
        return connection;
    }
    void SetUp() override {
        listener = bus->listenerForService(GVRangingServiceName);
        listener->setDelegate(service);
        listener->resume();
    }
    std::shared_ptr<InProcessBus> bus = InProcessBus::create();
    std::shared_ptr<Service> service = std::make_shared<Service>();
    std::shared_ptr<Listener> listener;
};

TEST_F(InProcessProtocols, CallsAndRepliesCrossAsCopiesAndOptionsKeepTheirAllowedClasses) {
    auto client = std::make_shared<Client>(GVRangingClientCallbackAll);
    auto connection = connect(client);
    auto server = connection->remoteObjectProxy<GVRangingServerProtocol>(nullptr);
    ASSERT_TRUE(server);
    const GVRemoteDevice device{Data{1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt, 1, std::nullopt};
    std::vector<std::string> replies;
    auto record = [&](bool ok, const std::optional<ErrorValue> &e) {
        replies.push_back(std::string(ok ? "ok" : "failed") + (e ? " " + std::to_string(e->code) : ""));
    };
    log::CaptureSink capture;
    server->connectWithClientInfo({{GVProcessNameKey, Value("tool")}, {GVProcessIdentifierKey, Value(7)}});
    server->configureForP2PRanging(device, {{GVP2PArgsRangingRole, Value(1)}}, record);
    server->configureForP2PRanging(device, {{"bad", Value(Data{1})}}, record); // data is not allowed there
    server->startP2PRanging(device, record);
    service->queue->sync([] {});
    EXPECT_EQ(connection->takePending(), 2u);
    EXPECT_EQ(replies, (std::vector<std::string>{"failed 100", "ok"}));
    ASSERT_EQ(service->server->seen.size(), 2u);
    EXPECT_EQ(service->server->seen[1], Value(Dictionary{{GVP2PArgsRangingRole, Value(1)}}));
    EXPECT_EQ(service->server->devices, std::vector<GVRemoteDevice>{device});
    EXPECT_TRUE(capture.contains("configureForP2PRanging:options:reply: carries a class not allowed"));
}

TEST_F(InProcessProtocols, OptionalCallbacksReachOnlyObjectsThatImplementThem) {
    struct Case {
        uint32_t implemented;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {GVRangingClientCallbackAll, {"fail 2001", "state 2", "solutions 1", "status 1", "device 1", "data 3"}},
        {GVRangingClientCallbackNone, {"fail 2001", "state 2", "data 3"}},
        {GVRangingClientCallbackRangingRequestDidUpdateStatus, {"fail 2001", "state 2", "status 1", "data 3"}},
    };
    for (const Case &c : cases) {
        auto client = std::make_shared<Client>(c.implemented);
        auto connection = connect(client);
        auto remote = service->end->remoteObjectProxy<GVAidedRangingClientProtocol>(nullptr);
        ASSERT_TRUE(remote);
        EXPECT_TRUE(remote->respondsTo(GVRangingClientCallbackDidReceiveNewSolutions)); // a proxy answers them all
        remote->didFailWithError(ErrorValue{"d", 2001, nullptr});
        remote->rangingServiceDidUpdateState(GVRangingServiceStateReady);
        remote->didReceiveNewSolutions({GVLumoSolution{}});
        remote->rangingRequestDidUpdateStatus(GVRangingRequestStatusRangingDidStart);
        remote->remoteDevice(GVRemoteDevice{}, GVRemoteDeviceStateConfigured);
        remote->sendDataToPeers(Data{2, 0, 0});
        EXPECT_EQ(connection->takePending(), 6u);
        EXPECT_EQ(client->calls, c.expected) << c.implemented;
        connection->invalidate();
    }
}

} // namespace
