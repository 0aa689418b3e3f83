#include "LumoLogging.h"

#include <cstdio>
#include <mutex>

namespace Lumo::detail {
namespace {

struct LogChannel {
    platform::log::Channel channel{"com.quenta.liblumo", "client"};
    std::mutex mutex;
};

// Never destroyed: objects destroyed at exit may still log from their destructors.
LogChannel &logChannel() {
    static LogChannel *channel = new LogChannel;
    return *channel;
}

std::mutex &printMutex() {
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}

} // namespace

void emitLog(platform::log::Level level, const std::string &text) {
    LogChannel &log = logChannel();
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        if (log.channel.isEnabled(level)) {
            log.channel.write(level, text);
        }
    }
    // Taken after the channel's mutex is released: the two are never nested.
    std::FILE *stream = level == platform::log::Level::Error ? stderr : stdout;
    std::lock_guard<std::mutex> lock(printMutex());
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace Lumo::detail
