/*
 * Checks how GVRQMActivityManager registers one background activity, stores its check-ins and
 * turns a run into a PowerStatistics event, and how the ambrel functions build their events. The
 * fixture installs recorders for the background activities and the power log through process-wide
 * setters, before a manager is made, and removes them afterwards. A run goes from the activities
 * recorder through the manager's handler to FakeChip, and the chip's answer ends up in the power
 * log. The last test uses the platform's scheduler under manual time instead of the activities
 * recorder.
 */
#include <gtest/gtest.h>

#include "GVAmbrelEvents.h"
#include "GVRQMActivityManager.h"
#include "platform/analytics.h"
#include "platform/log.h"
#include "platform/testing/inbox.h"
#include "platform/testing/manual_timers.h"

namespace {

using platform::ActivityState;
using platform::Dictionary;
using platform::Value;
using platform::log::Level;

constexpr const char *kActivity = "com.quenta.Gavrin.LogPowerStatistics";

// Answers power statistics requests from a settable value and keeps the timeouts it was asked
// with; the other calls report failure or nothing.
class FakeChip : public GVChipDiagnostics {
public:
    bool getChipInfo(Lumo::LumoChipInfo &) override { return false; }
    std::unique_ptr<Value> getPreflightInfo() override { return nullptr; }
    bool hasFailedLumoUpdate() override { return false; }
    std::optional<Lumo::HelloResponse> sendHelloSync(int64_t) override { return std::nullopt; }
    std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t timeoutMs) override {
        // Recorded before answering, so a fetch that yields nothing still counts as a request.
        timeouts.push_back(timeoutMs);
        return stats;
    }
    bool triggerLogCollection(Lumo::LogDumpReason, const std::string &) override { return false; }

    // Empty until a test sets it, which makes the fetch fail by default.
    std::optional<Lumo::GetPowerStatsResponse> stats;
    std::vector<int64_t> timeouts;
};

class ActivityManager : public ::testing::Test {
protected:
    // Must happen before make(), because the manager registers its activity while it is being
    // initialised.
    ActivityManager() {
        platform::setBackgroundActivities(activities);
        platform::setPowerLog(powerLog);
    }
    // The setters are process-wide, so leaving the recorders in place would carry them into later
    // tests.
    ~ActivityManager() override {
        platform::setBackgroundActivities(nullptr);
        platform::setPowerLog(nullptr);
    }

    std::shared_ptr<GVRQMActivityManager> make() {
        // The manager gets a function that returns a reference to the fixture's chip, so a test
        // can change chip.stats after the manager is made and the next run sees it.
        return GVRQMActivityManager::initWithQueue(queue, [this]() -> GVChipDiagnostics & { return chip; });
    }
    // Runs a block on the manager's own queue and waits for it; the tests call onActivity and read
    // activities() there, since the handler works on that queue too.
    void onQueue(const std::function<void()> &block) { queue->sync(block); }

    platform::log::CaptureSink logs;
    std::shared_ptr<platform::RecordingBackgroundActivities> activities =
        std::make_shared<platform::RecordingBackgroundActivities>();
    std::shared_ptr<platform::RecordingPowerLog> powerLog = std::make_shared<platform::RecordingPowerLog>();
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("com.quenta.ostrand.eventQueue");
    FakeChip chip;
};

TEST_F(ActivityManager, RegistersOneActivityWithItsFourCriteriaReplacingAnEarlierOne) {
    auto manager = make();
    const Dictionary criteria{{platform::kActivityRepeating, Value(true)},
                              {platform::kActivityPriority, Value(platform::kActivityPriorityUtility)},
                              {platform::kActivityInterval, Value(int64_t{30 * 60})},
                              {platform::kActivityGracePeriod, Value(int64_t{15 * 60})}};
    // The interval is 30 * 60 = 1800 and the grace period 15 * 60 = 900. Comparing the whole map
    // also proves that no second activity was registered.
    EXPECT_EQ(activities->registrations(), (std::map<std::string, Dictionary>{{kActivity, criteria}}));
    EXPECT_TRUE(logs.contains(Level::Default, "registering for activity: com.quenta.Gavrin.LogPowerStatistics"));

    manager->registerForActivityWithIdentifier(kActivity);
    // Each registration first unregisters the same identifier, even the very first one, so two
    // registrations leave four calls but a single entry.
    EXPECT_EQ(activities->calls(),
              (std::vector<std::string>{"unregister " + std::string(kActivity), "register " + std::string(kActivity),
                                        "unregister " + std::string(kActivity), "register " + std::string(kActivity)}));
    EXPECT_EQ(activities->registrations().size(), 1u);

    logs.clear();
    // An identifier the manager does not know is ignored silently: the call count stays at four
    // and nothing is logged.
    manager->registerForActivityWithIdentifier("com.quenta.Gavrin.Other");
    EXPECT_EQ(activities->calls().size(), 4u);
    EXPECT_EQ(activities->registrations().count("com.quenta.Gavrin.Other"), 0u);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ActivityManager, ACheckInIsStoredUnderItsIdentifierAndReplacedByTheNext) {
    auto manager = make();
    ASSERT_TRUE(activities->deliver(kActivity, ActivityState::CheckIn)); // through the handler, on the queue
    onQueue([&] { EXPECT_EQ(manager->activities().count(kActivity), 1u); });

    // A distinct object with the same identifier, so the pointer comparison below can tell
    // replacement from keeping the first check-in.
    auto later = std::make_shared<platform::Activity>(platform::Activity{kActivity, ActivityState::CheckIn});
    onQueue([&] {
        manager->onActivity(later, kActivity);
        ASSERT_EQ(manager->activities().size(), 1u);
        EXPECT_EQ(manager->activities().at(kActivity), later);
    });
    // A check-in only stores the activity; the statistics are posted by a run.
    EXPECT_TRUE(powerLog->events().empty());
}

TEST_F(ActivityManager, StatesOtherThanCheckInAndRunAreLoggedOrIgnored) {
    auto manager = make();
    const struct {
        int64_t state;
        bool fault;
    } cases[] = {{1, true}, {3, true}, {4, true}, {5, true}, {9, false}, {-1, false}};
    // Every state gets the state line, but 1, 3, 4 and 5 also raise a fault while 9 and -1 do not.
    // None of them stores an activity or asks the chip for statistics.
    for (const auto &c : cases) {
        logs.clear();
        auto activity =
            std::make_shared<platform::Activity>(platform::Activity{kActivity, static_cast<ActivityState>(c.state)});
        onQueue([&] { manager->onActivity(activity, kActivity); });
        EXPECT_TRUE(logs.contains(Level::Default, "GVRQMActivityManager state: " + std::to_string(c.state)));
        EXPECT_EQ(logs.contains(Level::Fault, "Unexpected activity state " + std::to_string(c.state)), c.fault)
            << c.state;
        onQueue([&] { EXPECT_TRUE(manager->activities().empty()); });
    }
    EXPECT_TRUE(chip.timeouts.empty());
    EXPECT_TRUE(powerLog->events().empty());
}

TEST_F(ActivityManager, ARunPostsTheStatisticsUnchangedUnderClient88) {
    auto manager = make();
    // The second row fills the fields with 0xFFFFFFFF and, for the two packet counts, 0xFFFF. They
    // must arrive as 4294967295 and 65535; a signed conversion on the way would turn them into -1.
    const struct {
        Lumo::GetPowerStatsResponse stats;
        std::vector<int64_t> expected;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
          0xFFFFFFFFu, 0xFFFF, 0xFFFF},
         {4294967295, 4294967295, 4294967295, 4294967295, 4294967295, 4294967295, 4294967295, 4294967295, 4294967295,
          65535, 65535}},
    };
    // In the order of the fields in the response, so keys[i] belongs to expected[i]: keys[8],
    // TxDuration, carries 9 in the first row.
    const char *keys[] = {"SleepDuration",
                          "WakeDuration",
                          "SingleAntennaSearchDuration",
                          "DoubleAntennaSearchDuration",
                          "SingleChainRxPacketDuration",
                          "DoubleChainRxPacketDuration",
                          "TripleChainRxPacketDuration",
                          "DSPProcessingDuration",
                          "TxDuration",
                          "ReceivedPacketsCount",
                          "TransmittedPacketsCount"};
    for (const auto &c : cases) {
        chip.stats = c.stats;
        // The recorder keeps events from earlier rows, so each run is judged by the growth of the
        // list.
        const size_t before = powerLog->events().size();
        // The event is read straight after this call, so the run has to be finished when deliver
        // returns.
        ASSERT_TRUE(activities->deliver(kActivity, ActivityState::Run));
        const auto events = powerLog->events();
        ASSERT_EQ(events.size(), before + 1);
        const auto &event = events.back();
        EXPECT_EQ(event.client, 88);
        EXPECT_EQ(event.event, "PowerStatistics");
        Dictionary expected;
        for (size_t i = 0; i < 11; ++i) {
            expected.emplace(keys[i], Value(c.expected[i]));
        }
        EXPECT_EQ(event.payload, expected);
        // Checks the type of each value separately from its number.
        for (const auto &[key, value] : event.payload) {
            EXPECT_TRUE(value.isInteger()) << key;
        }
    }
    // One request for each of the two runs, both with a timeout of 1000.
    EXPECT_EQ(chip.timeouts, (std::vector<int64_t>{1000, 1000}));
    EXPECT_TRUE(
        logs.contains(Level::Default, "running activity with identifier: com.quenta.Gavrin.LogPowerStatistics"));
    EXPECT_TRUE(logs.contains(Level::Default, "sending power stats to ambrel"));
}

TEST_F(ActivityManager, ARunWithoutStatisticsOrOfAnotherActivityPostsNothing) {
    auto manager = make();
    // chip.stats is still empty, so this run reaches the chip, fails to get statistics and logs
    // one error.
    ASSERT_TRUE(activities->deliver(kActivity, ActivityState::Run));
    EXPECT_EQ(logs.count("failed to fetch power stats during activity"), 1u);
    EXPECT_TRUE(logs.contains(Level::Error, "failed to fetch power stats during activity"));

    // Statistics are available from here on, so the missing event below is due to the identifier
    // and not to a failed fetch.
    chip.stats = Lumo::GetPowerStatsResponse{};
    onQueue([&] { manager->runActivityWithIdentifier("com.quenta.Gavrin.Other"); });
    EXPECT_TRUE(logs.contains(Level::Fault, "tried to run unrecognized activity com.quenta.Gavrin.Other"));
    // Still the single request of the first run: an unrecognized identifier is turned away before
    // the chip is asked.
    EXPECT_EQ(chip.timeouts.size(), 1u);
    EXPECT_TRUE(powerLog->events().empty());
}

// The two functions work without a manager; they need only the power log installed.
TEST(AmbrelEvents, ClientAndRadioStatesCarryTheirFieldsAndNames) {
    auto powerLog = std::make_shared<platform::RecordingPowerLog>();
    platform::setPowerLog(powerLog);
    const struct {
        int64_t client;
        const char *name;
    } cases[] = {{0, "Ranging"},
                 {1, "Beacon"},
                 {2, "Aided"},
                 {3, "System"},
                 {7, "<Invalid GVAmbrelClientIdentifier>"},
                 {-1, "<Invalid GVAmbrelClientIdentifier>"}};
    // Client values without a name, 7 and -1, give the invalid text instead of failing. The flag
    // follows the parity of the value: 2 gives false, and -1 gives true because -1 % 2 is -1 in
    // C++.
    for (const auto &c : cases) {
        GVAmbrelLogClientState(static_cast<GVAmbrelClientIdentifier>(c.client), -5, c.client % 2 != 0);
        // Events accumulate over the rows, so the newest one belongs to this call.
        const auto event = powerLog->events().back();
        EXPECT_EQ(event.client, 88);
        EXPECT_EQ(event.event, "ClientState");
        // The negative event ID must come through with its sign.
        EXPECT_EQ(event.payload, (Dictionary{{"EventID", Value(int64_t{-5})},
                                             {"ClientName", Value(c.name)},
                                             {"State", Value(c.client % 2 != 0)}}));
    }
    GVAmbrelLogRadioState(true);
    EXPECT_EQ(powerLog->events().back().event, "RadioState");
    EXPECT_EQ(powerLog->events().back().payload, (Dictionary{{"State", Value(true)}}));
    platform::setPowerLog(nullptr);
}

// The platform's scheduler drives the activity: check-in at registration, then a run per interval.
TEST(ScheduledActivityManager, PostsTheStatisticsEveryHalfHour) {
    // Declared first, so it is destroyed after the queue and the manager declared below it.
    platform::testing::ScopedManualTime time;
    auto powerLog = std::make_shared<platform::RecordingPowerLog>();
    platform::setPowerLog(powerLog);
    platform::setBackgroundActivities(platform::ScheduledBackgroundActivities::create());
    auto queue = platform::DispatchQueue::create("com.quenta.ostrand.eventQueue");
    // Captured by reference in the manager's provider function, so it is declared before the
    // manager and outlives the local pointer to it.
    FakeChip chip;
    chip.stats = Lumo::GetPowerStatsResponse{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    auto manager = GVRQMActivityManager::initWithQueue(queue, [&]() -> GVChipDiagnostics & { return chip; });

    platform::testing::Inbox<bool> checkedIn;
    // The check-in arrives on the queue at a moment the test does not control, so it is polled
    // for. The limit of 1000 rounds makes a missing check-in fail the assertion below instead of
    // hanging.
    for (int i = 0; i < 1000 && checkedIn.items().empty(); ++i) {
        queue->sync([&] {
            if (manager->activities().count(kActivity) != 0) {
                checkedIn.add(true);
            }
        });
        std::this_thread::yield();
    }
    ASSERT_FALSE(checkedIn.items().empty());
    // One second short of the first interval, at 1799, nothing may have been posted.
    time.advance(30 * 60 - 1);
    EXPECT_TRUE(powerLog->events().empty());
    // Moves on by 1801 to 3600 in total, which passes the runs due at 1800 and 3600 in one step,
    // hence two events.
    time.advance(1 + 30 * 60);
    ASSERT_EQ(powerLog->events().size(), 2u);
    EXPECT_EQ(powerLog->events()[0].payload.at("TxDuration"), Value(int64_t{9}));

    // Takes the process-wide scheduler and log out again for the tests that follow.
    platform::setBackgroundActivities(nullptr);
    platform::setPowerLog(nullptr);
}

} // namespace
