// The daemon's logging: one channel set up once per process, and newLog, whose lines go to that
// channel and are appended to the log file "/var/log/<name>.log" (under the state root).
//
// A line is the local time as "yyyy-MM-dd hh:mm:ss" (a 12-hour clock, no AM/PM), a hyphen and
// the message; it ends with a newline only when the message does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/log.h"

namespace harrowd {

// The daemon's service name: its log subsystem and the stem of its log file.
inline constexpr const char *kServiceName = "com.quenta.harrowd";

// The first call sets up the channel (subsystem `name`, or kServiceName without one; category
// "device") and remembers the name for the log file; later calls do nothing.
void logInit(const std::optional<std::string> &name);

// Levels: 1 default, 2 info, 3 debug, 4 error; any other level writes the file line only.
void writeLogLine(int level, const std::string &message);

template <class... Args> void newLog(int level, std::string_view format, const Args &...args) {
    writeLogLine(level, platform::format(format, args...));
}

// The file the lines go to, resolved; nothing when logInit had no name.
std::optional<std::string> logFilePath();
// The channel; null before logInit.
const platform::log::Channel *logHandle();

// The last component of a source path.
constexpr const char *sourceFileName(const char *path) {
    const char *name = path;
    for (const char *p = path; *p; ++p) {
        if (*p == '/') {
            name = p + 1;
        }
    }
    return name;
}

} // namespace harrowd

// newLog with the daemon's caller format: "[<source file>:<line>] <message>\n".
#define WL_LOG(level, ...)                                                                                             \
    ::harrowd::newLog((level), "[%@:%d] %@\n", ::harrowd::sourceFileName(__FILE__), __LINE__,                          \
                      ::platform::format(__VA_ARGS__))
