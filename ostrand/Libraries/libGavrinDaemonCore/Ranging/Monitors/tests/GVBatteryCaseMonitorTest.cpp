/*
 * Checks which handler calls the battery-case monitor makes for accessories found at start and for
 * later attach and detach notifications. Each test drives a registry, waits for the monitor's
 * queue to drain and compares the recorded calls. Work reaches the handler through that queue, so
 * a check is valid only after afterQueue() or sync(). The later tests cover races: notifications
 * from another thread, a monitor destroyed with one pending, and a case arriving while the list is
 * taken.
 */
#include "GVBatteryCaseMonitor.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/queue_recorder.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::AccessoryRegistry;
using namespace std::chrono_literals;

struct Call {
    bool attached;
    unsigned int second;
    bool operator==(const Call &) const = default;
};

// The handler it gives out captures this recorder by pointer, so the recorder must outlive every
// monitor that holds the handler.
class HandlerCalls : public platform::testing::QueueRecorder<Call> {
public:
    using QueueRecorder::QueueRecorder;
    GVBatteryCaseMonitoring::Handler handler() {
        return [this](bool attached, unsigned int second) { record({attached, second}); };
    }
};

// Member order matters here: root is in place before compliance resolves its file path, and
// monitor comes last so that it is destroyed before the recorder, registry and compliance object
// it works with.
struct Fixture {
    explicit Fixture(platform::DeviceType type = platform::DeviceType::W301)
        : compliance(type, kRegulatoryDefaultsSuite, platform::resolvePath(kRegulatoryAreaFile)) {}
    platform::testing::TempStateRoot root;
    LumoRegulatoryCompliance compliance;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("battery-case-test");
    std::shared_ptr<AccessoryRegistry> registry = std::make_shared<AccessoryRegistry>();
    HandlerCalls calls{queue};
    std::shared_ptr<GVBatteryCaseMonitor> monitor = GVBatteryCaseMonitor::initWithQueue(queue, registry, compliance);
};

constexpr const char *kCase = "BC-W301"; // the W301's own battery case

struct Attach {
    std::optional<std::string> model;
};
struct Detach {
    size_t attachIndex; // which of the accessories attached before, counting those at start
};
using Step = std::variant<Attach, Detach>;

TEST(BatteryCaseMonitor, ConnectedAccessoriesAndNotificationsToHandlerCalls) {
    // Accessories in atStart take the first indexes and each Attach step the next one. In the row
    // of other models, XK-1 is 0 and BC-M521 is 1, so Detach{0} and Detach{1} remove those two. In
    // the last row one case stays attached, yet the detach still gives a false: notifications are
    // reported one by one, not as a count of cases.
    const struct {
        const char *name;
        platform::DeviceType device;
        std::vector<std::optional<std::string>> atStart;
        std::vector<Step> steps;
        std::vector<Call> calls;
    } cases[] = {
        {"a case attached at start", platform::DeviceType::W301, {kCase}, {}, {{true, 0}}},
        {"a case attached at start, then reported again",
         platform::DeviceType::W301,
         {kCase},
         {Attach{kCase}},
         {{true, 0}, {true, 0}}},
        {"a case attached and detached",
         platform::DeviceType::W301,
         {},
         {Attach{kCase}, Detach{0}},
         {{true, 0}, {false, 0}}},
        {"other models come and go unheard",
         platform::DeviceType::W301,
         {"XK-1"},
         {Attach{"BC-M521"}, Attach{std::nullopt}, Attach{""}, Detach{0}, Detach{1}},
         {}},
        {"a model differing in case only", platform::DeviceType::W301, {"bc-w301"}, {Attach{"BC-w301"}}, {}},
        {"a model with more bytes", platform::DeviceType::W301, {}, {Attach{"BC-W301 "}, Attach{"BC-W30"}}, {}},
        {"the placeholder model on a device without a case",
         platform::DeviceType::Other,
         {"----"},
         {Attach{"----"}, Attach{kCase}},
         {}},
        {"two cases attached, one detached",
         platform::DeviceType::W301,
         {kCase},
         {Attach{kCase}, Detach{1}},
         {{true, 0}, {true, 0}, {false, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.device);
        std::vector<uint32_t> ids;
        // Attached before the start, so these can reach the handler only through the examination
        // of connected accessories.
        for (const auto &model : c.atStart) {
            ids.push_back(f.registry->attach(model));
        }
        f.monitor->setStateChangedHandler(f.calls.handler());
        EXPECT_TRUE(f.monitor->startMonitoring());
        EXPECT_TRUE(f.monitor->monitoring());
        // Without this wait the examination could run after the first steps and find accessories
        // that their own notifications report as well, which would double the calls.
        f.calls.afterQueue(); // the examination at start is done
        for (const Step &step : c.steps) {
            if (const auto *attach = std::get_if<Attach>(&step)) {
                ids.push_back(f.registry->attach(attach->model));
            } else {
                ASSERT_TRUE(f.registry->detach(ids.at(std::get<Detach>(step).attachIndex)));
            }
        }
        EXPECT_EQ(f.calls.afterQueue(), c.calls);
        EXPECT_EQ(f.calls.offQueue(), 0);
    }
}

TEST(BatteryCaseMonitor, NotificationsFromAnotherThreadAreHandledOnTheQueue) {
    Fixture f;
    f.monitor->setStateChangedHandler(f.calls.handler());
    ASSERT_TRUE(f.monitor->startMonitoring());
    f.calls.afterQueue();
    // The join guarantees that both registry calls have returned before the queue is drained and
    // the result compared.
    std::thread([&] {
        const uint32_t id = f.registry->attach(kCase);
        f.registry->detach(id);
    }).join();
    EXPECT_EQ(f.calls.afterQueue(), (std::vector<Call>{{true, 0}, {false, 0}}));
    EXPECT_EQ(f.calls.offQueue(), 0);
}

TEST(BatteryCaseMonitor, ASecondStartAddsNoObserver) {
    Fixture f;
    f.monitor->setStateChangedHandler(f.calls.handler());
    EXPECT_TRUE(f.monitor->startMonitoring());
    EXPECT_TRUE(f.monitor->startMonitoring());
    f.calls.afterQueue();
    f.registry->attach(kCase);
    // With two observers this single attach would be recorded twice.
    EXPECT_EQ(f.calls.afterQueue(), (std::vector<Call>{{true, 0}}));
}

TEST(BatteryCaseMonitor, WithoutAHandlerACaseIsOnlyLogged) {
    Fixture f;
    // The sink has to exist before the start to catch the examination's line, which says 0 because
    // nothing is attached yet.
    platform::log::CaptureSink sink;
    ASSERT_TRUE(f.monitor->startMonitoring());
    f.calls.afterQueue();
    f.registry->attach(kCase);
    f.calls.afterQueue();
    EXPECT_TRUE(sink.contains("examining 0 connected accessories"));
    EXPECT_TRUE(sink.contains("regulatory,bc,connected,accessory,"));
    EXPECT_TRUE(sink.contains("regulatory,bc,list,BC-W301"));
    EXPECT_TRUE(sink.contains("regulatory,bc,model,[BC-W301]"));
    EXPECT_TRUE(sink.contains("regulatory,bc,1"));
}

// A monitor that goes while notifications are on their way is not reached by them.
TEST(BatteryCaseMonitor, NotificationsAfterTheMonitorWentReachNothing) {
    Fixture f;
    int calls = 0;
    f.monitor->setStateChangedHandler([&](bool, unsigned int) { ++calls; });
    ASSERT_TRUE(f.monitor->startMonitoring());
    f.queue->sync([] {});
    // The queue is held while an attach is queued, and the monitor goes before it runs.
    std::mutex hold;
    std::unique_lock<std::mutex> held(hold);
    // The mutex is locked before this job is queued; the other way round the job could finish at
    // once and leave the queue free to handle the attach while the monitor still exists.
    f.queue->async([&] { std::lock_guard<std::mutex> wait(hold); });
    f.registry->attach(kCase);
    f.monitor.reset();
    held.unlock();
    // The first attach tests a notification already queued when the monitor goes, this one a
    // notification sent after it has gone.
    f.registry->attach(kCase);
    f.queue->sync([] {});
    EXPECT_EQ(calls, 0);
}

// An accessory that comes while the monitor looks at those already connected is heard: the
// monitor follows the notifications before it takes the list.
TEST(BatteryCaseMonitor, ACaseAttachedWhileTheListIsTakenIsHeard) {
    class ArrivesMeanwhile : public AccessoryRegistry {
    public:
        std::vector<platform::Accessory> connectedAccessories() override {
            // The list is copied before the attach, so the new case is missing from what the
            // monitor receives and only a notification can announce it. A monitor that began to
            // observe after taking the list would lose it.
            std::vector<platform::Accessory> before = AccessoryRegistry::connectedAccessories();
            attach(kCase);
            return before;
        }
    };
    platform::testing::TempStateRoot root;
    LumoRegulatoryCompliance compliance(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                        platform::resolvePath(kRegulatoryAreaFile));
    auto queue = platform::DispatchQueue::create("battery-case-test");
    HandlerCalls calls(queue);
    auto monitor = GVBatteryCaseMonitor::initWithQueue(queue, std::make_shared<ArrivesMeanwhile>(), compliance);
    monitor->setStateChangedHandler(calls.handler());
    ASSERT_TRUE(monitor->startMonitoring());
    // The attach happens inside the examination, so its notification may be queued behind the job
    // this call waits for. The second afterQueue() below waits for that notification.
    calls.afterQueue(); // the examination
    EXPECT_EQ(calls.afterQueue(), (std::vector<Call>{{true, 0}}));
}

TEST(BatteryCaseMonitorDeathTest, ANullQueueEndsTheProcess) {
    // This style starts the test program anew for the child instead of only forking, so threads
    // left by earlier tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    platform::testing::TempStateRoot root;
    LumoRegulatoryCompliance compliance(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                        platform::resolvePath(kRegulatoryAreaFile));
    EXPECT_DEATH(GVBatteryCaseMonitor::initWithQueue(nullptr, std::make_shared<AccessoryRegistry>(), compliance),
                 "Invalid parameter: queue must not be null");
}

} // namespace
