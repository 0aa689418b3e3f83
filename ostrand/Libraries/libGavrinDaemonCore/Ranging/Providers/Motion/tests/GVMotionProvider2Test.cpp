/*
 * Exercises the motion provider against two kinds of manager: a simulated one that produces
 * samples in real time, and a fake one that delivers samples by hand and counts starts and stops.
 * Samples travel from the manager through the provider's queue and the proxy to a recording
 * consumer, where the tests read them. Because delivery is asynchronous, tests wait for a number
 * of samples or run an empty sync on the queue before they count. The last test covers teardown,
 * with samples still queued and with a live stream.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "GVMotionProvider2.h"
#include "ProviderTestSupport.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/testing/fake_motion.h"
#include "platform/testing/gate.h"
#include "sim/motion_source.h"

namespace {

using namespace std::chrono_literals;
using lumo::LumoMotionMessage;
using lumo::LumoMotionMessageType;
using platform::motion::DeviceMotion;

// Without an interval the optional stays empty, which suits every type but SetUpdateInterval,
// where the provider asserts a value.
LumoMotionMessage message(LumoMotionMessageType type, std::optional<double> interval = std::nullopt) {
    return LumoMotionMessage{type, interval};
}

// Holds what a provider needs around it. The tests keep the provider in a local variable, so it is
// destroyed before these members and its plain pointer to the proxy stays valid.
class MotionProviderTest : public ::testing::Test {
protected:
    MotionProviderTest() { proxy.setMeasurementConsumer(&consumer); }

    std::unique_ptr<GVMotionProvider2> make(std::shared_ptr<platform::motion::MotionManager> manager,
                                            double interval = 0.02) {
        return std::make_unique<GVMotionProvider2>(queue, &proxy, interval, std::move(manager));
    }

    platform::log::CaptureSink log;
    providertests::MotionConsumer consumer;
    lumo::proxyobjects::MotionProxyObject proxy{nullptr};
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("test.motion");
};

// A world whose device yaws, so that every sample differs.
std::shared_ptr<sim::World> yawingWorld() {
    return sim::World::create(sim::Scenario::parse(R"({"device": {"yaw": [{"time": 0, "deg": 0},
                                                                         {"time": 100, "deg": 1000}]}})"),
                              nullptr, {});
}

// Timestamps of the samples the consumer got, waiting for `count` of them.
std::vector<double> timestamps(const providertests::MotionConsumer &consumer, size_t count) {
    // A timeout is recorded as a failure but does not stop the helper, which still returns
    // whatever has arrived.
    EXPECT_TRUE(consumer.motions.waitFor(count, 10s));
    std::vector<double> out;
    for (const auto &m : consumer.motions.values()) {
        out.push_back(m.timestamp);
    }
    return out;
}

void expectSpacing(const std::vector<double> &stamps, size_t from, double interval) {
    // The first pair compared is from and from + 1, so the gap before sample from is left out.
    for (size_t i = from + 1; i < stamps.size(); ++i) {
        EXPECT_NEAR(stamps[i] - stamps[i - 1], interval, 1e-9) << "sample " << i;
        // On the interval's grid.
        EXPECT_NEAR(stamps[i] / interval, std::round(stamps[i] / interval), 1e-6) << "sample " << i;
    }
}

TEST_F(MotionProviderTest, TheSimulatedSourceSamplesOnTheIntervalsGridFromStartUntilStop) {
    const auto world = yawingWorld();
    auto manager = sim::SimulatedMotionManager::create(world);
    auto provider = make(manager);
    EXPECT_TRUE(provider->probe());
    EXPECT_DOUBLE_EQ(manager->deviceMotionUpdateInterval(), 0.02);

    // Dividing the ticks by 1e9 turns nanoseconds into seconds, the unit of the sample stamps.
    const double started = static_cast<double>(platform::clock::absoluteTicks()) / 1e9;
    EXPECT_TRUE(provider->relayToProvider(message(LumoMotionMessageType::Start)));
    std::vector<double> stamps = timestamps(consumer, 10);
    expectSpacing(stamps, 0, 0.02);
    EXPECT_GT(stamps.front(), started);
    EXPECT_LE(stamps.back(), static_cast<double>(platform::clock::absoluteTicks()) / 1e9);
    EXPECT_TRUE(log.contains("starting motion updates"));

    EXPECT_TRUE(provider->relayToProvider(message(LumoMotionMessageType::SetUpdateInterval, 0.05)));
    // Counted after the change, yet a sample from the old interval may still be on its way. The
    // spacing check therefore starts one sample later, at switched + 1, and the six samples waited
    // for leave at least four gaps to measure.
    const size_t switched = consumer.motions.size();
    stamps = timestamps(consumer, switched + 6);
    expectSpacing(stamps, switched + 1, 0.05);

    EXPECT_TRUE(provider->relayToProvider(message(LumoMotionMessageType::Stop)));
    // Lets samples already on the queue finish, so the count taken next is final if Stop worked.
    queue->sync([] {});
    const size_t stopped = consumer.motions.size();
    // Three intervals of 0.05 s, long enough for a stream that was still running to add samples.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(consumer.motions.size(), stopped);
    EXPECT_TRUE(log.contains("stopping motion updates"));
}

TEST_F(MotionProviderTest, ASampleBecomesAnEventAtItsTimeWithTheAttitudeWFirst) {
    // The attitude is given as x, y, z, w here, and its four values differ so that a wrong order
    // is noticed.
    const DeviceMotion sample{12.5, {1, 2, 3}, {4, 5, 6}, {0.1, 0.2, 0.3, 0.9}};
    const lumo::LumoMotionEvent event = GVMotionProvider2::motionEvent(sample);
    EXPECT_EQ(event.type, lumo::LumoMotionEvent::Type::DeviceMotionUpdate);
    EXPECT_EQ(event.time, 12.5);
    const lumo::LumoDeviceMotion expected{12.5, {1, 2, 3}, {4, 5, 6}, {0.9, 0.1, 0.2, 0.3}};
    EXPECT_EQ(event.device_motion_update, expected);

    // The same sample now takes the full path through Start, the queue and the proxy, and must
    // arrive equal to the direct conversion.
    auto manager = std::make_shared<platform::testing::FakeMotionManager>();
    auto provider = make(manager);
    provider->relayToProvider(message(LumoMotionMessageType::Start));
    ASSERT_TRUE(manager->deliver(sample, std::nullopt));
    ASSERT_TRUE(consumer.motions.waitFor(1));
    EXPECT_EQ(consumer.motions.values()[0], expected);
}

TEST_F(MotionProviderTest, ErrorsAndEmptySamplesAreLoggedAndDropped) {
    auto manager = std::make_shared<platform::testing::FakeMotionManager>();
    auto provider = make(manager);
    provider->relayToProvider(message(LumoMotionMessageType::Start));
    const platform::ErrorValue error{"com.quenta.motion", 104, nullptr};
    // A sample is present beside the error, which shows that the error wins.
    manager->deliver(DeviceMotion{}, error);
    manager->deliver(std::nullopt, std::nullopt);
    manager->deliver(DeviceMotion{1.0, {}, {}, {}}, std::nullopt); // updates go on
    ASSERT_TRUE(consumer.motions.waitFor(1));
    // The good sample was delivered last; once the queue is drained, a count of exactly one shows
    // that the two before it were dropped.
    queue->sync([] {});
    EXPECT_EQ(consumer.motions.size(), 1u);
    EXPECT_TRUE(log.contains(platform::log::Level::Fault,
                             "error receiving DeviceMotion: Error Domain=com.quenta.motion Code=104"));
    EXPECT_TRUE(log.contains(platform::log::Level::Error, "Motion is also nil"));
}

TEST_F(MotionProviderTest, RelaysDriveTheManagerAndOnlyTheUnspecifiedOneFails) {
    auto manager = std::make_shared<platform::testing::FakeMotionManager>();
    auto provider = make(manager, 0.02);
    EXPECT_TRUE(provider->start());
    EXPECT_TRUE(provider->stop());
    EXPECT_EQ(manager->starts + manager->stops, 0); // the service provider's start and stop touch nothing

    struct Case {
        LumoMotionMessage message;
        bool result;
        int starts;
        int stops;
    };
    // The cases share one manager, so the expected counts are running totals and the order of the
    // rows matters. The value 7 lies outside the enumeration: it is accepted without effect,
    // unlike Unspecified.
    const Case cases[] = {
        {message(LumoMotionMessageType::Unspecified), false, 0, 0},
        {message(static_cast<LumoMotionMessageType>(7)), true, 0, 0},
        {message(LumoMotionMessageType::Start), true, 1, 0},
        {message(LumoMotionMessageType::Start), true, 2, 0}, // started again, no flag of its own
        {message(LumoMotionMessageType::Stop), true, 2, 1},
        {message(LumoMotionMessageType::Stop), true, 2, 2},
        {message(LumoMotionMessageType::SetUpdateInterval, 0.05), true, 2, 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(provider->relayToProvider(c.message), c.result);
        EXPECT_EQ(manager->starts, c.starts);
        EXPECT_EQ(manager->stops, c.stops);
    }
    // Left by the last row, in place of the 0.02 given at construction.
    EXPECT_DOUBLE_EQ(manager->deviceMotionUpdateInterval(), 0.05);
    EXPECT_TRUE(log.contains(platform::log::Level::Error, "Message type LumoMotionMessageType::Unspecified"));

    // The provider asks the manager on each probe and does not remember the first answer.
    manager->available = false;
    EXPECT_FALSE(provider->probe());
    manager->available = true;
    EXPECT_TRUE(provider->probe());
}

TEST_F(MotionProviderTest, ProgramErrorsEndTheProcess) {
    // This style runs each death test in a freshly started process, which suits a fixture that may
    // already have queue threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto manager = std::make_shared<platform::testing::FakeMotionManager>();
    // Each of the three constructions has one bad argument, and the text expected names the
    // condition that failed.
    EXPECT_DEATH(GVMotionProvider2(queue, nullptr, 0.02, manager), "motionProxyObject");
    EXPECT_DEATH(GVMotionProvider2(nullptr, &proxy, 0.02, manager), "dispatchQueue");
    EXPECT_DEATH(GVMotionProvider2(queue, &proxy, 0, manager), "updateInterval != 0");
    auto provider = make(manager);
    EXPECT_DEATH(provider->relayToProvider(message(LumoMotionMessageType::SetUpdateInterval)),
                 "msg.update_interval.has_value\\(\\)");
}

TEST_F(MotionProviderTest, NoSampleReachesTheProxyOnceTheProviderIsGone) {
    // Samples already queued behind a busy queue when the provider goes.
    auto manager = std::make_shared<platform::testing::FakeMotionManager>();
    auto provider = make(manager);
    provider->relayToProvider(message(LumoMotionMessageType::Start));
    // The gate keeps the queue busy, so the three samples delivered below cannot run before the
    // provider is destroyed.
    platform::testing::Gate gate;
    queue->async([&] { gate.enterAndWait(); });
    ASSERT_TRUE(gate.waitEntered());
    for (int i = 0; i < 3; ++i) {
        manager->deliver(DeviceMotion{static_cast<double>(i), {}, {}, {}}, std::nullopt);
    }
    // Destruction must wait for the held queue, because the destructor syncs on it after stopping
    // the updates.
    EXPECT_TRUE(gate.actionWaitsForHeldThread([&] { provider.reset(); }));
    queue->sync([] {});
    EXPECT_EQ(manager->stops, 1);
    // None of the three may arrive, although they were delivered before the reset: stopping comes
    // before the drain, so they are expected to be discarded instead of run.
    EXPECT_EQ(consumer.motions.size(), 0u);

    // A running simulated stream, at a fast pace.
    const auto world = yawingWorld();
    // At 0.002 s a sample is due every 2 ms, so a sample may well be under way when the reset
    // comes.
    provider = make(sim::SimulatedMotionManager::create(world), 0.002);
    provider->relayToProvider(message(LumoMotionMessageType::Start));
    ASSERT_TRUE(consumer.motions.waitFor(5));
    provider.reset();
    // Read straight after the reset, with no wait, because the count must already be final. The 50
    // ms that follow would fit about 25 more samples.
    const size_t gone = consumer.motions.size();
    std::this_thread::sleep_for(50ms);
    queue->sync([] {});
    EXPECT_EQ(consumer.motions.size(), gone);
}

} // namespace
