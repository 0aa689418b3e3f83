/*
 * Watches one preferences file through a ConfigurationPreferences handle while a Preferences
 * suite, or plain file calls, change it underneath. Calls to the callback are counted on a
 * dispatch queue, so the tests wait for a count to be reached, or wait a short quiet time to see
 * that it stays put. Delivery needs both a callback and a queue. The remaining tests cover damaged
 * files, the lock shared with the suite, and names or folders that cannot be used.
 */
#include "platform/configuration_preferences.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/testing/queue_recorder.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::ConfigurationPreferences;
using platform::ConfigurationPreferencesService;
using platform::Preferences;
using platform::Value;
using namespace std::chrono_literals;

// An upper limit for something that must happen, so a passing run does not spend it.
constexpr auto kWait = 5s;
// How long a change that must not be heard is given to show up anyway.
constexpr auto kQuiet = 150ms;

struct Fixture {
    // First member, so the temporary root is in place before the handle and the suite work out
    // their paths, and goes last.
    platform::testing::TempStateRoot root;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("prefs-test");
    std::unique_ptr<ConfigurationPreferences> prefs =
        ConfigurationPreferencesService::system()->create("test", "com.quenta.radios.plist");
    // The same file as the handle's: the suite is named without the .plist suffix that the handle
    // requires.
    std::shared_ptr<Preferences> suite = Preferences::suite("com.quenta.radios");
    platform::testing::QueueRecorder<int> calls{queue};
    // The recorded value is unimportant, only the number of calls counts. The callback holds this,
    // so a Fixture must stay where it was built.
    ConfigurationPreferences::Callback callback = [this] { calls.record(0); };
};

// Each way a file gets changed is heard, on the queue; others' files are not.
TEST(ConfigurationPreferences, EveryChangeOfTheFileIsHeardOnTheQueue) {
    Fixture f;
    ASSERT_TRUE(f.prefs && f.suite);
    ASSERT_TRUE(f.prefs->setCallback(f.callback));
    ASSERT_TRUE(f.prefs->setDispatchQueue(f.queue));
    const std::string folder = std::filesystem::path(f.suite->path()).parent_path();

    const struct {
        const char *name;
        std::function<void()> change;
    } changes[] = {
        {"a write through the suite", [&] { ASSERT_TRUE(f.suite->setValue("AirplaneMode", Value(true))); }},
        {"a write from another thread",
         [&] { std::thread([&] { f.suite->setValue("AirplaneMode", Value(false)); }).join(); }},
        {"a rename over the file",
         [&] {
             // Written in the same folder, so the rename stays within one file system and swaps
             // the finished file in as a single step.
             const std::string temp = folder + "/elsewhere.tmp";
             ASSERT_TRUE(platform::plist::writeFile(temp, Value(platform::Dictionary{{"AirplaneMode", Value(1)}}),
                                                    platform::plist::Format::Xml));
             std::filesystem::rename(temp, f.suite->path());
         }},
        {"a write in place", [&] { std::ofstream(f.suite->path()) << "not a property list"; }},
        {"a removal", [&] { std::filesystem::remove(f.suite->path()); }},
    };
    int expected = 0;
    for (const auto &c : changes) {
        SCOPED_TRACE(c.name);
        c.change();
        ASSERT_TRUE(f.calls.waitFor(++expected).has_value());
        // A change may come as more than one event; let them all arrive before the next one.
        std::this_thread::sleep_for(kQuiet);
        // Takes the true count as the new base. If the first change came as two calls, expected
        // goes from 1 to 2 and the next change has to bring a third; without this, the late second
        // call would pass for it.
        expected = static_cast<int>(f.calls.values().size());
    }
    // This file lies in the same folder as the suite's, so the folder changes but the callback
    // must stay silent.
    std::ofstream(folder + "/com.quenta.other.plist") << "x";
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(static_cast<int>(f.calls.values().size()), expected);
    EXPECT_EQ(f.calls.offQueue(), 0);
}

TEST(ConfigurationPreferences, NothingIsDeliveredBeforeAQueueOrAfterTheCallbackIsWithdrawn) {
    Fixture f;
    ASSERT_TRUE(f.prefs->setCallback(f.callback));
    // A callback is set but there is no queue to run it on, so this change must not reach it.
    ASSERT_TRUE(f.suite->setValue("AirplaneMode", Value(true)));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(static_cast<int>(f.calls.values().size()), 0);

    ASSERT_TRUE(f.prefs->setDispatchQueue(f.queue));
    ASSERT_TRUE(f.suite->setValue("AirplaneMode", Value(false)));
    ASSERT_TRUE(f.calls.waitFor(1).has_value());

    ASSERT_TRUE(f.prefs->setCallback({}));
    // Calls already under way from the last write may still land, so the count is taken only after
    // they have had time to arrive.
    std::this_thread::sleep_for(kQuiet);
    const int before = static_cast<int>(f.calls.values().size());
    ASSERT_TRUE(f.suite->setValue("AirplaneMode", Value(true)));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(static_cast<int>(f.calls.values().size()), before);
}

TEST(ConfigurationPreferences, ReadsTellADamagedFileFromAMissingOne) {
    Fixture f;
    auto read = f.prefs->getValue("AirplaneMode");
    // A missing file counts as readable and merely has no value; fileReadable turns false only for
    // the damaged one below.
    EXPECT_TRUE(read.fileReadable);
    EXPECT_FALSE(read.value);

    ASSERT_TRUE(f.suite->setValue("AirplaneMode", Value(true)));
    read = f.prefs->getValue("AirplaneMode");
    EXPECT_TRUE(read.fileReadable);
    EXPECT_EQ(read.value, Value(true));

    std::ofstream(f.suite->path()) << "<plist";
    // The file was overwritten without going through the suite, so the handle is brought up to
    // date before it is read again.
    f.prefs->synchronize();
    read = f.prefs->getValue("AirplaneMode");
    EXPECT_FALSE(read.fileReadable);
    EXPECT_FALSE(read.error.empty());
    EXPECT_FALSE(read.value);
}

// The handle's lock is the suite's file lock: a writer waits for it.
TEST(ConfigurationPreferences, TheLockHoldsOffWritersOfTheSuite) {
    Fixture f;
    ASSERT_TRUE(f.prefs->lock());
    std::promise<void> written;
    // The write needs a thread of its own because it blocks until the lock is released. The
    // promise is set after setValue returns, so a future that times out means the write is still
    // waiting.
    std::thread writer([&] {
        f.suite->setValue("AirplaneMode", Value(true));
        written.set_value();
    });
    auto done = written.get_future();
    EXPECT_EQ(done.wait_for(kQuiet), std::future_status::timeout);
    // Reading while holding the lock does not wait for the writer.
    EXPECT_FALSE(f.prefs->getValue("AirplaneMode").value);
    // The lock must be released before the join, or the writer could never finish and the join
    // would wait forever.
    f.prefs->unlock();
    EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
    writer.join();
    EXPECT_EQ(f.prefs->getValue("AirplaneMode").value, Value(true));
}

TEST(ConfigurationPreferences, OpeningRefusesNamesThatAreNoSuiteFile) {
    platform::testing::TempStateRoot root;
    platform::log::CaptureSink sink;
    // A suite file needs a name, the .plist suffix and no slash: ".plist" lacks the first,
    // "com.quenta.radios" the second, and the last two names break the third.
    for (const char *name : {"", ".plist", "com.quenta.radios", "a/b.plist", "../x.plist"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ConfigurationPreferencesService::system()->create("test", name));
    }
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "test cannot open \"com.quenta.radios\""));
}

TEST(ConfigurationPreferences, AFolderThatCannotBeWatchedRefusesTheCallback) {
    platform::testing::TempStateRoot root;
    // A file where the preferences folder would go.
    std::filesystem::create_directories(root.path() + "/var/lib/ostrand");
    // With a plain file at this path the folder can neither be created nor opened.
    std::ofstream(root.path() + "/var/lib/ostrand/preferences") << "x";
    auto prefs = ConfigurationPreferencesService::system()->create("test", "com.quenta.radios.plist");
    // Opening a handle still succeeds; the unusable folder shows only when the handle has to watch
    // it or take the lock.
    ASSERT_TRUE(prefs);
    EXPECT_FALSE(prefs->setCallback([] {}));
    EXPECT_FALSE(prefs->lock());
}

} // namespace
