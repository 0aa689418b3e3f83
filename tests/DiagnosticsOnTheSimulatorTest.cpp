// The daemon in this process on the simulated device, serving a private bus: entitled tools read
// the chip through the diagnostics service and trigger its log collection, others are refused;
// the power-statistics activity, driven by manual timers, posts the chip's statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GVDaemon.h"
#include "GVDiagnosticsService.h"
#include "GVRQMActivityManager.h"
#include "platform/analytics.h"
#include "platform/background_activity.h"
#include "platform/client/GVBusServices.h"
#include "platform/client/GVClientKeys.h"
#include "platform/client/GVServiceClient.h"
#include "platform/entitlements.h"
#include "platform/ipc_dbus.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_programs.h"
#include "platform/testing/manual_timers.h"
#include "platform/testing/private_bus.h"
#include "platform/testing/temp_root.h"
#include "sim/device.h"

namespace {

using namespace std::chrono_literals;
using platform::Dictionary;
using platform::Value;

constexpr const char *kDiagnostics = "com.quenta.ostrand.rqm.diagnostics";
// Only a guard against hanging: each wait ends as soon as what it waits for has come.
constexpr auto kGenerous = 60s;

// Follows the procfs link to the path of this test's binary, the form in which an entitlements
// entry names its executable.
std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string busctlPath() { return platform::testing::hostProgram("busctl"); }

// One entry of the entitlements file: an executable and the single entitlement it is granted.
Value grant(const std::string &executable, const char *entitlement) {
    return Value(
        Dictionary{{"Executable", Value(executable)}, {"Entitlements", Value(Dictionary{{entitlement, Value(true)}})}});
}

// The statistics the simulated chip reports; its wake duration grows while it runs.
Lumo::GetPowerStatsResponse simulatorStats(const sim::Device &device) {
    return Lumo::decodeGetPowerStatsResponse(device.chip()->powerStatsMessage());
}

// Compares all fields exactly except the wake duration, which keeps growing and so need only lie
// between two readings taken around the call. With readings of 100 and 140, a value of 120 passes
// and 150 fails.
void expectSimulatorStats(const GVGetPowerStatsResponse &got, const Lumo::GetPowerStatsResponse &before,
                          const Lumo::GetPowerStatsResponse &after) {
    GVGetPowerStatsResponse expected = GVMakeGetPowerStatsResponse(after);
    EXPECT_GE(got.wakeDuration, before.wakeDuration);
    EXPECT_LE(got.wakeDuration, after.wakeDuration);
    // Takes over the value just range-checked, so the equality below is decided by the remaining
    // fields.
    expected.wakeDuration = got.wakeDuration;
    EXPECT_EQ(got, expected);
}

// The daemon and what it stands on, once per process: the ranging manager it builds is the
// process's one.
struct Daemon {
    // The order matters: the entitlements, the power log, the scheduler and the simulated device
    // are in place before the daemon that uses them is built, and the client is created only after
    // the daemon runs.
    Daemon() {
        writeEntitlements({grant(selfExecutable(), GVDiagnosticsService::kEntitlement)});
        platform::setPowerLog(powerLog);
        // Set before the daemon exists, so the activity manager made further down schedules on the
        // manual timers and not on real time.
        platform::setBackgroundActivities(platform::ScheduledBackgroundActivities::create(timers));
        sim::Device::Options deviceOptions;
        deviceOptions.booterPath = SIM_BOOTER_PATH;
        device = sim::Device::start(deviceOptions);
        GVDaemon::Options options;
        // The daemon's activity manager over a scheduler whose timers the test moves on.
        options.makeActivityManager = [](const std::shared_ptr<platform::DispatchQueue> &queue) {
            // The option takes an untyped handle. The cast shares ownership, so the manager is
            // still destroyed as its own type.
            return std::static_pointer_cast<void>(GVRQMActivityManager::initWithQueue(queue));
        };
        options.backend =
            platform::ipc::DBusBackend::create({platform::ipc::BusAddress::at(bus->address()), GVBusServices()});
        daemon = std::make_unique<GVDaemon>(std::move(options));
        daemon->run();
        client = platform::client::GVDiagnosticsServiceClient::create(clientOptions());
    }

    // Writes the complete list, so earlier grants are gone unless they are passed again. That is
    // why callers repeat this executable's own entry when they add busctl's.
    void writeEntitlements(platform::Array entries) const {
        ASSERT_TRUE(platform::plist::writeFile(platform::resolvePath(platform::ipc::kEntitlementsPath),
                                               Value(std::move(entries))));
    }
    platform::client::ServiceClientOptions clientOptions() const {
        platform::client::ServiceClientOptions o;
        o.bus = platform::ipc::BusAddress::at(bus->address());
        // Shorter than kGenerous, so the library's own limit on a call runs out before the wait in
        // call() does.
        o.callTimeout = 20s;
        return o;
    }
    // Only assembles the command line; the caller runs it. The diagnostics name appears twice, as
    // service and as interface. Arguments, if there are any, must begin with their signature.
    std::vector<std::string> busctl(const std::string &member, std::vector<std::string> args = {}) const {
        std::vector<std::string> all{busctlPath(), "--address=" + bus->address(),         "call",
                                     kDiagnostics, "/com/quenta/ostrand/rqm/diagnostics", kDiagnostics,
                                     member};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // Turns a callback-style client call into a blocking one. The promise is shared because the
    // callback may be copied and may be run on another thread. T has to be named by the caller, as
    // it cannot be deduced from a generic lambda.
    template <class T, class F> T call(F invoke) const {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        invoke([promise](const T &value) { promise->set_value(value); });
        EXPECT_EQ(future.wait_for(kGenerous), std::future_status::ready);
        return future.get();
    }
    std::optional<GVChipInfo> chipInfo() const {
        return call<std::optional<GVChipInfo>>([&](auto reply) { client->getChipInfo(reply); });
    }
    bool triggerLogCollection(int64_t type) const {
        return call<bool>([&](auto reply) { client->triggerLogCollection(type, reply); });
    }
    // The chip answers its information in Ready (or Off).
    bool waitUntilReady() const {
        // Polls, since an empty answer is all that tells the chip is not ready yet. A steady clock
        // keeps changes of the system time from stretching or cutting the bound.
        const auto end = std::chrono::steady_clock::now() + kGenerous;
        while (std::chrono::steady_clock::now() < end) {
            if (chipInfo()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    platform::testing::TempStateRoot root;
    // Held by pointer so that the suite's teardown can stop the bus while the rest of this object
    // stays.
    std::unique_ptr<platform::testing::PrivateBus> bus = std::make_unique<platform::testing::PrivateBus>();
    std::shared_ptr<platform::RecordingPowerLog> powerLog = std::make_shared<platform::RecordingPowerLog>();
    std::shared_ptr<platform::testing::FakeClockSource> clock = std::make_shared<platform::testing::FakeClockSource>();
    // Built from clock, so it must stay declared after it; members are initialised in declaration
    // order.
    std::shared_ptr<platform::testing::ManualTimers> timers = std::make_shared<platform::testing::ManualTimers>(clock);
    std::shared_ptr<sim::Device> device;
    std::unique_ptr<GVDaemon> daemon;
    std::shared_ptr<platform::client::GVDiagnosticsServiceClient> client;
};

class DiagnosticsOnTheSimulator : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One daemon serves all tests of the suite, so the entitlements file, the debug settings
        // and the posted events carry over from one test to the next.
        daemon = new Daemon();
        ASSERT_TRUE(daemon->waitUntilReady()) << "the chip never became ready";
    }
    // The daemon has no orderly end: its listeners let the bus go, then the bus daemon, a process
    // of its own, is stopped.
    static void TearDownTestSuite() {
        daemon->client.reset();
        for (const auto &listener : daemon->daemon->rqmManager()->listeners()) {
            listener->invalidate();
        }
        daemon->bus.reset();
    }

    static Daemon *daemon;
    // Belongs to the fixture object, which is new for each test, so lines captured in an earlier
    // test cannot satisfy a later check.
    platform::log::CaptureSink logs;
};
Daemon *DiagnosticsOnTheSimulator::daemon = nullptr;

TEST_F(DiagnosticsOnTheSimulator, AnEntitledToolReadsTheChipItsHelloAndItsStatistics) {
    const auto &chip = daemon->device->chip()->options();
    // The expected record comes from the simulated chip's own options. Comparing the optional with
    // a plain value also fails when no information came.
    EXPECT_EQ(daemon->chipInfo(), GVChipInfo(chip.ucid, chip.chipId, chip.boardId, chip.bootMode, chip.prodMode,
                                             chip.secureMode, chip.securityDomain));

    const std::vector<uint8_t> helloBytes = daemon->device->chip()->helloResponse();
    // Settles the length of the simulated message before it is decoded into the expected value.
    ASSERT_EQ(helloBytes.size(), 68u);
    const auto hello =
        daemon->call<std::optional<GVHelloResponse>>([&](auto reply) { daemon->client->sendHelloSync(5000, reply); });
    EXPECT_EQ(hello, GVMakeHelloResponse(Lumo::decodeHelloResponse(helloBytes)));
    // A timeout of 0 does not wait, so nothing comes even from a healthy chip.
    EXPECT_FALSE(
        daemon->call<std::optional<GVHelloResponse>>([&](auto reply) { daemon->client->sendHelloSync(0, reply); }));

    // Read before the call, with the second reading taken after it, so the two bracket the wake
    // duration that the service returns.
    const auto before = simulatorStats(*daemon->device);
    const auto stats = daemon->call<std::optional<GVGetPowerStatsResponse>>(
        [&](auto reply) { daemon->client->getPowerStatsSync(5000, reply); });
    ASSERT_TRUE(stats);
    expectSimulatorStats(*stats, before, simulatorStats(*daemon->device));

    // busctl, entitled by its own entry, reads the same record.
    daemon->writeEntitlements({grant(selfExecutable(), GVDiagnosticsService::kEntitlement),
                               grant(busctlPath(), GVDiagnosticsService::kEntitlement)});
    // Started only after the file was rewritten, since a caller is checked against the grants
    // found when it connects.
    platform::testing::ChildProcess tool(daemon->busctl("GetChipInfo"));
    EXPECT_EQ(tool.wait(), 0) << tool.output();
    // Looks for the chip's identifier in decimal, wherever busctl prints it within the record.
    EXPECT_NE(tool.output().find(std::to_string(chip.ucid)), std::string::npos) << tool.output();
}

TEST_F(DiagnosticsOnTheSimulator, CallersWithoutTheDiagnosticsEntitlementAreRefused) {
    // Both cases keep this executable's grant, so the suite's own client stays entitled. In the
    // second, busctl is listed but for a different entitlement, which shows that an entry alone is
    // not enough.
    const struct {
        const char *name;
        platform::Array entries;
    } cases[] = {
        {"no entry", {grant(selfExecutable(), GVDiagnosticsService::kEntitlement)}},
        {"ranging only",
         {grant(selfExecutable(), GVDiagnosticsService::kEntitlement), grant(busctlPath(), "com.quenta.ostrand.rqm")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        daemon->writeEntitlements(c.entries);
        // A method without arguments, so neither a signature nor a value can be the cause of the
        // failure.
        platform::testing::ChildProcess tool(daemon->busctl("HasFailedLumoUpdate"));
        EXPECT_NE(tool.wait(), 0);
        EXPECT_NE(tool.output().find("Access denied"), std::string::npos) << tool.output();
        EXPECT_TRUE(logs.contains(platform::log::Level::Error,
                                  "Entitlement check failed! - rejecting unentitled client with pid "));
        // Without this, the refusal logged in the first case would satisfy the check in the
        // second.
        logs.clear();
    }
}

TEST_F(DiagnosticsOnTheSimulator, OverridesReachTheDebugSettingsAndTheLevelTheChipProvider) {
    EXPECT_TRUE(daemon->call<bool>([&](auto reply) { daemon->client->setRegulatoryMcc("310", reply); }));
    EXPECT_TRUE(daemon->call<bool>([&](auto reply) { daemon->client->setRegulatoryIsoCountry("US", reply); }));
    EXPECT_TRUE(daemon->call<bool>([&](auto reply) { daemon->client->setRegulatoryAccessoryState(Value(1), reply); }));
    // The daemon runs in this process, so the test can look straight into the settings object that
    // the service wrote to. Each override has been answered by then.
    const auto settings = GVGlobalDebugSettings::sharedSettings();
    EXPECT_EQ(settings->objectForKey(GVDebugConfigArgMcc, Value::Kind::String), Value("310"));
    EXPECT_EQ(settings->objectForKey(GVDebugConfigArgIsoCountry, Value::Kind::String), Value("US"));
    EXPECT_EQ(settings->integerForKey(GVDebugConfigArgAccessoryState), 1);

    EXPECT_TRUE(daemon->call<bool>([&](auto reply) {
        daemon->client->setLumoGlobalConfigParams(Dictionary{{GVDebugConfigArgDebugLevel, Value(2)}}, reply);
    }));
    // A wait and not a plain check, because the reply alone does not show that the level has
    // reached the chip provider.
    EXPECT_TRUE(logs.waitFor("logging level set via debug settings: 2", 10s));
    // The same key with 4 in place of 2 is turned down, so the answer depends on the value as well
    // as on the key.
    EXPECT_FALSE(daemon->call<bool>([&](auto reply) {
        daemon->client->setLumoGlobalConfigParams(Dictionary{{GVDebugConfigArgDebugLevel, Value(4)}}, reply);
    }));
}

// A chip that refuses to give its crash log: a client's collection resets it instead of ending
// the daemon, and the daemon goes on answering.
TEST_F(DiagnosticsOnTheSimulator, ACollectionTheChipRefusesResetsItAndTheDaemonGoesOn) {
    // The reply says whether a collection was started: types 0, 1 and 4 are taken and 7 is not.
    // Types 2 and 3 follow separately, with refusals set up in the chip.
    for (const auto &[type, started] :
         std::vector<std::pair<int64_t, bool>>{{0, true}, {1, true}, {4, true}, {7, false}}) {
        EXPECT_EQ(daemon->triggerLogCollection(type), started) << type;
    }
    // The fatal collection is refused once; a non-fatal one is refused, promoted to fatal, and
    // refused again.
    for (const auto &[type, refusals] : std::vector<std::pair<int64_t, unsigned>>{{3, 1}, {2, 2}}) {
        SCOPED_TRACE(type);
        // The second round waits for the same two messages, so those of the first must be gone.
        logs.clear();
        // Armed before the trigger, with one refusal for each attempt expected. For type 2 a count
        // of 1 would be used up by the non-fatal attempt and leave the promoted one unrefused.
        daemon->device->chip()->updateFaults([refusals](sim::ChipFaults &f) { f.refusedCrashLogTriggers = refusals; });
        // True although the chip will refuse: the reply reports the start, and the outcome shows
        // only in the log.
        EXPECT_TRUE(daemon->triggerLogCollection(type));
        EXPECT_TRUE(logs.waitFor("Failed to trigger fatal log collection, aborting ostrand.", kGenerous));
        EXPECT_TRUE(logs.waitFor("GVLumo: Resetting chip.", kGenerous));
        // The reset takes the chip out of Ready for a while, and the next round needs it back.
        EXPECT_TRUE(daemon->waitUntilReady());
        // A reset after a refused collection must not be reported as a failed update.
        EXPECT_TRUE(daemon->call<bool>([&](auto reply) { daemon->client->hasFailedLumoUpdate(reply); }) == false);
    }
}

TEST_F(DiagnosticsOnTheSimulator, TheActivityPostsTheChipsStatisticsEveryHalfHour) {
    // The scheduler's other activity, the regulatory grid's, is due days later.
    ASSERT_EQ(daemon->timers->pending().front(), 30.0 * 60);
    // Counted first because the log is shared by the suite and may already hold events.
    const size_t posted = daemon->powerLog->events().size();
    const auto before = simulatorStats(*daemon->device);
    // Moves the manual clock by exactly the pending interval. The event is looked up without a
    // wait, so it has to be posted by the time this returns.
    daemon->timers->advance(30 * 60);
    const auto after = simulatorStats(*daemon->device);
    const auto events = daemon->powerLog->events();
    // One interval, one event: a second post would fail here too.
    ASSERT_EQ(events.size(), posted + 1);
    EXPECT_EQ(events.back().client, 88);
    EXPECT_EQ(events.back().event, "PowerStatistics");
    const Dictionary &payload = events.back().payload;
    // The payload is put back into the response structure so that the same comparison serves here
    // as for the service's reply. A value that is not an integer becomes -1, which the cast turns
    // into 4294967295, and a key that is absent makes at() throw.
    GVGetPowerStatsResponse got;
    got.sleepDuration = static_cast<uint32_t>(payload.at("SleepDuration").int64Value().value_or(-1));
    got.wakeDuration = static_cast<uint32_t>(payload.at("WakeDuration").int64Value().value_or(-1));
    got.singleAntennaSearchDuration =
        static_cast<uint32_t>(payload.at("SingleAntennaSearchDuration").int64Value().value_or(-1));
    got.doubleAntennaSearchDuration =
        static_cast<uint32_t>(payload.at("DoubleAntennaSearchDuration").int64Value().value_or(-1));
    got.singleChainRxPacketDuration =
        static_cast<uint32_t>(payload.at("SingleChainRxPacketDuration").int64Value().value_or(-1));
    got.doubleChainRxPacketDuration =
        static_cast<uint32_t>(payload.at("DoubleChainRxPacketDuration").int64Value().value_or(-1));
    got.tripleChainRxPacketDuration =
        static_cast<uint32_t>(payload.at("TripleChainRxPacketDuration").int64Value().value_or(-1));
    got.dspProcessingDuration = static_cast<uint32_t>(payload.at("DSPProcessingDuration").int64Value().value_or(-1));
    got.txDuration = static_cast<uint32_t>(payload.at("TxDuration").int64Value().value_or(-1));
    // The two packet counts are 16 bits wide, so here the -1 fallback becomes 65535.
    got.receivedPacketsCount = static_cast<uint16_t>(payload.at("ReceivedPacketsCount").int64Value().value_or(-1));
    got.transmittedPacketsCount =
        static_cast<uint16_t>(payload.at("TransmittedPacketsCount").int64Value().value_or(-1));
    // As many entries as are read above, so the payload carries no key that went unchecked.
    EXPECT_EQ(payload.size(), 11u);
    expectSimulatorStats(got, before, after);
    // The activity has armed itself again for a full interval, which is what makes it repeat.
    EXPECT_EQ(daemon->timers->pending().front(), 30.0 * 60);
}

} // namespace
