// Facts of the machine that Linux has as the platform does, read under the state root so that a
// test reads a fixture tree and "/" reads the machine: the boot time (proc/stat), the system
// version (etc/os-release), the time zone's name, a file's birth time, and a file system's size.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace platform::host {

struct BootTime {
    int64_t seconds = 0;
    int64_t microseconds = 0;
};

// "btime" of <root>/proc/stat, in whole seconds; none when it cannot be read.
std::optional<BootTime> bootTime();
// The "btime" line's seconds; none without one that holds a non-negative number.
std::optional<int64_t> parseBootTime(std::string_view procStat);

// The system version dictionary's keys: VERSION_ID and VERSION of os-release.
inline constexpr const char *kProductVersionKey = "ProductVersion";
inline constexpr const char *kMarketingVersionKey = "MarketingVersion";

// KEY=value assignments, shell quoting undone; lines that are not one are skipped.
std::map<std::string, std::string> parseOSRelease(std::string_view text);
// From <root>/etc/os-release, else <root>/usr/lib/os-release; each key only when given.
Dictionary systemVersionDictionary();
// The current device's system version (VERSION_ID); none without one.
std::optional<std::string> currentDeviceSystemVersion();

// TZ (without a leading ':'), else the first line of <root>/etc/timezone, else the zone name
// that <root>/etc/localtime links to (the part after "zoneinfo/"), else "UTC".
std::string localTimeZoneName();

// When the file was made; none where the file system keeps no birth time.
std::optional<Date> birthTime(const std::string &path);

struct FileSystemStatistics {
    uint64_t blocks = 0;          // in fragments
    uint64_t availableBlocks = 0; // to an unprivileged user
    uint64_t fragmentSize = 0;
};
std::optional<FileSystemStatistics> fileSystemStatistics(const std::string &path);

} // namespace platform::host
