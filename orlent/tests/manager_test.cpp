/*
 * Exercises VYManager against fake motion and location sources, recorded timers and a main queue
 * owned by the test. A test builds the manager with make() from whatever fakes the fixture holds
 * at that moment, registers clients whose callbacks append to a Calls record, then feeds in
 * samples, fixes, errors or preference changes. A motion tick runs on the timer's queue and its
 * results reach clients on the main queue, so settle() drains the two in that order before results
 * are checked. Starting, pausing and stopping go through onMain(), while getters are read from the
 * test thread.
 */
#include "VYManager.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/store_demo.h"
#include "platform/testing/fake_motion.h"
#include "platform/testing/fake_yarrow.h"
#include "platform/testing/gate.h"
#include "platform/testing/recording_timers.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Nanoseconds;
using platform::testing::RecordingTimer;
using Schedule = RecordingTimer::Schedule;

// Recording timers that also keep the queue each was made on, so a test can wait for it.
class Timers : public platform::TimerFactory {
public:
    // Keeps just the latest queue, so if a second timer is made on another queue, settle() waits
    // for that one alone.
    std::shared_ptr<platform::Timer> createTimer(const std::shared_ptr<platform::DispatchQueue> &queue) override {
        fQueue = queue;
        return fInner.createTimer(queue);
    }
    // The latest timer made, or null if none was. Tests that build several managers on one factory
    // rely on getting the newest.
    std::shared_ptr<RecordingTimer> timer() const {
        auto all = fInner.timers();
        return all.empty() ? nullptr : all.back();
    }
    std::shared_ptr<platform::DispatchQueue> queue() const { return fQueue; }

private:
    platform::testing::RecordingTimers fInner;
    // Null until the first timer is made. Shared ownership keeps the queue usable for settle()
    // after the manager has been reset.
    std::shared_ptr<platform::DispatchQueue> fQueue;
};

// The defaults let a test vary the heading alone: the accuracy and gravity then stay equal from
// one sample to the next and cannot cause a change themselves.
VYDeviceMotion sample(double heading, double accuracy = 5, VYGravity g = {0, 0, -1}) {
    VYDeviceMotion s;
    s.heading = heading;
    s.headingAccuracy = accuracy;
    s.gravity = {g.x, g.y, g.z};
    return s;
}

platform::ErrorValue error(const char *domain, int64_t code) { return {domain, code, nullptr}; }

// The second value is the period, one second over 60 cut to whole nanoseconds (16666666), and the
// third is half of it (8333333). Schedules are compared exactly, so the rounding matters.
const Schedule k60Hz{Nanoseconds(0), Nanoseconds(16666666), Nanoseconds(8333333)};
const Schedule k30Hz{Nanoseconds(0), Nanoseconds(33333333), Nanoseconds(16666666)};

class Manager : public ::testing::Test {
protected:
    // What one client has heard. The callbacks hold it by reference, so it must stay in scope for
    // as long as the manager may still call them.
    struct Calls {
        std::vector<std::pair<std::shared_ptr<const VYHeading>, std::shared_ptr<const VYIncline>>> readings;
        std::vector<bool> calibrated;
        std::vector<std::pair<std::shared_ptr<const VYLocation>, std::shared_ptr<const VYAltitude>>> locations;
        bool offMain = false;
    };

    // Uses the fixture's current motion, yarrow and timers, so a test that wants fresh fakes must
    // replace them before this call. The notification center is new each time and is kept so that
    // a test can post to it.
    void make(bool complication = false, bool idealized = false) {
        VYManagerEnvironment env;
        env.makeMotionManager = [this] { return motion; };
        env.location = yarrow;
        env.defaults = platform::Preferences::suite(VYManager::kDefaultsSuite);
        env.notifications = platform::NotificationCenter::create();
        env.timers = timers;
        env.mainQueue = main;
        env.now = [this] { return now; };
        env.showingIdealizedData = idealized;
        notifications = env.notifications;
        onMain([&] { manager = VYManager::create(complication, env); });
    }
    // Waits for the block to finish, which is why callers can capture locals by reference and read
    // the results on the next line.
    void onMain(const std::function<void()> &block) { main->sync(block); }
    // Lets the motion queue, then the main queue, finish what they were given.
    void settle() {
        // No queue exists until a timer has been made, as in idealized mode; then there is only
        // the main queue to wait for.
        if (auto q = timers->queue()) {
            q->sync([] {});
        }
        // Must come second: work on the motion queue hands its results to main, and draining main
        // first would miss them. One pass covers motion to main; work that starts on main and goes
        // round again needs another wait.
        main->sync([] {});
    }
    void tick() {
        // A failed ASSERT returns from this helper only, so the calling test goes on with its own
        // checks. A timer must already exist here.
        ASSERT_TRUE(timers->timer()->fire());
        settle();
    }
    // Registers on main and settles, so the initial calibration and reading are already in calls
    // on return. The token is dereferenced unchecked, which holds because both callbacks are
    // non-null.
    VYManagerMotionToken client(Calls &calls, int64_t rate = 0) {
        std::optional<VYManagerMotionToken> token;
        onMain([&] {
            token = manager->startMotionUpdates(
                rate,
                [this, &calls](auto h, auto i) {
                    // Or-ing makes the flag stick: a single call off the main queue is enough to
                    // fail the later check.
                    calls.offMain |= !main->isCurrent();
                    calls.readings.emplace_back(h, i);
                },
                [this, &calls](bool c) {
                    calls.offMain |= !main->isCurrent();
                    calls.calibrated.push_back(c);
                });
        });
        settle();
        return *token;
    }
    // Registration alone adds one entry to calls.locations, which tests have to count in. Unlike
    // client(), this does not record the calling queue.
    VYManagerLocationToken locationClient(Calls &calls) {
        std::optional<VYManagerLocationToken> token;
        onMain([&] {
            token = manager->startLocationUpdates([&calls](auto l, auto a) { calls.locations.emplace_back(l, a); });
        });
        settle();
        return *token;
    }

    // Declared first, so it is set up before the other members and torn down after them.
    platform::testing::TempStateRoot root;
    platform::log::CaptureSink logs;
    std::shared_ptr<platform::DispatchQueue> main = platform::DispatchQueue::create("test.main");
    std::shared_ptr<platform::testing::FakeMotionManager> motion =
        std::make_shared<platform::testing::FakeMotionManager>();
    std::shared_ptr<platform::testing::FakeYarrow> yarrow = std::make_shared<platform::testing::FakeYarrow>();
    std::shared_ptr<Timers> timers = std::make_shared<Timers>();
    std::shared_ptr<platform::NotificationCenter> notifications;
    // Read through the lambda in make() at each call, so a test could move the clock by assigning
    // to it. The scripted fixes at 990 and 995 are 10 and 5 seconds old against it.
    platform::Date now{1000};
    // Declared last so that it is destroyed first, while the fakes, the queue and the fixture that
    // its environment's lambdas capture still exist.
    std::shared_ptr<VYManager> manager;
};

TEST_F(Manager, TokensCountFromZeroAndCompareByValue) {
    make();
    Calls a, b;
    EXPECT_EQ(client(a).value(), 0u);
    EXPECT_EQ(client(b).value(), 1u);
    // Motion and location tokens are counted apart: this is 0 although two motion tokens were
    // already handed out.
    EXPECT_EQ(locationClient(a).value(), 0u);
    EXPECT_TRUE(VYManagerMotionToken(3).isEqual(VYManagerLocationToken(3)));
    EXPECT_FALSE(VYManagerMotionToken(3).isEqual(VYManagerLocationToken(4)));
    std::optional<VYManagerMotionToken> none;
    // Without a reading callback the start is refused and no token comes back.
    onMain([&] { none = manager->startMotionUpdates(nullptr, [](bool) {}); });
    EXPECT_FALSE(none);
    EXPECT_EQ(manager->addPropertyObserver(nullptr), 0u);
}

TEST_F(Manager, NewClientHearsCalibrationThenReadingsOnMain) {
    make();
    Calls calls;
    client(calls);
    ASSERT_EQ(calls.calibrated, std::vector<bool>{true});
    ASSERT_EQ(calls.readings.size(), 1u);
    // No sample has been set, so the first reading is an empty heading, yet calibration starts out
    // as true.
    EXPECT_FALSE(calls.readings[0].first->hasReading());
    EXPECT_FALSE(calls.offMain);
    // 4 is the frame with true north off; TrueNorthFollowsThePreference gets 8 with it on.
    EXPECT_EQ(motion->framesStarted(), std::vector<int>{4});
    EXPECT_TRUE(timers->timer()->running());
}

// Only rate 1 selects 30 Hz. Values with no schedule of their own, here 2 and -1, fall back to 60
// Hz just as 0 does.
TEST_F(Manager, RateDecidesTheTimerSchedule) {
    const struct {
        int64_t rate;
        Schedule schedule;
    } cases[] = {{1, k30Hz}, {0, k60Hz}, {2, k60Hz}, {-1, k60Hz}};
    for (const auto &c : cases) {
        // Fresh fakes for each rate, set before make() reads them, so that the recorded schedules
        // hold this case's single entry.
        motion = std::make_shared<platform::testing::FakeMotionManager>();
        timers = std::make_shared<Timers>();
        make();
        Calls calls;
        client(calls, c.rate);
        EXPECT_EQ(timers->timer()->schedules(), std::vector<Schedule>{c.schedule}) << c.rate;
        // Reset before calls leaves scope, since the manager still holds callbacks that refer to
        // it.
        onMain([&] { manager.reset(); });
    }
}

// The fastest client that is not paused sets the rate, and the sensor runs only while such a
// client exists.
TEST_F(Manager, PausingMovesTheRateAndStopsTheSensor) {
    make();
    Calls fast, slow;
    const auto fastToken = client(fast, 0);
    const auto slowToken = client(slow, 1);
    auto timer = timers->timer();
    // The slower client joined without a new schedule, because 60 Hz already serves it.
    EXPECT_EQ(timer->schedules(), std::vector<Schedule>{k60Hz});
    onMain([&] { manager->setPaused(true, fastToken); });
    EXPECT_TRUE(logs.contains("moving Device Motion updates from 60.00Hz to 30.00Hz"));
    EXPECT_EQ(timer->schedules(), (std::vector<Schedule>{k60Hz, k30Hz}));
    onMain([&] { manager->setPaused(true, slowToken); });
    EXPECT_FALSE(motion->isRunning());
    EXPECT_FALSE(timer->running());
    EXPECT_TRUE(logs.contains("stopping Device Motion updates"));

    // Resuming calls the client at once on the caller's thread and restarts the sensor.
    bool sameThread = false;
    onMain([&] {
        // Both counts are taken inside one block on main, so a callback queued for later could not
        // make them differ. This is what proves the call is made directly.
        const size_t before = slow.readings.size();
        manager->setPaused(false, slowToken);
        sameThread = slow.readings.size() == before + 1;
    });
    EXPECT_TRUE(sameThread);
    EXPECT_TRUE(motion->isRunning());
    EXPECT_TRUE(timer->running());
    // Still two schedules: the timer resumes with the 30 Hz one it had instead of being set up
    // again.
    EXPECT_EQ(timer->schedules().size(), 2u);
    // The fast client is still registered but paused, so removing the slow one leaves nobody to
    // run the sensor for.
    onMain([&] { manager->stopMotionUpdates(slowToken); });
    EXPECT_FALSE(motion->isRunning());
}

TEST_F(Manager, ExternalPauseKeepsClientsAndTheRate) {
    make();
    Calls calls, located;
    client(calls);
    locationClient(located);
    // Location updates wait for a usable authorization status; registering a client is not enough.
    yarrow->deliverAuthorization(4);
    settle();
    ASSERT_TRUE(yarrow->updating());
    // Without a token the pause applies to the whole manager, motion and location alike, and
    // leaves the clients' own pause states alone.
    onMain([&] { manager->setPaused(true); });
    EXPECT_FALSE(motion->isRunning());
    EXPECT_FALSE(yarrow->updating());
    EXPECT_FALSE(timers->timer()->running());
    // Cleared so that the repeated pause can be seen to log nothing, which shows that it is a
    // no-op.
    logs.clear();
    onMain([&] { manager->setPaused(true); });
    EXPECT_TRUE(logs.records().empty());
    onMain([&] { manager->setPaused(false); });
    EXPECT_TRUE(motion->isRunning());
    EXPECT_TRUE(yarrow->updating());
    EXPECT_EQ(timers->timer()->schedules(), std::vector<Schedule>{k60Hz});
}

TEST_F(Manager, TrueNorthFollowsThePreference) {
    // Written before make(), so the manager's first start already uses frame 8 and no restart is
    // recorded.
    platform::Preferences::suite(VYManager::kDefaultsSuite)->setValue(VYManager::kTrueNorthKey, true);
    make();
    Calls calls;
    client(calls);
    EXPECT_EQ(motion->framesStarted(), std::vector<int>{8});
    platform::Preferences::suite(VYManager::kDefaultsSuite)->setValue(VYManager::kTrueNorthKey, false);
    settle();
    EXPECT_TRUE(logs.contains("reference frame changed, restarting device motion updates. old (8) new (4)"));
    EXPECT_EQ(motion->framesStarted(), (std::vector<int>{8, 4}));
}

TEST_F(Manager, MotionErrors) {
    // reset tells whether the error wipes the readings and calibration. Code 102 does so only with
    // true north on, 105 and 111 do, 101 and 103 do not, and the same 105 under another domain is
    // ignored.
    const struct {
        bool trueNorth;
        const char *domain;
        int64_t code;
        bool reset;
    } cases[] = {
        {false, platform::motion::kErrorDomain, 102, false}, {true, platform::motion::kErrorDomain, 102, true},
        {false, platform::motion::kErrorDomain, 101, false}, {false, platform::motion::kErrorDomain, 105, true},
        {false, platform::motion::kErrorDomain, 111, true},  {false, "other", 105, false},
        {false, platform::motion::kErrorDomain, 103, false}};
    for (const auto &c : cases) {
        motion = std::make_shared<platform::testing::FakeMotionManager>();
        // The timers factory is shared by all cases here; tick() still fires the right timer
        // because timer() returns the newest.
        make();
        onMain([&] { manager->setUsesTrueNorth(c.trueNorth); });
        Calls calls;
        client(calls);
        // Gives the manager a real reading first, so that a reset has something to clear.
        motion->setLatestSample(sample(100));
        tick();
        ASSERT_TRUE(manager->heading()->hasReading());
        const size_t before = calls.readings.size();
        ASSERT_TRUE(motion->deliverError(error(c.domain, c.code)));
        // An extra pass over main ahead of settle(), so that work going from main to the motion
        // queue and back to main is finished too.
        main->sync([] {});
        settle();
        EXPECT_EQ(!manager->heading()->hasReading(), c.reset) << c.code << " " << c.trueNorth;
        EXPECT_EQ(manager->calibrated(), !c.reset) << c.code;
        // A reset posts exactly one more reading, the empty one; an ignored error posts none.
        EXPECT_EQ(calls.readings.size(), before + (c.reset ? 1 : 0)) << c.code;
        onMain([&] { manager.reset(); });
    }
}

TEST_F(Manager, TicksPostOnlySignificantUnequalChanges) {
    make();
    Calls calls;
    client(calls);
    motion->setLatestSample(sample(100, 5, {0, 0, -1}));
    tick();
    ASSERT_EQ(calls.readings.size(), 2u);
    EXPECT_DOUBLE_EQ(calls.readings.back().first->heading(), 100);
    // Differs from the held sample by 0.05 in heading and accuracy and 0.00005 per gravity axis,
    // inside the tolerances of 0.1 and 0.0001, so nothing is posted.
    motion->setLatestSample(sample(100.05, 5.05, {0.00005, 0.00005, -0.99995}));
    tick();
    EXPECT_EQ(calls.readings.size(), 2u);
    motion->setLatestSample(sample(120, 5, {0, 0, -1}));
    tick();
    ASSERT_EQ(calls.readings.size(), 3u);
    EXPECT_DOUBLE_EQ(calls.readings.back().first->heading(), 120);
    // Ticks that leave calibration as it was do not repeat it to clients; the single entry is the
    // one from registration.
    EXPECT_EQ(calls.calibrated, std::vector<bool>{true});

    // No sample: empty readings replace them and calibration clears.
    motion->setLatestSample(std::nullopt);
    tick();
    ASSERT_EQ(calls.readings.size(), 4u);
    EXPECT_FALSE(calls.readings.back().first->hasReading());
    EXPECT_EQ(calls.calibrated, (std::vector<bool>{true, false}));
    EXPECT_FALSE(calls.offMain);
}

TEST_F(Manager, TickAfterTheManagerIsGoneDoesNothing) {
    make();
    Calls calls;
    client(calls);
    motion->setLatestSample(sample(100));
    platform::testing::Gate gate;
    auto queue = timers->queue();
    // Blocks the motion queue so that the fired tick waits behind the gate until the manager is
    // gone.
    queue->async([&] { gate.enterAndWait(); });
    auto timer = timers->timer();
    ASSERT_TRUE(timer->fire());
    // Runs while the motion queue is held, so a destructor that waited for that queue would hang
    // the test here.
    onMain([&] { manager.reset(); });
    gate.release();
    queue->sync([] {});
    main->sync([] {});
    // Just the entry from registration: the late tick found no manager and posted nothing.
    EXPECT_EQ(calls.readings.size(), 1u);
}

TEST_F(Manager, IdealizedModeRunsNoSensor) {
    make(false, true);
    Calls calls, located;
    client(calls);
    locationClient(located);
    EXPECT_EQ(calls.calibrated, std::vector<bool>{true});
    ASSERT_EQ(calls.readings.size(), 1u);
    EXPECT_DOUBLE_EQ(calls.readings[0].first->heading(), 315);
    ASSERT_EQ(located.locations.size(), 1u);
    EXPECT_EQ(located.locations[0].second->altitude(), 495);
    EXPECT_EQ(motion->starts, 0);
    EXPECT_EQ(yarrow->managerCount(), 0u);
    EXPECT_EQ(timers->timer(), nullptr);
}

// Both settings must be the boolean true. An unset key, shown as nullopt, or a string such as
// "yes" counts as not set.
TEST_F(Manager, IdealizedDataNeedsDemoModeAndSecuredStandalone) {
    const struct {
        std::optional<platform::Value> demo, secured;
        bool idealized;
    } cases[] = {{true, true, true},          {true, false, false},        {false, true, false},
                 {std::nullopt, true, false}, {true, std::nullopt, false}, {true, std::string("yes"), false}};
    for (const auto &c : cases) {
        // A new root per case keeps earlier values out. The fifth case leaves secured unset, and a
        // true left over from the fourth would turn its expected false into true.
        platform::testing::TempStateRoot fresh;
        if (c.demo) {
            platform::Preferences::suite(platform::kDemoSettingsSuite)->setValue(platform::kStoreDemoModeKey, *c.demo);
        }
        if (c.secured) {
            platform::Preferences::suite(VYManager::kDemoSuite)
                ->setValue(VYManager::kStandaloneIsSecuredKey, *c.secured);
        }
        EXPECT_EQ(VYManager::readShowingIdealizedData(), c.idealized);
    }
}

TEST_F(Manager, BearingFollowsThePreference) {
    auto defaults = platform::Preferences::suite(VYManager::kDefaultsSuite);
    defaults->setValue(VYManager::kBearingKey, 370.4);
    make();
    ASSERT_NE(manager->bearing(), nullptr);
    // 370.4 is brought into one turn as 10.4 and cut to whole degrees, giving 10. In the same way
    // -90 becomes 270 below.
    EXPECT_EQ(manager->bearing()->bearing(), 10);
    // Atomic so that the count holds whichever queue the observer is called on.
    std::atomic<int> published{0};
    manager->addPropertyObserver([&](const std::string &property) { published += property == "bearing"; });
    onMain([&] { manager->clearValueForBearing(); });
    settle();
    EXPECT_EQ(manager->bearing(), nullptr);
    onMain([&] { manager->setValueForBearing(-90); });
    settle();
    ASSERT_NE(manager->bearing(), nullptr);
    EXPECT_EQ(manager->bearing()->bearing(), 270);
    defaults->setValue(VYManager::kBearingKey, std::string("north"));
    settle();
    EXPECT_EQ(manager->bearing(), nullptr);
    EXPECT_TRUE(logs.contains("ignoring a Bearing of the wrong kind"));
    // One each for the clear, the -90 and the value of the wrong kind, which also clears the
    // bearing. The initial 370.4 came before the observer was added.
    EXPECT_EQ(published, 3);
}

TEST_F(Manager, BearingWrittenByAnotherProcessArrivesWithTheNotification) {
    make();
    auto defaults = platform::Preferences::suite(VYManager::kDefaultsSuite);
    defaults->synchronize();
    EXPECT_EQ(manager->bearing(), nullptr);
    // Another process replaces the file; this one hears of it through the notification.
    platform::Dictionary contents;
    contents[VYManager::kBearingKey] = 45.0;
    // Replacing the file goes around setValue(), so the change has to be picked up by way of the
    // notification.
    ASSERT_TRUE(platform::replaceFileAtomically(defaults->path(), *platform::plist::encode(platform::Value(contents))));
    notifications->post(VYManager::kPrefsChangedNotification);
    settle();
    // The second pass covers work that blocks run by the first one put on the queue in turn.
    settle();
    ASSERT_NE(manager->bearing(), nullptr);
    EXPECT_EQ(manager->bearing()->bearing(), 45);
}

// The location half: scripted statuses, fixes and errors against what the manager says and does.
platform::yarrow::Fix fix(platform::Date time, double horizontal, double vertical, int type) {
    // Position and altitude are the same in each scripted fix, so the accuracies reveal which fix
    // the manager has kept.
    platform::yarrow::Fix f;
    f.latitude = 46.5;
    f.longitude = 6.6;
    f.horizontalAccuracy = horizontal;
    f.altitude = 400;
    f.verticalAccuracy = vertical;
    f.timestamp = time;
    f.fixType = type;
    return f;
}

TEST_F(Manager, LocationUpdates) {
    using platform::Date;
    // value is the status for Status and the code for Error; the other kinds ignore it. Only Fixes
    // uses fix.
    struct Event {
        enum { Status, Fixes, Error, Stop, Start } kind;
        int value = 0;
        platform::yarrow::Fix fix{};
    };
    const Date fixTime{990};
    // lines need only appear somewhere in the log, while calls must match the source's whole call
    // list in order. clientCalls counts each delivery: a fix followed by a denial gives 2, the
    // second one carrying no location.
    const struct Case {
        const char *name;
        std::vector<Event> events;
        std::vector<const char *> lines;
        int64_t step;
        std::vector<std::string> calls;
        bool location, altitude;
        size_t clientCalls; // after the initial one
    } cases[] = {
        {"not determined",
         {{Event::Status, 0}},
         {"requesting When In Use Auth"},
         0,
         {"accuracy 100", "authorize", "authorize"},
         false,
         false,
         0},
        {"first start without readings",
         {{Event::Status, 4}},
         {"starting location updates", "don't yet have a location on first start",
          "requesting a higher accuracy location update", "try better accuracy"},
         1,
         {"accuracy 100", "authorize", "stop", "accuracy 100", "start"},
         false,
         false,
         0},
        {"second start goes straight on",
         {{Event::Status, 4}, {Event::Stop}, {Event::Start}},
         {"stopping location updates"},
         1,
         {"accuracy 100", "authorize", "stop", "accuracy 100", "start", "stop", "start"},
         false,
         false,
         0},
        {"denied status",
         {{Event::Status, 4}, {Event::Fixes, 0, fix(fixTime, 50, 10, 3)}, {Event::Status, 2}},
         {"unusable authorization status: 2"},
         1,
         {"accuracy 100", "authorize", "stop", "accuracy 100", "start", "stop"},
         false,
         false,
         2},
        {"denied error",
         {{Event::Status, 4}, {Event::Fixes, 0, fix(fixTime, 50, 10, 3)}, {Event::Error, 1}},
         {"location denied error", "unusable authorization status: 2"},
         1,
         {"accuracy 100", "authorize", "stop", "accuracy 100", "start", "stop"},
         false,
         false,
         2},
        {"unknown-location error",
         {{Event::Status, 4}, {Event::Error, 0}},
         {},
         1,
         {"accuracy 100", "authorize", "stop", "accuracy 100", "start"},
         false,
         false,
         0},
        {"other error with nothing held",
         {{Event::Status, 4}, {Event::Error, 7}},
         {"new latlng better than old"},
         1,
         {"accuracy 100", "authorize", "stop", "accuracy 100", "start"},
         true,
         true,
         1},
        {"gps altitude while the step is raised",
         {{Event::Status, 4}, {Event::Fixes, 0, fix(fixTime, 50, 10, 3)}},
         {"both new latlng and altitude have acceptible accuracy", "  but waiting for higher accuracy timer to finish"},
         1,
         {"accuracy 100", "authorize", "stop", "accuracy 100", "start"},
         true,
         true,
         1},
        {"barometric altitude is suspect",
         {{Event::Status, 4}, {Event::Fixes, 0, fix(fixTime, 50, 10, 0)}},
         {"both new latlng and altitude have acceptible accuracy",
          "but location's timestamp is old or values are suspect"},
         1,
         {"accuracy 100", "authorize", "stop", "accuracy 100", "start"},
         true,
         true,
         1},
        {"better location, worse altitude",
         {{Event::Status, 4},
          {Event::Fixes, 0, fix(fixTime, 50, 10, 3)},
          {Event::Fixes, 0, fix(Date{995}, 20, 500, 3)}},
         {},
         1,
         {"accuracy 100", "authorize", "stop", "accuracy 100", "start"},
         true,
         true,
         2},
    };
    for (const Case &c : cases) {
        yarrow = std::make_shared<platform::testing::FakeYarrow>();
        make();
        Calls calls;
        const auto token = locationClient(calls);
        // Drops what setup logged. The source's call list is not cleared, so each expected list
        // opens with the setup's accuracy and authorize calls.
        logs.clear();
        for (const Event &e : c.events) {
            switch (e.kind) {
            case Event::Status:
                yarrow->deliverAuthorization(e.value);
                break;
            case Event::Fixes:
                yarrow->deliverFixes({e.fix});
                break;
            case Event::Error:
                // Code 7 stands for an error from a foreign domain; other codes are sent under the
                // location source's own domain.
                yarrow->deliverError(error(e.value == 7 ? "other" : platform::yarrow::kErrorDomain, e.value));
                break;
            case Event::Stop:
                onMain([&] { manager->stopLocationUpdates(token); });
                break;
            case Event::Start:
                // Records into the same calls and drops the token, since no case stops this second
                // client.
                locationClient(calls);
                break;
            }
            // Settling after each event makes the manager finish with one before the next arrives,
            // so the call order is repeatable.
            settle();
        }
        for (const char *line : c.lines) {
            EXPECT_TRUE(logs.contains(line)) << c.name << ": " << line;
        }
        EXPECT_EQ(manager->locationAccuracyState(), c.step) << c.name;
        EXPECT_EQ(yarrow->calls(), c.calls) << c.name;
        EXPECT_EQ(manager->location() != nullptr, c.location) << c.name;
        EXPECT_EQ(manager->altitude() != nullptr, c.altitude) << c.name;
        // A case that ends in Start registered twice and so has two initial entries. This works
        // only while Start comes last in a case.
        const size_t initial = c.events.back().kind == Event::Start ? 2 : 1;
        EXPECT_EQ(calls.locations.size(), initial + c.clientCalls) << c.name;
        // The case names select these extra checks, so renaming a case can silently skip them. A
        // denied error ends in the same state as a denied status: no location and status 2.
        if (std::string(c.name).starts_with("denied")) {
            EXPECT_EQ(calls.locations.back().first, nullptr);
            EXPECT_EQ(manager->locationAuthorizationStatus(), 2);
        }
        if (std::string(c.name).starts_with("better location")) {
            // The second fix improves the location from 50 to 20 but worsens the altitude from 10
            // to 500, so the two are judged apart and the old altitude stays.
            EXPECT_EQ(manager->location()->accuracy(), 20);
            EXPECT_EQ(manager->altitude()->accuracy(), 10);
        }
        onMain([&] { manager.reset(); });
    }
    // yarrow is by now the last case's fake, so this looks at that one manager's identity.
    EXPECT_EQ(yarrow->identities(), std::vector<std::string>{VYManager::kLocationIdentity});
}

TEST_F(Manager, StatusWithoutClientsStartsUpdates) {
    make();
    yarrow->deliverAuthorization(4);
    settle();
    // No client was registered: a usable status alone is enough to start updates.
    EXPECT_TRUE(yarrow->updating());
    EXPECT_TRUE(yarrow->groundAltitudeEnabled());
}

TEST_F(Manager, ComplicationInstanceHasNoLocation) {
    make(true);
    Calls calls;
    // A complication instance still hands out a token and makes the initial call, with both values
    // null, so callers need no special case for it.
    const auto token = locationClient(calls);
    yarrow->deliverAuthorization(4);
    settle();
    onMain([&] { manager->stopLocationUpdates(token); });
    settle();
    ASSERT_EQ(calls.locations.size(), 1u);
    EXPECT_EQ(calls.locations[0].first, nullptr);
    EXPECT_EQ(calls.locations[0].second, nullptr);
    EXPECT_EQ(yarrow->managerCount(), 0u);
}

} // namespace
