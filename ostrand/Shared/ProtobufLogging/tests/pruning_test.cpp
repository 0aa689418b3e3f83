/*
 * Checks the rules that decide which log files survive a pruning pass, using real files in a
 * temporary directory and a fake wall clock. A test lays out files with chosen names, sizes and
 * modification times, calls pruneLogFiles, then compares the directory listing and the captured
 * log text with what the rules predict. Files are taken newest first by name, not by modification
 * time, so the index given to logName sets a file's place while its age is set separately. The
 * last tests call the helper functions directly.
 */
#include "LogFilePruning.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_root.h"

namespace lumo::protobuf {
namespace {

namespace fs = std::filesystem;
using platform::log::CaptureSink;

// Far beyond fourteen days after second 0, so the age rule is active unless a test moves the
// clock.
constexpr int64_t kNow = 2000000000;
constexpr int64_t kMiB = 1 << 20;
const std::string kPrefix = "ostrand-new-";

class PruningTest : public ::testing::Test {
protected:
    PruningTest() {
        fs::create_directories(directory);
        clock->setWallTime({kNow, 0});
    }

    // A sparse file of the given size, last modified at the given wall-clock second.
    void makeFile(const std::string &name, int64_t size = 1, int64_t modified = kNow - 60) {
        const std::string path = directory + "/" + name;
        // Truncation lets a test lay out the same name again in a later round with a fresh size.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Extending the file this way sets its length without writing data, so the files of 200
        // and 150 MiB take almost no disk space.
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        // The times come last because changing the length also updates the modification time.
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Logs named so that a greater index sorts later, that is newer.
    static std::string logName(int index) {
        char name[64];
        // Four padded digits keep byte order equal to numeric order up to 9999: 0010 sorts after
        // 0009, where a bare 10 would sort before 9.
        std::snprintf(name, sizeof(name), "ostrand-new-2021_01_01_00_00_%04d.protobuf.log", index);
        return name;
    }
    void makeLogs(int count) {
        for (int i = 0; i < count; ++i) {
            makeFile(logName(i));
        }
    }
    std::set<std::string> remaining() const {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(directory)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    size_t remainingLogs() const {
        const auto names = remaining();
        // rfind limited to position 0 is a starts-with test, so a name that merely contains the
        // prefix later on is not counted.
        return std::count_if(names.begin(), names.end(), [](const std::string &n) { return n.rfind(kPrefix, 0) == 0; });
    }

    platform::testing::TempStateRoot root;
    platform::testing::ScopedFakeClock clock;
    // Built from root, so it must stay declared after it; members are initialised in declaration
    // order, before the constructor body creates the directory.
    std::string directory = root.path() + "/logs";
};

TEST_F(PruningTest, KeepsTheNewest250AndNamesEachFileBeyondThem) {
    makeLogs(260);
    CaptureSink sink;
    pruneLogFiles(directory, kPrefix);
    const auto names = remaining();
    ASSERT_EQ(names.size(), 250u);
    // Indexes 0 to 259 exist and the newest, 259, takes place 1. Place 250 is index 10, the oldest
    // one kept.
    EXPECT_EQ(*names.begin(), logName(10));
    EXPECT_EQ(*names.rbegin(), logName(259));
    EXPECT_EQ(sink.count("deleted due to num files"), 10u);
    for (int n = 251; n <= 260; ++n) {
        // The logged number is the file's place from the newest: place 251 is index 9 and place
        // 260 is index 0.
        EXPECT_EQ(sink.count("num files " + std::to_string(n)), 1u) << n;
    }
    EXPECT_TRUE(sink.contains("deleted due to num files: " + directory + "/" + logName(0) + " num files 260"));
}

TEST_F(PruningTest, AgeFloorIsFourteenDaysExactlyWhateverThePosition) {
    struct Case {
        int64_t age;
        bool kept;
    };
    // The limit itself is still allowed; a file goes only when it is strictly older.
    for (const Case &c :
         {Case{kLogFileMaxAgeSec - 1, true}, Case{kLogFileMaxAgeSec, true}, Case{kLogFileMaxAgeSec + 1, false}}) {
        SCOPED_TRACE(c.age);
        makeFile(logName(1), 1, kNow - c.age); // the newest
        // Sorts second and is a minute old. It stays in each round, which shows that deleting the
        // newest file for its age does not end or widen the deletion.
        makeFile(logName(0));
        pruneLogFiles(directory, kPrefix);
        EXPECT_EQ(remaining().count(logName(1)), c.kept ? 1u : 0u);
        EXPECT_EQ(remaining().count(logName(0)), 1u);
    }
}

TEST_F(PruningTest, SizeTotalCountsDeletedFilesToo) {
    makeFile(logName(2), 200 * kMiB);
    makeFile(logName(1), 150 * kMiB); // brings the total past 300 MiB
    makeFile(logName(0), 1 * kMiB);   // still past it, the 150 MiB counted
    CaptureSink sink;
    // The running total goes 200, 350, 351 MiB against a limit of 300. Were the deleted 150 left
    // out, the last file would bring it to only 201 and would stay.
    pruneLogFiles(directory, kPrefix);
    EXPECT_EQ(remaining(), std::set<std::string>{logName(2)});
    EXPECT_EQ(sink.count("deleted due to size"), 2u);
}

TEST_F(PruningTest, EmptyLogsGoAndOtherNamesAreNeitherTouchedNorCounted) {
    makeLogs(249);
    // With the 249 others this fills exactly 250 places, so the oldest log sits at place 250 and
    // the count rule stays quiet.
    makeFile(logName(500), 0); // the newest, but empty: it goes, though it still takes a place in the count
    for (int i = 0; i < 20; ++i) {
        makeFile("other-" + std::to_string(i), 0, 0); // empty and old: still not ours
    }
    makeFile("ostrand-new", 1); // shorter than the prefix
    CaptureSink sink;
    pruneLogFiles(directory, kPrefix);
    EXPECT_EQ(remainingLogs(), 249u);
    EXPECT_EQ(remaining().count(logName(500)), 0u);
    EXPECT_EQ(remaining().count("ostrand-new"), 1u);
    EXPECT_EQ(remaining().size(), 249u + 20u + 1u);
    EXPECT_TRUE(sink.contains("deleted due to zero size: " + directory + "/" + logName(500)));
    EXPECT_FALSE(sink.contains("deleted due to num files"));
}

TEST_F(PruningTest, BulkPathStartsAt500MatchingOr1000RegularFiles) {
    struct Case {
        const char *what;
        int logs;
        int others;
        size_t logsLeft;
        bool bulk;
    };
    // Either threshold is enough. 300 logs with 699 others make 999 regular files and get the
    // normal pass, while one more file makes 1000 and every log goes, even those the normal pass
    // would keep.
    const Case cases[] = {
        {"499 logs: the main pass", 499, 0, 250, false},
        {"500 logs: all deleted in directory order", 500, 0, 0, true},
        {"999 files: the main pass", 300, 699, 250, false},
        {"1000 files: every log among them deleted", 300, 700, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from an empty directory keeps each round's file counts exact.
        fs::remove_all(directory);
        fs::create_directories(directory);
        makeLogs(c.logs);
        for (int i = 0; i < c.others; ++i) {
            makeFile("other-" + std::to_string(i));
        }
        CaptureSink sink;
        pruneLogFiles(directory, kPrefix);
        EXPECT_EQ(remainingLogs(), c.logsLeft);
        EXPECT_EQ(remaining().size(), c.logsLeft + static_cast<size_t>(c.others));
        // The two messages tell the paths apart: the bulk path does not go on to look at files one
        // by one.
        EXPECT_EQ(sink.contains("Logger::deleteFilesWithoutEnumerating: deleted"), c.bulk);
        EXPECT_EQ(sink.contains("pruneLogFiles: looking at"), !c.bulk);
    }
}

TEST_F(PruningTest, BulkDeletionStopsAfter500Deletions) {
    makeLogs(700);
    pruneLogFiles(directory, kPrefix);
    // 700 less the 500 allowed per call. Only the number is checked, because directory order
    // decides which files are left.
    EXPECT_EQ(remainingLogs(), 200u);
}

TEST_F(PruningTest, ClockAtOrBelowFourteenDaysTurnsTheAgeRuleOff) {
    struct Case {
        int64_t now;
        bool ageRuleOn;
    };
    // At exactly fourteen days the rule is still off. Two seconds later a file modified at second
    // 0 is older than the limit and goes.
    for (const Case &c : {Case{kLogFileMaxAgeSec, false}, Case{1000, false}, Case{kLogFileMaxAgeSec + 2, true}}) {
        SCOPED_TRACE(c.now);
        clock->setWallTime({c.now, 0});
        makeFile(logName(1), 1, 0); // modified at second 0
        // Shows that the other rules keep working when the age rule is off.
        makeFile(logName(0), 0, 0); // empty: goes either way
        CaptureSink sink;
        pruneLogFiles(directory, kPrefix);
        EXPECT_EQ(remaining().count(logName(1)), c.ageRuleOn ? 0u : 1u);
        EXPECT_EQ(remaining().count(logName(0)), 0u);
        EXPECT_EQ(sink.contains("pruneLogFiles: timespecNow too small to use: " + std::to_string(c.now)), !c.ageRuleOn);
    }
}

TEST_F(PruningTest, DirectoryThatIsNotThereOrNotNamedStopsThePass) {
    // An empty log would be deleted by any pass that reached this directory, so its survival at
    // the end proves that none did.
    makeFile(logName(0), 0);
    struct Case {
        std::string directory;
        std::string error;
    };
    // A path that names a regular file is reported in the same words as a missing one.
    const Case cases[] = {
        {directory + "/missing", "pruneLogFiles: directory " + directory + "/missing does not exist"},
        {directory + "/" + logName(0), "pruneLogFiles: directory " + directory + "/" + logName(0) + " does not exist"},
        {"", "pruneLogFiles: empty dir name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        CaptureSink sink;
        pruneLogFiles(c.directory, kPrefix);
        EXPECT_TRUE(sink.contains(platform::log::Level::Error, c.error));
        EXPECT_FALSE(sink.contains("tooManyLogFilesToEnumerate"));
    }
    EXPECT_EQ(remaining().count(logName(0)), 1u);
}

TEST_F(PruningTest, NamesSortNewestFirstInByteOrderTheLongerBeforeItsPrefix) {
    makeFile(kPrefix + "a", 1);
    makeFile(kPrefix + "ab", 1);
    makeFile(kPrefix + "b", 1);
    CaptureSink sink;
    pruneLogFiles(directory, kPrefix);
    std::vector<std::string> looked;
    for (const auto &record : sink.records()) {
        const auto at = record.text.find("looking at " + directory + "/");
        if (at != std::string::npos) {
            // The 12 covers the eleven characters of "looking at " and the slash after the
            // directory; the name then runs up to the next comma.
            const std::string rest = record.text.substr(at + 12 + directory.size());
            looked.push_back(rest.substr(0, rest.find(',')));
        }
    }
    EXPECT_EQ(looked, (std::vector<std::string>{kPrefix + "b", kPrefix + "ab", kPrefix + "a"}));
}

TEST(LogFileFunctions, FailuresAreLoggedAndAnswered) {
    platform::testing::TempStateRoot root;
    CaptureSink sink;
    const std::string missing = root.path() + "/none";
    EXPECT_FALSE(getFileModificationTimeAndSize(missing).has_value());
    // errno 2 is ENOENT, no such file or directory.
    EXPECT_TRUE(sink.contains("getFileModificationTimeAndSize: could not stat " + missing + ", errno 2"));
    EXPECT_FALSE(deleteFile(missing));
    EXPECT_TRUE(sink.contains("deleteFile: could not unlink " + missing + ", errno 2"));
    EXPECT_TRUE(enumerateFiles(missing, kPrefix).empty());
    EXPECT_FALSE(tooManyLogFilesToEnumerate(missing, kPrefix));
}

TEST(LogFileFunctions, NameThatIsNotUtf8IsSkipped) {
    platform::testing::TempStateRoot root;
    const std::string good = kPrefix + "good";
    // The bytes 0xff and 0xfe never occur in valid UTF-8. The file system has to accept names as
    // raw bytes for this file to be created.
    const std::string bad = kPrefix + "\xff\xfe";
    std::ofstream(root.path() + "/" + good) << "x";
    std::ofstream(root.path() + "/" + bad) << "x";
    CaptureSink sink;
    EXPECT_EQ(enumerateFiles(root.path(), kPrefix), std::vector<std::string>{good});
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "enumerateFiles: null filename from reverseEnumerateFiles"));
}

} // namespace
} // namespace lumo::protobuf
