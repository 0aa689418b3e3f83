// The crash-report folder that collection runs move their dump directories into: the dump
// directory's name, and the pruning that keeps the folder under 64 MiB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace Lumo::crashreports {

// Paths under the state root.
constexpr const char *kCrashReportFolder = "/var/log/crashreports/Lumo/";
constexpr const char *kStagingFolder = "/var/log/";

constexpr uint64_t kMaxFolderUsage = 64 * 1024 * 1024;
constexpr uint64_t kRoomForNewLogs = 2 * 1024 * 1024;

// "Lumo-" + local time "%Y-%m-%d-%H-%M-%S" + "." + milliseconds without leading zeros + "/".
std::string dumpDirectoryName(const platform::clock::WallTime &wall);

// The bytes of every non-directory below the path, recursively (of the path itself when it is no
// directory); symbolic links are not followed. Absent when an entry cannot be read.
std::optional<uint64_t> usage(const std::string &path);

// Deletes the folder's entries oldest first (entries of equal last-write time by name) until the
// usage plus 2 MiB is below 64 MiB; true once it is.
bool makeRoomForNewLogs(const std::string &folder);

} // namespace Lumo::crashreports
