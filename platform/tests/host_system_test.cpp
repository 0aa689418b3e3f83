/*
 * Checks the host facts that are read from system files, the environment and system calls. Text
 * parsers are first run on tables of inputs, then through a FixtureRoot whose files stand in for
 * /proc, /etc and /usr/lib. Writing files one after another shows which source outranks which.
 * Birth time and disk sizes are compared with what statx and statvfs report for the same path.
 */
#include "platform/host_system.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/testing/fixture_root.h"

using namespace platform;
namespace pt = platform::testing;

namespace {

// Sets or clears TZ for a scope.
class ScopedTZ {
public:
    // Copies the old value before changing it, since setenv may invalidate the pointer from
    // getenv. A null value unsets TZ, which is not the same as setting it to "".
    explicit ScopedTZ(const char *value) {
        if (const char *old = std::getenv("TZ")) {
            fOld = old;
        }
        value ? ::setenv("TZ", value, 1) : ::unsetenv("TZ");
    }
    ~ScopedTZ() { fOld ? ::setenv("TZ", fOld->c_str(), 1) : ::unsetenv("TZ"); }

private:
    // Empty when TZ was unset, so the destructor unsets it again instead of leaving an empty
    // string.
    std::optional<std::string> fOld;
};

} // namespace

TEST(HostSystem, BootTimeIsTheBtimeLine) {
    // The key must start its line and be followed by one non-negative integer; spaces around the
    // number are allowed. An overflowing number gives no value, not a clamped one.
    const struct {
        const char *text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"cpu  1 2 3\nbtime 1700000000\nprocesses 5\n", 1700000000},
        {"btime 0", 0},
        {"btime  42 \n", 42},
        {"xbtime 5\n", std::nullopt},
        {"btime -5\n", std::nullopt},
        {"btime 12x\n", std::nullopt},
        {"btime \n", std::nullopt},
        {"btime 99999999999999999999\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(host::parseBootTime(c.text), c.seconds) << c.text;
    }
    pt::FixtureRoot root;
    EXPECT_FALSE(host::bootTime());
    root.writeFile("proc/stat", "cpu 1\nbtime 1234\n");
    auto boot = host::bootTime();
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->seconds, 1234);
    EXPECT_EQ(boot->microseconds, 0);
}

TEST(HostSystem, OSReleaseGivesTheSystemVersion) {
    using Fields = std::map<std::string, std::string>;
    const struct {
        const char *text;
        Fields fields;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n",
         {{"NAME", "Debian GNU/Linux"}, {"VERSION_ID", "12"}, {"VERSION", "12 (bookworm)"}}},
        {"# comment\n\nID=debian\n  ID_LIKE='a b'\n", {{"ID", "debian"}, {"ID_LIKE", "a b"}}},
        {"A=\"x\\\"y\\\\z\"\nB='it''s'\nC=a\\ b\n", {{"A", "x\"y\\z"}, {"B", "its"}, {"C", "a b"}}},
        // Not assignments, or left open: skipped.
        {"=x\nBAD KEY=1\nOPEN=\"abc\nSPLIT=a b\nTAIL=\\\nOK=1", {{"OK", "1"}}},
        {"E=\n", {{"E", ""}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(host::parseOSRelease(c.text), c.fields) << c.text;
    }
    pt::FixtureRoot root;
    EXPECT_TRUE(host::systemVersionDictionary().empty());
    EXPECT_FALSE(host::currentDeviceSystemVersion());
    // The copy under usr/lib answers until etc/os-release exists, which then takes its place.
    root.writeFile("usr/lib/os-release", "VERSION_ID=11\n");
    EXPECT_EQ(host::currentDeviceSystemVersion(), "11");
    root.writeFile("etc/os-release", "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nNAME=x\n");
    EXPECT_EQ(host::systemVersionDictionary(),
              (Dictionary{{"ProductVersion", "12"}, {"MarketingVersion", "12 (bookworm)"}}));
    EXPECT_EQ(host::currentDeviceSystemVersion(), "12");
}

TEST(HostSystem, TimeZoneFromTZThenTheFilesThenUTC) {
    pt::FixtureRoot root;
    {
        ScopedTZ none(nullptr);
        EXPECT_EQ(host::localTimeZoneName(), "UTC");
        std::filesystem::create_directories(root.path() + "/etc");
        // The zone name is the part of the link's target after zoneinfo/.
        std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Paris", root.path() + "/etc/localtime");
        EXPECT_EQ(host::localTimeZoneName(), "Europe/Paris");
        root.writeFile("etc/timezone", "\n");
        EXPECT_EQ(host::localTimeZoneName(), "Europe/Paris"); // an empty file says nothing
        root.writeFile("etc/timezone", "America/New_York\nignored\n");
        EXPECT_EQ(host::localTimeZoneName(), "America/New_York");
    }
    // A leading colon or zoneinfo path is stripped, and a rule such as CET-1CEST is returned as it
    // stands. An empty TZ, or a bare colon, falls back to etc/timezone, which is still in the root
    // from the block above.
    const struct {
        const char *tz;
        const char *name;
    } cases[] = {
        {":Asia/Tokyo", "Asia/Tokyo"},
        {"Australia/Perth", "Australia/Perth"},
        {"/usr/share/zoneinfo/Etc/UTC", "Etc/UTC"},
        {"CET-1CEST", "CET-1CEST"},
        {"", "America/New_York"},
        {":", "America/New_York"},
    };
    for (const auto &c : cases) {
        ScopedTZ tz(c.tz);
        EXPECT_EQ(host::localTimeZoneName(), c.name) << c.tz;
    }
}

TEST(HostSystem, BirthTimeIsTheFileSystemsOwn) {
    pt::TempStateRoot root;
    EXPECT_FALSE(host::birthTime(root.path() + "/missing"));
    const std::string folder = root.path() + "/root";
    std::filesystem::create_directory(folder);
    struct statx st {};
    ASSERT_EQ(::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &st), 0);
    // statx succeeds even where no birth time is kept; the returned mask tells whether stx_btime
    // holds one.
    if ((st.stx_mask & STATX_BTIME) == 0) {
        EXPECT_FALSE(host::birthTime(folder));
        GTEST_SKIP() << "this file system keeps no birth time";
    }
    auto born = host::birthTime(folder);
    ASSERT_TRUE(born);
    // Joins seconds and nanoseconds, then shifts from the Unix epoch to the reference date:
    // 978307201.5 becomes 1.5.
    const double unix = static_cast<double>(st.stx_btime.tv_sec) + static_cast<double>(st.stx_btime.tv_nsec) / 1e9;
    EXPECT_DOUBLE_EQ(born->secondsSinceReferenceDate, unix - 978307200.0);
}

TEST(HostSystem, FileSystemSizesAreStatvfs) {
    pt::FixtureRoot root;
    struct statvfs st {};
    ASSERT_EQ(::statvfs(root.path().c_str(), &st), 0);
    auto fs = host::fileSystemStatistics(root.path());
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->blocks, st.f_blocks);
    // Blocks are counted in units of f_frsize, so the total is their product: 1000 blocks of 4096
    // bytes are 4096000.
    EXPECT_EQ(fs->fragmentSize, st.f_frsize);
    EXPECT_FALSE(host::fileSystemStatistics(root.path() + "/missing"));

    // Device settings without a disk usage answer the state root's file system.
    auto usage = deviceProperties()->query(kDiskUsageQuestion);
    ASSERT_TRUE(usage && usage->isDictionary());
    EXPECT_EQ(usage->find(kDiskUsageTotalKey)->int64Value(), static_cast<int64_t>(st.f_blocks * st.f_frsize));
    // Free space can change between the two calls, so it is checked against bounds, not for
    // equality.
    const int64_t available = *usage->find(kDiskUsageAvailableKey)->int64Value();
    EXPECT_GE(available, 0);
    EXPECT_LE(available, static_cast<int64_t>(st.f_blocks * st.f_frsize));
    root.writeFile("etc/ostrand/device.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>DiskUsage</key><dict><key>TotalDiskBytes</key><integer>7</integer></dict></dict></plist>)");
    // A configured disk usage replaces the measured one whole: no available size is added to it.
    EXPECT_EQ(deviceProperties()->query(kDiskUsageQuestion), Value(Dictionary{{kDiskUsageTotalKey, Value(7)}}));
}
