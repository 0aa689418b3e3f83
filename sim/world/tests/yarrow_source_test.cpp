// The simulated location service against a delegate, on the scenario's location section.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/yarrow.h"
#include "sim/yarrow_source.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using platform::yarrow::Fix;

// Callbacks arrive on the dispatch queue while the test body runs on its own thread, so one mutex
// guards both vectors and each callback signals the condition after appending.
struct Recorder : platform::yarrow::ManagerDelegate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> statuses;
    std::vector<Fix> fixes;
    void locationManagerDidChangeAuthorizationStatus(int status) override {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(status);
        changed.notify_all();
    }
    void locationManagerDidUpdateLocations(const std::vector<Fix> &update) override {
        std::lock_guard<std::mutex> lock(mutex);
        fixes.insert(fixes.end(), update.begin(), update.end());
        changed.notify_all();
    }
    void locationManagerDidFailWithError(const platform::ErrorValue &) override {}
    // The predicate runs with the mutex already held, so it reads the vectors directly and must
    // not lock again. The result is false only if the predicate still fails after 5 seconds. The
    // lock is gone on return, so a caller that reads the vectors afterwards takes it anew.
    template <class Pred> bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return pred(*this); });
    }
};

// The world gets neither a chip nor a supervisor, because these tests use only its scenario and
// its clock. Starting it here sets the zero point from which the times of the fixes count.
std::shared_ptr<World> worldOf(const char *json) {
    auto world = World::create(Scenario::parse(json), nullptr, {});
    world->start();
    return world;
}

TEST(SimulatedYarrow, AuthorizationPerIdentityAndTheRequestThatGrantsIt) {
    const auto world = worldOf(R"({"location": {"authorization": 0}})");
    auto service = SimulatedYarrow::create(world);
    auto queue = platform::DispatchQueue::create("test.location");
    auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>(), other = std::make_shared<Recorder>();
    auto managerA = service->createManager("com.quenta.a", a, queue);
    auto managerB = service->createManager("com.quenta.a", b, queue);
    auto managerOther = service->createManager("com.quenta.other", other, queue);
    ASSERT_TRUE(managerA && managerB && managerOther);
    managerA->requestWhenInUseAuthorization();
    managerA->requestWhenInUseAuthorization(); // asked once only
    // The empty block waits behind the callbacks queued so far, which is why the vectors can be
    // compared below without taking the lock.
    queue->sync([] {});
    EXPECT_EQ(a->statuses, (std::vector<int>{0, 4}));
    // The second manager never asks, yet sees the grant because it shares the identity of the
    // first. Each list starts with the status from before the request.
    EXPECT_EQ(b->statuses, (std::vector<int>{0, 4}));
    EXPECT_EQ(other->statuses, (std::vector<int>{0}));
    EXPECT_EQ(service->authorization("com.quenta.a"), 4);
    EXPECT_EQ(service->authorization("com.quenta.other"), 0);
}

TEST(SimulatedYarrow, UpdatesGiveTheLatestFixThenEachAtItsTime) {
    const auto world = worldOf(R"({"location": {"authorization": 4, "fixes": [
        {"time": 0, "latitude": 46.5, "longitude": 6.6, "accuracyM": 50},
        {"time": 0, "latitude": 46.52, "longitude": 6.63, "accuracyM": 8, "altitudeM": 495, "fixType": 2,
         "groundAltitudeM": 490, "groundUncertaintyM": 4},
        {"time": 0.2, "latitude": 47, "longitude": 7, "verticalAccuracyM": 3, "altitudeM": 500}]}})");
    auto service = SimulatedYarrow::create(world);
    auto queue = platform::DispatchQueue::create("test.location");
    auto recorder = std::make_shared<Recorder>();
    auto manager = service->createManager("com.quenta.a", recorder, queue);
    manager->setDesiredAccuracy(platform::yarrow::kAccuracyHundredMeters);
    manager->setGroundAltitudeEnabled(true);
    // Taken before updates start, as the upper bound for the first fix's timestamp.
    const double before = platform::Date::now().secondsSinceReferenceDate;
    manager->startUpdatingLocation();
    ASSERT_TRUE(recorder->waitFor([](Recorder &r) { return r.fixes.size() >= 2; }));
    manager->stopUpdatingLocation();
    std::lock_guard<std::mutex> lock(recorder->mutex);
    // Three fixes are listed but two arrive: the two at time 0 are both due at the start, and only
    // the later in the list, at 46.52, is delivered.
    ASSERT_EQ(recorder->fixes.size(), 2u);
    const Fix &first = recorder->fixes[0];
    EXPECT_EQ(first.latitude, 46.52);
    EXPECT_EQ(first.horizontalAccuracy, 8);
    EXPECT_EQ(first.altitude, 495);
    EXPECT_EQ(first.verticalAccuracy, 8); // the horizontal one, with an altitude
    EXPECT_EQ(first.fixType, 2);
    EXPECT_EQ(first.groundAltitude, (platform::yarrow::GroundAltitude{490, 4}));
    EXPECT_LE(first.timestamp.secondsSinceReferenceDate, before + 0.1);
    const Fix &second = recorder->fixes[1];
    EXPECT_EQ(second.latitude, 47);
    // The scenario gives this fix no horizontal accuracy, so 10 is the default being checked,
    // while its own vertical accuracy of 3 is kept.
    EXPECT_EQ(second.horizontalAccuracy, 10);
    EXPECT_EQ(second.verticalAccuracy, 3);
    EXPECT_FALSE(second.groundAltitude);
    // The fixes are 0.2 s apart in the scenario; asking for 0.15 leaves 50 ms of slack for
    // scheduling.
    EXPECT_GE(second.timestamp.secondsSinceReferenceDate, first.timestamp.secondsSinceReferenceDate + 0.15);
}

TEST(SimulatedYarrow, NothingArrivesOnceStopped) {
    const auto world = worldOf(R"({"location": {"fixes": [{"time": 0.1, "latitude": 1, "longitude": 2}]}})");
    auto service = SimulatedYarrow::create(world);
    auto queue = platform::DispatchQueue::create("test.location");
    auto recorder = std::make_shared<Recorder>();
    auto manager = service->createManager("com.quenta.a", recorder, queue);
    manager->startUpdatingLocation();
    manager->stopUpdatingLocation();
    // The fix is due at 0.1 s, so 250 ms takes the test well past it. The sync that follows
    // flushes a callback that might still be queued.
    std::this_thread::sleep_for(250ms);
    queue->sync([] {});
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_TRUE(recorder->fixes.empty());
    // The scenario names no authorization, so the one status seen is the default of 3.
    EXPECT_EQ(recorder->statuses, std::vector<int>{3});
}

} // namespace
} // namespace sim
