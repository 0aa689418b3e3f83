// The simulated device's compass: the boresight's heading and the gravity in the body frame,
// from the world's attitude and the scenario's compass section.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/motion.h"
#include "sim/motion_source.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using platform::motion::kReferenceFrameXArbitraryZVertical;
using platform::motion::kReferenceFrameXMagneticNorthZVertical;
using platform::motion::kReferenceFrameXTrueNorthZVertical;

// What a scenario leaves out, such as the declination in some tests here, is left to
// Scenario::parse to fill in, so a test writes down just the values it checks.
std::shared_ptr<World> worldOf(const std::string &json) { return World::create(Scenario::parse(json), nullptr, {}); }

TEST(SimulatedCompass, HeadingsOfTheBoresightInEachFrame) {
    // Yaw turns the boresight from north towards west; the compass reads 3 degrees east declination.
    const struct {
        double yaw, pitch;
        int frame;
        // In the true north frame the heading is minus the yaw, wrapped into a circle: yaw 30
        // gives 330. The magnetic frame subtracts the declination too: yaw 0 gives 0 - 3, so 357,
        // and yaw -30 gives 30 - 3 = 27. An accuracy of -1 marks a heading that means nothing, and
        // the heading is then 0: the arbitrary frame has no north, and a vertical boresight has no
        // horizontal direction.
        double heading, accuracy;
    } cases[] = {
        {0, 0, kReferenceFrameXTrueNorthZVertical, 0, 7},
        {30, 0, kReferenceFrameXTrueNorthZVertical, 330, 7},
        {-30, 0, kReferenceFrameXTrueNorthZVertical, 30, 7},
        {-90, 45, kReferenceFrameXTrueNorthZVertical, 90, 7},
        {0, 0, kReferenceFrameXMagneticNorthZVertical, 357, 7},
        {-30, 0, kReferenceFrameXMagneticNorthZVertical, 27, 7},
        {-30, 0, kReferenceFrameXArbitraryZVertical, 0, -1},
        {0, 90, kReferenceFrameXTrueNorthZVertical, 0, -1}, // looking straight up
    };
    for (const auto &c : cases) {
        const auto world = worldOf(
            R"({"compass": {"declinationDeg": 3, "headingAccuracyDeg": 7}, "device": {"yaw": [{"time": 0, "deg": )" +
            std::to_string(c.yaw) + R"(}], "pitch": [{"time": 0, "deg": )" + std::to_string(c.pitch) + "}]}}");
        // The single keyframe at time 0 holds for later times, so the sample at time 1 still sees
        // the case's yaw and pitch.
        const auto motion = deviceMotionAt(*world, 1, 0.01, c.frame);
        EXPECT_NEAR(motion.heading, c.heading, 1e-9) << c.yaw << " " << c.pitch << " frame " << c.frame;
        EXPECT_EQ(motion.headingAccuracy, c.accuracy) << c.yaw << " " << c.pitch << " frame " << c.frame;
        // The tolerance above would accept -1e-10 for an expected 0, so the half-open range [0,
        // 360) is checked by itself.
        EXPECT_GE(motion.heading, 0);
        EXPECT_LT(motion.heading, 360);
    }
}

TEST(SimulatedCompass, GravityIsTheWorldsDownInTheBodyFrame) {
    // At rest the body's z axis points up; raising the boresight by 90 degrees puts down on -y.
    const struct {
        double pitch, roll;
        // A vector of length 1. Roll turns the body about y: at 90 degrees its x axis points down,
        // which gives (1, 0, 0).
        platform::motion::Vector3 gravity;
    } cases[] = {{0, 0, {0, 0, -1}}, {90, 0, {0, -1, 0}}, {-90, 0, {0, 1, 0}}, {0, 90, {1, 0, 0}}};
    for (const auto &c : cases) {
        const auto world = worldOf(R"({"device": {"pitch": [{"time": 0, "deg": )" + std::to_string(c.pitch) +
                                   R"(}], "roll": [{"time": 0, "deg": )" + std::to_string(c.roll) + "}]}}");
        // No frame is passed: reference frames with a vertical z differ by a turn about the
        // vertical, which leaves down where it was in the body.
        const auto g = deviceMotionAt(*world, 0, 0.01).gravity;
        EXPECT_NEAR(g.x, c.gravity.x, 1e-9) << c.pitch << " " << c.roll;
        EXPECT_NEAR(g.y, c.gravity.y, 1e-9) << c.pitch << " " << c.roll;
        EXPECT_NEAR(g.z, c.gravity.z, 1e-9) << c.pitch << " " << c.roll;
    }
}

TEST(SimulatedCompass, UpdatesInAFrameKeepTheLatestSampleUntilStopped) {
    const auto world = worldOf(R"({"compass": {"headingAccuracyDeg": 4},
        "device": {"yaw": [{"time": 0, "deg": -45}]}})");
    auto manager = SimulatedMotionManager::create(world);
    manager->setDeviceMotionUpdateInterval(0.005);
    // Frame 0 stands for no updates running, before the start and again after the stop.
    EXPECT_EQ(manager->attitudeReferenceFrame(), 0);
    manager->startDeviceMotionUpdatesUsingReferenceFrame(kReferenceFrameXTrueNorthZVertical);
    EXPECT_EQ(manager->attitudeReferenceFrame(), kReferenceFrameXTrueNorthZVertical);
    // Four intervals of 5 ms, enough for a sample to be there. No handler is given, so the test
    // has to ask the manager for it.
    std::this_thread::sleep_for(20ms);
    auto sample = manager->deviceMotion();
    ASSERT_TRUE(sample);
    EXPECT_NEAR(sample->heading, 45, 1e-9);
    EXPECT_EQ(sample->headingAccuracy, 4);
    // Stamped on the interval's grid.
    EXPECT_NEAR(std::fmod(sample->timestamp / 0.005 + 0.5, 1.0), 0.5, 1e-6);
    // Stopping drops the kept sample along with the frame, so a caller can't read a stale heading
    // afterwards.
    manager->stopDeviceMotionUpdates();
    EXPECT_FALSE(manager->deviceMotion());
    EXPECT_EQ(manager->attitudeReferenceFrame(), 0);
}

TEST(SimulatedCompass, ADeviceWithoutMotionSaysSoWhenUpdatesStart) {
    auto manager = SimulatedMotionManager::create(worldOf(R"({"device": {"motionAvailable": false}})"));
    auto queue = platform::DispatchQueue::create("test.errors");
    // Atomic because the handler writes it on the queue while the test thread reads it; 0 means
    // that no error came.
    std::atomic<int64_t> code{0};
    manager->setErrorHandler(queue, [&](const platform::ErrorValue &error) {
        if (error.domain == platform::motion::kErrorDomain) {
            code = error.code;
        }
    });
    manager->startDeviceMotionUpdatesUsingReferenceFrame(kReferenceFrameXMagneticNorthZVertical);
    // An empty block on the serial queue returns after the blocks queued before it, so an error
    // reported during the start has reached the handler by now.
    queue->sync([] {});
    EXPECT_EQ(code, platform::motion::kErrorMotionNotAvailable);
    EXPECT_FALSE(manager->deviceMotion());
    // The failed start must not leave the requested frame behind, or the manager would look as if
    // it were running.
    EXPECT_EQ(manager->attitudeReferenceFrame(), 0);
}

} // namespace
} // namespace sim
