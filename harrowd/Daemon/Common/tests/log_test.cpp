/*
 * Checks the log's set-up, line format, levels and handling of its file. The first set-up holds
 * for the whole process, so each scenario runs in a fresh one, where the fixture fixes time zone,
 * clock and state root before logInit is called. The lines are then read back from the file below
 * that root or from a capture of the log channel.
 */
#include "WLLog.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fifo.h"
#include "platform/testing/fresh_process.h"
#include "platform/testing/temp_root.h"

using namespace harrowd;
using platform::testing::expectInFreshProcess;

namespace {

// The two times cover both turns of the twelve-hour clock: hour 15 is printed as 03 and hour 0 as
// 12, with no mark for the half of the day.
constexpr int64_t k150405 = 1709305445; // 2024-03-01 15:04:05 UTC
constexpr int64_t k003000 = 1709253000; // 2024-03-01 00:30:00 UTC

std::string readAll(const std::string &path) {
    // A file that cannot be opened reads as empty text.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Everything a check in a fresh process needs: UTC, a clock at a known time, a state root with
// its log folder.
struct LogFixture {
    // Members are built before the constructor body runs, so the folder made there lies below the
    // temporary root and the clock is already the fake one.
    platform::testing::TempStateRoot root;
    platform::testing::ScopedFakeClock clock;
    LogFixture() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        clock->setWallTime({k150405, 0});
        // The log does not create its folder, so without this step the lines would be dropped.
        std::filesystem::create_directories(platform::resolvePath("/var/log"));
    }
    std::string file() const { return platform::resolvePath("/var/log/com.quenta.harrowd.log"); }
};

} // namespace

TEST(Log, LinesAreStampedOnTheTwelveHourClockAndAppendedWhole) {
    expectInFreshProcess([] {
        LogFixture fixture;
        ::umask(022);
        logInit(std::string(kServiceName));
        EXPECT_EQ(logFilePath(), fixture.file());
        newLog(1, "hello %d", 5);
        newLog(2, "no newline");
        fixture.clock->setWallTime({k003000, 0});
        newLog(4, "%@\n", "grüße ✓");
        // newLog adds no line break of its own, so the first two texts run together and only the
        // third, which brings its own, ends the line.
        EXPECT_EQ(readAll(fixture.file()), "2024-03-01 03:04:05-hello 5"
                                           "2024-03-01 03:04:05-no newline"
                                           "2024-03-01 12:30:00-grüße ✓\n");
        struct stat st {};
        ASSERT_EQ(::stat(fixture.file().c_str(), &st), 0);
        // A plain 0666 creation under the mask 022 would give 0644; 0640 shows that the file is
        // created without access for others.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        // The caller format names the source file and line; such lines end in two newlines.
        std::filesystem::remove(fixture.file());
        // The file was just removed, so this line also shows that the log makes it anew. The clock
        // still stands at 00:30.
        WL_LOG(4, "Got SIGTERM, exiting now.\n");
        const std::string line = readAll(fixture.file());
        const std::string head = "2024-03-01 12:30:00-[log_test.cpp:";
        const std::string tail = "] Got SIGTERM, exiting now.\n\n";
        // Demands at least one character between head and tail, and keeps the subtraction for the
        // number below from wrapping around.
        ASSERT_GT(line.size(), head.size() + tail.size()) << line;
        EXPECT_EQ(line.substr(0, head.size()), head);
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        // The line number changes with each edit of this source, so only its being made of digits
        // is checked.
        const std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
        EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line;
    });
}

TEST(Log, LevelsMapToTheChannelAndOthersGoToTheFileOnly) {
    expectInFreshProcess([] {
        LogFixture fixture;
        logInit(std::string("com.quenta.test"));
        ASSERT_TRUE(logHandle());
        EXPECT_EQ(logHandle()->subsystem(), "com.quenta.test");
        EXPECT_EQ(logHandle()->category(), "device");
        platform::log::CaptureSink capture;
        const std::pair<int, platform::log::Level> levels[] = {{1, platform::log::Level::Default},
                                                               {2, platform::log::Level::Info},
                                                               {3, platform::log::Level::Debug},
                                                               {4, platform::log::Level::Error}};
        for (const auto &[level, expected] : levels) {
            newLog(level, "level %d", level);
            // The dash before the text is the one that follows the time stamp, so the channel is
            // shown to get the stamped line.
            EXPECT_TRUE(capture.contains(expected, "-level " + std::to_string(level)));
        }
        // Levels 5 and 0 lie just outside the mapped range 1 to 4.
        newLog(5, "level five\n");
        newLog(0, "level zero\n");
        EXPECT_FALSE(capture.contains("level five"));
        EXPECT_FALSE(capture.contains("level zero"));
        const std::string text = readAll(platform::resolvePath("/var/log/com.quenta.test.log"));
        EXPECT_NE(text.find("level five\n"), std::string::npos);
        EXPECT_NE(text.find("level zero\n"), std::string::npos);
    });
}

TEST(Log, TheFirstSetUpHolds) {
    expectInFreshProcess([] {
        LogFixture fixture;
        logInit(std::string("first"));
        logInit(std::string("second"));
        newLog(1, "x");
        EXPECT_TRUE(std::filesystem::exists(platform::resolvePath("/var/log/first.log")));
        EXPECT_FALSE(std::filesystem::exists(platform::resolvePath("/var/log/second.log")));
    });
    // A set-up without a name is a set-up as well: the later name is ignored, the channel falls
    // back to the service name, and no file is written.
    expectInFreshProcess([] {
        LogFixture fixture;
        logInit(std::nullopt);
        logInit(std::string("later"));
        ASSERT_TRUE(logHandle());
        EXPECT_EQ(logHandle()->subsystem(), kServiceName);
        newLog(1, "x");
        EXPECT_EQ(logFilePath(), std::nullopt);
        EXPECT_TRUE(std::filesystem::is_empty(platform::resolvePath("/var/log")));
    });
}

TEST(Log, AFileThatCannotTakeTheLineDropsItWithoutWaiting) {
    expectInFreshProcess([] {
        LogFixture fixture;
        logInit(std::string(kServiceName));
        // Opening a FIFO for writing normally waits for a reader; the log has to give up the line
        // instead.
        platform::testing::makeFifo(fixture.file());
        EXPECT_TRUE(platform::testing::finishesWithoutWaitingOn(fixture.file(), [] { newLog(4, "into a FIFO\n"); }));
        // The FIFO goes first because remove does not delete a folder that still has entries.
        std::filesystem::remove(fixture.file());
        std::filesystem::remove(platform::resolvePath("/var/log"));
        newLog(4, "no folder\n"); // dropped; the folder is not made
        EXPECT_FALSE(std::filesystem::exists(platform::resolvePath("/var/log")));
    });
}
