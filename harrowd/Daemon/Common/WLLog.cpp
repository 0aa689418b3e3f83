/*
 * Puts a local timestamp before each message and sends the line to the process's log channel and,
 * if a name was given, to a log file. Both targets hang on one state object that logInit builds
 * once and publishes through an atomic pointer, so writers need no lock. Until that pointer is
 * set, writeLogLine finds neither target and the line is lost, so logInit has to run first. The
 * file is opened and closed again for each line.
 */
#include "WLLog.h"

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/paths.h"

namespace harrowd {
namespace {

// Filled in before it is published and not changed afterwards, which is what lets threads read it
// without a lock.
struct LogState {
    std::optional<std::string> fileName;
    platform::log::Channel *channel = nullptr;
};

std::atomic<LogState *> gState{nullptr};

std::optional<platform::log::Level> channelLevel(int level) {
    switch (level) {
    case 1:
        return platform::log::Level::Default;
    case 2:
        return platform::log::Level::Info;
    case 3:
        return platform::log::Level::Debug;
    case 4:
        return platform::log::Level::Error;
    default:
        return std::nullopt;
    }
}

std::string timestamp() {
    const auto wall = platform::clock::wallTime();
    const time_t seconds = static_cast<time_t>(wall.seconds);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %I:%M:%S", &local);
    return text;
}

// One write between open and close, so that parallel lines never mix. A FIFO or anything but a
// regular file at the path is never written to, and the line is dropped.
void appendToFile(const std::string &path, const std::string &line) {
    // O_NONBLOCK makes opening a FIFO that has no reader fail at once instead of hanging the
    // logging thread.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0640);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        (void)!::write(fd, line.data(), line.size());
    }
    ::close(fd);
}

} // namespace

void logInit(const std::optional<std::string> &name) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // Never destroyed: any thread may log until the process ends.
        auto *state = new LogState;
        state->fileName = name;
        state->channel = new platform::log::Channel(name.value_or(kServiceName), "device");
        // Stored last, so a thread that sees the pointer also sees the name and channel behind it.
        gState.store(state);
    });
}

std::optional<std::string> logFilePath() {
    const LogState *state = gState.load();
    if (!state || !state->fileName) {
        return std::nullopt;
    }
    return platform::resolvePath("/var/log/" + *state->fileName + ".log");
}

const platform::log::Channel *logHandle() {
    const LogState *state = gState.load();
    return state ? state->channel : nullptr;
}

void writeLogLine(int level, const std::string &message) {
    const std::string line = timestamp() + "-" + message;
    const auto channelAt = channelLevel(level);
    if (const auto *channel = logHandle(); channel && channelAt && channel->isEnabled(*channelAt)) {
        channel->write(*channelAt, line);
    }
    if (auto path = logFilePath()) {
        appendToFile(*path, line);
    }
}

} // namespace harrowd
