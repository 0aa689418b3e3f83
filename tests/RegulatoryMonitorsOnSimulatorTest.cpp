// The monitors on the simulated device's telephony and location, fed by a scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "GVBatteryCaseMonitor.h"
#include "GVLocationMonitor.h"
#include "GVMccMonitor.h"
#include "GVSystemSettingsMonitor.h"
#include "GridTile.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "sim/device.h"

namespace {

using Report = std::tuple<int, std::string, bool>;

// Polls every 10 ms for up to 1000 rounds, about ten seconds, and asks once more after the last
// sleep so that a change during it still counts. The predicate runs on the test's thread, so it
// must take the mutex itself for anything the handlers write.
template <class F> bool waitUntil(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class OnSimulator : public ::testing::Test {
protected:
    void startDevice(const char *json) {
        sim::Device::Options options;
        options.scenario = sim::Scenario::parse(json);
        options.booterPath = SIM_BOOTER_PATH;
        device = sim::Device::start(std::move(options));
    }
    // The empty block waits for the work queued before it, so that the device is let go only after
    // that work has run.
    ~OnSimulator() override {
        queue->sync([] {});
        device.reset();
    }

    // Declared first because db puts its file under root's path: members are built in this order
    // and destroyed in reverse, so the directory outlives the database.
    platform::testing::TempStateRoot root;
    LumoRegulatoryCompliance db{platform::DeviceType::W301, kRegulatoryDefaultsSuite, root.path() + "/reg.plist"};
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("test.onsim");
    std::shared_ptr<sim::Device> device;
    // Guards the vectors local to each test, which the monitors' handlers append to while the
    // test's thread polls them.
    std::mutex mutex;
};

TEST_F(OnSimulator, SimCodesAndTheirCountries) {
    startDevice(R"({"telephony": {"sims": [
        {"time": 0, "slot": 0, "mcc": "310", "mnc": "260"},
        {"time": 0, "slot": 1, "mcc": "208", "mnc": "01"},
        {"time": 2.0, "slot": 1, "mcc": null}]}})");
    std::vector<Report> reports;
    auto monitor = std::make_unique<GVMccMonitor>(
        queue,
        [&](GVMccMonitor::SimSlot s, const std::string &iso, bool last) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.emplace_back(static_cast<int>(s), iso, last);
        },
        db);
    queue->sync([&] { monitor->startMonitoring(); });
    // The report of a loss still names the country the slot had, with the flag set; it answers the
    // null mcc at 2.0 s, the scenario's last entry.
    const Report lost{1, "FR", true};
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(reports.begin(), reports.end(), lost) != reports.end();
    }));
    // Destroyed on its own queue, so no handler is running there meanwhile; the reports are then
    // read without the mutex.
    queue->sync([&] { monitor.reset(); });
    // The country answers come from the system's provider table; slot 1 loses its service. The
    // two slots answer in either order, and only changes are reported.
    const auto slot1Lost = std::find(reports.begin(), reports.end(), lost);
    const std::vector<Report> before(reports.begin(), slot1Lost);
    // The set ignores the order of the two slots but would also hide a repeat: US, US, FR gives
    // the same set, and only the size check below tells 3 from 2.
    EXPECT_EQ(std::set<Report>(before.begin(), before.end()), (std::set<Report>{{0, "US", false}, {1, "FR", false}}));
    EXPECT_EQ(before.size(), 2u);
}

TEST_F(OnSimulator, FixesArriveAtBestAccuracyOnly) {
    // The restricted box spans 48 to 49 and 2 to 3 degrees, so the fix at 48.5, 2.5 falls inside
    // it and the one at 10, 10 outside. The file is written before the monitor is built.
    gridtile::TileSpec spec;
    spec.restricted.push_back({48.0, 2.0, 49.0, 3.0});
    const std::string grid = platform::resolvePath(kGridTileFile);
    std::filesystem::create_directories(std::filesystem::path(grid).parent_path());
    ASSERT_TRUE(gridtile::writeFile(grid, *gridtile::buildTile(spec), nullptr));
    startDevice(R"({"location": {"authorization": 3, "fixes": [
        {"time": 0, "latitude": 48.5, "longitude": 2.5},
        {"time": 3.0, "latitude": 10, "longitude": 10, "accuracyM": 5, "altitudeM": 3}]}})");
    std::vector<std::string> regions;
    std::vector<bool> authorized;
    auto monitor = std::make_unique<GVLocationMonitor>(
        queue,
        [&](const std::string &region, bool, double) {
            std::lock_guard<std::mutex> lock(mutex);
            regions.push_back(region);
        },
        [&](bool a) {
            std::lock_guard<std::mutex> lock(mutex);
            authorized.push_back(a);
        },
        db);
    // Copies both vectors under one lock, so the checks work on a steady copy and the handlers are
    // never held up by them.
    auto snapshot = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::make_pair(regions, authorized);
    };
    queue->sync([&] { monitor->startMonitoring(); });
    // The authorization report shows that monitoring is under way; without this wait, an empty
    // region list would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return !snapshot().second.empty(); }));
    EXPECT_TRUE(snapshot().first.empty()); // bystander accuracy: no fix
    queue->sync([&] { monitor->upgradeMonitoring(); });
    ASSERT_TRUE(waitUntil([&] { return snapshot().first.size() >= 2; }));
    EXPECT_EQ(snapshot().first, (std::vector<std::string>{"_SPL::RM::DISABLED", "_SPL::RM::UNDETERMINED"}));
    EXPECT_EQ(snapshot().second.front(), true);
    queue->sync([&] { monitor.reset(); });
}

TEST_F(OnSimulator, AirplaneModeAndTheBatteryCaseFollowTheScenario) {
    startDevice(R"({"airplaneMode": [{"time": 0, "on": true}, {"time": 0.6, "on": false}],
        "batteryCase": [{"time": 0.2, "attached": true}, {"time": 0.2, "attached": true, "model": "X9"},
                        {"time": 0.4, "attached": false}]})");
    std::vector<GVAirplaneModeStatus> airplane;
    std::vector<bool> cases;
    auto settings = GVSystemSettingsMonitor::initWithQueue(queue);
    // Repeats of the same status are dropped, so the list holds changes only and its last entry is
    // the current status.
    settings->setAirplaneModeChangedHandler([&](GVAirplaneModeStatus s) {
        std::lock_guard<std::mutex> lock(mutex);
        if (airplane.empty() || airplane.back() != s) {
            airplane.push_back(s);
        }
    });
    auto batteryCase = GVBatteryCaseMonitor::initWithQueue(queue, platform::AccessoryManager::shared(), db);
    batteryCase->setStateChangedHandler([&](bool attached, unsigned int) {
        std::lock_guard<std::mutex> lock(mutex);
        cases.push_back(attached);
    });
    queue->sync([&] {
        ASSERT_TRUE(settings->startMonitoring());
        ASSERT_TRUE(batteryCase->startMonitoring());
    });
    // Both conditions are needed, as the case is gone at 0.4 s while airplane mode goes off only
    // at 0.6 s.
    auto done = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return cases.size() >= 2 && !airplane.empty() && airplane.back() == GVAirplaneModeOff;
    };
    ASSERT_TRUE(waitUntil(done));
    queue->sync([&] {
        settings.reset();
        batteryCase.reset();
    });
    // Airplane mode ends off; the device's own case comes and goes, the other model is no battery case.
    EXPECT_EQ(airplane.back(), GVAirplaneModeOff);
    // Three case entries in the scenario give two reports, since the X9 attached at 0.2 s adds
    // none.
    EXPECT_EQ(cases, (std::vector<bool>{true, false}));
    // Let go here and not in the destructor, because the accessory manager is shared and must be
    // seen empty once the device is gone. The scenario has no detach entry that names the X9. The
    // destructor's second reset does nothing.
    device.reset();
    EXPECT_TRUE(platform::AccessoryManager::shared()->connectedAccessories().empty());
}

} // namespace
