// The dump directory's name and the pruning of the crash-report folder, on sparse files.
#include "LumoCrashReportFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "debug_rig.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1024 * 1024;

TEST(CrashReportFolder, DumpDirectoryNamesCarryLocalTimeAndMilliseconds) {
    lumotest::UtcTime utc;
    constexpr int64_t kMarch1st = 1583071509; // 2020-03-01 14:05:09 UTC
    struct Case {
        int64_t nanoseconds;
        const char *name;
    };
    // The fraction is whole milliseconds, cut and not rounded, without leading zeros: 7'000'000 ns
    // gives 7, and 999'999'999 gives 999 instead of carrying into the next second.
    for (const Case &c :
         {Case{7'000'000, "Lumo-2020-03-01-14-05-09.7/"}, Case{0, "Lumo-2020-03-01-14-05-09.0/"},
          Case{999'999'999, "Lumo-2020-03-01-14-05-09.999/"}, Case{120'500'000, "Lumo-2020-03-01-14-05-09.120/"}}) {
        EXPECT_EQ(Lumo::crashreports::dumpDirectoryName({kMarch1st, c.nanoseconds}), c.name);
    }
}

class Pruning : public ::testing::Test {
protected:
    // A directory entry holding one sparse file of the size, last written at the given second.
    void entry(const std::string &name, uint64_t bytes, time_t written) {
        // A failed ASSERT in this helper returns from the helper only, and the calling test runs
        // on.
        const std::string dir = folder + name;
        fs::create_directories(dir + "/inner");
        const std::string file = dir + "/inner/data.bin";
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0660);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so entries of many MiB take next to no disk space.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
        ::close(fd);
        // The time goes on the top directory and is set last, because creating inner inside it
        // would move it to the present.
        const struct timespec times[2] = {{written, 0}, {written, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Must be declared before folder, whose initializer reads its path.
    platform::testing::TempStateRoot root;
    const std::string folder = root.path() + "/crash/";
};

TEST_F(Pruning, DeletesTheOldestUntilTwoMiBMoreFitUnder64MiB) {
    struct Case {
        const char *name;
        uint64_t oldest, middle, newest; // bytes
        std::vector<std::string> left;
    };
    // Pruning stops once usage is strictly below 62 MiB. In the third case 63 MiB drops to 62
    // without a, which is still too much, so b goes as well and 42 remain. In the last, 65 falls
    // to 64, then 63, so c goes too.
    const Case cases[] = {
        {"61.9 MiB needs no pruning", 20 * kMiB, 20 * kMiB, 21 * kMiB + 943718, {"a", "b", "c"}},
        {"62 MiB drops the oldest", 20 * kMiB, 20 * kMiB, 22 * kMiB, {"b", "c"}},
        {"one is not enough", 1 * kMiB, 20 * kMiB, 42 * kMiB, {"c"}},
        {"even the newest", 1 * kMiB, 1 * kMiB, 63 * kMiB, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the names a, b and c, so leftovers would add to the next sum.
        fs::remove_all(folder);
        entry("a", c.oldest, 1000);
        entry("b", c.middle, 2000);
        entry("c", c.newest, 3000);
        // Usage is the exact sum of file lengths; directories add nothing.
        EXPECT_EQ(Lumo::crashreports::usage(folder), c.oldest + c.middle + c.newest);
        EXPECT_TRUE(Lumo::crashreports::makeRoomForNewLogs(folder));
        EXPECT_EQ(lumotest::entries(folder), c.left);
    }
}

TEST_F(Pruning, EntriesWrittenAtTheSameInstantAreAllCandidates) {
    // Together 63 MiB. Without a it is 62, still too much, so b must go although its time equals
    // a's. Deleting b first and stopping at 23 MiB would leave a behind and fail the test.
    entry("a", 1 * kMiB, 1000);
    entry("b", 40 * kMiB, 1000);
    entry("c", 22 * kMiB, 2000);
    EXPECT_TRUE(Lumo::crashreports::makeRoomForNewLogs(folder));
    EXPECT_EQ(lumotest::entries(folder), std::vector<std::string>{"c"});
}

TEST_F(Pruning, FailsOnAFolderItCannotRead) {
    EXPECT_FALSE(Lumo::crashreports::makeRoomForNewLogs(folder + "missing/"));
    // A file in the folder's place has a usage but no entries to delete.
    fs::create_directories(folder);
    const std::string file = folder + "file";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0660);
    ASSERT_GE(fd, 0);
    // 63 MiB is over the limit, so the call cannot succeed early and has to look for entries.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(63 * kMiB)), 0);
    ::close(fd);
    EXPECT_EQ(Lumo::crashreports::usage(file), 63 * kMiB);
    EXPECT_FALSE(Lumo::crashreports::makeRoomForNewLogs(file));
}

} // namespace
