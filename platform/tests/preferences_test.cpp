/*
 * Checks a preference suite as a property-list file shared by instances, threads and processes.
 * Writes go through to disk, and a read or synchronize picks up what others put there and tells
 * the observers. Damaged files are moved aside before a write, while files that cannot be read are
 * left alone. The concurrency test starts this same binary again as writer processes, with an
 * environment variable that switches on the writer test. A TempStateRoot comes before the suite in
 * the tests that run in the parent, because the suite's path is resolved under it.
 */
#include "platform/preferences.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/plist.h"
#include "platform/testing/fifo.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Preferences;
using platform::Value;

// One value of each kind is stored, then read back through the matching reader and through wrong
// ones. A wrong kind reads just like a missing key, so a caller cannot tell the two apart from a
// typed read.
TEST(Preferences, TypedReadsSayAbsentForMissingKeysAndOtherKinds) {
    platform::testing::TempStateRoot root;
    auto prefs = Preferences::suite("com.quenta.ostrand");
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->path(), root.path() + "/var/lib/ostrand/preferences/com.quenta.ostrand.plist");
    ASSERT_TRUE(prefs->setValue("flag", Value(true)));
    ASSERT_TRUE(prefs->setValue("count", Value(5)));
    ASSERT_TRUE(prefs->setValue("ratio", Value(1.5)));
    ASSERT_TRUE(prefs->setValue("name", Value("EU")));
    ASSERT_TRUE(prefs->setValue("blob", Value(Data{1, 2})));
    ASSERT_TRUE(prefs->setValue("list", Value(Array{Value(1)})));
    ASSERT_TRUE(prefs->setValue("map", Value(Dictionary{{"k", Value("v")}})));

    EXPECT_EQ(prefs->boolValue("flag"), true);
    EXPECT_EQ(prefs->integerValue("count"), 5);
    EXPECT_EQ(prefs->doubleValue("ratio"), 1.5);
    EXPECT_EQ(prefs->integerValue("ratio"), 1); // numbers read as any number type
    EXPECT_EQ(prefs->boolValue("count"), true);
    EXPECT_EQ(prefs->stringValue("name"), "EU");
    EXPECT_EQ(prefs->dataValue("blob"), (Data{1, 2}));
    EXPECT_EQ(prefs->arrayValue("list"), (Array{Value(1)}));
    EXPECT_EQ(prefs->dictionaryValue("map"), (Dictionary{{"k", Value("v")}}));

    EXPECT_FALSE(prefs->boolValue("absent"));
    EXPECT_FALSE(prefs->boolValue("name"));
    EXPECT_FALSE(prefs->integerValue("blob"));
    EXPECT_FALSE(prefs->stringValue("count"));
    EXPECT_FALSE(prefs->dataValue("name"));
    EXPECT_FALSE(prefs->arrayValue("map"));
    EXPECT_FALSE(prefs->dictionaryValue("list"));

    ASSERT_TRUE(prefs->removeValue("count"));
    EXPECT_FALSE(prefs->value("count"));
    // What was written is on disk, not only in memory.
    Dictionary onDisk = platform::plist::readDictionary(prefs->path());
    // Seven keys were set and "count" was removed, which leaves six.
    EXPECT_EQ(onDisk.size(), 6u);
    EXPECT_EQ(onDisk.at("name"), Value("EU"));
}

TEST(Preferences, RefusesWhatIsNoSuiteAndWhatHasNoForm) {
    platform::testing::TempStateRoot root;
    // The suite name becomes the file name in the path, so an empty name, a dot name or one with a
    // slash would point at something other than a file in the preferences folder.
    for (const char *name : {"", ".", "..", "../etc/passwd", "a/b"}) {
        EXPECT_FALSE(Preferences::suite(name)) << name;
    }
    auto prefs = Preferences::suite("s");
    // An empty value and an error value are both refused before anything is written: the key stays
    // absent and the suite's file is not even created.
    EXPECT_FALSE(prefs->setValue("k", Value()));
    EXPECT_FALSE(prefs->setValue("k", Value(platform::ErrorValue{"d", 1, nullptr})));
    EXPECT_FALSE(prefs->value("k"));
    EXPECT_FALSE(std::filesystem::exists(prefs->path()));
}

// Instances are compared by pointer. Callers of one suite share an instance, and with it the
// observers, but the same name under a new root gives another one, so state does not leak from one
// root to the next.
TEST(Preferences, OneInstancePerSuiteAndRoot) {
    platform::testing::TempStateRoot root;
    auto a = Preferences::suite("s");
    EXPECT_EQ(a, Preferences::suite("s"));
    EXPECT_NE(a, Preferences::suite("t"));
    platform::testing::TempStateRoot other;
    EXPECT_NE(a, Preferences::suite("s"));
}

TEST(Preferences, ObserversHearOwnWritesAndOtherProcessesChanges) {
    platform::testing::TempStateRoot root;
    auto prefs = Preferences::suite("s");
    std::vector<std::pair<std::string, std::optional<Value>>> heard;
    uint64_t token = prefs->addObserver(
        "k", [&](const std::string &key, const std::optional<Value> &v) { heard.emplace_back(key, v); });
    ASSERT_TRUE(prefs->setValue("k", Value(1)));
    // Observers hear changes, not calls: storing an equal value still succeeds but adds nothing to
    // the list. With the write to "other" also unheard, only the first set and the removal count,
    // hence two entries.
    ASSERT_TRUE(prefs->setValue("k", Value(1))); // no change, no call
    ASSERT_TRUE(prefs->setValue("other", Value(2)));
    ASSERT_TRUE(prefs->removeValue("k"));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].second, Value(1));
    // A removal is reported as an empty optional, which sets it apart from any stored value.
    EXPECT_FALSE(heard[1].second);

    // Another process replaces the file.
    ASSERT_TRUE(platform::plist::writeFile(prefs->path(), Value(Dictionary{{"k", Value("theirs")}})));
    // The first call finds the replaced file and returns true; the second finds nothing new and
    // returns false. The observer is called during the first, so the third entry is there as soon
    // as it returns.
    EXPECT_TRUE(prefs->synchronize());
    EXPECT_FALSE(prefs->synchronize());
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2].second, Value("theirs"));
    // The other process's file replaces the whole content and is not merged, so a key it lacks is
    // gone here too.
    EXPECT_FALSE(prefs->value("other"));

    // A plain read notices too.
    ASSERT_TRUE(platform::plist::writeFile(prefs->path(), Value(Dictionary{{"k", Value("again")}})));
    // The observer runs inside this read. Code that reads a value must therefore expect its
    // observers to be called, even though it wrote nothing itself.
    EXPECT_EQ(prefs->stringValue("k"), "again");
    EXPECT_EQ(heard.size(), 4u);

    prefs->removeObserver(token);
    ASSERT_TRUE(prefs->setValue("k", Value(3)));
    EXPECT_EQ(heard.size(), 4u);
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Preferences, CorruptSuiteReadsEmptyAndIsKeptAsideOnWrite) {
    // A file that is no property list, and a sound one that holds no dictionary: both read as
    // an empty suite, so neither may be overwritten unseen.
    for (const char *contents : {"garbage", "<plist><array><integer>1</integer></array></plist>"}) {
        SCOPED_TRACE(contents);
        platform::testing::TempStateRoot root;
        auto prefs = Preferences::suite("s");
        // Asking for a suite creates nothing on disk, so the folder has to be made before the bad
        // file can be put there.
        std::filesystem::create_directories(std::filesystem::path(prefs->path()).parent_path());
        std::ofstream(prefs->path()) << contents;
        EXPECT_TRUE(prefs->allValues().empty());
        EXPECT_EQ(prefs->fileState().status, platform::plist::FileStatus::Corrupt);
        Preferences::WriteReport report;
        // The write succeeds although the old content was unusable: the bad file is moved to the
        // name in the report, and a fresh dictionary holding just this key takes its place.
        ASSERT_TRUE(prefs->setValue("k", Value(true), &report));
        EXPECT_EQ(report.keptAside, prefs->path() + ".corrupt");
        EXPECT_EQ(slurp(prefs->path() + ".corrupt"), contents);
        EXPECT_EQ(platform::plist::readDictionary(prefs->path()), (Dictionary{{"k", Value(true)}}));
        EXPECT_EQ(prefs->fileState().status, platform::plist::FileStatus::Ok);
    }
}

// Each damaged file is kept, and each is logged once however many times the suite looks at it.
TEST(Preferences, EveryCorruptionIsKeptApartAndLoggedOnce) {
    platform::testing::TempStateRoot root;
    auto prefs = Preferences::suite("s");
    std::filesystem::create_directories(std::filesystem::path(prefs->path()).parent_path());
    const char *const damaged[] = {"first", "second", "third"};
    const std::string kept[] = {prefs->path() + ".corrupt", prefs->path() + ".corrupt.1", prefs->path() + ".corrupt.2"};
    // Each pass damages the file that the previous pass left sound. The names step on as they fill
    // up: "first" goes to .corrupt, "second" to .corrupt.1 and "third" to .corrupt.2.
    for (size_t i = 0; i < std::size(damaged); ++i) {
        std::ofstream(prefs->path()) << damaged[i];
        // A new sink for each pass starts the count at zero. The status check, the read and the
        // write all meet the same damage, yet just one message may come of it.
        platform::log::CaptureSink capture;
        EXPECT_EQ(prefs->fileState().status, platform::plist::FileStatus::Corrupt);
        EXPECT_FALSE(prefs->value("k"));
        Preferences::WriteReport report;
        ASSERT_TRUE(prefs->setValue("k", Value(int64_t(i)), &report));
        EXPECT_EQ(report.keptAside, kept[i]);
        EXPECT_EQ(capture.count("is corrupt"), 1u) << damaged[i];
    }
    // Read back only after the last pass, so a later copy that had replaced an earlier one would
    // show up here.
    for (size_t i = 0; i < std::size(damaged); ++i) {
        EXPECT_EQ(slurp(kept[i]), damaged[i]);
    }
}

// A suite that cannot be read may be sound: nothing is moved or written over it.
TEST(Preferences, UnreadableSuiteIsNeverReplaced) {
    platform::testing::TempStateRoot root;
    auto prefs = Preferences::suite("s");
    platform::testing::makeFifo(prefs->path());
    // Starts as true so that the false expected below can only have come from setValue.
    bool written = true;
    Preferences::WriteReport report;
    // Opening a FIFO for reading normally blocks until a writer appears. The read and the write
    // both run under this guard, so a suite that waits on the pipe fails the test and does not
    // hang it.
    ASSERT_TRUE(platform::testing::finishesWithoutWaitingOn(prefs->path(), [&] {
        EXPECT_TRUE(prefs->allValues().empty());
        written = prefs->setValue("k", Value(1), &report);
    }));
    EXPECT_FALSE(written);
    EXPECT_EQ(report.error, "cannot read " + prefs->path() + ": not a regular file but a FIFO; nothing written");
    const Preferences::FileState state = prefs->fileState();
    EXPECT_EQ(state.status, platform::plist::FileStatus::Unreadable);
    EXPECT_EQ(state.error, "not a regular file but a FIFO");
    // The FIFO is still in place and no .corrupt file exists: unlike damage, unreadable content
    // must not lead to a move, since nobody knows what it holds.
    EXPECT_TRUE(std::filesystem::is_fifo(prefs->path()));
    EXPECT_FALSE(std::filesystem::exists(prefs->path() + ".corrupt"));
}

// Marks a process as a writer and carries its number, which keeps the keys of different writers
// apart.
constexpr const char *kWriterVariable = "OSTRAND_TEST_PREFERENCES_WRITER";
constexpr int kWriterProcesses = 6;
constexpr int kKeysPerWriter = 20;

// One writer process of ConcurrentWritersLoseNoKey; skipped when that test did not start it.
TEST(PreferencesWriter, WritesItsKeys) {
    const char *writer = std::getenv(kWriterVariable);
    if (writer == nullptr) {
        GTEST_SKIP() << "a writer process of Preferences.ConcurrentWritersLoseNoKey";
    }
    // No TempStateRoot here: the parent counts these keys in its own file, so the writer has to
    // resolve the suite under the root it was started with, not a new one.
    auto prefs = Preferences::suite("s");
    for (int i = 0; i < kKeysPerWriter; ++i) {
        // Writer 3 at step 7 stores "p3_7", so no two writes share a key and a lost update shows
        // as a missing entry.
        ASSERT_TRUE(prefs->setValue("p" + std::string(writer) + "_" + std::to_string(i), Value(i)));
    }
}

// Processes each with an instance of their own, and threads sharing one: only the lock on the
// suite's file keeps one read-modify-write from dropping a key another wrote a moment before.
TEST(Preferences, ConcurrentWritersLoseNoKey) {
    platform::testing::TempStateRoot root;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriterProcesses; ++w) {
        std::vector<std::string> environment;
        for (char **e = environ; *e != nullptr; ++e) {
            environment.emplace_back(*e);
        }
        environment.push_back(std::string(kWriterVariable) + "=" + std::to_string(w));
        std::vector<char *> envp;
        // The pointers are taken only once the vector is complete. A later push_back could move
        // the strings and leave envp pointing at freed memory.
        for (std::string &e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // Runs the same binary again, filtered to the writer test. These are named strings because
        // argv needs writable characters that outlive the call.
        std::string self = "/proc/self/exe", filter = "--gtest_filter=PreferencesWriter.WritesItsKeys",
                    brief = "--gtest_brief=1";
        char *argv[] = {self.data(), filter.data(), brief.data(), nullptr};
        pid_t pid = 0;
        // posix_spawn returns the error number itself and does not set errno, so 0 is the value to
        // compare with.
        ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        writers.push_back(pid);
    }
    // The threads start while the writers may still be running, so both kinds of contention fall
    // on one file.
    auto prefs = Preferences::suite("s");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                prefs->setValue("k" + std::to_string(t) + "_" + std::to_string(i), Value(i));
                // Mixes reads in with the writes, so the shared instance also reloads while other
                // threads change it.
                prefs->value("k0_0");
            }
        });
    }
    // Joined before the assertions below, because a failed ASSERT returns at once and destroying a
    // joinable thread ends the process.
    for (auto &th : threads) {
        th.join();
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const Dictionary written = platform::plist::readDictionary(prefs->path());
    // Four threads with 10 keys each give 40, and six writers with 20 keys each give 120, so 160
    // in all.
    EXPECT_EQ(written.size(), 40u + kWriterProcesses * kKeysPerWriter);
    // The parent's instance must also show the keys that other processes wrote, not just its own.
    EXPECT_EQ(prefs->allValues(), written);
}

} // namespace
