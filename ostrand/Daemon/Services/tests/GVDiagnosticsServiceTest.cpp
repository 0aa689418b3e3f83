/*
 * Checks the diagnostics service against a scripted chip, first by calling it directly and then
 * over connections on an in-process bus. The fixture gives the service a function returning the
 * fake chip and a settings store it shares with the test, so a test can set the chip's answers,
 * make a call, and look at the reply, what the chip was asked, what was stored and what was
 * logged. Direct calls are expected to have replied by the time they return. Calls over a
 * connection are answered on the client's queue, so those tests collect replies in an inbox and
 * wait.
 */
#include <atomic>
#include <limits>

#include <gtest/gtest.h>

#include "GVDiagnosticsService.h"
#include "GVServiceInterfaces.h"
#include "LumoParameterCache.h"
#include "platform/client/GVClientKeys.h"
#include "platform/ipc_inprocess.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/testing/gate.h"
#include "platform/testing/inbox.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Dictionary;
using platform::Value;
using platform::log::Level;

// An optional left empty means that the chip has no answer to give. The lists record what the
// service passed on, after any mapping or capping of its own.
class FakeChip : public GVChipDiagnostics {
public:
    // Without a record the caller's structure is left untouched, and only the returned false tells
    // that nothing was filled in.
    bool getChipInfo(Lumo::LumoChipInfo &out) override {
        if (info) {
            out = *info;
        }
        return info.has_value();
    }
    // Hands out a fresh copy each time, so the scripted value survives for a further call.
    std::unique_ptr<Value> getPreflightInfo() override {
        return preflight ? std::make_unique<Value>(*preflight) : nullptr;
    }
    bool hasFailedLumoUpdate() override { return failedUpdate; }
    // As the chip provider: a timeout of 0 or less does not wait, so nothing comes.
    std::optional<Lumo::HelloResponse> sendHelloSync(int64_t timeoutMs) override {
        // The hook runs before the timeout is recorded and the answer is picked, so a test that
        // blocks in it holds the whole hello.
        if (duringHello) {
            duringHello();
        }
        timeouts.push_back(timeoutMs);
        return timeoutMs > 0 ? hello : std::nullopt;
    }
    std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t timeoutMs) override {
        timeouts.push_back(timeoutMs);
        return timeoutMs > 0 ? stats : std::nullopt;
    }
    // Recorded whatever the answer, so a collection that did not start still shows that the chip
    // was asked.
    bool triggerLogCollection(Lumo::LogDumpReason reason, const std::string &text) override {
        collections.emplace_back(reason, text);
        return collectionStarts;
    }

    std::optional<Lumo::LumoChipInfo> info;
    std::optional<Value> preflight;
    // Atomic because a test sets it while connections are being served on other threads.
    std::atomic<bool> failedUpdate = false;
    std::function<void()> duringHello;
    std::optional<Lumo::HelloResponse> hello;
    std::optional<Lumo::GetPowerStatsResponse> stats;
    bool collectionStarts = true;
    std::vector<int64_t> timeouts;
    std::vector<std::pair<Lumo::LogDumpReason, std::string>> collections;
};

// The value starts as T{}, so a reply of false or of nothing looks the same as no reply; the call
// count tells them apart. The block points at this object, which must outlive it.
template <class T> struct Reply {
    int calls = 0;
    T value{};
    std::function<void(const T &)> block() {
        return [this](const T &v) {
            ++calls;
            value = v;
        };
    }
};

class DiagnosticsService : public ::testing::Test {
protected:
    // Settings are read by key and kind, so the four kinds are tried in turn. This lets a test
    // check that a value kept its type, such as 2.7 staying a double.
    std::optional<Value> stored(const char *key) const {
        for (auto kind : {Value::Kind::String, Value::Kind::Integer, Value::Kind::Double, Value::Kind::Bool}) {
            if (auto v = settings->objectForKey(key, kind)) {
                return v;
            }
        }
        return std::nullopt;
    }
    // The reply lives on this stack frame, so the service has to answer before its call returns;
    // the count checks that it did, and just once.
    bool setDebugOptions(const std::optional<Dictionary> &params) {
        Reply<bool> reply;
        service->setLumoGlobalConfigParams(params, reply.block());
        EXPECT_EQ(reply.calls, 1);
        return reply.value;
    }

    platform::testing::TempStateRoot root;
    platform::log::CaptureSink logs;
    FakeChip chip;
    std::shared_ptr<GVGlobalDebugSettings> settings = std::make_shared<GVGlobalDebugSettings>();
    // The service reaches the chip through the function, so answers changed after this point still
    // count. Tests that need empty settings replace both the settings and the service.
    std::shared_ptr<GVDiagnosticsService> service =
        GVDiagnosticsService::create({[this]() -> GVChipDiagnostics & { return chip; }, settings});
};

// The chip information and preflight queries are made once with an empty chip and once with a
// filled one, so both the empty and the full reply are covered.
TEST_F(DiagnosticsService, ChipQueriesAnswerTheManagersRecordsOrNothing) {
    Reply<std::optional<GVChipInfo>> info;
    service->getChipInfo(info.block());
    EXPECT_EQ(info.calls, 1);
    EXPECT_FALSE(info.value);
    // Each field has a different value, so two fields swapped in the conversion would show.
    chip.info = Lumo::LumoChipInfo{0x1122334455667788, 0xA1B2, 0xC3D4, 0xDEADBEEF, 1, 2, 3};
    service->getChipInfo(info.block());
    EXPECT_EQ(info.value, GVChipInfo(0x1122334455667788, 0xA1B2, 0xC3D4, 0xDEADBEEF, 1, 2, 3));

    Reply<std::optional<Dictionary>> preflight;
    service->getPreflightInfo(preflight.block());
    EXPECT_FALSE(preflight.value);
    chip.preflight = Value(Dictionary{{"ChipID", Value(7)}});
    service->getPreflightInfo(preflight.block());
    EXPECT_EQ(preflight.value, (Dictionary{{"ChipID", Value(7)}}));

    Reply<bool> failed;
    chip.failedUpdate = true;
    service->hasFailedLumoUpdate(failed.block());
    EXPECT_TRUE(failed.value);

    Lumo::HelloResponse hello;
    // The explicit length of 8 keeps the two zero bytes after the six letters; built from a plain
    // C string, the version would end at "tolvik". The comparison below thus shows that the bytes
    // pass through uncut.
    hello.firmwareVersion = std::string("tolvik\0\0", 8);
    hello.hsiMajor = 2;
    hello.hsiMinor = 7;
    hello.hardwareVersion = Lumo::HardwareVersion::B0;
    hello.additionalInfo = Lumo::HelloResponse::AdditionalInfo{9, 10, 11, "target", 12, 13, 14};
    chip.hello = hello;
    Reply<std::optional<GVHelloResponse>> gotHello;
    // Any timeout above 0 would do, since the fake answers nothing for 0.
    service->sendHelloSync(500, gotHello.block());
    ASSERT_TRUE(gotHello.value);
    EXPECT_EQ(gotHello.value->firmwareVersion, hello.firmwareVersion);
    EXPECT_EQ(gotHello.value->hsiMajor, 2);
    EXPECT_EQ(gotHello.value->hsiMinor, 7);
    // The client's record carries the hardware version as a number, and B0 arrives as 3.
    EXPECT_EQ(gotHello.value->hardwareVersion, 3);
    EXPECT_EQ(gotHello.value->additionalInfo, (GVHelloResponse::AdditionalInfo{9, 10, 11, "target", 12, 13, 14}));

    chip.stats = Lumo::GetPowerStatsResponse{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    Reply<std::optional<GVGetPowerStatsResponse>> gotStats;
    service->getPowerStatsSync(500, gotStats.block());
    EXPECT_EQ(gotStats.value, (GVGetPowerStatsResponse{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(gotStats.calls, 1);
}

// A timeout above a minute, or one the manager's signed milliseconds cannot hold, waits a minute.
TEST_F(DiagnosticsService, TimeoutsAreCappedAtAMinute) {
    // Both answers are present, so an empty reply in the cases below can only come from the
    // timeout that reached the chip.
    chip.hello = Lumo::HelloResponse{};
    chip.stats = Lumo::GetPowerStatsResponse{};
    // The last accepted value without a log line is 60000, and 60001 is the first one capped. The
    // two largest guard the order of cap and conversion: 2^63 turned into a signed number first
    // would be negative and the maximum would be -1, both would slip under the cap, and the fake
    // would then answer nothing.
    const struct {
        uint64_t asked;
        int64_t passed;
        bool answered;
        bool logged;
    } cases[] = {
        {0, 0, false, false},
        {1, 1, true, false},
        {60000, 60000, true, false},
        {60001, 60000, true, true},
        {uint64_t{1} << 63, 60000, true, true},
        {std::numeric_limits<uint64_t>::max(), 60000, true, true},
    };
    for (const auto &c : cases) {
        logs.clear();
        chip.timeouts.clear();
        Reply<std::optional<GVHelloResponse>> hello;
        Reply<std::optional<GVGetPowerStatsResponse>> stats;
        service->sendHelloSync(c.asked, hello.block());
        service->getPowerStatsSync(c.asked, stats.block());
        // One entry from the hello and one from the power statistics, which must follow the same
        // rule.
        EXPECT_EQ(chip.timeouts, (std::vector<int64_t>{c.passed, c.passed})) << c.asked;
        EXPECT_EQ(hello.value.has_value(), c.answered) << c.asked;
        EXPECT_EQ(stats.value.has_value(), c.answered) << c.asked;
        // Each of the two calls logs its own capping, hence two lines.
        EXPECT_EQ(logs.count("ms taken as 60000 ms"), c.logged ? 2u : 0u) << c.asked;
    }
}

TEST_F(DiagnosticsService, LogCollectionTypesMapToTheirReasonsAndOthersAreRefused) {
    using R = Lumo::LogDumpReason;
    // Types 0 and 1 share a reason and differ only in the text handed on, so the text has to be
    // compared too. The refused types lie on both sides of the range, down to the smallest signed
    // value.
    const struct {
        int64_t type;
        std::optional<std::pair<R, std::string>> handedOn;
    } cases[] = {
        {0, std::pair{R::DumpFirmwareLogsOnly, "fulbrek-triggered"}},
        {1, std::pair{R::DumpFirmwareLogsOnly, "user-triggered-firmware-logs"}},
        {2, std::pair{R::TriggerNonFatal, "user-triggered-non-fatal"}},
        {3, std::pair{R::TriggerFatal, "user-triggered-fatal"}},
        {4, std::pair{R::DumpAllExistingLogsIfCrashlog, "user-triggered-dump-all-existing-logs"}},
        {5, std::nullopt},
        {7, std::nullopt},
        {-1, std::nullopt},
        {std::numeric_limits<int64_t>::min(), std::nullopt},
    };
    // For a known type the reply is the chip's own answer, so both answers are tried. For an
    // unknown type it is false either way, because the chip is not asked.
    for (bool starts : {true, false}) {
        chip.collectionStarts = starts;
        for (const auto &c : cases) {
            logs.clear();
            chip.collections.clear();
            Reply<bool> reply;
            service->triggerLogCollection(c.type, reply.block());
            EXPECT_EQ(reply.calls, 1);
            if (c.handedOn) {
                EXPECT_EQ(chip.collections, std::vector{*c.handedOn}) << c.type;
                EXPECT_EQ(reply.value, starts) << c.type;
                EXPECT_FALSE(logs.contains("Unsupported log collection type")) << c.type;
            } else {
                EXPECT_TRUE(chip.collections.empty()) << c.type;
                EXPECT_FALSE(reply.value) << c.type;
                // The line ends with the refused number, for example "type: -1".
                EXPECT_TRUE(logs.contains(Level::Error,
                                          "[Diagnostics] Unsupported log collection type: " + std::to_string(c.type)));
            }
        }
    }
}

TEST_F(DiagnosticsService, LogCollectionLogsTheDefaultsAndTheCachedHelloOnceThereIsOne) {
    // Puts a recognisable name among the defaults, so the test can see that the logged line holds
    // real content.
    platform::Preferences::suite("com.quenta.ostrand")->setValue("EnableMEChecks", Value(true));
    Reply<bool> reply;
    service->triggerLogCollection(0, reply.block());
    // Needs the shared parameter cache to hold no hello yet when the test starts.
    EXPECT_FALSE(logs.contains("Cached Hello Response"));
    EXPECT_TRUE(logs.contains(Level::Default, "Current defaults: "));
    EXPECT_TRUE(logs.contains("EnableMEChecks"));

    Lumo::HelloResponse hello;
    hello.firmwareVersion = "1.2.3";
    LumoParameterCache::instance().cacheHelloResponse(hello);
    // Emptied so that the next check can only match what the second collection logs.
    logs.clear();
    service->triggerLogCollection(1, reply.block());
    EXPECT_TRUE(logs.contains(Level::Default, "Cached Hello Response: " + Lumo::helloResponseToString(hello)));
    // One from type 0 and one from type 1: logging the extra lines does not replace handing the
    // request to the chip.
    EXPECT_EQ(chip.collections.size(), 2u);
}

// Nothing is validated on the way: an empty code and "ZZ9" are stored as they are. An absent value
// stores nothing and is answered with false.
TEST_F(DiagnosticsService, RegulatorySettersStoreWhatTheyAreGiven) {
    const struct {
        // Wrapping each call lets setters with different argument types share one loop.
        std::function<void(GVBoolReplyBlock)> call;
        const char *key;
        std::optional<Value> expected;
    } cases[] = {
        {[&](GVBoolReplyBlock r) { service->setRegulatoryMcc(std::string(), r); }, GVDebugConfigArgMcc, Value("")},
        {[&](GVBoolReplyBlock r) { service->setRegulatoryIsoCountry(std::string("ZZ9"), r); },
         GVDebugConfigArgIsoCountry, Value("ZZ9")},
        {[&](GVBoolReplyBlock r) { service->setRegulatoryAccessoryState(Value(3), r); }, GVDebugConfigArgAccessoryState,
         Value(3)},
        {[&](GVBoolReplyBlock r) { service->setRegulatoryMcc(std::nullopt, r); }, GVDebugConfigArgMcc, std::nullopt},
        {[&](GVBoolReplyBlock r) { service->setRegulatoryIsoCountry(std::nullopt, r); }, GVDebugConfigArgIsoCountry,
         std::nullopt},
        {[&](GVBoolReplyBlock r) { service->setRegulatoryAccessoryState(std::nullopt, r); },
         GVDebugConfigArgAccessoryState, std::nullopt},
    };
    // Each case gets fresh settings. Otherwise the empty code stored by the first case would still
    // be there when the fourth expects no value under the same key.
    for (const auto &c : cases) {
        settings = std::make_shared<GVGlobalDebugSettings>();
        service = GVDiagnosticsService::create({[this]() -> GVChipDiagnostics & { return chip; }, settings});
        Reply<bool> reply;
        c.call(reply.block());
        EXPECT_EQ(reply.calls, 1);
        EXPECT_EQ(reply.value, c.expected.has_value()) << c.key;
        EXPECT_EQ(stored(c.key), c.expected) << c.key;
    }
}

// The range is checked on the number as given, without rounding: 2.7 is accepted and stored as
// 2.7, while 0.5 is refused. A level that is not a number, or no level at all, is not a refusal:
// the reply is true and nothing is stored.
TEST_F(DiagnosticsService, DebugLevelsOneToThreeAreStoredAsReceived) {
    const struct {
        std::optional<Value> level; // absent: no key
        bool reply;
        std::optional<Value> stored;
        bool refusedLine;
    } cases[] = {
        {Value(2.7), true, Value(2.7), false},     {Value(1), true, Value(1), false},
        {Value(3), true, Value(3), false},         {Value(0), false, std::nullopt, true},
        {Value(-1), false, std::nullopt, true},    {Value(4), false, std::nullopt, true},
        {Value(0.5), false, std::nullopt, true},   {Value("2"), true, std::nullopt, false},
        {std::nullopt, true, std::nullopt, false},
    };
    for (const auto &c : cases) {
        settings = std::make_shared<GVGlobalDebugSettings>();
        service = GVDiagnosticsService::create({[this]() -> GVChipDiagnostics & { return chip; }, settings});
        logs.clear();
        // The unrelated key keeps the dictionary from being empty in the case without a level, and
        // shows that it does not disturb the others.
        Dictionary params{{"Other", Value(9)}};
        if (c.level) {
            params.emplace(GVDebugConfigArgDebugLevel, *c.level);
        }
        const std::string shown = c.level ? c.level->description() : "none";
        EXPECT_EQ(setDebugOptions(params), c.reply) << shown;
        EXPECT_EQ(stored(GVDebugConfigArgDebugLevel), c.stored) << shown;
        // The level is logged before it is judged, so a refused 4 gives this line and the error,
        // while the string "2" gives neither.
        EXPECT_EQ(logs.contains(Level::Default, "[Debug Options] got debugLevel: "), c.level && c.level->isNumber())
            << shown;
        EXPECT_EQ(logs.contains(Level::Error, "Failed to accept user provided global debug configuration. Error: "),
                  c.refusedLine)
            << shown;
        EXPECT_EQ(logs.contains("Invalid debug level. Only 1-3 allowed."), c.refusedLine) << shown;
    }
    logs.clear();
    // No dictionary at all is answered with false and without a log line, unlike a dictionary that
    // merely lacks the level, which is answered with true.
    EXPECT_FALSE(setDebugOptions(std::nullopt));
    EXPECT_TRUE(logs.records().empty());
}

// The same line serves as the sign of a closed connection in the connection tests further down.
TEST_F(DiagnosticsService, ADisconnectionIsOnlyLogged) {
    service->handleRQMDisconnection();
    EXPECT_TRUE(logs.contains(Level::Default, "[GVDiagnosticsService] rqm disconnection"));
}

// The connection side, over the in-process bus.
class DiagnosticsConnections : public DiagnosticsService, public platform::ipc::ListenerDelegate {
protected:
    // The listener is given self, a shared pointer whose deleter does nothing, because the test
    // framework owns the fixture. The delegate is set before resume so that no connection arrives
    // without one.
    DiagnosticsConnections() {
        listener->setDelegate(self);
        listener->resume();
    }
    // Stands between listener and service to keep the server's end of each connection for the
    // test. Despite the list's name, connections the service refuses are added too.
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection) override {
        accepted.push_back(connection);
        return service->shouldAcceptNewConnection(connection);
    }
    // Only the entitlements vary between clients; the process identifier 4242 is what the log
    // checks look for. Each client has its own queue, on which its replies run.
    std::shared_ptr<platform::ipc::InProcessConnection> connect(Dictionary entitlements) {
        auto client = bus->connect(GVDiagnosticsService::kServiceName, platform::ipc::Credentials{4242, 501, "/bin/t"},
                                   std::move(entitlements));
        client->setRemoteObjectInterface(GVMakeDiagnosticsServerInterface());
        client->setQueue(platform::DispatchQueue::create("client"));
        client->resume();
        return client;
    }

    std::shared_ptr<platform::ipc::InProcessBus> bus = platform::ipc::InProcessBus::create();
    std::shared_ptr<platform::ipc::Listener> listener = bus->listenerForService(GVDiagnosticsService::kServiceName);
    std::vector<std::shared_ptr<platform::ipc::Connection>> accepted;
    // The listener holds its delegate weakly.
    std::shared_ptr<platform::ipc::ListenerDelegate> self{this, [](platform::ipc::ListenerDelegate *) {}};
};

// Only a Boolean true under the diagnostics key counts: the string "true", a false value and the
// ranging entitlement are all turned away.
TEST_F(DiagnosticsConnections, OnlyTheDiagnosticsEntitlementLetsAClientIn) {
    const struct {
        const char *name;
        Dictionary entitlements;
        bool accepted;
    } cases[] = {
        {"diagnostics", {{"com.quenta.ostrand.diagnostics", Value(true)}}, true},
        {"none", {}, false},
        {"ranging only", {{"com.quenta.ostrand.rqm", Value(true)}}, false},
        {"diagnostics as a string", {{"com.quenta.ostrand.diagnostics", Value("true")}}, false},
        {"diagnostics false", {{"com.quenta.ostrand.diagnostics", Value(false)}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto client = connect(c.entitlements);
        // Read without waiting, so the decision has to be made by the time connect returns.
        EXPECT_EQ(client->isValid(), c.accepted);
        EXPECT_EQ(logs.contains(Level::Error, "Entitlement check failed! - rejecting unentitled client with pid 4242"),
                  !c.accepted);
    }
}

TEST_F(DiagnosticsConnections, AnAcceptedConnectionExportsTheServiceAndNeverCallsItsClient) {
    chip.info = Lumo::LumoChipInfo{1, 2, 3, 4, 5, 6, 7};
    auto client = connect({{"com.quenta.ostrand.diagnostics", Value(true)}});
    // Stops the test here if no connection was offered, since the next lines index the list.
    ASSERT_EQ(accepted.size(), 1u);
    std::optional<platform::ErrorValue> refused;
    // The service sets no interface for calls to the client, so asking for a proxy gives null and
    // reports the reason to the handler before returning.
    EXPECT_FALSE(accepted[0]->remoteObjectProxyWithErrorHandler([&](const auto &e) { refused = e; }));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, platform::ipc::kNoRemoteInterface);

    // Replies arrive on the client's queue, so they are collected here and waited for.
    platform::testing::Inbox<std::optional<GVChipInfo>> answers;
    client->remoteObjectProxy<GVDiagnosticsServerProtocol>({})->getChipInfo(
        [&](const std::optional<GVChipInfo> &info) { answers.add(info); });
    EXPECT_EQ(answers.waitFor(1), std::vector<std::optional<GVChipInfo>>{GVChipInfo(1, 2, 3, 4, 5, 6, 7)});

    // Letting go of the client closes the connection, which the server's end notices in its own
    // time, hence the wait. The second line is checked without one, so it has to be logged no
    // later than the first.
    client.reset();
    EXPECT_TRUE(logs.waitFor("[GVDiagnosticsService] rqm disconnection", std::chrono::seconds(5)));
    EXPECT_TRUE(logs.contains("connection invalidated for pid: 4242"));
}

// A hello that holds one connection's thread does not hold another connection's calls.
TEST_F(DiagnosticsConnections, ConnectionsAreServedSideBySide) {
    platform::testing::Gate gate;
    // Set before either client connects, as the hook itself has no lock.
    chip.duringHello = [&] { gate.enterAndWait(); };
    auto slow = connect({{"com.quenta.ostrand.diagnostics", Value(true)}});
    auto other = connect({{"com.quenta.ostrand.diagnostics", Value(true)}});
    platform::testing::Inbox<bool> hello;
    // Only the arrival of the reply matters; the chip has no hello scripted, so its content is
    // empty.
    slow->remoteObjectProxy<GVDiagnosticsServerProtocol>({})->sendHelloSync(
        10, [&](const std::optional<GVHelloResponse> &) { hello.add(true); });
    // Makes sure the hello is already held inside the chip. Without this the other call might
    // simply finish first and prove nothing.
    ASSERT_TRUE(gate.waitEntered());

    chip.failedUpdate = true;
    platform::testing::Inbox<bool> failed;
    other->remoteObjectProxy<GVDiagnosticsServerProtocol>({})->hasFailedLumoUpdate([&](bool f) { failed.add(f); });
    // The answer has to come while the gate is still shut; the empty hello inbox below confirms
    // that the first call had not finished meanwhile.
    EXPECT_EQ(failed.waitFor(1), std::vector<bool>{true});
    EXPECT_TRUE(hello.items().empty());
    gate.release();
    // Waits for the held reply as well, so that its block does not run after the inbox and the
    // gate it uses are gone.
    EXPECT_EQ(hello.waitFor(1).size(), 1u);
}

} // namespace
