// The fixture-backed services the report extension reads: power management, power-log queries,
// the notification center, the diagnostics support services and the radio boot health.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/diagnostics_support.h"
#include "platform/log.h"
#include "platform/notify.h"
#include "platform/power_management.h"
#include "platform/powerlog_queries.h"
#include "platform/telephony_health.h"
#include "platform/testing/fixture_root.h"

using namespace platform;
using namespace std::chrono_literals;
namespace pt = platform::testing;

namespace {

// One completion's outcome, and when it came.
struct Delivered {
    // Guards the fields below, which the completion writes on a queue thread while the test waits.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    Dictionary answer;
    std::chrono::steady_clock::duration after{};
    bool onCaller = false;

    // Returns false when the bound runs out, which is also how a test shows that no completion
    // came. The count is checked before waiting, so a completion that arrived earlier is not
    // missed.
    bool waitCalls(int n, std::chrono::milliseconds bound = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, [&] { return calls >= n; });
    }
};

// Notes the time and the thread when it is called, so it has to be built right where the query is
// made. The completion shares ownership of the record, so one that comes late still has somewhere
// to write.
power::Completion recorder(const std::shared_ptr<Delivered> &d) {
    const auto start = std::chrono::steady_clock::now();
    const auto caller = std::this_thread::get_id();
    return [d, start, caller](const Dictionary &answer) {
        std::lock_guard<std::mutex> lock(d->mutex);
        ++d->calls;
        d->answer = answer;
        d->after = std::chrono::steady_clock::now() - start;
        d->onCaller = std::this_thread::get_id() == caller;
        d->changed.notify_all();
    };
}

// The heat map kinds cover three outcomes: "0" answers, "1" is silent and does not complete, and
// "2" returns a failure status but completes all the same.
constexpr const char *kPower = R"({
  "cycleCountData": {"delay": 0.05, "answer": {"batteryCycleCountData": {"a": 1}}},
  "heatMaps": {"0": {"answer": {"batteryHeatMapData": {"b": 2}}}, "1": {"silent": true},
               "2": {"result": 3758097084, "answer": {}}},
  "powerSources": {"1": [{"Battery Service State": 0}]}
})";

} // namespace

TEST(PowerManagementFixture, QueriesAnswerOnceOnTheQueueAfterTheirDelay) {
    pt::FixtureRoot root;
    root.write("power", kPower);
    auto service = power::powerManagement();
    auto queue = ConcurrentExecutor::global();

    auto cycles = std::make_shared<Delivered>();
    // Success here only means that the query was accepted. The answer comes later through the
    // completion.
    EXPECT_EQ(service->copyCycleCountData(queue, recorder(cycles)), power::kSuccess);
    ASSERT_TRUE(cycles->waitCalls(1));
    // The fixture's delay is in seconds, so 0.05 means at least 50 ms.
    EXPECT_GE(cycles->after, 50ms);
    EXPECT_FALSE(cycles->onCaller);
    EXPECT_EQ(cycles->answer, (Dictionary{{"batteryCycleCountData", Dictionary{{"a", 1}}}}));

    auto wired = std::make_shared<Delivered>(), wireless = std::make_shared<Delivered>(),
         discharging = std::make_shared<Delivered>();
    EXPECT_EQ(service->copyBatteryHeatMap(power::kHeatMapWired, queue, recorder(wired)), power::kSuccess);
    EXPECT_EQ(service->copyBatteryHeatMap(power::kHeatMapWireless, queue, recorder(wireless)), power::kSuccess);
    // 3758097084 in the fixture is 0xE00002BC. The failure is returned at once, and the completion
    // is still awaited below.
    EXPECT_EQ(service->copyBatteryHeatMap(power::kHeatMapDischarging, queue, recorder(discharging)),
              static_cast<power::Status>(0xE00002BC));
    ASSERT_TRUE(wired->waitCalls(1));
    ASSERT_TRUE(discharging->waitCalls(1));
    // This wait is meant to run out, so it uses a short bound in place of the default five
    // seconds.
    EXPECT_FALSE(wireless->waitCalls(1, 100ms)); // silent

    EXPECT_EQ(service->copyPowerSources(power::kPowerSourceInternal),
              (Array{Dictionary{{"Battery Service State", 0}}}));
    // A source type the file does not list gives no value, which differs from an empty array.
    EXPECT_EQ(service->copyPowerSources(2), std::nullopt);
    // Leaves time for a mistaken second completion to arrive before the counts are compared with
    // 1.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cycles->calls, 1);
    EXPECT_EQ(wired->calls, 1);
}

TEST(PowerManagementFixture, AQueryWithNoEntryFailsAtOnceAndCompletesEmpty) {
    // The first case has no file and the second is valid but lacks the cycle count entry. The rest
    // contain a mistake: a negative delay, a misspelt key, an unknown heat map kind and a power
    // source that is not a dictionary.
    const char *files[] = {nullptr, R"({"heatMaps": {"0": {}}})",
                           // Refused whole, as without a file.
                           R"({"cycleCountData": {"delay": -1}})", R"({"cycleCountData": {"answr": {}}})",
                           R"({"heatMaps": {"3": {}}})", R"({"powerSources": {"1": [1]}})"};
    for (const char *file : files) {
        pt::FixtureRoot root;
        if (file) {
            root.write("power", file);
        }
        log::CaptureSink capture;
        auto delivered = std::make_shared<Delivered>();
        // Filled in beforehand so that the empty answer below can only come from the completion.
        delivered->answer = {{"stale", 1}};
        EXPECT_EQ(power::powerManagement()->copyCycleCountData(ConcurrentExecutor::global(), recorder(delivered)),
                  power::kNotFound)
            << (file ? file : "(no file)");
        ASSERT_TRUE(delivered->waitCalls(1));
        EXPECT_TRUE(delivered->answer.empty());
        EXPECT_EQ(power::powerManagement()->copyPowerSources(1), std::nullopt);
        // Only the refused files are logged. Comparing pointers is enough to pick out the valid
        // second case, because the loop variable is a copy of the array element.
        EXPECT_EQ(capture.contains(log::Level::Error, "fixture power ignored"), file && file != files[1]) << file;
    }
}

TEST(PowerLogFixture, QueriesAnswerByClientAndName) {
    pt::FixtureRoot root;
    root.write("powerlog", R"({"clients": {"32": {"BatteryQueryForCapacity": {"x": 1}}, "7": {"Other": {}}}})");
    auto queries = powerlog::queries();
    EXPECT_EQ(queries->registeredQuery(32, "BatteryQueryForCapacity", {}), (Dictionary{{"x", 1}}));
    // Client 7 is listed, but this query belongs to client 32, so a name is looked up within one
    // client only.
    EXPECT_EQ(queries->registeredQuery(7, "BatteryQueryForCapacity", {}), std::nullopt);
    EXPECT_EQ(queries->registeredQuery(32, "Other", {}), std::nullopt);
    // A query listed with an empty answer returns an empty dictionary, not the missing value of an
    // unlisted one.
    EXPECT_EQ(queries->registeredQuery(7, "Other", {}), Dictionary{});
    // Queries fetched after the rewrite see the new file, where an answer that is not a dictionary
    // counts as no answer.
    root.write("powerlog", R"({"clients": {"32": {"BatteryQueryForCapacity": [1]}}})");
    EXPECT_EQ(powerlog::queries()->registeredQuery(32, "BatteryQueryForCapacity", {}), std::nullopt);
}

TEST(NotifyFixture, CheckTokensReadEachNamesState) {
    pt::FixtureRoot root;
    // This number is 2^53 + 1, the first whole number a double cannot hold. Passing through a
    // double would turn it into 9007199254740992, so the state has to stay an integer from file to
    // caller.
    root.write("notify", R"({"states": {"com.quenta.thermalmonitor.mitigationState": 9007199254740993}})");
    auto center = notify::center();
    int token = 0, other = 0;
    ASSERT_EQ(center->registerCheck("com.quenta.thermalmonitor.mitigationState", token), notify::kStatusOK);
    // A name missing from the file can still be registered. Its state reads as 0, and that read
    // has to overwrite the large value left in the variable.
    ASSERT_EQ(center->registerCheck("unlisted", other), notify::kStatusOK);
    EXPECT_NE(token, other);
    uint64_t state = 1;
    EXPECT_EQ(center->getState(token, state), notify::kStatusOK);
    EXPECT_EQ(state, 9007199254740993u);
    EXPECT_EQ(center->getState(other, state), notify::kStatusOK);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(center->cancel(token), notify::kStatusOK);
    EXPECT_EQ(center->getState(token, state), notify::kStatusInvalidToken);
    EXPECT_EQ(center->registerCheck("", token), notify::kStatusInvalidName);
}

TEST(DiagnosticsSupportFixture, DravikIsOffAndStatisticsAbsentUnlessTheFileSays) {
    {
        pt::FixtureRoot root;
        EXPECT_FALSE(diagnostics::isDravikActive());
        diagnostics::CallStatisticsAggregator aggregator;
        aggregator.beginAggregation();
        // Without a file, beginning the aggregation still leaves no result.
        EXPECT_EQ(aggregator.getSynchronousResult(), std::nullopt);
    }
    pt::FixtureRoot root;
    root.write("diagnostics", R"({"dravikActive": true, "callStatistics": {"calls": 3}})");
    EXPECT_TRUE(diagnostics::isDravikActive());
    diagnostics::CallStatisticsAggregator aggregator;
    // The file already holds statistics here, so only the missing beginAggregation() call keeps
    // the result empty.
    EXPECT_EQ(aggregator.getSynchronousResult(), std::nullopt); // not begun
    aggregator.beginAggregation();
    EXPECT_EQ(aggregator.getSynchronousResult(), (Dictionary{{"calls", 3}}));
}

TEST(RadioHealthFixture, AnswersAsTheFileSaysOrFalseWithAnErrorAtOnce) {
    // A missing file, a missing entry and a refused entry all complete as unhealthy with the same
    // error. Only the silent case does not complete, so its other expected values are not looked
    // at.
    const struct {
        const char *file;
        bool completes;
        bool healthy;
        std::optional<std::string> error;
        std::chrono::milliseconds atLeast;
    } cases[] = {
        {nullptr, true, false, "The radio's boot health is unavailable", 0ms},
        {R"({})", true, false, "The radio's boot health is unavailable", 0ms},
        {R"({"radioBootHealth": {"healthy": true, "delay": 0.05}})", true, true, std::nullopt, 50ms},
        {R"({"radioBootHealth": {"healthy": false, "error": "baseband crashed"}})", true, false, "baseband crashed",
         0ms},
        {R"({"radioBootHealth": {"healthy": true, "silent": true}})", false, false, std::nullopt, 0ms},
        // A health without "healthy" is refused, as without a file.
        {R"({"radioBootHealth": {"delay": 0}})", true, false, "The radio's boot health is unavailable", 0ms},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        if (c.file) {
            root.write("telephony", c.file);
        }
        // Shared with the completion, so that it outlives this loop pass if the client still holds
        // the callback.
        struct Outcome {
            std::atomic<int> calls{0};
            bool healthy = false;
            std::optional<ErrorValue> error;
            Semaphore done;
        };
        auto outcome = std::make_shared<Outcome>();
        const auto start = std::chrono::steady_clock::now();
        telephony::RadioHealthClient client(ConcurrentExecutor::global());
        // The plain fields are written before the signal, so once the wait succeeds the test can
        // read them without a lock.
        client.checkRadioBootHealth([outcome](bool healthy, std::optional<ErrorValue> error) {
            outcome->healthy = healthy;
            outcome->error = std::move(error);
            ++outcome->calls;
            outcome->done.signal();
        });
        // A case that should complete gets a generous five seconds, while the silent one has to
        // run out its 100 ms.
        const bool completed = outcome->done.waitFor(c.completes ? 5s : 100ms);
        ASSERT_EQ(completed, c.completes) << (c.file ? c.file : "(no file)");
        if (!completed) {
            continue;
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
        EXPECT_EQ(outcome->healthy, c.healthy);
        // A missing error becomes a missing description, so healthy and failed cases share one
        // comparison.
        EXPECT_EQ(outcome->error ? outcome->error->localizedDescription() : std::nullopt, c.error);
        EXPECT_EQ(outcome->calls, 1);
    }
}
