#include <cerrno>

#include <gtest/gtest.h>

#include "platform/alerts.h"
#include "platform/analytics.h"
#include "platform/background_activity.h"
#include "platform/power.h"

namespace {

using platform::Dictionary;
using platform::Value;

// Follows one assertion from creation to release, with a scripted failure on each side. A status
// of 0 means success; other values are errno codes handed through unchanged.
TEST(Recorders, PowerAssertionFailuresReachTheCaller) {
    auto rec = std::make_shared<platform::RecordingPowerAssertions>();
    platform::setPowerAssertions(rec);
    auto service = platform::powerAssertions();

    auto taken = service->create(platform::kPowerAssertionPreventIdleSleep, platform::kPowerAssertionLevelOn, "a");
    EXPECT_EQ(taken.status, 0);
    EXPECT_NE(taken.id, 0u);
    ASSERT_EQ(rec->held().size(), 1u);
    EXPECT_EQ(rec->held()[0].name, "a");

    // The scripted status makes the next create fail. The caller gets that status along with id 0,
    // which a successful create does not return here.
    rec->setCreateStatus(EBUSY);
    auto refused = service->create(platform::kPowerAssertionPreventIdleSleep, 255, "b");
    EXPECT_EQ(refused.status, EBUSY);
    EXPECT_EQ(refused.id, 0u);

    rec->setReleaseStatus(EIO);
    // A failed release leaves the assertion held, so the caller may try again with the same id, as
    // happens two lines on.
    EXPECT_EQ(service->release(taken.id), EIO);
    EXPECT_EQ(rec->held().size(), 1u); // still held
    rec->setReleaseStatus(0);
    EXPECT_EQ(service->release(taken.id), 0);
    // The id is spent after one successful release, so a second one reports ENOENT.
    EXPECT_EQ(service->release(taken.id), ENOENT);
    EXPECT_TRUE(rec->held().empty());
    // Only successes are counted: the refused create, the failed release and the repeated release
    // add nothing.
    EXPECT_EQ(rec->createdCount(), 1u);
    EXPECT_EQ(rec->releasedCount(), 1u);

    // Passing null takes the recorder out again, so the accessor no longer returns it.
    platform::setPowerAssertions(nullptr);
    EXPECT_NE(platform::powerAssertions(), rec);
}

// Creation has no status code to report, so an empty handle is the only sign of failure. A name
// stays in the open list from create until release.
TEST(Recorders, TransactionFailureIsANullHandle) {
    auto rec = std::make_shared<platform::RecordingTransactions>();
    platform::setTransactions(rec);
    auto t = platform::transactions()->create("com.quenta.ostrand.lumo-recovery");
    ASSERT_TRUE(t);
    EXPECT_EQ(rec->openNames(), std::vector<std::string>{"com.quenta.ostrand.lumo-recovery"});
    platform::transactions()->release(t);
    EXPECT_TRUE(rec->openNames().empty());
    rec->setFailing(true);
    EXPECT_FALSE(platform::transactions()->create("x"));
    // Still one, since the failed create is not counted.
    EXPECT_EQ(rec->createdCount(), 1u);
}

// The payload is passed as a function, not a dictionary. A client can therefore hand over one that
// is costly to build and pay nothing while events are not accepted.
TEST(Recorders, AnalyticsBuildsThePayloadOnlyWhenWanted) {
    auto rec = std::make_shared<platform::RecordingAnalytics>();
    platform::setAnalytics(rec);
    int built = 0;
    auto payload = [&] {
        ++built;
        return Dictionary{{"ErrorCode", Value(-5)}};
    };
    rec->setAccepting(false);
    EXPECT_FALSE(platform::analytics()->send("com.quenta.ostrand.Test", payload));
    // Zero shows that send checked for acceptance before calling the function, not after.
    EXPECT_EQ(built, 0);
    rec->setAccepting(true);
    EXPECT_TRUE(platform::analytics()->send("com.quenta.ostrand.Test", payload));
    EXPECT_EQ(built, 1);
    ASSERT_EQ(rec->events().size(), 1u);
    EXPECT_EQ(rec->events()[0].payload.at("ErrorCode"), Value(-5));
}

TEST(Recorders, PowerLogAndTracePointsRecordWhatWasPosted) {
    auto log = std::make_shared<platform::RecordingPowerLog>();
    auto traces = std::make_shared<platform::RecordingTracePoints>();
    platform::setPowerLog(log);
    platform::setTracePoints(traces);

    // 4294967295 is the largest unsigned 32-bit number. It is too big for a signed 32-bit integer,
    // so it is written as a long long.
    EXPECT_TRUE(platform::powerLog()->post(88, "PowerStatistics", Dictionary{{"TxDuration", Value(4294967295LL)}}));
    log->setFailing(true);
    EXPECT_FALSE(platform::powerLog()->post(88, "RadioState", Dictionary{}));
    // The failed post returned false and left no event, so only the first one is listed.
    ASSERT_EQ(log->events().size(), 1u);
    EXPECT_EQ(log->events()[0].client, 88);

    platform::trace(0x2B730028);
    platform::trace(0x2B73002C, 1, 2, 3, 4);
    auto points = traces->points();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].code, 0x2B730028u);
    // Arguments left out of a trace call are recorded as zero, while the second call's fourth
    // argument comes back as 4.
    EXPECT_EQ(points[0].args[3], 0u);
    EXPECT_EQ(points[1].args[3], 4u);
}

TEST(Recorders, AlertsAnswerAsScriptedAndUrlErrorsReachTheCompletion) {
    using Result = platform::AlertResult;
    auto rec = std::make_shared<platform::RecordingUserAlerts>();
    platform::setUserAlerts(rec);
    platform::Alert alert;
    alert.title = "T";
    alert.defaultButton = "OK";
    alert.alternateButton = "More";

    // Results are handed out in the order queued, one for each alert presented.
    rec->queueResult({Result::Outcome::NotShown, Result::Button::Default, -1});
    rec->queueResult({Result::Outcome::Answered, Result::Button::Alternate, 0});
    EXPECT_EQ(platform::userAlerts()->present(alert).outcome, Result::Outcome::NotShown);
    EXPECT_EQ(platform::userAlerts()->present(alert).button, Result::Button::Alternate);
    // The queue is empty by now, so the recorder answers by itself as if the default button had
    // been pressed. Code under test that shows an unplanned alert still gets an answer.
    Result unattended = platform::userAlerts()->present(alert);
    EXPECT_EQ(unattended.outcome, Result::Outcome::Answered);
    EXPECT_EQ(unattended.button, Result::Button::Default);
    EXPECT_EQ(rec->alerts().size(), 3u);

    std::optional<platform::ErrorValue> seen;
    int calls = 0;
    rec->setOpenURLError(platform::ErrorValue{"com.quenta.test", 7, nullptr});
    // The completion has run by the time this returns, so its captured locals can be checked right
    // away.
    platform::userAlerts()->openURL("https://example.invalid/help", [&](const auto &error) {
        ++calls;
        seen = error;
    });
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->code, 7);
    // The URL is recorded even though opening it was scripted to fail.
    EXPECT_EQ(rec->openedURLs(), std::vector<std::string>{"https://example.invalid/help"});
}

TEST(Recorders, ActivitiesAndStreamsRunTheirHandlersWhenDelivered) {
    auto activities = std::make_shared<platform::RecordingBackgroundActivities>();
    auto streams = std::make_shared<platform::RecordingEventStreams>();
    platform::setBackgroundActivities(activities);
    platform::setEventStreams(streams);

    std::vector<platform::ActivityState> states;
    Dictionary criteria{{platform::kActivityRepeating, Value(true)},
                        {platform::kActivityInterval, Value(platform::kActivityInterval30Minutes)}};
    // Nothing is registered under "a" yet, but the call is still recorded, which lets a test check
    // that a client unregisters before it registers.
    platform::backgroundActivities()->unregisterActivity("a");
    platform::backgroundActivities()->registerActivity("a", criteria, [&](const auto &activity) {
        EXPECT_EQ(activity->identifier, "a");
        states.push_back(activity->state);
    });
    // The recorder runs no handler on its own: the test picks the state and delivers it. The
    // result tells whether a handler was found, so "b" gives false.
    EXPECT_TRUE(activities->deliver("a", platform::ActivityState::CheckIn));
    EXPECT_TRUE(activities->deliver("a", platform::ActivityState::Defer));
    EXPECT_FALSE(activities->deliver("b", platform::ActivityState::Run));
    EXPECT_EQ(states, (std::vector{platform::ActivityState::CheckIn, platform::ActivityState::Defer}));
    EXPECT_EQ(activities->registrations().at("a"), criteria);
    EXPECT_EQ(activities->calls(), (std::vector<std::string>{"unregister a", "register a"}));

    std::vector<std::string> events;
    platform::eventStreams()->setHandler("com.quenta.brakel.matching",
                                         [&](const std::string &name, const Value &) { events.push_back(name); });
    // Handlers are looked up by stream name. The handler receives the name of the event, "added",
    // and not that of the stream, while a post to a stream with no handler returns false.
    EXPECT_TRUE(streams->post("com.quenta.brakel.matching", "added"));
    EXPECT_FALSE(streams->post("com.quenta.pellum.matching", "x"));
    EXPECT_EQ(events, std::vector<std::string>{"added"});
}

} // namespace
