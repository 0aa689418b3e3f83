/*
 * Checks how the airplane mode monitor turns one key of the radio preferences into a status, and
 * when it reports that status to its handler. Some tests use real preference files under a
 * temporary root, written by this process, another process or as raw bytes; others use a fake
 * service that counts steps and can refuse them. The usual path is to set the handler, start
 * monitoring, wait for the first status on the queue, then change the key and wait for the next
 * call. A key that is absent gives unknown, while a file that does not read falls back to the last
 * good value, or to on.
 */
#include "GVSystemSettingsMonitor.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/testing/fake_configuration_preferences.h"
#include "platform/testing/queue_recorder.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Preferences;
using platform::Value;
using platform::testing::FakeConfigurationPreferences;
using namespace std::chrono_literals;

// Upper limit for a log line to arrive; the wait ends as soon as the line is there.
constexpr auto kWait = 5s;

// The handler's calls, each with whether it ran on the monitor's queue.
class HandlerCalls : public platform::testing::QueueRecorder<GVAirplaneModeStatus> {
public:
    using QueueRecorder::QueueRecorder;
    // The returned handler holds a plain pointer to this recorder, so the recorder has to outlive
    // the monitor. The tests declare it first, which makes it go last.
    GVAirplaneModeMonitoring::Handler handler() {
        return [this](GVAirplaneModeStatus status) { record(status); };
    }
};

// Surroundings for one monitor. The order of the members counts: the temporary root comes before
// the preferences are opened, and the queue before the recorder that is built from it.
struct Monitor {
    platform::testing::TempStateRoot root;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("airplane-test");
    std::shared_ptr<Preferences> radios = Preferences::suite("com.quenta.radios");
    HandlerCalls calls{queue};
};

// Replaces the radio preferences file with these bytes, as a writer does.
void writeFileBytes(const std::string &path, const std::string &bytes) {
    // The folder may not exist yet when no preference was written before.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string temp = path + ".writing";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the rename. Renaming a finished file means a reader sees the old bytes or the new ones, not
    // half of them.
    std::ofstream(temp, std::ios::binary) << bytes;
    std::filesystem::rename(temp, path);
}

// Takes the value as XML, so a test can give the key a type that the monitor does not accept, such
// as a string.
std::string plistWithAirplaneMode(const std::string &valueXml) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>AirplaneMode</key>" +
           valueXml + "</dict></plist>\n";
}

// Covers the ways to get each status: an absent file and an absent key both give unknown, and a
// number counts as on unless it is zero.
TEST(AirplaneModeMonitor, TheFirstStatusFollowsTheKeyRightAfterStart) {
    const struct {
        const char *name;
        std::optional<Value> value; // none: no file
        bool fileWithoutKey;
        GVAirplaneModeStatus expected;
    } cases[] = {
        {"no file", std::nullopt, false, GVAirplaneModeStatusUnknown},
        {"a file without the key", std::nullopt, true, GVAirplaneModeStatusUnknown},
        {"true", Value(true), false, GVAirplaneModeOn},
        {"false", Value(false), false, GVAirplaneModeOff},
        {"a non-zero number", Value(1), false, GVAirplaneModeOn},
        {"zero", Value(0.0), false, GVAirplaneModeOff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so that no key is carried over from the one before.
        Monitor m;
        if (c.value) {
            ASSERT_TRUE(m.radios->setValue(kGVAirplaneModeKey, *c.value));
        } else if (c.fileWithoutKey) {
            // Creates the file through another key, which tells a missing key apart from a missing
            // file.
            ASSERT_TRUE(m.radios->setValue("OtherRadio", Value(true)));
        }
        auto monitor = GVSystemSettingsMonitor::initWithQueue(m.queue);
        monitor->setAirplaneModeChangedHandler(m.calls.handler());
        ASSERT_TRUE(monitor->startMonitoring());
        EXPECT_TRUE(monitor->monitoring());
        EXPECT_EQ(m.calls.waitFor(1), c.expected);
        // Once the queue has drained there is still a single call, so start reports the first
        // status once and not again.
        EXPECT_EQ(m.calls.afterQueue().size(), 1u);
        EXPECT_EQ(monitor->airplaneModeStatus(), c.expected);
        EXPECT_EQ(m.calls.offQueue(), 0);
    }
}

// Every change of the file reaches the handler on the queue, whoever made it; a change of
// another key calls it too, with the status unchanged.
TEST(AirplaneModeMonitor, ChangesByAnyWriterReachTheHandlerOnTheQueue) {
    Monitor m;
    auto monitor = GVSystemSettingsMonitor::initWithQueue(m.queue);
    monitor->setAirplaneModeChangedHandler(m.calls.handler());
    ASSERT_TRUE(monitor->startMonitoring());
    // The first status is taken before any write. Otherwise the first read could already see the
    // new value, and the call counts below would not hold.
    ASSERT_EQ(m.calls.waitFor(1), GVAirplaneModeStatusUnknown);

    // Written from a thread that is not the queue and joined at once; the handler still has to be
    // called on the queue.
    std::thread([&] { m.radios->setValue(kGVAirplaneModeKey, Value(true)); }).join();
    ASSERT_EQ(m.calls.waitFor(2), GVAirplaneModeOn);

    // A separate process makes this change, so the monitor has to learn of it from the file and
    // not from this process's preferences object.
    const std::string command = std::string(OSTRAND_PREFS_TOOL) + " write com.quenta.radios AirplaneMode -bool false";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_EQ(m.calls.waitFor(3), GVAirplaneModeOff);

    ASSERT_TRUE(m.radios->setValue("OtherRadio", Value(true)));
    EXPECT_EQ(m.calls.waitFor(4), GVAirplaneModeOff);
    EXPECT_EQ(m.calls.offQueue(), 0);
}

TEST(AirplaneModeMonitor, AMonitorWithoutAHandlerOnlyReadsAndLogs) {
    Monitor m;
    platform::log::CaptureSink sink;
    auto monitor = GVSystemSettingsMonitor::initWithQueue(m.queue);
    ASSERT_TRUE(monitor->startMonitoring());
    // Waiting here keeps the unknown status from being skipped by the write that follows.
    ASSERT_TRUE(sink.waitFor("regulatory,ap,Airplane Mode changed: GVAirplaneModeStatusUnknown", kWait));
    ASSERT_TRUE(m.radios->setValue(kGVAirplaneModeKey, Value(true)));
    EXPECT_TRUE(sink.waitFor("regulatory,ap,Airplane Mode changed: GVAirplaneModeOn", kWait));
    EXPECT_EQ(monitor->airplaneModeStatusInternal(), true);
}

// The fake service counts the calls made to it, which shows that the second start returns true
// without creating, registering or scheduling again.
TEST(AirplaneModeMonitor, ASecondStartRegistersNothing) {
    platform::testing::TempStateRoot root;
    auto queue = platform::DispatchQueue::create("airplane-test");
    auto service = std::make_shared<FakeConfigurationPreferences>();
    service->setValue(kGVAirplaneModeKey, Value(false));
    HandlerCalls calls(queue);
    auto monitor = GVSystemSettingsMonitor::initWithQueue(queue, service);
    monitor->setAirplaneModeChangedHandler(calls.handler());
    EXPECT_TRUE(monitor->startMonitoring());
    EXPECT_TRUE(monitor->startMonitoring());
    EXPECT_EQ(calls.afterQueue(), std::vector<GVAirplaneModeStatus>{GVAirplaneModeOff});
    EXPECT_EQ(service->count(FakeConfigurationPreferences::Step::Create), 1u);
    EXPECT_EQ(service->count(FakeConfigurationPreferences::Step::Callback), 1u);
    EXPECT_EQ(service->count(FakeConfigurationPreferences::Step::Queue), 1u);
    EXPECT_EQ(service->lastClientName(), kGVRadioPrefsClientName);
    EXPECT_EQ(service->lastFileName(), kGVRadioPrefsFile);

    // The registration from the first start still delivers after the second one.
    service->setValue(kGVAirplaneModeKey, Value(true));
    service->notifyChange();
    EXPECT_EQ(calls.waitFor(2), GVAirplaneModeOn);
}

// The three steps differ in outcome: without preferences or a callback start returns false, but
// when only the queue is refused it returns true and monitoring reads as on. In all three cases
// the handler gets nothing, not even a first status.
TEST(AirplaneModeMonitor, RefusedStepsAreLoggedAndLeaveItSilent) {
    using Step = FakeConfigurationPreferences::Step;
    const struct {
        Step refused;
        bool started;
        std::vector<const char *> lines;
    } cases[] = {
        {Step::Create,
         false,
         {"GVSystemSettingsMonitor: Failed to create _radioPrefs.",
          "regulatory,ap,Failed to set Airplane Mode notifications client."}},
        {Step::Callback, false, {"regulatory,ap,Failed to set Airplane Mode notifications client."}},
        {Step::Queue, true, {"regulatory,ap,Failed to schedule Airplane Mode notifications."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.refused));
        platform::log::CaptureSink sink;
        auto queue = platform::DispatchQueue::create("airplane-test");
        auto service = std::make_shared<FakeConfigurationPreferences>();
        // The key is on, so a status that slipped through would show up as a recorded call.
        service->setValue(kGVAirplaneModeKey, Value(true));
        service->refuse(c.refused);
        HandlerCalls calls(queue);
        auto monitor = GVSystemSettingsMonitor::initWithQueue(queue, service);
        monitor->setAirplaneModeChangedHandler(calls.handler());
        EXPECT_EQ(monitor->startMonitoring(), c.started);
        EXPECT_EQ(monitor->monitoring(), c.started);
        service->notifyChange();
        EXPECT_TRUE(calls.afterQueue().empty());
        for (const char *line : c.lines) {
            EXPECT_TRUE(sink.contains(platform::log::Level::Error, line)) << line;
        }
        // The right side is false in each of the three rows: the first two do not start, and the
        // third is the queue step.
        EXPECT_EQ(sink.contains("successfully scheduled"), c.refused != Step::Queue && c.started);
    }
}

// Asks for the status without starting. Preferences that cannot be created give unknown, unlike a
// damaged file, which gives on when nothing good was read before.
TEST(AirplaneModeMonitor, WithoutPreferencesTheStatusIsUnknown) {
    auto service = std::make_shared<FakeConfigurationPreferences>();
    service->refuse(FakeConfigurationPreferences::Step::Create);
    platform::log::CaptureSink sink;
    auto monitor = GVSystemSettingsMonitor::initWithQueue(platform::DispatchQueue::create("airplane-test"), service);
    EXPECT_EQ(monitor->airplaneModeStatus(), GVAirplaneModeStatusUnknown);
    EXPECT_TRUE(
        sink.contains(platform::log::Level::Error, "fetchAndUpdateAirplaneModeStatus failed - _radioPrefs is nil."));
}

// The lock is not a condition for reading: its failure is logged as an error and the value is
// still used.
TEST(AirplaneModeMonitor, ALockThatCannotBeTakenStillReads) {
    auto service = std::make_shared<FakeConfigurationPreferences>();
    service->setValue(kGVAirplaneModeKey, Value(true));
    service->refuse(FakeConfigurationPreferences::Step::Lock);
    platform::log::CaptureSink sink;
    auto monitor = GVSystemSettingsMonitor::initWithQueue(platform::DispatchQueue::create("airplane-test"), service);
    EXPECT_EQ(monitor->airplaneModeStatus(), GVAirplaneModeOn);
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "regulatory,ap,Failed to lock the radio preferences"));
}

TEST(AirplaneModeMonitorDeathTest, ANullQueueEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The service is valid, so the null queue is the one bad argument.
    EXPECT_DEATH(GVSystemSettingsMonitor::initWithQueue(nullptr, std::make_shared<FakeConfigurationPreferences>()),
                 "Invalid parameter: queue must not be null");
}

// A file that does not read, or a value that is no number, keeps the last good value; before
// any good read airplane mode counts as on. Each damaged file is logged once.
TEST(AirplaneModeMonitor, ADamagedFileKeepsTheLastGoodValue) {
    struct Good {
        std::optional<Value> value; // none: a file without the key
    };
    struct Damaged {
        std::string bytes;
    };
    using Write = std::variant<Good, Damaged>;
    // Four kinds of damage: bytes that are no property list, XML cut off inside a key, a
    // well-formed file whose value is a string, and a well-formed file whose root is an array.
    const Damaged notAPlist{"not a property list"};
    const Damaged truncated{"<?xml version=\"1.0\"?><plist><dict><key>Airpl"};
    const Damaged aString{plistWithAirplaneMode("<string>yes</string>")};
    const Damaged aList{"<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"};
    const struct {
        const char *name;
        std::vector<Write> writes;
        std::vector<GVAirplaneModeStatus> statuses; // after each write
        // Lines expected over the whole case. The same bad bytes twice in a row give 1; with a
        // good file between them they give 2, because the good read makes the damage new again.
        size_t damageLines;
    } cases[] = {
        {"damaged before any good read", {notAPlist}, {GVAirplaneModeOn}, 1},
        {"a value of another kind first", {aString}, {GVAirplaneModeOn}, 1},
        {"a list, not a dictionary", {aList}, {GVAirplaneModeOn}, 1},
        {"off, then damaged", {Good{Value(false)}, truncated}, {GVAirplaneModeOff, GVAirplaneModeOff}, 1},
        {"on, then a string", {Good{Value(true)}, aString}, {GVAirplaneModeOn, GVAirplaneModeOn}, 1},
        {"no key, then damaged", {Good{}, notAPlist}, {GVAirplaneModeStatusUnknown, GVAirplaneModeStatusUnknown}, 1},
        {"damaged, then good", {notAPlist, Good{Value(false)}}, {GVAirplaneModeOn, GVAirplaneModeOff}, 1},
        {"the same damage written again", {notAPlist, notAPlist}, {GVAirplaneModeOn, GVAirplaneModeOn}, 1},
        {"two damaged files in turn", {notAPlist, aString}, {GVAirplaneModeOn, GVAirplaneModeOn}, 2},
        {"damaged, good, damaged again",
         {notAPlist, Good{Value(false)}, notAPlist},
         {GVAirplaneModeOn, GVAirplaneModeOff, GVAirplaneModeOff},
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::TempStateRoot root;
        platform::log::CaptureSink sink;
        auto radios = Preferences::suite("com.quenta.radios");
        auto monitor = GVSystemSettingsMonitor::initWithQueue(platform::DispatchQueue::create("airplane-test"));
        for (size_t i = 0; i < c.writes.size(); ++i) {
            if (const auto *good = std::get_if<Good>(&c.writes[i])) {
                // A good write begins with no file, so nothing of an earlier damaged one is left
                // to build on. Removing a file that is not there does no harm in the first round.
                std::filesystem::remove(radios->path());
                radios->synchronize();
                ASSERT_TRUE(good->value ? radios->setValue(kGVAirplaneModeKey, *good->value)
                                        : radios->setValue("OtherRadio", Value(1)));
            } else {
                // Goes around the preferences object, which could not write such bytes itself.
                writeFileBytes(radios->path(), std::get<Damaged>(c.writes[i]).bytes);
            }
            // The first read opens the preferences.
            if (monitor->radioPrefs()) {
                // Monitoring is not started in this test, so nothing reports the write, and later
                // rounds have to read again by hand.
                monitor->fetchAndUpdateAirplaneModeStatus();
            }
            EXPECT_EQ(monitor->airplaneModeStatus(), c.statuses[i]) << "after write " << i;
        }
        EXPECT_EQ(sink.count("regulatory,ap,Radio preferences do not read"), c.damageLines);
    }
}

} // namespace
