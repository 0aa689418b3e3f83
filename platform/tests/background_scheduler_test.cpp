/*
 * Runs ScheduledBackgroundActivities on manual time and records every handler call, so the tests
 * can check its state, order and thread. A handler puts a Seen into an Inbox from the scheduler's
 * thread, while the test thread waits there for the check-in before it moves the time. After that,
 * advance() brings the timers due and the inbox is read without a further wait.
 */
#include <thread>

#include <gtest/gtest.h>

#include "platform/background_activity.h"
#include "platform/testing/inbox.h"
#include "platform/testing/manual_timers.h"

namespace {

using platform::ActivityState;
using platform::Dictionary;
using platform::Value;
using platform::testing::Inbox;

struct Seen {
    std::string identifier;
    ActivityState state;
    std::thread::id thread;
};

Dictionary criteria(bool repeating, int64_t interval = platform::kActivityInterval30Minutes) {
    return Dictionary{{platform::kActivityRepeating, Value(repeating)},
                      {platform::kActivityPriority, Value(platform::kActivityPriorityUtility)},
                      {platform::kActivityInterval, Value(interval)},
                      {platform::kActivityGracePeriod, Value(platform::kActivityInterval15Minutes)}};
}

std::vector<ActivityState> states(const std::vector<Seen> &seen) {
    std::vector<ActivityState> out;
    for (const auto &s : seen) {
        out.push_back(s.state);
    }
    return out;
}

class ScheduledActivities : public ::testing::Test {
protected:
    // The handler keeps a reference to the inbox, a local of the test body that is destroyed
    // before the fixture's scheduler. It must therefore not be called once the body has ended.
    platform::ActivityHandler recordInto(Inbox<Seen> &inbox) {
        return [&inbox](const std::shared_ptr<platform::Activity> &activity) {
            inbox.add(Seen{activity->identifier, activity->state, std::this_thread::get_id()});
        };
    }

    // Declared before the scheduler, so manual time is in place when the scheduler is created and
    // is removed only after it is destroyed.
    platform::testing::ScopedManualTime time;
    std::shared_ptr<platform::ScheduledBackgroundActivities> scheduler =
        platform::ScheduledBackgroundActivities::create();
};

TEST_F(ScheduledActivities, ChecksInThenRunsAtEachIntervalOnAThreadOfItsOwnUntilUnregistered) {
    Inbox<Seen> seen;
    scheduler->registerActivity("a", criteria(true), recordInto(seen));
    ASSERT_EQ(states(seen.waitFor(1)), std::vector{ActivityState::CheckIn});

    // This stops at 1799 s, one second short of the 1800 s interval, so the check-in is still the
    // only call.
    time.advance(30 * 60 - 1);
    EXPECT_EQ(seen.items().size(), 1u);
    time.advance(1);
    // Another 3600 s reaches the marks at 3600 s and 5400 s, which makes three runs after the
    // check-in.
    time.advance(2 * 30 * 60);
    const auto all = seen.items();
    EXPECT_EQ(states(all),
              (std::vector{ActivityState::CheckIn, ActivityState::Run, ActivityState::Run, ActivityState::Run}));
    for (const auto &s : all) {
        EXPECT_EQ(s.identifier, "a");
        EXPECT_NE(s.thread, std::this_thread::get_id());
        EXPECT_EQ(s.thread, all.front().thread);
    }

    scheduler->unregisterActivity("a");
    EXPECT_TRUE(time.timers().pending().empty());
    time.advance(4 * 30 * 60);
    EXPECT_EQ(seen.items().size(), all.size());
}

TEST_F(ScheduledActivities, ARegistrationReplacesTheEarlierOneAndAOneOffRunsOnce) {
    Inbox<Seen> first;
    Inbox<Seen> second;
    scheduler->registerActivity("a", criteria(true), recordInto(first));
    // The first check-in has to arrive before the replacement, because the test later expects
    // exactly that one call in this inbox.
    first.waitFor(1);
    scheduler->registerActivity("a", criteria(false, 60), recordInto(second));
    second.waitFor(1);
    // The sole pending timer is the new one at 60 s; the 1800 s timer of the earlier registration
    // is gone.
    EXPECT_EQ(time.timers().pending(), std::vector<double>{60.0});

    // 5400 s would hold ninety intervals of 60 s, so a single Run shows that the activity did not
    // repeat.
    time.advance(3 * 30 * 60);
    EXPECT_EQ(states(first.items()), std::vector{ActivityState::CheckIn});
    EXPECT_EQ(states(second.items()), (std::vector{ActivityState::CheckIn, ActivityState::Run}));
}

TEST_F(ScheduledActivities, CriteriaWithoutAnIntervalOnlyCheckIn) {
    Inbox<Seen> seen;
    scheduler->registerActivity("a", Dictionary{{platform::kActivityRepeating, Value(true)}}, recordInto(seen));
    seen.waitFor(1);
    EXPECT_TRUE(time.timers().pending().empty());
    time.advance(24 * 3600);
    EXPECT_EQ(states(seen.items()), std::vector{ActivityState::CheckIn});
}

TEST_F(ScheduledActivities, NothingRunsOnceTheSchedulerIsGone) {
    Inbox<Seen> seen;
    scheduler->registerActivity("a", criteria(true), recordInto(seen));
    seen.waitFor(1);
    // This drops the fixture's reference. The hour that follows would otherwise bring two runs.
    scheduler.reset();
    time.advance(2 * 30 * 60);
    EXPECT_EQ(seen.items().size(), 1u);
}

} // namespace
