// The simulated device as the daemon meets it: the state root's layout, the booter library that
// boots the registry's chip, and ranging reports through the supervisor's user client and HID
// events, with timestamps on the chip's clock and faults at their scenario time.
#include "sim/device.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "LumoRangingRecords.h"
#include "harness.h"
#include "platform/hid.h"
#include "platform/lumo_booter.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/testing/temp_root.h"
#include "world_fixture.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// Callers get a device that runs in the test process with the booter library of this build. The
// chip's event delay is cut to 1 ms so that waits for its events stay short.
Device::Options fastDevice(Scenario scenario = Scenario::defaults()) {
    Device::Options options;
    options.scenario = std::move(scenario);
    options.booterPath = SIM_BOOTER_PATH;
    options.chip.eventDelay = std::chrono::milliseconds(1);
    return options;
}

// The supervisor's user client and a HID subscription, as the chip controller holds them.
class SupervisorClient {
public:
    // The HID subscription works before the supervisor exists; the user client opens on first use.
    SupervisorClient() {
        fClient = platform::hid::EventSystemClient::create(platform::hid::EventSystemClient::Type::Monitor);
        fClient->setDispatchQueue(fQueue);
        // Just the services with this usage page and usage are matched. Queue, matching and
        // handler are all set before activate, so no event can arrive at a client that is half
        // configured.
        fClient->setMatching({{platform::hid::kPrimaryUsagePageKey, platform::Value(0xFF00)},
                              {platform::hid::kPrimaryUsageKey, platform::Value(0x1B)}});
        fClient->setEventHandler([this](platform::hid::ServiceClient *, platform::hid::Event *event) {
            {
                // The handler runs on fQueue while the test thread searches fReports in waitFor,
                // so the bytes are copied in under the lock.
                std::lock_guard<std::mutex> lock(fMutex);
                fReports.push_back(event->data);
            }
            // Notified after the lock is released, so that the woken waiter doesn't block on it at
            // once.
            fChanged.notify_all();
        });
        fClient->activate();
    }
    ~SupervisorClient() {
        // The handler captures this. Cancelling stops new events and the empty sync lets a running
        // handler finish; without both, a late event could touch fReports or fMutex after they are
        // destroyed.
        fClient->cancel();
        fQueue->sync([] {});
    }

    // Returns the user client's status, or -1 with a recorded test failure when there is no
    // supervisor to open. The connection is kept for later calls; after a failed open the next
    // call tries again.
    int32_t call(uint32_t selector, uint32_t type, const std::vector<uint8_t> &input) {
        if (!fConnection) {
            auto service = platform::registry::getMatchingService(platform::registry::nameMatching("lumo-supervisor"));
            if (!service || service->openUserClient(0, fConnection) != 0) {
                ADD_FAILURE() << "no supervisor";
                return -1;
            }
        }
        // The type travels as the one scalar argument and the payload as the structure input. The
        // output buffer is there for the call and its content is dropped.
        const uint64_t scalar = type;
        std::vector<uint8_t> buffer(1024, 0);
        size_t size = buffer.size();
        return fConnection->callMethod(selector, {&scalar, 1}, input, buffer.data(), &size);
    }
    // Waits for the first report that `wanted` accepts.
    std::optional<std::vector<uint8_t>> waitFor(const std::function<bool(const std::vector<uint8_t> &)> &wanted) {
        // Searches from the oldest report on each wake-up, so one that arrived before the call is
        // found too. Reports are not consumed: a second call with the same condition returns the
        // same report. The result is empty after kGenerous. `wanted` runs with fMutex held, so it
        // must not call waitFor again.
        std::unique_lock<std::mutex> lock(fMutex);
        std::optional<std::vector<uint8_t>> found;
        fChanged.wait_for(lock, testing::kGenerous, [&] {
            for (const auto &r : fReports) {
                if (wanted(r)) {
                    // A copy, since a later push_back may move the stored reports once the lock is
                    // gone.
                    found = r;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::shared_ptr<platform::registry::UserClient> fConnection;
    // Initialised before the constructor's body hands it to the client, and declared before
    // fClient so that it is destroyed after it.
    std::shared_ptr<platform::DispatchQueue> fQueue = platform::DispatchQueue::create("sim.test.SensorQueue");
    std::shared_ptr<platform::hid::EventSystemClient> fClient;
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::vector<std::vector<uint8_t>> fReports;
};

// The length is compared first, so u32 reads the type from a report that surely has those bytes; a
// five-byte report as in the fault test is turned down here.
bool isReportType(const std::vector<uint8_t> &r, LumoSupervisorReportType type) {
    return r.size() == 146 && testing::u32(r, 0) == static_cast<uint32_t>(type);
}

TEST(Device, LaysOutTheStateRootAndItsBooterBootsTheRegistrysChip) {
    platform::testing::TempStateRoot root;
    auto device = Device::start(fastDevice());
    const fs::path booter = root.path() + Device::kBooterPath;
    ASSERT_TRUE(fs::is_symlink(booter));
    EXPECT_TRUE(fs::equivalent(booter, SIM_BOOTER_PATH));
    EXPECT_TRUE(fs::is_regular_file(root.path() + Device::kFirmwarePath));
    struct stat st {};
    ASSERT_EQ(::stat((root.path() + Device::kStateFolder).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits from the mode and leaves the permissions: the owner alone
    // may enter the state folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_directory(root.path() + Device::kLogFolder));

    // The constant is a path as the daemon knows it; resolvePath places it under the temporary
    // root, where the symlink checked above lies.
    void *handle = dlopen(platform::resolvePath(Device::kBooterPath).c_str(), RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto allocate = reinterpret_cast<LumoBooterAllocateFn>(dlsym(handle, "LumoBooterAllocate"));
    auto boot = reinterpret_cast<LumoBooterBootChipFn>(dlsym(handle, "LumoBooterBootChip"));
    auto destroy = reinterpret_cast<LumoBooterDestroyFn>(dlsym(handle, "LumoBooterDestroy"));
    // Checked before the first call, since dlsym gives null for a name the library lacks.
    ASSERT_TRUE(allocate && boot && destroy);
    LumoBooterRef ref = nullptr;
    ASSERT_TRUE(allocate(&ref));
    uint32_t state = 0;
    uint32_t status = 0;
    // Still in its boot ROM: starting the device doesn't boot the chip, so the Running state below
    // is the booter's doing.
    EXPECT_EQ(device->chip()->firmwareState(), FirmwareState::BootROM);
    EXPECT_EQ(boot(ref, &state, &status), 0);
    EXPECT_EQ(device->chip()->firmwareState(), FirmwareState::Running);
    EXPECT_TRUE(destroy(ref));
    // Closed last, because the three function pointers point into the library.
    dlclose(handle);

    // The registry's chip is the device's.
    testing::DriverHarness driver;
    ASSERT_TRUE(driver.connect());
    platform::Dictionary times;
    EXPECT_EQ(driver.driver->timeSync(times), 0);
}

TEST(Device, OnePerProcessAndNothingStartsFromABadScenario) {
    platform::testing::TempStateRoot root;
    {
        auto device = Device::start(fastDevice());
        // The second start is refused while the first device lives; leaving the scope makes room
        // for the next one.
        EXPECT_THROW(Device::start(fastDevice()), std::runtime_error);
    }
    auto again = Device::start(fastDevice()); // the first is gone
    // Gone before the bad starts below, which would otherwise fail for the device still running
    // rather than for their own options.
    again.reset();

    const std::string bad = root.path() + "/bad.json";
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // device reads it.
    std::ofstream(bad) << R"({"peers": [{"mac": "nope"}]})";
    Device::Options options = fastDevice();
    // fastDevice fills in a parsed scenario; it is cleared so that the file is the one source.
    options.scenario.reset();
    options.scenarioPath = bad;
    EXPECT_THROW(Device::start(options), ScenarioError);
    // The failed start left no chip in the registry for a driver to match.
    EXPECT_FALSE(platform::registry::getMatchingService(platform::registry::nameMatching("lumo")));

    options.scenarioPath = root.path() + "/missing.json";
    EXPECT_THROW(Device::start(options), ScenarioError);
    // Without the missing file, the booter path is the one bad option left.
    options.scenarioPath.reset();
    options.booterPath = root.path() + "/no-booter.so";
    EXPECT_THROW(Device::start(options), std::runtime_error);
}

// A job created and started through the user client ranges once the supervisor owns the chip;
// the report's chip time lies between two time syncs taken around it.
TEST(Device, RangesThroughTheSupervisorOnTheChipsClock) {
    platform::testing::TempStateRoot root;
    auto device = Device::start(fastDevice());
    uint32_t a = 0;
    uint32_t b = 0;
    ASSERT_EQ(device->chip()->boot(a, b), 0);
    testing::DriverHarness driver;
    ASSERT_TRUE(driver.connect());
    // Reads the chip's clock in ticks through the driver, which is a different path from the
    // supervisor's report that it is compared with.
    auto lumoTime = [&] {
        platform::Dictionary times;
        EXPECT_EQ(driver.driver->timeSync(times), 0);
        return static_cast<uint64_t>(*times["lumo_time"].int64Value());
    };

    // Subscribed before the job exists, so its first report can't slip past.
    SupervisorClient client;
    auto job = testing::pointToShareJob(1);
    const uint64_t before = lumoTime();
    // Ownership comes first, then the job's creation, then its trigger: the supervisor ranges on a
    // chip it owns, and a trigger needs a job to start.
    ASSERT_EQ(client.call(Supervisor::kSetProperty, World::kOwnershipProperty, {1}), 0);
    ASSERT_EQ(client.call(Supervisor::kCommand, 33, job.createPacket), 0);
    ASSERT_EQ(client.call(Supervisor::kCommand, 34, job.trigger), 0);
    const auto report = client.waitFor([](const std::vector<uint8_t> &r) {
        return isReportType(r, LumoSupervisorReportType::NewMeasurement) && testing::u32(r, 4) == 0;
    });
    const uint64_t after = lumoTime();
    ASSERT_TRUE(report.has_value());
    const auto packet = LumoSupervisorReportPacket::decode(*report);
    ASSERT_TRUE(packet);
    const auto &m = std::get<AOPLumoMeasurement>(packet->body);
    const lumo::RangeResult r(lumo::RangeResultSource::Firmware, m.ticketId,
                              std::vector<uint8_t>(m.chipMessage.begin(), m.chipMessage.end()), 0);
    EXPECT_EQ(r.ticketId, 1);
    EXPECT_EQ(r.macAddress, device->scenario().peers[0].mac);
    // The event's time is in seconds and the clock counts 3.84e7 ticks a second, so 0.5 s is
    // 19200000 ticks. Rounding matters: truncating a product just below a whole number would lose
    // a tick and could fall under `before`.
    const auto ticks = static_cast<uint64_t>(std::llround(r.rangeResultEvent.timestampSec * 3.84e7));
    EXPECT_GE(ticks, before);
    EXPECT_LE(ticks, after);
    // The world's own record of what it ranged. Its first entry must describe the same range as
    // the first report: same ticket, same cycle, same time.
    const auto truth = device->world()->truthSince(0);
    ASSERT_FALSE(truth.empty());
    EXPECT_EQ(truth.front().ticket, 1);
    EXPECT_EQ(truth.front().cycle, r.rangeResultEvent.cycleIndex);
    // One tick of slack covers the way from ticks to seconds and back.
    EXPECT_NEAR(truth.front().chipTicks, ticks, 1);
    EXPECT_GT(truth.front().scenarioTime, 0);
}

// Faults happen at their scenario time, through the device's own paths.
TEST(Device, FaultsHappenAtTheirTime) {
    platform::testing::TempStateRoot root;
    Scenario s = Scenario::parse(R"({
        "faults": [{"time": 0.05, "kind": "report", "bytes": "e8 00 00 00 2a"},
                   {"time": 0.1, "kind": "chipCrash", "reason": "scenario crash"}]
    })");
    // Made before the device, as its subscription needs no supervisor: the report due at 0.05 s
    // would be lost to a client that came too late.
    SupervisorClient client;
    auto device = Device::start(fastDevice(s));
    uint32_t a = 0;
    uint32_t b = 0;
    ASSERT_EQ(device->chip()->boot(a, b), 0);
    const auto started = std::chrono::steady_clock::now();
    // Length and first byte pick out the injected report; the comparison below then checks that
    // the scenario's hex text arrived byte for byte.
    const auto report = client.waitFor([](const std::vector<uint8_t> &r) { return r.size() == 5 && r[0] == 0xe8; });
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, (std::vector<uint8_t>{0xe8, 0, 0, 0, 0x2a}));
    // A fatal crash moves the firmware to its log collection.
    while (device->chip()->firmwareState() == FirmwareState::Running &&
           std::chrono::steady_clock::now() - started < testing::kGenerous) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(device->chip()->firmwareState(), FirmwareState::LogCollectionInProgress);
    // The crash is due at 0.1 s of scenario time, a clock that may have begun before `started` was
    // taken, so the bound asks for half of that.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
}

} // namespace
} // namespace sim
