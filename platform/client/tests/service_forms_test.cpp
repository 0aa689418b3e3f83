// Every member of the beacon, aided, companion and diagnostics services through the D-Bus
// backend: the client library calls, a service object records what reached it and answers with
// values that name the call, and the aided service calls its client back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/client/GVBusServices.h"
#include "platform/client/GVClientKeys.h"
#include "platform/client/GVServiceClient.h"
#include "platform/ipc_dbus.h"
#include "platform/testing/private_bus.h"
#include "platform/testing/temp_root.h"
#include "watched.h"

namespace {

using namespace platform;
using namespace platform::client;
using namespace platform::client::bustest;
using namespace std::chrono_literals;
using ipc::Connection;
using ipc::Interface;

// Runs four bus services in the test process and calls them through the client library's classes.
// A test passes a factory to serve(), which puts a listener on a private bus; the accepted
// connection gets a server object that logs its calls into `served` and replies. Reply blocks, and
// the aided client's callback, log into `client`. Both logs are guarded by the Watched mutex,
// because the test thread reads them while calls are handled elsewhere. expectLines() then
// compares each log, in order, with the expected text.
const GVRemoteDevice kDevice{Data{1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt, 0, std::nullopt};
// Fills the two optional fields that kDevice leaves absent, so a whitelist of both devices carries
// the absent and the present form over the bus.
const GVRemoteDevice kCompanion{Data{9, 9}, Data{6, 5, 4, 3, 2, 1}, 4, Data{0xaa, 0xbb}};
// Nests an array of mixed types in a dictionary. The tests compare its description on both sides,
// so a changed type or order that shows in the text fails them.
const Dictionary kOptions{{"n", Value(3)}, {"list", Value(Array{Value("a"), Value(2.5)})}};
// The fields hold different numbers, and the wide ones different bytes, so a swapped field or byte
// order changes the value that the diagnostics test compares.
const GVChipInfo kChip(0x1122334455667788ull, 0x0102, 0x0304, 0x05060708u, 1, 0, 2);

// Lines in the order they were added, from either side.
struct Lines : Watched {
    // The append happens inside change(), which holds the mutex and wakes waitFor() after the line
    // is in place.
    void add(std::string line) {
        change([&] { all.push_back(std::move(line)); });
    }
    // True once at least `count` lines are there, false when the default bound of ten seconds
    // passes first. Extra lines do not block the wait; the comparison in expectLines() is what
    // rejects them.
    bool waitFor(size_t count) {
        return waitUntil([&] { return all.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // adding.
    std::vector<std::string> lines() {
        return read([&] { return all; });
    }
    std::vector<std::string> all;
};

std::string describe(const GVRemoteDevice &device) { return device.description(); }
// Text form of a reply: success without an error gives "true", while a failure with domain
// "beacon" and code -4 gives "false beacon -4". The error's third field is left out.
std::string answer(bool success, const std::optional<ErrorValue> &error) {
    return std::string(success ? "true" : "false") +
           (error ? " " + error->domain + " " + std::to_string(error->code) : "");
}

// Methods that take a reply log their line before answering, so once the client has seen an answer
// the matching line is already in `served`. The log is held by reference and must outlive this
// object.
class BeaconServer : public GVBeaconRangingProtocol {
public:
    explicit BeaconServer(Lines &lines) : fLines(lines) {}
    void connectWithClientInfo(const Dictionary &info) override { fLines.add("connect " + Value(info).description()); }
    void startBeaconing(int64_t subtype, const Dictionary &options, GVReplyBlock reply) override {
        fLines.add("startBeaconing " + std::to_string(subtype) + " " + Value(options).description());
        reply(true, std::nullopt);
    }
    // Refuses, with the subtype as the error code, so the client's text shows that a negative
    // number survives both directions: -4 goes in and "false beacon -4" comes back.
    void stopBeaconing(int64_t subtype, GVReplyBlock reply) override {
        fLines.add("stopBeaconing " + std::to_string(subtype));
        reply(false, ErrorValue{"beacon", subtype, nullptr});
    }
    // Puts the whole list on one line in the order received, so a lost or reordered device changes
    // the text. An empty list would leave just the method's name.
    void pushBeaconWhitelist(const std::vector<GVRemoteDevice> &beacons, GVReplyBlock reply) override {
        std::string line = "pushBeaconWhitelist";
        for (const auto &beacon : beacons) {
            line += " " + describe(beacon);
        }
        fLines.add(line);
        reply(true, std::nullopt);
    }
    void clearBeaconWhitelist(GVReplyBlock reply) override {
        fLines.add("clearBeaconWhitelist");
        reply(true, std::nullopt);
    }

private:
    Lines &fLines;
};

// Gets its connection from the factory in order to call the client back. The pointer is weak
// because the connection is given this object to export, and a strong one could tie the two into a
// cycle.
class AidedServer : public GVAidedRangingServerProtocol {
public:
    AidedServer(Lines &lines, std::weak_ptr<Connection> connection)
        : fLines(lines), fConnection(std::move(connection)) {}
    void connectWithClientInfo(const Dictionary &) override { fLines.add("connect"); }
    void runWithConfiguration(const Dictionary &configuration, GVReplyBlock reply) override {
        fLines.add("runWithConfiguration " + Value(configuration).description());
        reply(true, std::nullopt);
    }
    void requestInitialCollaborationDataWithCompletionHandler(std::function<void(const Data &)> completion) override {
        fLines.add("requestInitialCollaborationData");
        completion(Data{1, 2, 3});
    }
    // Sends the data straight back to the client's peers.
    void receivedData(const Data &data, const GVRemoteDevice &peer) override {
        fLines.add("receivedData " + Value(data).description() + " " + describe(peer));
        auto connection = fConnection.lock();
        // The proxy speaks the remote interface that AnyService set on this connection. If the
        // connection is already gone, the pointer stays null and the callback is skipped, though
        // the line above is still logged.
        auto client = connection ? connection->remoteObjectProxy<GVAidedRangingClientProtocol>({}) : nullptr;
        if (client) {
            client->sendDataToPeers(data);
        }
    }
    void suspend() override { fLines.add("suspend"); }
    void resume() override { fLines.add("resume"); }

private:
    Lines &fLines;
    std::weak_ptr<Connection> fConnection;
};

// Accepts configure and stop but refuses start with a fixed error, so the test sees both outcomes
// from one service.
class CompanionServer : public GVCompanionRangingServerProtocol {
public:
    explicit CompanionServer(Lines &lines) : fLines(lines) {}
    void connectWithClientInfo(const Dictionary &) override { fLines.add("connect"); }
    void configureForCompanionRanging(const GVRemoteDevice &device, const Dictionary &options,
                                      GVReplyBlock reply) override {
        fLines.add("configureForCompanionRanging " + describe(device) + " " + Value(options).description());
        reply(true, std::nullopt);
    }
    void startCompanionRanging(const GVRemoteDevice &device, const Dictionary &options, GVReplyBlock reply) override {
        fLines.add("startCompanionRanging " + describe(device) + " " + Value(options).description());
        reply(false, ErrorValue{"companion", 102, nullptr});
    }
    void stopCompanionRanging(const GVRemoteDevice &device, GVReplyBlock reply) override {
        fLines.add("stopCompanionRanging " + describe(device));
        reply(true, std::nullopt);
    }

private:
    Lines &fLines;
};

class DiagnosticsServer : public GVDiagnosticsServerProtocol {
public:
    explicit DiagnosticsServer(Lines &lines) : fLines(lines) {}
    void getChipInfo(std::function<void(const std::optional<GVChipInfo> &)> reply) override {
        fLines.add("getChipInfo");
        reply(kChip);
    }
    void getPreflightInfo(std::function<void(const std::optional<Dictionary> &)> reply) override {
        fLines.add("getPreflightInfo");
        reply(kOptions);
    }
    void hasFailedLumoUpdate(GVBoolReplyBlock reply) override {
        fLines.add("hasFailedLumoUpdate");
        reply(true);
    }
    // A timeout of 0 selects the empty answer and any other value a filled one, so one method
    // covers both forms of the optional reply.
    void sendHelloSync(uint64_t timeoutMs, std::function<void(const std::optional<GVHelloResponse> &)> reply) override {
        fLines.add("sendHelloSync " + std::to_string(timeoutMs));
        if (timeoutMs == 0) {
            reply(std::nullopt);
            return;
        }
        GVHelloResponse hello;
        // The explicit length keeps the two trailing zero bytes; built from the literal alone, the
        // string would end after "fw" with size 2. The test expects size 4.
        hello.firmwareVersion = std::string("fw\0\0", 4);
        hello.hsiMajor = 3;
        reply(hello);
    }
    void getPowerStatsSync(uint64_t timeoutMs,
                           std::function<void(const std::optional<GVGetPowerStatsResponse> &)> reply) override {
        fLines.add("getPowerStatsSync " + std::to_string(timeoutMs));
        GVGetPowerStatsResponse stats;
        // Echoes the timeout so the test can recognise its own call. The cast drops the bits above
        // 32, which does not matter for the 77 used here.
        stats.txDuration = static_cast<uint32_t>(timeoutMs);
        reply(stats);
    }
    void triggerLogCollection(int64_t type, GVBoolReplyBlock reply) override {
        fLines.add("triggerLogCollection " + std::to_string(type));
        // The answer depends on the argument: true for type 3, false for other types, so a reply
        // of true also shows that the number arrived intact.
        reply(type == 3);
    }
    void setRegulatoryMcc(const std::optional<std::string> &mcc, GVBoolReplyBlock reply) override {
        fLines.add("setRegulatoryMcc " + mcc.value_or("absent"));
        reply(true);
    }
    void setRegulatoryIsoCountry(const std::optional<std::string> &iso, GVBoolReplyBlock reply) override {
        fLines.add("setRegulatoryIsoCountry " + iso.value_or("absent"));
        // Answers false where the country-code method above answers true, so a result delivered to
        // the wrong call would show.
        reply(false);
    }
    void setRegulatoryAccessoryState(const std::optional<Value> &state, GVBoolReplyBlock reply) override {
        fLines.add("setRegulatoryAccessoryState " + (state ? state->description() : std::string("absent")));
        // The reply reports whether a state arrived at all. The test's number 1 gives true; its
        // text "on" is expected to arrive as absent and gives false.
        reply(state.has_value());
    }
    void setLumoGlobalConfigParams(const std::optional<Dictionary> &params, GVBoolReplyBlock reply) override {
        fLines.add("setLumoGlobalConfigParams " + (params ? Value(*params).description() : std::string("absent")));
        reply(true);
    }

private:
    Lines &fLines;
};

// Accepts everyone and serves one object per connection.
class AnyService : public ipc::ListenerDelegate {
public:
    using Make = std::function<std::shared_ptr<ipc::Object>(const std::shared_ptr<Connection> &)>;
    AnyService(std::shared_ptr<const ipc::Protocol> exported, std::shared_ptr<const ipc::Protocol> remote, Make make)
        : fExported(std::move(exported)), fRemote(std::move(remote)), fMake(std::move(make)) {}

    // Both interfaces and the object are set before resume(), so the connection is complete when
    // it starts. The factory runs after the remote interface is set and receives the connection,
    // which AidedServer keeps for its callback.
    bool shouldAcceptNewConnection(const std::shared_ptr<Connection> &connection) override {
        connection->setExportedInterface(Interface::withProtocol(fExported));
        // A service that never calls back passes a null protocol, as the diagnostics test does;
        // the connection then gets a null interface and withProtocol() is not called.
        connection->setRemoteObjectInterface(fRemote ? Interface::withProtocol(fRemote) : nullptr);
        connection->setExportedObject(fMake(connection));
        connection->resume();
        return true;
    }

private:
    std::shared_ptr<const ipc::Protocol> fExported;
    std::shared_ptr<const ipc::Protocol> fRemote;
    // Runs once per accepted connection. The tests' factories capture by reference, so they must
    // not run after the test body's fixture is gone.
    Make fMake;
};

// Receives what AidedServer sends back and logs it beside the reply blocks' lines, which lets one
// comparison check their relative order. The other two callbacks stay empty because AidedServer
// does not call them.
class AidedClient : public GVAidedRangingClientProtocol {
public:
    explicit AidedClient(Lines &lines) : fLines(lines) {}
    void didFailWithError(const ErrorValue &) override {}
    void rangingServiceDidUpdateState(uint64_t) override {}
    void sendDataToPeers(const Data &data) override {
        fLines.add("client sendDataToPeers " + Value(data).description());
    }

private:
    Lines &fLines;
};

class ServedProtocols : public ::testing::Test {
protected:
    // The name picks the exported protocol from the service table and also names the listener, so
    // it must be in GVBusServices(), the same table the backend was created with.
    void serve(const char *name, std::shared_ptr<const ipc::Protocol> remote, AnyService::Make make) {
        auto delegate = std::make_shared<AnyService>(GVBusServices().at(name), std::move(remote), std::move(make));
        auto listener = backend->listenerForService(name);
        listener->setDelegate(delegate);
        listener->resume();
        // The fixture keeps both objects until the test ends; the local pointers here are released
        // when serve() returns.
        delegates.push_back(delegate);
        listeners.push_back(listener);
    }
    // Points the client at the same private bus as the backend. The call limit of five seconds is
    // below the ten that waitFor() allows, so the wait is still open when a call reaches its
    // limit.
    ServiceClientOptions options() {
        ServiceClientOptions o;
        o.bus = BusAddress::at(bus.address());
        o.queue = clientQueue;
        o.callTimeout = 5s;
        return o;
    }
    // Builds a reply block that logs its label and outcome, such as "stop false beacon -4". The
    // label is captured by value because the block may run after the calling statement has ended;
    // the fixture must still be alive then.
    GVReplyBlock reply(std::string name) {
        return [this, name](bool success, const std::optional<ErrorValue> &error) {
            client.add(name + " " + answer(success, error));
        };
    }
    void expectLines(Lines &lines, const std::vector<std::string> &expected) {
        // Waiting comes first because lines arrive asynchronously. A failed assertion leaves this
        // helper but not the calling test, so a check of the other log still runs; the message
        // gives the number of lines that did arrive.
        ASSERT_TRUE(lines.waitFor(expected.size())) << lines.lines().size();
        EXPECT_EQ(lines.lines(), expected);
    }

    platform::testing::PrivateBus bus;
    platform::testing::TempStateRoot root;
    // Declared before the backend and listeners: members are destroyed in reverse order, so the
    // logs outlive those objects.
    Lines served;
    Lines client;
    std::shared_ptr<DispatchQueue> clientQueue = DispatchQueue::create("com.quenta.ostrand.test.client");
    // Its initializer reads bus.address(), and members are initialized in declaration order, so
    // `bus` must stay declared above it.
    std::shared_ptr<ipc::DBusBackend> backend =
        ipc::DBusBackend::create({BusAddress::at(bus.address()), GVBusServices()});
    std::vector<std::shared_ptr<ipc::ListenerDelegate>> delegates;
    std::vector<std::shared_ptr<ipc::Listener>> listeners;
};

TEST_F(ServedProtocols, Beacon) {
    serve(GVBeaconRangingServiceName, GVRangingClientProtocol::protocol(),
          [&](const auto &) { return std::make_shared<BeaconServer>(served); });
    auto beacon = GVBeaconRangingServiceClient::create(options(), {});
    ASSERT_TRUE(beacon);
    // Has no reply block, so the `served` log alone can show that this call arrived, and arrived
    // first.
    beacon->connectWithClientInfo({{GVProcessNameKey, Value("p")}});
    beacon->startBeaconing(1, kOptions, reply("start"));
    beacon->stopBeaconing(-4, reply("stop"));
    beacon->pushBeaconWhitelist({kDevice, kCompanion}, reply("push"));
    beacon->clearBeaconWhitelist(reply("clear"));
    expectLines(client, {"start true", "stop false beacon -4", "push true", "clear true"});
    expectLines(served, {"connect {GVProcessNameKey = p}", "startBeaconing 1 " + Value(kOptions).description(),
                         "stopBeaconing -4", "pushBeaconWhitelist " + describe(kDevice) + " " + describe(kCompanion),
                         "clearBeaconWhitelist"});
}

TEST_F(ServedProtocols, AidedWithItsClientCalledBack) {
    serve(GVAidedRangingServiceName, GVAidedRangingClientProtocol::protocol(),
          [&](const auto &connection) { return std::make_shared<AidedServer>(served, connection); });
    auto callee = std::make_shared<AidedClient>(client);
    auto aided = GVAidedRangingServiceClient::create(options(), callee);
    ASSERT_TRUE(aided);
    aided->connectWithClientInfo({});
    aided->runWithConfiguration(kOptions, reply("run"));
    aided->requestInitialCollaborationDataWithCompletionHandler(
        [&](const Data &data) { client.add("collaboration " + Value(data).description()); });
    // The trailing zero bytes must survive the trip out and the trip back: the client's callback
    // is expected to log <030000>, with no byte trimmed.
    aided->receivedData(Data{3, 0, 0}, kDevice);
    // Neither suspend nor resume has a reply, so the wait on `served` below is what gives them
    // time to arrive.
    aided->suspend();
    aided->resume();
    expectLines(client, {"run true", "collaboration <010203>", "client sendDataToPeers <030000>"});
    expectLines(served,
                {"connect", "runWithConfiguration " + Value(kOptions).description(), "requestInitialCollaborationData",
                 "receivedData <030000> " + describe(kDevice), "suspend", "resume"});
}

TEST_F(ServedProtocols, Companion) {
    serve(GVCompanionRangingServiceName, GVRangingClientProtocol::protocol(),
          [&](const auto &) { return std::make_shared<CompanionServer>(served); });
    auto companion = GVCompanionRangingServiceClient::create(options(), {});
    ASSERT_TRUE(companion);
    companion->configureForCompanionRanging(kCompanion, kOptions, reply("configure"));
    // Empty options must arrive as an empty dictionary, which the expected line shows as "{}".
    companion->startCompanionRanging(kCompanion, {}, reply("start"));
    companion->stopCompanionRanging(kDevice, reply("stop"));
    expectLines(client, {"configure true", "start false companion 102", "stop true"});
    expectLines(served,
                {"configureForCompanionRanging " + describe(kCompanion) + " " + Value(kOptions).description(),
                 "startCompanionRanging " + describe(kCompanion) + " {}", "stopCompanionRanging " + describe(kDevice)});
}

TEST_F(ServedProtocols, DiagnosticsWithoutARemoteInterface) {
    serve(GVDiagnosticsServiceName, nullptr, [&](const auto &) { return std::make_shared<DiagnosticsServer>(served); });
    auto diagnostics = GVDiagnosticsServiceClient::create(options());
    ASSERT_TRUE(diagnostics);
    auto present = [](const auto &value) { return value ? std::string("present") : std::string("nothing"); };
    // An empty optional compares unequal to kChip, so a missing answer is logged as "other" rather
    // than being dereferenced.
    diagnostics->getChipInfo([&](const auto &v) { client.add("chip " + std::string(v == kChip ? "same" : "other")); });
    diagnostics->getPreflightInfo(
        [&](const auto &v) { client.add("preflight " + Value(v.value_or(Dictionary{})).description()); });
    diagnostics->hasFailedLumoUpdate([&](bool v) { client.add("failed " + std::to_string(v)); });
    diagnostics->sendHelloSync(0, [&](const auto &v) { client.add("hello0 " + present(v)); });
    // A missing answer would log "0 0", so the expected "4 3" shows both that the response arrived
    // and that its zero bytes were kept.
    diagnostics->sendHelloSync(9, [&](const auto &v) {
        client.add("hello9 " + std::to_string(v ? v->firmwareVersion.size() : 0) + " " +
                   std::to_string(v ? v->hsiMajor : 0));
    });
    diagnostics->getPowerStatsSync(
        77, [&](const auto &v) { client.add("stats " + std::to_string(v ? v->txDuration : 0)); });
    diagnostics->triggerLogCollection(3, [&](bool v) { client.add("log3 " + std::to_string(v)); });
    diagnostics->setRegulatoryMcc(std::string("310"), [&](bool v) { client.add("mcc " + std::to_string(v)); });
    diagnostics->setRegulatoryIsoCountry(std::string("FR"), [&](bool v) { client.add("iso " + std::to_string(v)); });
    diagnostics->setRegulatoryAccessoryState(Value(1), [&](bool v) { client.add("accessory " + std::to_string(v)); });
    // Differs from the call before it just in the value's type. The expected lines are "text 0" on
    // the client and "absent" on the server, so a text state does not reach the service as a
    // value.
    diagnostics->setRegulatoryAccessoryState(Value("on"), [&](bool v) { client.add("text " + std::to_string(v)); });
    diagnostics->setLumoGlobalConfigParams(Dictionary{{"level", Value(2)}},
                                           [&](bool v) { client.add("params " + std::to_string(v)); });
    expectLines(client, {"chip same", "preflight " + Value(kOptions).description(), "failed 1", "hello0 nothing",
                         "hello9 4 3", "stats 77", "log3 1", "mcc 1", "iso 0", "accessory 1", "text 0", "params 1"});
    expectLines(served, {"getChipInfo", "getPreflightInfo", "hasFailedLumoUpdate", "sendHelloSync 0", "sendHelloSync 9",
                         "getPowerStatsSync 77", "triggerLogCollection 3", "setRegulatoryMcc 310",
                         "setRegulatoryIsoCountry FR", "setRegulatoryAccessoryState 1",
                         "setRegulatoryAccessoryState absent", "setLumoGlobalConfigParams {level = 2}"});
}

} // namespace
