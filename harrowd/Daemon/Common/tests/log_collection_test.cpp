/*
 * Checks which files of the log folders enter a reply, which are skipped, and what status results.
 * Each scenario creates a temporary state root first, since paths are resolved below it, then
 * writes its files, runs the collection and turns the reply into a map from file name to entry.
 * Reasons for skipping a file are not part of the reply, so those checks read captured log lines,
 * which need the logging set up by the fixture.
 */
#include "WLLogCollection.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "WLLog.h"
#include "WLMessages.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/testing/fifo.h"
#include "platform/testing/temp_root.h"

using namespace harrowd;
using platform::Dictionary;
using platform::Value;

namespace {

// Takes a logical path and makes the missing folders. Binary mode keeps the byte count equal to
// the content's length, and the temporary stream is closed at the end of its statement, so the
// file is complete on return.
void writeFile(const std::string &logicalPath, const std::string &content) {
    const std::string path = platform::resolvePath(logicalPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void setBuildVersion(const std::string &build) {
    std::filesystem::create_directories(platform::resolvePath("/etc"));
    // A failing ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(platform::plist::writeFile(platform::resolvePath("/etc/system-version.plist"),
                                           Value(Dictionary{{"SystemBuildVersion", build}})));
}

// The collected entries by their file name.
std::map<std::string, Dictionary> entriesOf(const Dictionary &response) {
    // Entries with the same file name would fall together here, so the size of the map counts
    // distinct names.
    std::map<std::string, Dictionary> entries;
    // A reply with nothing collected has no data key, which gives an empty map. When the key is
    // there, it has to hold an array of dictionaries that each carry a file name.
    auto data = response.find(kDataKey);
    if (data == response.end()) {
        return entries;
    }
    for (const Value &entry : *data->second.array()) {
        entries[*entry.find(kLogFileNameKey)->string()] = *entry.dictionary();
    }
    return entries;
}

// The collection's lines reach the log channel once logging is set up (without a log file here).
class LogCollection : public ::testing::Test {
protected:
    // Runs before each test of the fixture; repeating it is harmless because the first set-up in a
    // process holds.
    void SetUp() override { logInit(std::nullopt); }
};

} // namespace

TEST_F(LogCollection, CollectsTheCrashReportsOfBothFolders) {
    platform::testing::TempStateRoot root;
    writeFile("/var/log/a.crash", "report a");
    writeFile("/var/log/b.log", "not a report");
    writeFile("/var/log/crashreports/c.crash", "report c\nsecond line");
    // A folder with a matching name must not be taken for a report, just as b.log must not for its
    // ending.
    std::filesystem::create_directories(platform::resolvePath("/var/log/crashreports/sub.crash"));
    std::optional<Dictionary> response;
    EXPECT_EQ(get_ramdisk_logs(response), 0);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->at(kStatusKey), Value(0));
    EXPECT_EQ(response->at(kErrorKey), Value(""));
    const auto entries = entriesOf(*response);
    ASSERT_EQ(entries.size(), 2u);
    const Dictionary &a = entries.at("/var/log/a.crash");
    // "report a" is eight bytes long, and the data below holds exactly these.
    EXPECT_EQ(a.at(kLogFileSizeKey), Value(8));
    EXPECT_EQ(a.at(kLogFileDataKey), Value(platform::Data{'r', 'e', 'p', 'o', 'r', 't', ' ', 'a'}));
    // The panic mark is the text "NO" or "YES", not a boolean.
    EXPECT_EQ(a.at(kIsPanicKey), Value("NO"));
    // Four keys: name, size, data and panic mark. A further key in an entry would fail here.
    EXPECT_EQ(a.size(), 4u);
    EXPECT_TRUE(entries.count("/var/log/crashreports/c.crash"));
}

TEST_F(LogCollection, NothingCollectedIsStatus45WhateverTheFolders) {
    const struct {
        const char *name;
        // Run only after the case's state root exists, since the functions resolve their paths
        // when called.
        std::function<void()> setUp;
        const char *interim;
    } cases[] = {
        {"only logs", [] { writeFile("/var/log/x.log", "x"); }, "Log directory not found"},
        {"no folders", [] {}, "Log directory not found"},
        {"a file for a folder", [] { writeFile("/var/log", "x"); }, "Log directory expected. but found file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::TempStateRoot root;
        c.setUp();
        platform::log::CaptureSink capture;
        // The slot starts with old content; the exact comparison below shows that it is replaced
        // and not merged.
        std::optional<Dictionary> response{Dictionary{{"old", "kept?"}}};
        EXPECT_EQ(get_ramdisk_logs(response), 45);
        EXPECT_EQ(response, (Dictionary{{kStatusKey, 45}, {kErrorKey, ""}}));
        // The replies of the three cases are identical, so a plain file in place of the folder can
        // be told from a missing one only by the log.
        EXPECT_TRUE(capture.contains(c.interim));
    }
}

TEST_F(LogCollection, APanicReportGoesOnlyWithTheRunningBuild) {
    // The running build is 22A5307f. A panic report counts only when its first line is JSON whose
    // "os_version" names that build; 22A5306e, a missing version and plain text are refused.
    const struct {
        const char *name;
        const char *firstLine;
        bool collected;
    } cases[] = {
        {"matching", R"j({"os_version":"System 18.0 (22A5307f)","bug_type":"210"})j", true},
        {"another build", R"j({"os_version":"System 18.0 (22A5306e)"})j", false},
        {"no version", R"j({"bug_type":"210"})j", false},
        {"not JSON", "panic: something", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::TempStateRoot root;
        setBuildVersion("22A5307f");
        writeFile("/var/log/panic-full-2024.crash", std::string(c.firstLine) + "\nbody\n");
        std::optional<Dictionary> response;
        // The report is the only file in the root, so refusing it leaves nothing collected, which
        // is status 45 and not 0.
        EXPECT_EQ(get_ramdisk_logs(response), c.collected ? 0 : 45);
        const auto entries = entriesOf(*response);
        EXPECT_EQ(entries.size(), c.collected ? 1u : 0u);
        if (c.collected) {
            EXPECT_EQ(entries.begin()->second.at(kIsPanicKey), Value("YES"));
        }
    }
    // This new root has no system version file, so there is no build to compare with and the
    // report is refused. The check takes a resolved path, unlike writeFile.
    platform::testing::TempStateRoot root;
    writeFile("/var/log/panic.crash", R"j({"os_version":"x"})j");
    EXPECT_FALSE(check_panic_version(platform::resolvePath("/var/log/panic.crash"))) << "no build version known";
}

TEST_F(LogCollection, OnlyRegularFilesAreTakenAndAFifoNeverBlocks) {
    platform::testing::TempStateRoot root;
    writeFile("/var/log/good.crash", "good");
    writeFile("/outside/secret.txt", "secret");
    // The link's target exists and is readable, so the skip is due to the link itself and not to a
    // dangling name.
    std::filesystem::create_symlink(platform::resolvePath("/outside/secret.txt"),
                                    platform::resolvePath("/var/log/link.crash"));
    const std::string fifo = platform::resolvePath("/var/log/fifo.crash");
    platform::testing::makeFifo(fifo);
    platform::log::CaptureSink capture;
    std::optional<Dictionary> response;
    // Opening a FIFO for reading normally waits until a writer appears, and none does here; a
    // collection that opened it that way would hang.
    EXPECT_TRUE(platform::testing::finishesWithoutWaitingOn(fifo, [&] { get_ramdisk_logs(response); }));
    const auto entries = entriesOf(*response);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.count("/var/log/good.crash"));
    // The lines name the logical path, without the temporary root in front.
    EXPECT_TRUE(capture.contains("Not a regular file. Skipping file : /var/log/link.crash"));
    EXPECT_TRUE(capture.contains("Not a regular file. Skipping file : /var/log/fifo.crash"));
}

TEST_F(LogCollection, TheReportsOfOneReplyStayWithinTheCap) {
    platform::testing::TempStateRoot root;
    // 5 << 20 is 5242880 bytes. One such file and the small one fit under 8388608; both big ones
    // together, 10485760 bytes, do not.
    const std::string big(5u << 20, 'x');
    writeFile("/var/log/big1.crash", big);
    writeFile("/var/log/big2.crash", big);
    writeFile("/var/log/small.crash", "small");
    // One byte over the cap, so this file cannot fit even in an empty reply.
    writeFile("/var/log/crashreports/huge.crash", std::string(kMaxCollectedBytes + 1, 'y'));
    platform::log::CaptureSink capture;
    std::optional<Dictionary> response;
    EXPECT_EQ(get_ramdisk_logs(response), 0);
    const auto entries = entriesOf(*response);
    uint64_t total = 0;
    for (const auto &[name, entry] : entries) {
        total += entry.at(kLogFileDataKey).data()->size();
    }
    EXPECT_LE(total, kMaxCollectedBytes);
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries.count("/var/log/small.crash"));
    // Which of the two is kept depends on the order in which the folder is listed, so only their
    // sum is fixed.
    EXPECT_EQ(entries.count("/var/log/big1.crash") + entries.count("/var/log/big2.crash"), 1u);
    // Two files are turned away: the second big one and the huge one. The small one is still
    // taken, so passing the cap skips a file and does not end the collection.
    EXPECT_EQ(capture.count("bytes would pass the 8388608 bytes a reply may carry"), 2u);
}

TEST_F(LogCollection, OnlyNumbersAreNumbers) {
    const Value number(5), truth(true), text("5");
    EXPECT_EQ(isOBNumber(&number), &number);
    // A boolean passes as a number too. The result is the given pointer itself, not a copy, and
    // null stays null.
    EXPECT_EQ(isOBNumber(&truth), &truth);
    EXPECT_EQ(isOBNumber(&text), nullptr);
    EXPECT_EQ(isOBNumber(nullptr), nullptr);
}
