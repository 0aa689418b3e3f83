// The client library against bare generated adaptors on a private bus. Each adaptor records what
// it received and echoes it back (in its reply's error, or in a callback sent after the reply),
// with a number of every kind beside it.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "introspection.h"
#include "platform/client/GVBusCodec.h"
#include "platform/client/GVClientKeys.h"
#include "platform/client/GVServiceClient.h"
#include "platform/client/dbus/AidedRangingClient_proxy.h"
#include "platform/client/dbus/RangingClient_proxy.h"
#include "platform/client/dbus/aided_adaptor.h"
#include "platform/client/dbus/beacon_adaptor.h"
#include "platform/client/dbus/companion_adaptor.h"
#include "platform/client/dbus/diagnostics_adaptor.h"
#include "platform/client/dbus/ranging_adaptor.h"
#include "platform/log.h"
#include "platform/testing/private_bus.h"

namespace {

using namespace platform;
using namespace platform::client;
using namespace platform::client::bustest;
namespace rqm = com::quenta::ostrand::rqm;
using Reply = sdbus::Result<bool, BusErrors>;
using Records = sdbus::Result<BusRecords>;

// Numbers of every bus kind and what they decode to.
BusDictionary everyKind() {
    // Each key is the D-Bus type letter of its value. The numbers sit where a wrong width or sign
    // would show: 4000000000 does not fit a signed 32-bit integer, and 65535 does not fit a signed
    // 16-bit one.
    return {{"b", sdbus::Variant(true)},
            {"y", sdbus::Variant(uint8_t{200})},
            {"n", sdbus::Variant(int16_t{-3})},
            {"q", sdbus::Variant(uint16_t{65535})},
            {"i", sdbus::Variant(int32_t{-70000})},
            {"u", sdbus::Variant(uint32_t{4000000000u})},
            {"x", sdbus::Variant(std::numeric_limits<int64_t>::min())},
            {"t", sdbus::Variant(std::numeric_limits<uint64_t>::max())},
            {"d", sdbus::Variant(2.5)}};
}
Value everyKindDecoded() {
    // Every integer kind becomes a signed 64-bit value. The u entry still fits and stays
    // 4000000000, while the largest t, 2^64 - 1, keeps its bits and reads as -1.
    return Value(Dictionary{{"b", Value(true)},
                            {"y", Value(200)},
                            {"n", Value(-3)},
                            {"q", Value(65535)},
                            {"i", Value(-70000)},
                            {"u", Value(int64_t{4000000000})},
                            {"x", Value(std::numeric_limits<int64_t>::min())},
                            {"t", Value(int64_t{-1})},
                            {"d", Value(2.5)}});
}

Value asValue(const BusDictionary &dictionary) {
    std::string error;
    auto decoded = decodeDictionary(dictionary, error);
    // A failed decoding becomes a text value, so the comparison in the test fails with the reason
    // in its output instead of stopping the echo service.
    return decoded ? Value(*decoded) : Value("undecodable: " + error);
}
Value asValue(const BusArray &array) {
    std::string error;
    auto decoded = decodeArray(array, error);
    return decoded ? Value(*decoded) : Value("undecodable: " + error);
}

// The counterpart of echoed(), which builds the decoded form of the same error: domain, code 7 and
// the three keys must change in both places together.
BusError echoError(const std::string &member, const Array &args) {
    std::string error;
    BusDictionary info{{"member", sdbus::Variant(member)}, {"kinds", sdbus::Variant(everyKind())}};
    // The result is dereferenced unchecked, so the arguments must be encodable; they were decoded
    // from the bus a moment earlier or built from plain numbers.
    info.emplace("args", *encodeValue(Value(args), error));
    return BusError{"echo", 7, info};
}

// The measurements all differ, so two of them swapped in the codec would make the comparison fail.
const GVLumoSolution kSolution(1, 0x0a0b0c0d0e0f1011ull, 100.25, true, 200.5, 3.0, 0.04, true, true, -12.5, 4.25, 1.5,
                               2.5, 0.75, true, -68.0, 2);
// The bytes of the wide fields differ from each other, so a truncated or misplaced field changes
// the value.
const GVChipInfo kChip(0x1122334455667788ull, 0x0102, 0x0304, 0x05060708u, 1, 0, 2);

// Written on the server's event-loop thread and read by the test thread, so each access takes the
// mutex and readers get copies. The calls stand in order of arrival, each with its arguments as
// one array value.
struct EchoLog {
    void add(std::string member, Array args) {
        std::lock_guard lock(mutex);
        calls.emplace_back(std::move(member), Value(std::move(args)));
    }
    void saw(std::string sender) {
        std::lock_guard lock(mutex);
        lastSender = std::move(sender);
    }
    std::string sender() {
        std::lock_guard lock(mutex);
        return lastSender;
    }
    std::string lastSender;
    std::vector<std::pair<std::string, Value>> all() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, Value>> calls;
};

// Calls back the caller's exported object, through the generated proxies.
class Callbacks : public sdbus::ProxyInterfaces<rqm::RangingClient_proxy, rqm::AidedRangingClient_proxy> {
public:
    // The destination is the unique name of the caller and the path is that of the service, since
    // ServiceConnection::open exports the client's object at the service's own path.
    Callbacks(sdbus::IConnection &connection, std::string destination, std::string path)
        : ProxyInterfaces(connection, std::move(destination), std::move(path)) {
        // Registration ends the setup of the proxy and is paired with the unregistration in the
        // destructor, so an object may live for just one callback.
        registerProxy();
    }
    ~Callbacks() { unregisterProxy(); }
};

template <class... Adaptors> class Echo : public sdbus::AdaptorInterfaces<Adaptors...> {
public:
    // The log is shared by all the echo services of one server and held by reference, so it must
    // outlive them.
    Echo(sdbus::IConnection &connection, const char *service, EchoLog &log)
        : sdbus::AdaptorInterfaces<Adaptors...>(connection, GVServiceObjectPath(service)), fConnection(connection),
          fPath(GVServiceObjectPath(service)), fLog(log) {
        this->registerAdaptor();
    }
    ~Echo() { this->unregisterAdaptor(); }

protected:
    // Only valid inside a bus method, while the message that carries the sender is still the
    // current one.
    std::string sender() { return this->getObject().getCurrentlyProcessedMessage()->getSender(); }
    void echo(Reply &&result, const std::string &member, Array args) {
        // Logged before the answer goes out, so a test that has seen the reply will find the call
        // in the log.
        fLog.add(member, args);
        result.returnResults(true, BusErrors{echoError(member, args)});
    }
    // Call it from inside a method, after the result has been returned: reply and callback then
    // leave on one connection in that order, which the tests rely on. It also notes the sender, so
    // a test can find the client's unique name.
    Callbacks callBack() {
        fLog.saw(sender());
        return Callbacks(fConnection, sender(), fPath);
    }
    void connected(sdbus::Result<> &&result, const BusDictionary &info) {
        fLog.add("ConnectWithClientInfo", {asValue(info)});
        result.returnResults();
        // The reply of ConnectWithClientInfo carries nothing, so the received arguments travel
        // back in an error callback instead.
        callBack().DidFailWithError(echoError("ConnectWithClientInfo", {asValue(info)}));
    }

    sdbus::IConnection &fConnection;
    std::string fPath;
    EchoLog &fLog;
};

class RangingEcho : public Echo<rqm::ranging_adaptor> {
public:
    using Echo::Echo;

private:
    void ConnectWithClientInfo(sdbus::Result<> &&result, BusDictionary info) override {
        connected(std::move(result), info);
    }
    void ConfigureForP2PRanging(Reply &&result, BusDictionary device, BusDictionary options) override {
        echo(std::move(result), "ConfigureForP2PRanging", {asValue(device), asValue(options)});
        // Sent after echo has returned the result, so the client must see the reply first and the
        // device second. The raw dictionary goes back untouched, and the client must decode it to
        // the device it sent.
        callBack().RemoteDevice(device, GVRemoteDeviceStateConfigured);
    }
    void StartP2PRanging(Reply &&result, BusDictionary device) override {
        fLog.add("StartP2PRanging", {asValue(device)});
        // Success without an error, the plain case beside the echo replies that carry both.
        result.returnResults(true, BusErrors{});
        // One proxy serves both callbacks, so the status is sent before the solutions.
        auto client = callBack();
        client.RangingRequestDidUpdateStatus(GVRangingRequestStatusRangingDidStart);
        // The default-made second solution tests the fields at their initial values next to a
        // filled one, and two entries show that the order is kept.
        client.DidReceiveNewSolutions({encodeSolution(kSolution), encodeSolution(GVLumoSolution{})});
    }
    void StopP2PRanging(Reply &&result, BusDictionary device) override {
        fLog.add("StopP2PRanging", {asValue(device)});
        // False with an empty error list: the client must report a failure without making up an
        // error.
        result.returnResults(false, BusErrors{});
        callBack().RangingServiceDidUpdateState(GVRangingServiceStateOff);
    }
};

class BeaconEcho : public Echo<rqm::beacon_adaptor> {
public:
    using Echo::Echo;

private:
    void ConnectWithClientInfo(sdbus::Result<> &&result, BusDictionary info) override {
        connected(std::move(result), info);
    }
    void StartBeaconing(Reply &&result, int64_t subtype, BusDictionary options) override {
        // The beacon methods answer with the echo alone and send no callback, so one call yields
        // exactly one event at the client.
        echo(std::move(result), "StartBeaconing", {Value(subtype), asValue(options)});
    }
    void StopBeaconing(Reply &&result, int64_t subtype) override {
        echo(std::move(result), "StopBeaconing", {Value(subtype)});
    }
    void PushBeaconWhitelist(Reply &&result, BusArray beacons) override {
        echo(std::move(result), "PushBeaconWhitelist", {asValue(beacons)});
    }
    void ClearBeaconWhitelist(Reply &&result) override { echo(std::move(result), "ClearBeaconWhitelist", {}); }
};

// The only service here whose clients export two interfaces: its callbacks use SendDataToPeers
// from the aided one and the error and state callbacks from the plain one.
class AidedEcho : public Echo<rqm::aided_adaptor> {
public:
    using Echo::Echo;

private:
    void ConnectWithClientInfo(sdbus::Result<> &&result, BusDictionary info) override {
        connected(std::move(result), info);
    }
    void RunWithConfiguration(Reply &&result, BusDictionary configuration) override {
        echo(std::move(result), "RunWithConfiguration", {asValue(configuration)});
    }
    void RequestInitialCollaborationDataWithCompletionHandler(sdbus::Result<std::vector<uint8_t>> &&result) override {
        fLog.add("RequestInitialCollaborationDataWithCompletionHandler", {});
        // Different bytes from those of the callback below, so the test can tell the completion's
        // data from the data meant for peers.
        result.returnResults(std::vector<uint8_t>{1, 2, 3});
        callBack().SendDataToPeers({2, 0, 0});
    }
    void ReceivedData(sdbus::Result<> &&result, std::vector<uint8_t> data, BusDictionary peer) override {
        fLog.add("ReceivedData", {Value(Data(data)), asValue(peer)});
        // The client ignores the content of this reply but still waits for it; leaving it out
        // would end in a timeout error in the log.
        result.returnResults();
    }
    void Suspend(sdbus::Result<> &&result) override {
        fLog.add("Suspend", {});
        result.returnResults();
    }
    void Resume(sdbus::Result<> &&result) override {
        fLog.add("Resume", {});
        result.returnResults();
        // Suspend and ReceivedData send nothing back, so this state change is what tells a test
        // that the calls made before Resume have been handled too.
        callBack().RangingServiceDidUpdateState(GVRangingServiceStateReady);
    }
};

// Plain echoes for the companion calls; only the connect call leads to a callback.
class CompanionEcho : public Echo<rqm::companion_adaptor> {
public:
    using Echo::Echo;

private:
    void ConnectWithClientInfo(sdbus::Result<> &&result, BusDictionary info) override {
        connected(std::move(result), info);
    }
    void ConfigureForCompanionRanging(Reply &&result, BusDictionary device, BusDictionary options) override {
        echo(std::move(result), "ConfigureForCompanionRanging", {asValue(device), asValue(options)});
    }
    void StartCompanionRanging(Reply &&result, BusDictionary device, BusDictionary options) override {
        echo(std::move(result), "StartCompanionRanging", {asValue(device), asValue(options)});
    }
    void StopCompanionRanging(Reply &&result, BusDictionary device) override {
        echo(std::move(result), "StopCompanionRanging", {asValue(device)});
    }
};

// Answers with fixed or simply derived values and sends no callbacks, as the diagnostics client
// exports no object to receive them.
class DiagnosticsEcho : public Echo<rqm::diagnostics_adaptor> {
public:
    using Echo::Echo;

private:
    void GetChipInfo(Records &&result) override { result.returnResults(BusRecords{encodeChipInfo(kChip)}); }
    void GetPreflightInfo(Records &&result) override {
        // Nests the dictionary of every number kind one level down, so the client's decoding is
        // tested inside a record as well.
        result.returnResults(BusRecords{BusDictionary{{"kinds", sdbus::Variant(everyKind())}}});
    }
    void HasFailedLumoUpdate(sdbus::Result<bool> &&result) override { result.returnResults(true); }
    void SendHelloSync(Records &&result, uint64_t timeoutMs) override {
        fLog.add("SendHelloSync", {Value(timeoutMs)});
        BusRecords out;
        // Zero gives an empty list, the "nothing" answer. Otherwise the number comes back in
        // hsiMinor, which holds 8 bits: 9 returns as 9, while 256 would return as 0.
        if (timeoutMs) {
            GVHelloResponse hello;
            hello.firmwareVersion = "tolvik";
            hello.hsiMinor = static_cast<uint8_t>(timeoutMs);
            out.push_back(encodeHelloResponse(hello));
        }
        result.returnResults(out);
    }
    void GetPowerStatsSync(Records &&result, uint64_t timeoutMs) override {
        GVGetPowerStatsResponse stats;
        // The timeout is sent back as a duration, which proves that the argument arrived: 77 in
        // gives 77 out.
        stats.txDuration = static_cast<uint32_t>(timeoutMs);
        result.returnResults(BusRecords{encodePowerStats(stats)});
    }
    // Type 3 gives true and the rest false, so a test can see both answers and knows that the
    // argument was passed on.
    void TriggerLogCollection(sdbus::Result<bool> &&result, int64_t type) override { result.returnResults(type == 3); }
    void SetRegulatoryMcc(sdbus::Result<bool> &&result, std::string mcc) override {
        fLog.add("SetRegulatoryMcc", {Value(mcc)});
        result.returnResults(mcc == "310");
    }
    void SetRegulatoryIsoCountry(sdbus::Result<bool> &&result, std::string country) override {
        fLog.add("SetRegulatoryIsoCountry", {Value(country)});
        result.returnResults(true);
    }
    void SetRegulatoryAccessoryState(sdbus::Result<bool> &&result, sdbus::Variant state) override {
        std::string error;
        auto value = decodeValue(state, error);
        // An undecodable state is logged as an empty value, so the call still leaves a trace.
        fLog.add("SetRegulatoryAccessoryState", {value ? *value : Value()});
        // True for numbers alone: the test's 1 is accepted and its text is not, which shows that
        // the type survived the variant.
        result.returnResults(value && value->isNumber());
    }
    void SetLumoGlobalConfigParams(sdbus::Result<bool> &&result, BusDictionary params) override {
        fLog.add("SetLumoGlobalConfigParams", {asValue(params)});
        result.returnResults(true);
    }
};

// The services' side: one connection owning every name.
class EchoServer {
public:
    // All names are requested and all objects registered before the loop starts, so a client's
    // first call cannot meet a name without its object.
    explicit EchoServer(const std::string &address)
        : fConnection(sdbus::createSessionBusConnectionWithAddress(address)) {
        for (const char *name : {GVRangingServiceName, GVBeaconRangingServiceName, GVAidedRangingServiceName,
                                 GVCompanionRangingServiceName, GVDiagnosticsServiceName}) {
            fConnection->requestName(name);
        }
        fRanging = std::make_unique<RangingEcho>(*fConnection, GVRangingServiceName, log);
        fBeacon = std::make_unique<BeaconEcho>(*fConnection, GVBeaconRangingServiceName, log);
        fAided = std::make_unique<AidedEcho>(*fConnection, GVAidedRangingServiceName, log);
        fCompanion = std::make_unique<CompanionEcho>(*fConnection, GVCompanionRangingServiceName, log);
        fDiagnostics = std::make_unique<DiagnosticsEcho>(*fConnection, GVDiagnosticsServiceName, log);
        fConnection->enterEventLoopAsync();
    }
    // The loop must end before the members go, or a late call could reach an adaptor that is being
    // destroyed.
    ~EchoServer() { fConnection->leaveEventLoop(); }

    // Declared first, so it is built before the echo services that refer to it and destroyed after
    // them.
    EchoLog log;

private:
    std::unique_ptr<sdbus::IConnection> fConnection;
    std::unique_ptr<RangingEcho> fRanging;
    std::unique_ptr<BeaconEcho> fBeacon;
    std::unique_ptr<AidedEcho> fAided;
    std::unique_ptr<CompanionEcho> fCompanion;
    std::unique_ptr<DiagnosticsEcho> fDiagnostics;
};

// Everything that reaches the client, in order: callbacks and replies alike.
class Recorder : public GVAidedRangingClientProtocol {
public:
    // The mask is what respondsTo is tested with: by default each optional callback is delivered,
    // and with GVRangingClientCallbackNone none is.
    explicit Recorder(uint32_t callbacks = GVRangingClientCallbackAll) : fCallbacks(callbacks) {}
    uint32_t implementedCallbacks() const override { return fCallbacks; }

    void didFailWithError(const ErrorValue &error) override { add("DidFailWithError", Value(error)); }
    void rangingServiceDidUpdateState(uint64_t state) override { add("State", Value(state)); }
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) override {
        // One lock covers the copy of the solutions and the event, so a test woken by the event
        // finds the solutions there. It calls push and not add, because add would lock the same
        // mutex again and hang.
        std::lock_guard lock(fMutex);
        solutionsSeen.push_back(solutions);
        push("Solutions", Value(static_cast<int64_t>(solutions.size())));
    }
    void rangingRequestDidUpdateStatus(uint64_t status) override { add("Status", Value(status)); }
    void remoteDevice(const GVRemoteDevice &device, int64_t state) override {
        std::lock_guard lock(fMutex);
        devices.push_back(device);
        // Only the state goes into the event; the device itself is kept in devices for a separate
        // comparison.
        push("RemoteDevice", Value(state));
    }
    void sendDataToPeers(const Data &data) override { add("SendDataToPeers", Value(data)); }

    GVReplyBlock reply(const std::string &name) {
        // The block holds a bare pointer to the recorder, so the recorder must live until the
        // queue has run it. Each reply becomes a pair of success and error, with an empty value
        // where there is no error.
        return [this, name](bool success, const std::optional<ErrorValue> &error) {
            add("reply:" + name, Value(Array{Value(success), error ? Value(*error) : Value()}));
        };
    }
    void add(const std::string &name, Value value) {
        std::lock_guard lock(fMutex);
        push(name, std::move(value));
    }
    bool waitFor(size_t count) {
        std::unique_lock lock(fMutex);
        // Waits for at least count events, for 10 s at most, and returns false when they do not
        // come. More may follow, so tests drain the queue before they compare the whole list.
        return fChanged.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
    }
    std::vector<std::string> names() {
        std::lock_guard lock(fMutex);
        std::vector<std::string> out;
        for (const auto &e : events) {
            out.push_back(e.first);
        }
        return out;
    }

    // Public and read without the lock in the tests, which is sound only once the awaited events
    // are in and the queue has been drained.
    std::vector<std::pair<std::string, Value>> events;
    std::vector<std::vector<GVLumoSolution>> solutionsSeen;
    std::vector<GVRemoteDevice> devices;

private:
    void push(std::string name, Value value) {
        // The caller must hold fMutex; add and the two callbacks that store extra data do.
        events.emplace_back(std::move(name), std::move(value));
        fChanged.notify_all();
    }
    uint32_t fCallbacks;
    std::mutex fMutex;
    std::condition_variable fChanged;
};

// The three devices fill different optional fields: the first has only the leading eight bytes,
// the beacon only the six-byte field, and the companion the leading bytes and the trailing
// sixteen.
const GVRemoteDevice kDevice{Data{1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt, 1, std::nullopt};
const GVRemoteDevice kBeacon{std::nullopt, Data{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 2, std::nullopt};
const GVRemoteDevice kCompanion{Data{8, 7, 6, 5, 4, 3, 2, 1}, std::nullopt, GVDeviceTypeCompanion, Data(16, 0x5a)};

Value deviceValue(const GVRemoteDevice &device) { return asValue(encodeRemoteDevice(device)); }

// Mixes a whole number, a flag, a fraction, a text, raw bytes, a list and a nested dictionary, so
// one round trip covers these kinds.
const Dictionary kOptions{{GVP2PArgsRangingRole, Value(1)},
                          {GVDebugConfigArgRFChannel, Value(true)},
                          {GVP2PArgsRangingInterval, Value(0.5)},
                          {"nested", Value(Dictionary{{"list", Value(Array{Value("a"), Value(Data{7})})}})}};

// The echo error a reply or a callback carries for a member and its arguments.
Value echoed(const std::string &member, Array args) {
    // The arguments are given in client form, so a match shows that they survived encoding, the
    // service's decoding, its encoding again and the client's decoding.
    return Value(
        ErrorValue{"echo", 7,
                   std::make_shared<const Dictionary>(Dictionary{
                       {"member", Value(member)}, {"kinds", everyKindDecoded()}, {"args", Value(std::move(args))}})});
}
// Has the same two-element form as Recorder::reply, so the two can be compared directly.
Value replied(bool success, Value error = Value()) { return Value(Array{Value(success), std::move(error)}); }

struct Bus : ::testing::Test {
    ServiceClientOptions options() {
        ServiceClientOptions o;
        // Each client is pointed at the private bus of its test, so no other service can answer.
        o.bus = BusAddress::at(bus.address());
        o.queue = queue;
        return o;
    }
    // The order of these members matters: the server needs the address of a running bus, and in
    // reverse order the server leaves before the bus is stopped.
    platform::testing::PrivateBus bus;
    EchoServer server{bus.address()};
    // Handed to the clients in place of their default queue, so a test can wait for its blocks
    // with sync.
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("test.client");
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

using ClientLibrary = Bus;

TEST_F(ClientLibrary, RangingRoundTripsEveryMethodAndEachCallbackComesAfterItsReply) {
    auto client = GVRangingServiceClient::create(options(), recorder);
    ASSERT_TRUE(client);
    const Dictionary info{{GVProcessNameKey, Value("tool")}, {GVProcessIdentifierKey, Value(4242)}};
    client->connectWithClientInfo(info);
    client->configureForP2PRanging(kDevice, kOptions, recorder->reply("configure"));
    client->startP2PRanging(kDevice, recorder->reply("start"));
    client->stopP2PRanging(kDevice, recorder->reply("stop"));
    // Eight events: one callback for the connect call, a reply and a callback for configure, a
    // reply and two callbacks for start, a reply and a callback for stop.
    ASSERT_TRUE(recorder->waitFor(8));

    const std::vector<std::pair<std::string, Value>> expected{
        {"DidFailWithError", echoed("ConnectWithClientInfo", {Value(info)})},
        {"reply:configure", replied(true, echoed("ConfigureForP2PRanging", {deviceValue(kDevice), Value(kOptions)}))},
        {"RemoteDevice", Value(GVRemoteDeviceStateConfigured)},
        {"reply:start", replied(true)},
        {"Status", Value(GVRangingRequestStatusRangingDidStart)},
        {"Solutions", Value(2)},
        {"reply:stop", replied(false)},
        {"State", Value(GVRangingServiceStateOff)},
    };
    // An empty block run in turn: when it returns, the blocks posted before it are done and the
    // events can be read without the lock.
    queue->sync([] {});
    // Checked first, so the loop below cannot index past the end when an event is missing.
    ASSERT_EQ(recorder->events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recorder->events[i].first, expected[i].first) << i;
        EXPECT_EQ(recorder->events[i].second, expected[i].second) << expected[i].first;
    }
    EXPECT_EQ(recorder->devices, std::vector<GVRemoteDevice>{kDevice});
    ASSERT_EQ(recorder->solutionsSeen.size(), 1u);
    EXPECT_EQ(recorder->solutionsSeen[0], (std::vector<GVLumoSolution>{kSolution, GVLumoSolution{}}));
    const auto calls = server.log.all();
    // The service logs each call once, callbacks not included, which puts StartP2PRanging third,
    // at index 2.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], (std::pair<std::string, Value>{"StartP2PRanging", Value(Array{deviceValue(kDevice)})}));
}

TEST_F(ClientLibrary, BeaconAidedAndCompanionRoundTripEveryMethod) {
    auto beacon = GVBeaconRangingServiceClient::create(options(), recorder);
    auto aided = GVAidedRangingServiceClient::create(options(), recorder);
    auto companion = GVCompanionRangingServiceClient::create(options(), recorder);
    // The three clients share one recorder but have separate connections, so nothing orders one
    // client's events against another's. The waits between the groups keep the expected list
    // fixed.
    ASSERT_TRUE(beacon && aided && companion);

    beacon->startBeaconing(1, kOptions, recorder->reply("startBeaconing"));
    // The negative subtype shows that the sign survives the trip.
    beacon->stopBeaconing(-1, recorder->reply("stopBeaconing"));
    beacon->pushBeaconWhitelist({kBeacon, kDevice}, recorder->reply("push"));
    beacon->clearBeaconWhitelist(recorder->reply("clear"));
    ASSERT_TRUE(recorder->waitFor(4));
    aided->runWithConfiguration(kOptions, recorder->reply("run"));
    aided->requestInitialCollaborationDataWithCompletionHandler(
        [this](const Data &data) { recorder->add("collaboration", Value(data)); });
    aided->receivedData(Data{3, 0, 0}, kDevice);
    aided->suspend();
    aided->resume();
    // Four more events: the reply to run, the collaboration data, the data for peers and the state
    // after resume. ReceivedData and Suspend produce none.
    ASSERT_TRUE(recorder->waitFor(8));
    companion->configureForCompanionRanging(kCompanion, kOptions, recorder->reply("configureCompanion"));
    companion->startCompanionRanging(kCompanion, {}, recorder->reply("startCompanion"));
    companion->stopCompanionRanging(kCompanion, recorder->reply("stopCompanion"));
    ASSERT_TRUE(recorder->waitFor(11));
    queue->sync([] {});

    const std::vector<std::pair<std::string, Value>> expected{
        {"reply:startBeaconing", replied(true, echoed("StartBeaconing", {Value(1), Value(kOptions)}))},
        {"reply:stopBeaconing", replied(true, echoed("StopBeaconing", {Value(-1)}))},
        {"reply:push",
         replied(true, echoed("PushBeaconWhitelist", {Value(Array{deviceValue(kBeacon), deviceValue(kDevice)})}))},
        {"reply:clear", replied(true, echoed("ClearBeaconWhitelist", {}))},
        {"reply:run", replied(true, echoed("RunWithConfiguration", {Value(kOptions)}))},
        {"collaboration", Value(Data{1, 2, 3})},
        {"SendDataToPeers", Value(Data{2, 0, 0})},
        {"State", Value(GVRangingServiceStateReady)},
        {"reply:configureCompanion",
         replied(true, echoed("ConfigureForCompanionRanging", {deviceValue(kCompanion), Value(kOptions)}))},
        {"reply:startCompanion",
         replied(true, echoed("StartCompanionRanging", {deviceValue(kCompanion), Value(Dictionary{})}))},
        {"reply:stopCompanion", replied(true, echoed("StopCompanionRanging", {deviceValue(kCompanion)}))},
    };
    ASSERT_EQ(recorder->events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recorder->events[i], expected[i]) << i;
    }
    // ReceivedData leaves no event at the client, so it is looked up in the service's log. It is
    // there by now, since Resume was sent later on the same connection and has been answered.
    bool sawReceived = false;
    for (const auto &[member, args] : server.log.all()) {
        if (member == "ReceivedData") {
            sawReceived = true;
            EXPECT_EQ(args, Value(Array{Value(Data{3, 0, 0}), deviceValue(kDevice)}));
        }
    }
    EXPECT_TRUE(sawReceived);
}

TEST_F(ClientLibrary, DiagnosticsRoundTripsEveryMethod) {
    auto diagnostics = GVDiagnosticsServiceClient::create(options());
    ASSERT_TRUE(diagnostics);
    // Turns an optional into a comparable text; the contents are compared separately at the end.
    auto optionalDescription = [](const auto &value) { return value ? Value("present") : Value("nothing"); };
    std::optional<GVChipInfo> chip;
    std::optional<GVHelloResponse> hello;
    std::optional<GVGetPowerStatsResponse> stats;
    std::optional<Dictionary> preflight;
    // The blocks write to locals of the test from the client's queue. Each one stores its value
    // before it adds its event, so the wait below also covers the values.
    diagnostics->getChipInfo([&](const std::optional<GVChipInfo> &v) {
        chip = v;
        recorder->add("chip", optionalDescription(v));
    });
    diagnostics->getPreflightInfo([&](const std::optional<Dictionary> &v) {
        preflight = v;
        recorder->add("preflight", optionalDescription(v));
    });
    diagnostics->hasFailedLumoUpdate([&](bool v) { recorder->add("failed", Value(v)); });
    diagnostics->sendHelloSync(
        0, [&](const std::optional<GVHelloResponse> &v) { recorder->add("hello0", optionalDescription(v)); });
    // The second timeout returns in the answer, which shows that the number is sent to the service
    // and not only used for the bus limit.
    diagnostics->sendHelloSync(9, [&](const std::optional<GVHelloResponse> &v) {
        hello = v;
        recorder->add("hello9", optionalDescription(v));
    });
    diagnostics->getPowerStatsSync(77, [&](const std::optional<GVGetPowerStatsResponse> &v) {
        stats = v;
        recorder->add("stats", optionalDescription(v));
    });
    diagnostics->triggerLogCollection(3, [&](bool v) { recorder->add("log3", Value(v)); });
    diagnostics->triggerLogCollection(0, [&](bool v) { recorder->add("log0", Value(v)); });
    diagnostics->setRegulatoryMcc(std::string("310"), [&](bool v) { recorder->add("mcc", Value(v)); });
    // Refused without a bus call, so its false may come ahead of answers to calls made earlier.
    // The events are therefore compared as a map, without their order.
    diagnostics->setRegulatoryMcc(std::nullopt, [&](bool v) { recorder->add("mccAbsent", Value(v)); });
    diagnostics->setRegulatoryIsoCountry(std::string(""), [&](bool v) { recorder->add("iso", Value(v)); });
    diagnostics->setRegulatoryAccessoryState(Value(1), [&](bool v) { recorder->add("accessory", Value(v)); });
    diagnostics->setRegulatoryAccessoryState(Value("on"), [&](bool v) { recorder->add("accessoryText", Value(v)); });
    diagnostics->setLumoGlobalConfigParams(Dictionary{{GVDebugConfigArgDebugLevel, Value(2.7)}},
                                           [&](bool v) { recorder->add("params", Value(v)); });
    // One event for each of the fourteen calls above, the refused one included.
    ASSERT_TRUE(recorder->waitFor(14));
    queue->sync([] {});

    std::map<std::string, Value> seen(recorder->events.begin(), recorder->events.end());
    const std::map<std::string, Value> expected{
        {"chip", Value("present")},
        {"preflight", Value("present")},
        {"failed", Value(true)},
        {"hello0", Value("nothing")},
        {"hello9", Value("present")},
        {"stats", Value("present")},
        {"log3", Value(true)},
        {"log0", Value(false)},
        {"mcc", Value(true)},
        {"mccAbsent", Value(false)},
        {"iso", Value(true)},
        {"accessory", Value(true)},
        {"accessoryText", Value(false)},
        {"params", Value(true)},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(chip, kChip);
    EXPECT_EQ(hello->firmwareVersion, "tolvik");
    EXPECT_EQ(hello->hsiMinor, 9);
    EXPECT_EQ(stats->txDuration, 77u);
    EXPECT_EQ(Value(*preflight), Value(Dictionary{{"kinds", everyKindDecoded()}}));
    std::map<std::string, Value> calls;
    for (const auto &[member, args] : server.log.all()) {
        // A later call to the same member replaces the earlier one, so the accessory state kept
        // here is the text from the second call, not the number 1.
        calls[member] = args;
    }
    EXPECT_EQ(calls["SetRegulatoryIsoCountry"], Value(Array{Value("")}));
    EXPECT_EQ(calls["SetRegulatoryAccessoryState"], Value(Array{Value("on")}));
    EXPECT_EQ(calls["SetLumoGlobalConfigParams"],
              Value(Array{Value(Dictionary{{GVDebugConfigArgDebugLevel, Value(2.7)}})}));
}

TEST_F(ClientLibrary, OptionalCallbacksReachOnlyAClientThatImplementsThem) {
    auto bare = std::make_shared<Recorder>(GVRangingClientCallbackNone);
    auto client = GVRangingServiceClient::create(options(), bare);
    client->configureForP2PRanging(kDevice, {}, bare->reply("configure"));
    client->startP2PRanging(kDevice, bare->reply("start"));
    client->stopP2PRanging(kDevice, bare->reply("stop"));
    // Three replies and the state change, which is not optional. The device, status and solutions
    // callbacks are sent as well but must be filtered out by respondsTo.
    ASSERT_TRUE(bare->waitFor(4));
    queue->sync([] {});
    EXPECT_EQ(bare->names(), (std::vector<std::string>{"reply:configure", "reply:start", "reply:stop", "State"}));
}

TEST_F(ClientLibrary, AClientMayGoWhileRepliesAndCallbacksAreOnTheirWay) {
    for (int round = 0; round < 5; ++round) {
        auto client = GVRangingServiceClient::create(options(), recorder);
        for (int i = 0; i < 20; ++i) {
            // A hundred calls over the five rounds, and none is waited for, so each client goes
            // with replies and callbacks at different stages.
            client->startP2PRanging(kDevice, recorder->reply("start"));
        }
        // Ends the connection and its loop. Blocks already posted still run, as they hold their
        // own copies of the reply and a weak pointer to the client. How many there are varies, so
        // no count is checked.
        client.reset();
    }
    queue->sync([] {});
    // The service is still there for the next client.
    auto client = GVRangingServiceClient::create(options(), recorder);
    // Taken after the drain, when the old connections can add nothing more; the new client then
    // adds exactly its reply and the state change.
    const size_t before = recorder->names().size();
    client->stopP2PRanging(kDevice, recorder->reply("stop"));
    ASSERT_TRUE(recorder->waitFor(before + 2));
}

TEST_F(ClientLibrary, CallbacksFromAnyoneButTheServiceAreDropped) {
    auto client = GVRangingServiceClient::create(options(), recorder);
    client->configureForP2PRanging(kDevice, {}, recorder->reply("configure"));
    ASSERT_TRUE(recorder->waitFor(2)); // the reply and RemoteDevice: the client's name is now known
    // The client does not reveal its own bus name, so the test lists the connections, whose unique
    // names start with a colon, and sends the forged callback to each of them.
    const auto uniqueNames = [&] {
        auto connection = sdbus::createSessionBusConnectionWithAddress(bus.address());
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::vector<std::string> names;
        proxy->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
        std::vector<std::string> unique;
        for (const auto &n : names) {
            if (n[0] == ':') {
                unique.push_back(n);
            }
        }
        return unique;
    }();
    // In place before the first forged call, so the log line of the drop cannot be missed.
    log::CaptureSink capture;
    auto intruder = sdbus::createSessionBusConnectionWithAddress(bus.address());
    for (const auto &name : uniqueNames) {
        Callbacks forged(*intruder, name, GVServiceObjectPath(GVRangingServiceName));
        try {
            // Error is a state that the real service does not send here, so a forged callback that
            // got through would stand out. Targets without such an object answer with an error,
            // which is ignored.
            forged.RangingServiceDidUpdateState(GVRangingServiceStateError);
        } catch (const sdbus::Error &) {
        }
    }
    // Messages of two senders have no order between them: wait for the drop itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!capture.contains("not the service, dropped") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(capture.contains("not the service, dropped"));
    // Shows that a dropped callback does not disturb the real service: the stop call still gets
    // its reply and its state change.
    client->stopP2PRanging(kDevice, recorder->reply("stop"));
    ASSERT_TRUE(recorder->waitFor(4));
    queue->sync([] {});
    EXPECT_EQ(recorder->names(), (std::vector<std::string>{"reply:configure", "RemoteDevice", "reply:stop", "State"}));
    // The last state must be the service's own Off, not the forged Error.
    EXPECT_EQ(recorder->events.back().second, Value(GVRangingServiceStateOff));
}

TEST_F(ClientLibrary, AnOverdeepDictionaryTravelsEmptyAndTheCallIsStillAnswered) {
    Dictionary deep{{"leaf", Value(1)}};
    // Wraps the leaf 32 times, which makes 33 dictionaries in one another, one more than the limit
    // named in the expected log line.
    for (unsigned i = 0; i < kMaxNesting; ++i) {
        deep = Dictionary{{"d", Value(deep)}};
    }
    log::CaptureSink capture;
    auto ranging = GVRangingServiceClient::create(options(), recorder);
    ranging->configureForP2PRanging(kDevice, deep, recorder->reply("deep"));
    ASSERT_TRUE(recorder->waitFor(1));
    queue->sync([] {});
    // The echoed arguments show an empty dictionary next to an intact device: only the refused
    // argument is replaced. The device callback may come as well, so just the first event is
    // checked.
    EXPECT_EQ(recorder->events[0].second,
              replied(true, echoed("ConfigureForP2PRanging", {deviceValue(kDevice), Value(Dictionary{})})));
    EXPECT_TRUE(capture.contains("ConfigureForP2PRanging: the dictionary was not sent: nesting deeper than 32 levels"));
}

TEST(ClientLibraryWithoutService, ACallToANameNobodyOwnsGetsTheBusError) {
    platform::testing::PrivateBus empty;
    auto queue = DispatchQueue::create("test.client");
    auto recorder = std::make_shared<Recorder>();
    ServiceClientOptions o;
    o.bus = BusAddress::at(empty.address());
    o.queue = queue;
    auto client = GVRangingServiceClient::create(o, recorder);
    // Opening needs only the bus, so it succeeds with no service there; the error comes with the
    // first call.
    ASSERT_TRUE(client);
    client->startP2PRanging(kDevice, recorder->reply("start"));
    ASSERT_TRUE(recorder->waitFor(1));
    queue->sync([] {});
    ASSERT_EQ(recorder->events[0].first, "reply:start");
    // The pair made by Recorder::reply: the success flag first, then the error.
    const Array &reply = *recorder->events[0].second.array();
    EXPECT_EQ(reply[0], Value(false));
    ASSERT_TRUE(reply[1].isError());
    EXPECT_EQ(reply[1].error()->domain, "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_TRUE(reply[1].error()->localizedDescription());
}

TEST_F(ClientLibrary, BusctlIntrospectionShowsTheCommittedXml) {
    for (const char *service : {GVRangingServiceName, GVBeaconRangingServiceName, GVAidedRangingServiceName,
                                GVCompanionRangingServiceName, GVDiagnosticsServiceName}) {
        const auto expected = xmlMethods(std::string(service) + ".xml");
        // Without this a missing or unreadable file could give an empty list that matches an
        // equally empty answer.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(busctlMethods(bus.address(), service, GVServiceObjectPath(service), service), expected) << service;
    }
    // The client's exported object, at the unique name the service called back.
    auto aided = GVAidedRangingServiceClient::create(options(), recorder);
    // Resume is used because the service calls back after it, and that callback is how the server
    // comes to note the client's unique name.
    aided->resume();
    ASSERT_TRUE(recorder->waitFor(1));
    // The name is noted before the callback is sent, so it is there once the event has arrived.
    const std::string clientName = server.log.sender();
    ASSERT_FALSE(clientName.empty());
    const std::string path = GVServiceObjectPath(GVAidedRangingServiceName);
    // Both interfaces are looked up at the same path, since the aided export joins the two
    // adaptors in one object.
    EXPECT_EQ(busctlMethods(bus.address(), clientName, path, GVRangingClientInterfaceName),
              xmlMethods(std::string(GVRangingClientInterfaceName) + ".xml"));
    EXPECT_EQ(busctlMethods(bus.address(), clientName, path, GVAidedRangingClientInterfaceName),
              xmlMethods(std::string(GVAidedRangingClientInterfaceName) + ".xml"));
}

} // namespace
