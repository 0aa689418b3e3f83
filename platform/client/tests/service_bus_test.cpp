// The D-Bus backend of ipc.h on a private bus: a small ranging service registered through it,
// called by the client library, by a bare bus connection and by busctl processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "introspection.h"
#include "platform/client/GVBusCodec.h"
#include "platform/client/GVBusServices.h"
#include "platform/client/GVClientKeys.h"
#include "platform/client/GVServiceClient.h"
#include "platform/client/dbus/RangingClient_adaptor.h"
#include "platform/entitlements.h"
#include "platform/ipc_dbus.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_programs.h"
#include "platform/testing/private_bus.h"
#include "platform/testing/temp_root.h"
#include "watched.h"

namespace {

using namespace platform;
using namespace platform::client;
using namespace platform::client::bustest;
using namespace std::chrono_literals;
using ipc::Connection;
using ipc::Credentials;
using ipc::Interface;
using platform::testing::ChildProcess;

constexpr const char *kEntitlement = "com.quenta.ostrand.rqm";
const GVLumoSolution kSolution(1, 0x0a0b0c0d0e0f1011ull, 100.25, true, 200.5, 3.0, 0.04, true, true, -12.5, 4.25, 1.5,
                               2.5, 0.75, true, -68.0, 2);
const GVRemoteDevice kDevice{Data{1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt, 0, std::nullopt};

std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string busctlPath() { return platform::testing::hostProgram("busctl"); }

// What the service saw.
struct Served : Watched {
    std::vector<Credentials> asked; // every accept, refused ones too
    std::vector<std::shared_ptr<Connection>> accepted;
    std::vector<std::string> calls;
    bool everyCallOnTheQueue = true;
    int invalidations = 0;
    std::vector<GVReplyBlock> held;
};

class RangingServer : public GVRangingServerProtocol {
public:
    RangingServer(std::shared_ptr<Served> served, std::weak_ptr<Connection> connection,
                  std::shared_ptr<DispatchQueue> queue)
        : fServed(std::move(served)), fConnection(std::move(connection)), fQueue(std::move(queue)) {}

    void connectWithClientInfo(const Dictionary &info) override { record("connect " + Value(info).description()); }
    void configureForP2PRanging(const GVRemoteDevice &, const Dictionary &options, GVReplyBlock reply) override {
        if (options.count("hold")) {
            record("configure hold");
            fServed->change([&] { fServed->held.push_back(reply); });
            return;
        }
        const Value all(options);
        const Value *index = all.find("index");
        record("configure " + (index ? index->description() : std::string("-")));
        reply(true, std::nullopt);
    }
    // Answers, then calls the client back.
    void startP2PRanging(const GVRemoteDevice &device, GVReplyBlock reply) override {
        record("start");
        reply(true, std::nullopt);
        auto connection = fConnection.lock();
        auto client = connection ? connection->remoteObjectProxy<GVRangingClientProtocol>({}) : nullptr;
        ASSERT_TRUE(client);
        client->rangingRequestDidUpdateStatus(GVRangingRequestStatusRangingDidStart);
        client->didReceiveNewSolutions({kSolution});
        client->remoteDevice(device, GVRemoteDeviceStateConfigured);
    }
    void stopP2PRanging(const GVRemoteDevice &, GVReplyBlock reply) override {
        record("stop");
        reply(false, ErrorValue{"test.domain", 103, nullptr});
    }

private:
    void record(std::string call) {
        const bool onQueue = fQueue->isCurrent();
        fServed->change([&] {
            fServed->calls.push_back(std::move(call));
            fServed->everyCallOnTheQueue = fServed->everyCallOnTheQueue && onQueue;
        });
    }

    std::shared_ptr<Served> fServed;
    std::weak_ptr<Connection> fConnection;
    std::shared_ptr<DispatchQueue> fQueue;
};

// Accepts a caller whose entitlement is a number that reads true.
class RangingService : public ipc::ListenerDelegate {
public:
    RangingService(std::shared_ptr<Served> served, std::shared_ptr<DispatchQueue> queue)
        : fServed(std::move(served)), fQueue(std::move(queue)) {}

    bool shouldAcceptNewConnection(const std::shared_ptr<Connection> &connection) override {
        fServed->change([&] { fServed->asked.push_back(connection->credentials()); });
        const auto value = connection->valueForEntitlement(kEntitlement);
        if (!value || !value->isNumber() || !*value->boolValue()) {
            return false;
        }
        auto exported = Interface::withProtocol(GVRangingServerProtocol::protocol());
        exported->setClasses(
            {ipc::classes::kDictionary, ipc::classes::kArray, ipc::classes::kNumber, ipc::classes::kString},
            gvselector::kConfigureForP2PRanging, 1, false);
        connection->setExportedInterface(exported);
        connection->setRemoteObjectInterface(Interface::withProtocol(GVRangingClientProtocol::protocol()));
        connection->setExportedObject(std::make_shared<RangingServer>(fServed, connection, fQueue));
        connection->setQueue(fQueue);
        connection->setInvalidationHandler([served = fServed] { served->change([&] { ++served->invalidations; }); });
        connection->resume();
        fServed->change([&] { fServed->accepted.push_back(connection); });
        return true;
    }

private:
    std::shared_ptr<Served> fServed;
    std::shared_ptr<DispatchQueue> fQueue;
};

// The client's exported object: every callback and reply as a line, in arrival order.
class RecordingClient : public GVRangingClientProtocol, public Watched {
public:
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const ErrorValue &error) override { add("error " + error.domain); }
    void rangingServiceDidUpdateState(uint64_t state) override { add("state " + std::to_string(state)); }
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) override {
        change([&] { received = solutions; });
        add("solutions " + std::to_string(solutions.size()));
    }
    void rangingRequestDidUpdateStatus(uint64_t status) override { add("status " + std::to_string(status)); }
    void remoteDevice(const GVRemoteDevice &device, int64_t state) override {
        add("device " + std::string(device == kDevice ? "same" : "other") + " " + std::to_string(state));
    }

    GVReplyBlock reply(std::string name) {
        return [this, name](bool success, const std::optional<ErrorValue> &error) {
            add(name + (success ? " true" : " false") + (error ? " " + error->domain : std::string()));
        };
    }
    bool waitFor(size_t count) {
        return waitUntil([&] { return events.size() >= count; });
    }
    std::vector<std::string> lines() {
        return read([&] { return events; });
    }

    std::vector<std::string> events;
    std::vector<GVLumoSolution> received;

private:
    void add(std::string line) {
        change([&] { events.push_back(std::move(line)); });
    }
};

Value grant(const std::string &executable, Value value = Value(true)) {
    return Value(
        Dictionary{{"Executable", Value(executable)}, {"Entitlements", Value(Dictionary{{kEntitlement, value}})}});
}

class ServiceBus : public ::testing::Test {
protected:
    void SetUp() override {
        writeEntitlements({grant(selfExecutable())});
        listener = backend->listenerForService(GVRangingServiceName);
        listener->setDelegate(service);
        listener->resume();
    }

    void writeEntitlements(Array entries) {
        ASSERT_TRUE(plist::writeFile(resolvePath(ipc::kEntitlementsPath), Value(std::move(entries))));
    }
    ServiceClientOptions options() {
        ServiceClientOptions o;
        o.bus = BusAddress::at(bus.address());
        o.callTimeout = 5s;
        return o;
    }
    std::shared_ptr<GVRangingServiceClient> connect(const std::shared_ptr<RecordingClient> &client) {
        auto ranging = GVRangingServiceClient::create(options(), client);
        EXPECT_TRUE(ranging);
        return ranging;
    }
    std::shared_ptr<Connection> acceptedConnection(size_t index) {
        EXPECT_TRUE(served->waitUntil([&] { return served->accepted.size() > index; }));
        return served->read([&] { return served->accepted.size() > index ? served->accepted[index] : nullptr; });
    }
    std::vector<std::string> busctl(const std::string &member, std::vector<std::string> signatureAndArgs) {
        std::vector<std::string> args{busctlPath(),
                                      "--address=" + bus.address(),
                                      "call",
                                      GVRangingServiceName,
                                      GVServiceObjectPath(GVRangingServiceName),
                                      GVRangingServiceName,
                                      member};
        args.insert(args.end(), signatureAndArgs.begin(), signatureAndArgs.end());
        return args;
    }

    platform::testing::PrivateBus bus;
    platform::testing::TempStateRoot root;
    std::shared_ptr<Served> served = std::make_shared<Served>();
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("com.quenta.ostrand.test.service");
    std::shared_ptr<RangingService> service = std::make_shared<RangingService>(served, queue);
    std::shared_ptr<ipc::DBusBackend> backend =
        ipc::DBusBackend::create({BusAddress::at(bus.address()), GVBusServices()});
    std::shared_ptr<ipc::Listener> listener;
};

TEST_F(ServiceBus, AnEntitledCallerIsSeenAsTheBusReportsItAndItsCallsArriveInOrderOnTheQueue) {
    auto client = std::make_shared<RecordingClient>();
    auto ranging = connect(client);
    ranging->connectWithClientInfo({{GVProcessNameKey, Value("tester")}});
    constexpr int kCalls = 40;
    for (int i = 0; i < kCalls; ++i) {
        ranging->configureForP2PRanging(kDevice, {{"index", Value(i)}},
                                        client->reply("configure " + std::to_string(i)));
    }
    ASSERT_TRUE(client->waitFor(kCalls));

    std::vector<std::string> expectedCalls{"connect {GVProcessNameKey = tester}"};
    std::vector<std::string> expectedReplies;
    for (int i = 0; i < kCalls; ++i) {
        expectedCalls.push_back("configure " + std::to_string(i));
        expectedReplies.push_back("configure " + std::to_string(i) + " true");
    }
    EXPECT_EQ(served->read([&] { return served->calls; }), expectedCalls);
    EXPECT_TRUE(served->read([&] { return served->everyCallOnTheQueue; }));
    EXPECT_EQ(client->lines(), expectedReplies);
    // One connection for the sender, made once, with the identity the bus reports.
    const auto asked = served->read([&] { return served->asked; });
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].pid, ::getpid());
    EXPECT_EQ(asked[0].uid, ::getuid());
    EXPECT_EQ(asked[0].executable, selfExecutable());
    EXPECT_EQ(acceptedConnection(0)->serviceName(), GVRangingServiceName);
}

TEST_F(ServiceBus, CallbacksReachTheClientsObjectAfterTheReplyTheyFollow) {
    auto client = std::make_shared<RecordingClient>();
    auto ranging = connect(client);
    ranging->startP2PRanging(kDevice, client->reply("start"));
    ranging->stopP2PRanging(kDevice, client->reply("stop"));
    ASSERT_TRUE(client->waitFor(5));
    EXPECT_EQ(client->lines(), (std::vector<std::string>{"start true", "status 1", "solutions 1", "device same 1",
                                                         "stop false test.domain"}));
    EXPECT_EQ(client->read([&] { return client->received; }), std::vector<GVLumoSolution>{kSolution});
}

TEST_F(ServiceBus, ACallWithAClassNotAllowedIsRefusedAndTheNextOneIsServed) {
    auto client = std::make_shared<RecordingClient>();
    auto ranging = connect(client);
    ranging->configureForP2PRanging(kDevice, {{"index", Value(1)}, {"blob", Value(Data{1})}}, client->reply("data"));
    ranging->configureForP2PRanging(kDevice, {{"index", Value(2)}}, client->reply("plain"));
    ASSERT_TRUE(client->waitFor(2));
    EXPECT_EQ(client->lines(),
              (std::vector<std::string>{std::string("data false ") + ipc::kBusErrorInvalidArgs, "plain true"}));
    EXPECT_EQ(served->read([&] { return served->calls; }), std::vector<std::string>{"configure 2"});
}

TEST_F(ServiceBus, ARefusedCallerGetsAccessDeniedAndNothingIsKeptSoTheFileIsReadAgain) {
    writeEntitlements({grant(selfExecutable(), Value(false)), grant("/usr/bin/somebody-else")});
    auto client = std::make_shared<RecordingClient>();
    auto ranging = connect(client);
    ranging->configureForP2PRanging(kDevice, {{"index", Value(1)}}, client->reply("first"));
    ranging->configureForP2PRanging(kDevice, {{"index", Value(2)}}, client->reply("second"));
    ASSERT_TRUE(client->waitFor(2));
    const std::string denied = std::string(" false ") + ipc::kBusErrorAccessDenied;
    EXPECT_EQ(client->lines(), (std::vector<std::string>{"first" + denied, "second" + denied}));
    EXPECT_TRUE(served->read([&] { return served->accepted.empty() && served->calls.empty(); }));
    const size_t askedBefore = served->read([&] { return served->asked.size(); });
    EXPECT_GE(askedBefore, 1u);

    // Granted now: the next call is a new first call.
    writeEntitlements({grant(selfExecutable())});
    ranging->configureForP2PRanging(kDevice, {{"index", Value(3)}}, client->reply("third"));
    ASSERT_TRUE(client->waitFor(3));
    EXPECT_EQ(client->lines().back(), "third true");
    EXPECT_EQ(served->read([&] { return served->asked.size(); }), askedBefore + 1);
    EXPECT_EQ(served->read([&] { return served->calls; }), std::vector<std::string>{"configure 3"});
}

TEST_F(ServiceBus, AfterInvalidateTheSendersCallsAreRefusedUntilItConnectsAgain) {
    auto client = std::make_shared<RecordingClient>();
    auto ranging = connect(client);
    ranging->configureForP2PRanging(kDevice, {{"index", Value(1)}}, client->reply("before"));
    ASSERT_TRUE(client->waitFor(1));
    auto connection = acceptedConnection(0);
    connection->invalidate();
    EXPECT_TRUE(served->waitUntil([&] { return served->invalidations == 1; }));

    ranging->configureForP2PRanging(kDevice, {{"index", Value(2)}}, client->reply("invalid"));
    ranging->startP2PRanging(kDevice, client->reply("invalid too"));
    ASSERT_TRUE(client->waitFor(3));
    ranging->connectWithClientInfo({});
    ranging->configureForP2PRanging(kDevice, {{"index", Value(3)}}, client->reply("again"));
    ASSERT_TRUE(client->waitFor(4));

    const std::string invalid = std::string(" false ") + ipc::kBusErrorConnectionInvalid;
    EXPECT_EQ(client->lines(),
              (std::vector<std::string>{"before true", "invalid" + invalid, "invalid too" + invalid, "again true"}));
    EXPECT_EQ(served->read([&] { return served->calls; }),
              (std::vector<std::string>{"configure 1", "connect {}", "configure 3"}));
    EXPECT_EQ(served->read([&] { return served->asked.size(); }), 2u);
    // The old connection stays invalid: nothing more reaches the client through it.
    EXPECT_FALSE(connection->remoteObjectProxy<GVRangingClientProtocol>({}));
}

struct BusConnectionHolder {
    std::unique_ptr<sdbus::IConnection> fConnection;
};

// A bare connection that takes its messages only when the test says so. The connection is a
// base, so that it goes after the exported object made on it.
class BareClient : private BusConnectionHolder,
                   public sdbus::AdaptorInterfaces<com::quenta::ostrand::rqm::RangingClient_adaptor> {
public:
    explicit BareClient(const std::string &address) : BareClient(ipc::openBusConnection(BusAddress::at(address))) {}
    ~BareClient() { unregisterAdaptor(); }

    void connect() {
        auto proxy = sdbus::createProxy(*fConnection, GVRangingServiceName, GVServiceObjectPath(GVRangingServiceName));
        proxy->callMethod("ConnectWithClientInfo").onInterface(GVRangingServiceName).withArguments(BusDictionary{});
    }
    // Takes what has arrived until the condition holds, within a bound.
    template <class F> bool takeUntil(F condition) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            if (!fConnection->processPendingRequest()) {
                std::this_thread::sleep_for(2ms);
            }
        }
        return condition();
    }
    std::atomic<int> failures{0};

private:
    explicit BareClient(std::unique_ptr<sdbus::IConnection> connection)
        : BusConnectionHolder{std::move(connection)},
          AdaptorInterfaces(*fConnection, GVServiceObjectPath(GVRangingServiceName)) {
        registerAdaptor();
    }
    void DidFailWithError(const BusError &) override { ++failures; }
    void RangingServiceDidUpdateState(const uint64_t &) override {}
    void DidReceiveNewSolutions(const BusSolutions &) override {}
    void RangingRequestDidUpdateStatus(const uint64_t &) override {}
    void RemoteDevice(const BusDictionary &, const int64_t &) override {}
};

TEST_F(ServiceBus, ASendBarrierRunsOnlyOnceThePeerHasTakenWhatWasSentBeforeIt) {
    auto bare = std::make_unique<BareClient>(bus.address());
    bare->connect();
    auto connection = acceptedConnection(0);
    auto remote = connection->remoteObjectProxy<GVRangingClientProtocol>({});
    ASSERT_TRUE(remote);
    std::atomic<int> failuresAtBarrier{-1};
    BareClient *peer = bare.get();
    for (int i = 0; i < 3; ++i) {
        remote->didFailWithError(ErrorValue{"test.domain", i, nullptr});
    }
    connection->scheduleSendBarrierBlock([&] { failuresAtBarrier = peer->failures.load(); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(failuresAtBarrier, -1) << "the barrier ran while the peer held its messages";

    EXPECT_TRUE(bare->takeUntil([&] { return failuresAtBarrier != -1; }));
    EXPECT_EQ(failuresAtBarrier, 3);

    // A barrier pending when the peer leaves runs too, after the invalidation.
    std::atomic<bool> lastRan{false};
    remote->didFailWithError(ErrorValue{"test.domain", 9, nullptr});
    connection->scheduleSendBarrierBlock([&] { lastRan = true; });
    bare.reset();
    EXPECT_TRUE(served->waitUntil([&] { return served->invalidations == 1; }));
    EXPECT_TRUE(served->waitUntil([&] { return lastRan.load(); }));
}

TEST_F(ServiceBus, ABusctlCallerIsSeenWithItsOwnPidAndExecutable) {
    const std::string busctl = busctlPath();
    writeEntitlements({grant(selfExecutable()), grant(busctl)});
    ChildProcess entitled(this->busctl("ConnectWithClientInfo", {"a{sv}", "1", "GVProcessNameKey", "s", "busctl"}));
    const pid_t pid = entitled.pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(entitled.wait(), 0) << entitled.output();
    const auto asked = served->read([&] { return served->asked; });
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].pid, pid);
    EXPECT_EQ(asked[0].uid, ::getuid());
    EXPECT_EQ(asked[0].executable, busctl);
    EXPECT_EQ(served->read([&] { return served->calls; }),
              std::vector<std::string>{"connect {GVProcessNameKey = busctl}"});

    // Without an entry for busctl it is refused: busctl reads AccessDenied as EACCES.
    writeEntitlements({grant(selfExecutable())});
    ChildProcess refused(this->busctl("ConnectWithClientInfo", {"a{sv}", "0"}));
    EXPECT_NE(refused.wait(), 0);
    const std::string said = refused.output();
    EXPECT_NE(said.find("Access denied"), std::string::npos) << said;
}

// busctl arguments of an options dictionary nested `levels` deep (the options are level 1).
std::vector<std::string> nestedOptions(int levels) {
    std::vector<std::string> args{"a{sv}a{sv}", "0"};
    for (int level = 1; level < levels; ++level) {
        args.insert(args.end(), {"1", "k", "a{sv}"});
    }
    args.push_back("0");
    return args;
}

TEST_F(ServiceBus, MalformedCallsAreRefusedAndTheNextCallIsServed) {
    writeEntitlements({grant(busctlPath())});
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool served;
    } cases[] = {
        {"wrong signature", {"sx", "a", "1"}, false},
        // The bus daemon itself refuses messages nested deeper (and drops their sender), so the
        // codec's own limit of 32 is never reached through it.
        {"22 levels", nestedOptions(22), true},
        {"23 levels", nestedOptions(23), false},
        {"plain", {"a{sv}a{sv}", "0", "1", "index", "i", "5"}, true},
    };
    for (const auto &c : cases) {
        ChildProcess call(busctl("ConfigureForP2PRanging", c.args));
        const int status = call.wait();
        EXPECT_EQ(status == 0, c.served) << c.name << ": " << call.output();
    }
    EXPECT_EQ(served->read([&] { return served->calls; }), (std::vector<std::string>{"configure -", "configure 5"}));
}

TEST_F(ServiceBus, AClientProcessKilledMidCallIsInvalidated) {
    writeEntitlements({grant(busctlPath())});
    ChildProcess client(busctl("ConfigureForP2PRanging", {"a{sv}a{sv}", "0", "1", "hold", "b", "true"}));
    ASSERT_TRUE(served->waitUntil([&] { return served->held.size() == 1; }));
    EXPECT_EQ(served->read([&] { return served->invalidations; }), 0);
    client.kill();
    client.wait();
    EXPECT_TRUE(served->waitUntil([&] { return served->invalidations == 1; }));
    // The held reply has nobody to go to any more.
    queue->sync([&] { served->held.front()(true, std::nullopt); });
}

TEST_F(ServiceBus, BusctlIntrospectionOfEveryServedServiceShowsTheCommittedXml) {
    std::vector<std::shared_ptr<ipc::Listener>> listeners;
    for (const char *service : {GVBeaconRangingServiceName, GVAidedRangingServiceName, GVCompanionRangingServiceName,
                                GVDiagnosticsServiceName}) {
        listeners.push_back(backend->listenerForService(service));
        listeners.back()->resume();
    }
    for (const char *service : {GVRangingServiceName, GVBeaconRangingServiceName, GVAidedRangingServiceName,
                                GVCompanionRangingServiceName, GVDiagnosticsServiceName}) {
        const auto expected = xmlMethods(std::string(service) + ".xml");
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(busctlMethods(bus.address(), service, GVServiceObjectPath(service), service), expected) << service;
    }
    // Introspection asks no delegate.
    EXPECT_TRUE(served->read([&] { return served->asked.empty(); }));
}

} // namespace
