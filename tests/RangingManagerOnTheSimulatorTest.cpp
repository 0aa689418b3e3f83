// The daemon's whole ranging stack in one process on the simulated device: a client object
// registers a peer-to-peer request for the default scenario's peer and receives client-ready
// raw and fused solutions through the ranging manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GVRangingDaemonStack.h"
#include "GVRangingManager.h"
#include "platform/testing/temp_root.h"
#include "sim/device.h"

namespace {

using namespace std::chrono_literals;
using lumo::serviceattributes::MeasurementType;

// The same address as the bytes in peerToPeerRequest, which stand lowest first: 01 00 00 00 00 02
// and two zero bytes.
constexpr uint64_t kPeer = 0x020000000001; // the default scenario's peer
constexpr uint8_t kChannel9 = 1;
// Only a guard against hanging: each wait ends as soon as what it waits for has come.
constexpr auto kGenerous = 60s;

// Keeps whatever the manager delivers, in order of arrival. Each callback changes its list through
// change(), so a waiting test looks again after every delivery.
class RecordingClient : public GVRangingClientProtocol {
public:
    // Claims every callback, so that none is held back as not implemented.
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const platform::ErrorValue &error) override {
        change([&] { errors.push_back(error.localizedDescription().value_or("")); });
    }
    void rangingServiceDidUpdateState(uint64_t state) override {
        change([&] { states.push_back(state); });
    }
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &s) override {
        change([&] { solutions.insert(solutions.end(), s.begin(), s.end()); });
    }
    void rangingRequestDidUpdateStatus(uint64_t status) override {
        change([&] { statuses.push_back(status); });
    }

    // The predicate is called with the mutex held and reads the lists directly. It must not call
    // anything that locks the mutex again, which is why the test's predicates count in the lists
    // themselves.
    template <class P> bool waitFor(P done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kGenerous, done);
    }
    size_t count(uint64_t status) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(statuses.begin(), statuses.end(), status));
    }

    // Public because the test also takes it by hand while it walks the lists, which callbacks may
    // be extending at that moment.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> errors;
    std::vector<uint64_t> states, statuses;
    std::vector<GVLumoSolution> solutions;

private:
    template <class F> void change(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        changed.notify_all();
    }
};

lumo::LumoServiceRequest peerToPeerRequest() {
    lumo::LumoDeviceDescriptor peer;
    peer.type = 1;
    peer.lumo_mac_address = std::array<uint8_t, 8>{0x01, 0, 0, 0, 0, 0x02, 0, 0};
    lumo::LumoServiceRequest request = lumo::defaultPeerToPeerInitiatorRequest(peer);
    // Asks for both kinds of solution. The test tells them apart by variant: 0 is raw, 1 is fused.
    request.computation_preference = MeasurementType::RawAndSensorFusion;
    request.range_enable_params.rf_channel = kChannel9;
    return request;
}

lumo::LumoStartRangingOptions startOptions() {
    lumo::LumoStartRangingOptions options;
    // Taken from the request itself, so the start names the very peer that was registered.
    options.peer = peerToPeerRequest().peer;
    options.start_time_base = 1;
    return options;
}

TEST(RangingManagerOnTheSimulator, AClientRangesToThePeerStopsStartsAgainAndUnregisters) {
    platform::testing::TempStateRoot root;
    sim::Device::Options deviceOptions;
    deviceOptions.booterPath = SIM_BOOTER_PATH;
    // The device runs before the manager is built, because the manager's providers connect to its
    // sources.
    std::shared_ptr<sim::Device> device = sim::Device::start(deviceOptions);
    auto manager = std::make_unique<GVRangingManager>(GVRangingDaemonStackFactory());

    auto client = std::make_shared<RecordingClient>();
    auto adapter = std::make_shared<GVRangingManagerClient>(client);
    manager->connect(adapter);
    manager->probe(adapter);
    // Looks at the latest state, not at any earlier one, so a service that was ready and fell back
    // doesn't count.
    ASSERT_TRUE(client->waitFor([&] { return !client->states.empty() && client->states.back() == 2; }))
        << "the service provider never became ready";

    const auto ticket = manager->registerForService(adapter, peerToPeerRequest());
    // The first ticket of an empty table is 1. An empty optional is unequal to 1 as well, so the
    // dereferences below are sound.
    ASSERT_EQ(ticket, 1);
    ASSERT_TRUE(manager->startUserTriggeredRanging(adapter, *ticket, startOptions()));
    // Raw records every cycle, fused ones once the peer's track is confirmed.
    ASSERT_TRUE(client->waitFor([&] {
        const auto fused = std::count_if(client->solutions.begin(), client->solutions.end(),
                                         [](const GVLumoSolution &s) { return s.variant == 1; });
        return fused >= 3;
    }));
    {
        // Solutions keep coming while ranging runs, and an insertion could move the vector under
        // the loop.
        std::lock_guard<std::mutex> lock(client->mutex);
        for (const GVLumoSolution &s : client->solutions) {
            EXPECT_EQ(s.macAddr, kPeer);
            EXPECT_TRUE(s.hostContTimeValid);
            // Accepts 1.5 m to 4.5 m, which leaves room for noise around the 3 m expected.
            EXPECT_NEAR(s.range_m, 3.0, 1.5);
            // Variant 1 carries the RSSI when it came with the cycle's raw record, not when a
            // motion sample carried the solution forward.
            if (s.variant == 0) {
                EXPECT_TRUE(s.soiRssiValid);
            }
            // Holds both ways: a fused solution must have an azimuth and a raw one must not.
            EXPECT_EQ(s.azValid, s.variant == 1);
        }
        EXPECT_GT(std::count_if(client->solutions.begin(), client->solutions.end(),
                                [](const GVLumoSolution &s) { return s.variant == 0; }),
                  0);
        EXPECT_GT(std::count_if(client->solutions.begin(), client->solutions.end(),
                                [](const GVLumoSolution &s) { return s.variant == 1 && s.soiRssiValid; }),
                  0);
    }

    ASSERT_TRUE(manager->stopRanging(adapter, *ticket));
    // Status 2 is what the stop brings. Waiting for it keeps the restart from overtaking the stop.
    ASSERT_TRUE(client->waitFor([&] { return std::count(client->statuses.begin(), client->statuses.end(), 2) >= 1; }));
    ASSERT_TRUE(manager->startUserTriggeredRanging(adapter, *ticket, startOptions()));
    // The list is never cleared, so the first start accounts for one status 1 and the restart for
    // the second.
    ASSERT_TRUE(client->waitFor([&] { return std::count(client->statuses.begin(), client->statuses.end(), 1) >= 2; }));
    // Unregistering while ranging is on again means the chip's job has to be ended too, which the
    // next check looks for.
    ASSERT_TRUE(manager->unregisterForService(adapter, *ticket));

    const auto noJob = [&] {
        // At most 6000 looks 10 ms apart, about a minute. The count is read again afterwards, so
        // running out of time gives false.
        for (int i = 0; i < 6000 && device->supervisor()->jobCount() != 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return device->supervisor()->jobCount() == 0;
    };
    EXPECT_TRUE(noJob());
    // Once the invalidation has reached the manager, the table is empty and ticket 1 comes round.
    std::optional<GVRangingManager::Ticket> next;
    for (int i = 0; i < 600 && next != 1; ++i) {
        next = manager->registerForService(adapter, peerToPeerRequest());
        // While the old entry is still there a new request gets another number, such as 2. It is
        // handed back at once, or the attempts themselves would keep the table from emptying.
        if (next != 1 && next) {
            manager->unregisterForService(adapter, *next);
        }
        if (next != 1) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_EQ(next, 1);
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        EXPECT_TRUE(client->errors.empty()) << client->errors.front();
    }
    // The client leaves first, then the manager goes while the device it talks to is still
    // running, and the device last.
    manager->disconnect(adapter);
    manager.reset();
    device.reset();
}

} // namespace
