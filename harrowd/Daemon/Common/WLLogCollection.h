// Collection of the crash reports a host can fetch: the ".crash" files of "/var/log" and
// "/var/log/crashreports/" (under the state root), one level deep, each whole in an entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value.h"

namespace harrowd {

inline constexpr const char *kLogFileNameKey = "LogFileName";
inline constexpr const char *kLogFileSizeKey = "LogFileSize";
inline constexpr const char *kLogFileDataKey = "LogFileData";
inline constexpr const char *kIsPanicKey = "isPanic";

// The reports collected in one reply stay within this many bytes, so that it fits a host frame.
inline constexpr uint64_t kMaxCollectedBytes = 8u << 20;

// The object itself when it is a number; null otherwise.
const platform::Value *isOBNumber(const platform::Value *object);

// Whether the first line of the report at the path is a JSON object whose "os_version" contains
// the running system's build version.
bool check_panic_version(const std::string &path);

// Stores {"Status": 0, "Error": "", "Data": [entries]} in the slot, or {"Status": 45,
// "Error": ""} when nothing was collected, and returns the status.
int get_ramdisk_logs(std::optional<platform::Dictionary> &response);

} // namespace harrowd
