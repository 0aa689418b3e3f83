// The simulated device's platform sources: device motion from the world's geometry, Bluetooth
// from the scenario's section, and the coexistence manager, as the device installs them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bluetooth.h"
#include "platform/messaging.h"
#include "platform/motion.h"
#include "platform/testing/temp_root.h"
#include "sim/bluetooth_source.h"
#include "sim/device.h"
#include "sim/motion_source.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
// Keyframes are in degrees and rotation rates in radians: 10 degrees a second is 10 * kPi / 180,
// about 0.1745.
constexpr double kPi = 3.14159265358979323846;

std::shared_ptr<World> worldOf(const char *json) { return World::create(Scenario::parse(json), nullptr, {}); }

TEST(SimulatedMotion, RatesAndAccelerationsComeFromTheKeyframesInTheBodyFrame) {
    // Yawing at 10 deg/s (towards west: about world up, which is the body's z), moving north at
    // 1 m/s, then east from t = 1.
    const auto world = worldOf(R"({"device": {
        "yaw": [{"time": 0, "deg": 0}, {"time": 10, "deg": 100}],
        "position": [{"time": 0, "x": 0, "y": 0, "z": 0}, {"time": 1, "x": 0, "y": 1, "z": 0},
                     {"time": 2, "x": 1, "y": 1, "z": 0}]}})");
    const double h = 0.02;
    // Half-way through the first second the velocity is constant, so the user acceleration is
    // zero, and the yaw has reached 0.5 * 10 = 5 degrees. Gravity is not part of this
    // acceleration, or its length would be far from 0.
    const auto cruising = deviceMotionAt(*world, 0.5, h);
    EXPECT_NEAR(cruising.rotationRate.x, 0, 1e-9);
    EXPECT_NEAR(cruising.rotationRate.y, 0, 1e-9);
    EXPECT_NEAR(cruising.rotationRate.z, 10 * kPi / 180, 1e-9);
    EXPECT_NEAR(std::hypot(cruising.userAcceleration.x, cruising.userAcceleration.y, cruising.userAcceleration.z), 0,
                1e-6);
    // Attitude: 5 degrees of yaw about up from the identity of a level device looking north,
    // world from body, in the platform's order x y z w.
    const Quaternion expected = axisAngle({0, 0, 1}, 5);
    // Compared by component, so the sign counts: q and -q are the same turn, yet just one of them
    // passes. For 5 degrees about z the half angle gives z = sin 2.5, about 0.0436, and w about
    // 0.9990.
    EXPECT_NEAR(cruising.attitude.x, expected.x, 1e-9);
    EXPECT_NEAR(cruising.attitude.y, expected.y, 1e-9);
    EXPECT_NEAR(cruising.attitude.z, expected.z, 1e-9);
    EXPECT_NEAR(cruising.attitude.w, expected.w, 1e-9);

    // Pitching up turns about the body's x, rolling about its y (the boresight).
    const auto pitching =
        deviceMotionAt(*worldOf(R"({"device": {"pitch": [{"time": 0, "deg": 0}, {"time": 10, "deg": 100}]}})"), 0.5, h);
    // At a pitch of 5 degrees the turning axis is still the body's x, so the whole rate stays on
    // one component.
    EXPECT_NEAR(pitching.rotationRate.x, 10 * kPi / 180, 1e-9);
    EXPECT_NEAR(pitching.rotationRate.y, 0, 1e-9);
    EXPECT_NEAR(pitching.rotationRate.z, 0, 1e-9);
    const auto rolling =
        deviceMotionAt(*worldOf(R"({"device": {"roll": [{"time": 0, "deg": 0}, {"time": 10, "deg": 100}]}})"), 0.5, h);
    EXPECT_NEAR(rolling.rotationRate.x, 0, 1e-9);
    EXPECT_NEAR(rolling.rotationRate.y, 10 * kPi / 180, 1e-9);
    EXPECT_NEAR(rolling.rotationRate.z, 0, 1e-9);

    // The turn at t = 1: one sample carries the whole velocity change, (1, -1) m/s in world x, y.
    const auto turn = deviceMotionAt(*world, 1.0, h);
    // Quaternion takes w first while the platform puts it last, so the components are reordered by
    // hand; passing them straight through would give another rotation.
    const Quaternion q{turn.attitude.w, turn.attitude.x, turn.attitude.y, turn.attitude.z};
    // The yaw is 10 degrees at t = 1, so the body's axes no longer match the world's. The
    // acceleration is turned back into the world before it is compared with the path.
    const Vec3 inWorld = rotate(q, Vec3{turn.userAcceleration.x, turn.userAcceleration.y, turn.userAcceleration.z});
    // Acceleration times the interval is the change of velocity: from (0, 1) to (1, 0) is (1, -1),
    // which over 0.02 s makes 50 m/s² on x and -50 on y.
    EXPECT_NEAR(inWorld.x * h, 1, 1e-6);
    EXPECT_NEAR(inWorld.y * h, -1, 1e-6);
    EXPECT_NEAR(inWorld.z, 0, 1e-6);
}

TEST(SimulatedMotion, AScenarioCanTakeDeviceMotionAway) {
    const auto with = worldOf("{}");
    const auto without = worldOf(R"({"device": {"motionAvailable": false}})");
    EXPECT_TRUE(SimulatedMotionManager::create(with)->isDeviceMotionAvailable());

    auto manager = SimulatedMotionManager::create(without);
    EXPECT_FALSE(manager->isDeviceMotionAvailable());
    // Written on the queue and read here, hence atomic.
    std::atomic<int> samples{0};
    auto queue = platform::DispatchQueue::create("test.motion");
    manager->setDeviceMotionUpdateInterval(0.005);
    manager->startDeviceMotionUpdates(queue, [&](const auto &, const auto &) { ++samples; });
    // Ten intervals of 5 ms, time enough for samples to show up if the start had any effect.
    std::this_thread::sleep_for(50ms);
    // Lets a handler that is already queued finish, so that it is counted and doesn't outlive the
    // locals it captures.
    queue->sync([] {});
    EXPECT_EQ(samples, 0);
}

TEST(SimulatedBluetooth, ARollAddsOneToTheAddressReadBigEndian) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        Bytes address;
        uint64_t rolls;
        Bytes expected;
    };
    // The address is one big-endian number of its own length, and carries run towards the front:
    // 300 is 0x012c, and 0x00ffff + 0x102 = 0x010101. A carry out of the first byte is dropped, so
    // ff ff wraps to 00 00, and an empty address stays empty.
    const Case cases[] = {
        {{0x11, 0x22, 0x33, 0x44, 0x55, 0x65}, 1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {{0x00, 0xff}, 1, {0x01, 0x00}},
        {{0xff, 0xff}, 1, {0x00, 0x00}},
        {{0x00, 0x00, 0x00}, 300, {0x00, 0x01, 0x2c}},
        {{0x00, 0xff, 0xff}, 0x102, {0x01, 0x01, 0x01}},
        {{}, 5, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(BluetoothSource::rolled(c.address, c.rolls), c.expected);
    }
}

// Keeps the key and the address of each notification in order, so a test can check the sequence of
// rolls and not just the last one.
class AddressWatcher : public platform::PropertyObserver {
public:
    void observeValueForKeyPath(const std::string &key, const platform::ObservableObject &object) override {
        // A cast to a reference throws if the notifying object is not a peripheral manager, so a
        // wrong sender can't pass unseen.
        const auto &manager = dynamic_cast<const platform::bluetooth::PeripheralManager &>(object);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The notification carries no value; the new address is read from the manager during
            // the callback, before the next roll replaces it.
            seen.push_back({key, manager.advertisingAddress()});
        }
        changed.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // At least `count`, because the address goes on rolling while the test waits. After 5 s
        // the answer is false.
        return changed.wait_for(lock, 5s, [&] { return seen.size() >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::optional<platform::Data>>> seen;
};

class StateWatcher : public platform::bluetooth::KSRangingDelegate {
public:
    void rangingDidUpdateState(platform::bluetooth::KSRanging &ranging) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The delegate is told that the state changed, not to what, so it asks the client at
            // once.
            states.push_back(ranging.state());
        }
        changed.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return states.size() >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> states;
};

TEST(SimulatedBluetooth, TheAddressRollsWithItsPeriodAndTheRangingStatesFollowTheTimeline) {
    BluetoothSection section;
    section.powerState = 4;
    section.address = std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x65};
    // A roll every 50 ms; the ranging states change at 20 and 100 ms after the start. The two
    // timelines are independent of each other.
    section.addressRollS = 0.05;
    section.rangingStates = {{0.02, 3}, {0.1, 2}};
    auto source = BluetoothSource::create(section);
    auto manager = source->peripheralManager();
    EXPECT_EQ(manager->state(), 4);
    EXPECT_EQ(manager->advertisingAddress(), section.address);
    auto watcher = std::make_shared<AddressWatcher>();
    // Added before the source starts, so seen[0] is sure to be the first roll.
    manager->addObserver(watcher, platform::bluetooth::kAdvertisingAddressKey);

    auto queue = platform::DispatchQueue::create("test.kestel");
    auto early = std::make_shared<StateWatcher>();
    auto earlyClient = source->rangingFactory()(early, queue);
    // Before the start no state is known. This first value is not announced to the delegate: the
    // list checked below begins with 3.
    EXPECT_EQ(earlyClient->state(), platform::bluetooth::kRangingStateUnknown);
    source->start();
    ASSERT_TRUE(watcher->waitFor(2));
    EXPECT_EQ(watcher->seen[0].first, platform::bluetooth::kAdvertisingAddressKey);
    // Each roll counts from the section's address: the last byte goes from 0x65 to 0x66, then to
    // 0x67.
    EXPECT_EQ(watcher->seen[0].second, BluetoothSource::rolled(*section.address, 1));
    EXPECT_EQ(watcher->seen[1].second, BluetoothSource::rolled(*section.address, 2));
    ASSERT_TRUE(early->waitFor(2));
    // Waits for the callback that is just notifying to return. The timeline has two entries, so
    // the list is then final.
    queue->sync([] {});
    EXPECT_EQ(early->states, (std::vector<int>{3, 2}));

    // A client made later hears the state the framework knows already.
    auto late = std::make_shared<StateWatcher>();
    auto lateClient = source->rangingFactory()(late, queue);
    ASSERT_TRUE(late->waitFor(1));
    // Just the current state 2 is delivered; the earlier 3 is not replayed.
    EXPECT_EQ(late->states, std::vector<int>{2});
    // Stopped before the observer is taken away, so the rolling has ended by then.
    source->stop();
    manager->removeObserver(watcher.get(), platform::bluetooth::kAdvertisingAddressKey);
}

TEST(SimulatedBluetooth, TheFirstEnablesFailAsTheScenarioSays) {
    BluetoothSection section;
    section.failingEnables = 2;
    auto source = BluetoothSource::create(section);
    auto queue = platform::DispatchQueue::create("test.kestel");
    // An empty weak pointer: this client has no delegate to tell, and the completions come through
    // the callbacks passed to each call.
    auto client = source->rangingFactory()(std::weak_ptr<platform::bluetooth::KSRangingDelegate>(), queue);
    // Needs no lock: the completions run one after another on the serial queue, and the test reads
    // the list after the sync.
    std::vector<bool> failed;
    for (int i = 0; i < 3; ++i) {
        client->enableRanging(true, [&](const std::optional<platform::ErrorValue> &error) {
            EXPECT_TRUE(queue->isCurrent());
            failed.push_back(error.has_value());
        });
    }
    std::optional<bool> enabled;
    // Asked after the three enables on the same queue, so the answer reflects the third one, which
    // succeeded. The optional tells a missing answer from a false one.
    client->isRangingEnabled([&](bool on, const std::optional<platform::ErrorValue> &) { enabled = on; });
    queue->sync([] {});
    EXPECT_EQ(failed, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(enabled, true);
    // Requests are counted whether they fail or not: two refused and one granted.
    EXPECT_EQ(source->enableRequests(), 3u);
}

TEST(SimulatedDevice, InstallsItsPlatformSourcesAndTakesThemAwayAgain) {
    platform::testing::TempStateRoot root;
    Device::Options options;
    options.scenario = Scenario::parse(R"({"device": {"motionAvailable": false},
                                           "bluetooth": {"powerState": 3, "address": "01:02"}})");
    options.booterPath = SIM_BOOTER_PATH;
    {
        auto device = Device::start(std::move(options));
        // The platform's own factory is used here, not the device's objects, which shows that the
        // device's sources stand behind it.
        EXPECT_FALSE(platform::motion::MotionManager::create()->isDeviceMotionAvailable());
        const auto manager = platform::bluetooth::PeripheralManager::create();
        EXPECT_EQ(manager->state(), 3);
        // The scenario's text "01:02" becomes two bytes; an address need not have six.
        EXPECT_EQ(manager->advertisingAddress(), (platform::Data{0x01, 0x02}));

        auto queue = platform::DispatchQueue::create("test.coex");
        auto connection = platform::messaging::createConnection(CoexManager::kServiceName, queue);
        connection->resume();
        connection->sendMessage({{"kMessageId", platform::Value(801)}});
        // Sending doesn't wait for delivery, so the test waits until the device's manager has the
        // message before it cancels the connection.
        ASSERT_TRUE(device->coexManager()->waitForReceived(1));
        connection->cancel();
    }
    // The device is destroyed at the end of the scope, and the factory falls back to a manager
    // that reports Bluetooth as unsupported.
    EXPECT_EQ(platform::bluetooth::PeripheralManager::create()->state(), platform::bluetooth::kManagerStateUnsupported);
    auto queue = platform::DispatchQueue::create("test.coex");
    auto connection = platform::messaging::createConnection(CoexManager::kServiceName, queue);
    std::atomic<bool> invalid{false};
    // Set before resume, since the error comes as an event on the queue: with the device gone
    // nobody serves this name, and creating the connection itself doesn't fail.
    connection->setEventHandler([&](const platform::Value &event) {
        invalid = platform::messaging::isConnectionError(event, platform::messaging::kConnectionInvalid);
    });
    connection->resume();
    // The check rests on resume having queued the event by the time it returns; the sync then runs
    // after it.
    queue->sync([] {});
    EXPECT_TRUE(invalid);
}

} // namespace
} // namespace sim
