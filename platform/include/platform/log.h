// Log channels: (subsystem, category) pairs written to the systemd journal when one is
// reachable, else to standard error. Default and higher levels are on; OSTRAND_LOG_LEVEL=info
// or =debug turns on more. A CaptureSink lets a test read every line, whatever the level.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"

namespace platform::log {

enum class Level : uint8_t { Debug = 0, Info = 1, Default = 2, Error = 3, Fault = 4 };

const char *levelName(Level level);

// The lowest level that is emitted (from OSTRAND_LOG_LEVEL at first use); settable for tests.
Level threshold();
void setThreshold(Level level);

struct Record {
    Level level;
    std::string subsystem;
    std::string category;
    std::string text;
};

class Channel {
public:
    Channel(std::string subsystem, std::string category);

    const std::string &subsystem() const { return fSubsystem; }
    const std::string &category() const { return fCategory; }

    bool isEnabled(Level level) const;
    void write(Level level, std::string_view text) const;

    template <class... Args> void log(Level level, std::string_view fmt, const Args &...args) const {
        if (isEnabled(level)) {
            write(level, platform::format(fmt, args...));
        }
    }
    template <class... Args> void debug(std::string_view fmt, const Args &...args) const {
        log(Level::Debug, fmt, args...);
    }
    template <class... Args> void info(std::string_view fmt, const Args &...args) const {
        log(Level::Info, fmt, args...);
    }
    template <class... Args> void notice(std::string_view fmt, const Args &...args) const {
        log(Level::Default, fmt, args...);
    }
    template <class... Args> void error(std::string_view fmt, const Args &...args) const {
        log(Level::Error, fmt, args...);
    }
    template <class... Args> void fault(std::string_view fmt, const Args &...args) const {
        log(Level::Fault, fmt, args...);
    }

private:
    std::string fSubsystem;
    std::string fCategory;
};

// Records every line logged in the process (all levels) while it lives. Captures nest.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink &) = delete;
    CaptureSink &operator=(const CaptureSink &) = delete;

    std::vector<Record> records() const;
    // Lines whose text contains the given fragment.
    size_t count(std::string_view fragment) const;
    bool contains(std::string_view fragment) const { return count(fragment) > 0; }
    bool contains(Level level, std::string_view fragment) const;
    // Waits until a line containing the fragment has been captured; false after the timeout.
    bool waitFor(std::string_view fragment, std::chrono::nanoseconds timeout) const;
    void clear();

    void append(const Record &record);

private:
    mutable std::mutex fMutex;
    mutable std::condition_variable fCondition;
    std::vector<Record> fRecords;
};

// The platform layer's own channel ("com.quenta.ostrand"/"platform").
const Channel &platformChannel();

} // namespace platform::log
