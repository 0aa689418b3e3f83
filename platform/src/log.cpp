/*
 * Delivers a log message to in-memory capture sinks first, then, if its level reaches the
 * threshold, to the systemd journal or, failing that, to stderr. Sinks register themselves in a
 * process-wide list for as long as they live, and receive messages of every level. The threshold
 * comes from the environment on first use and can be changed at run time.
 */
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace platform::log {
namespace {

// Only exact lower-case "debug" and "info" count; "DEBUG" or "error" gives Default.
Level levelFromEnvironment() {
    const char *value = std::getenv("OSTRAND_LOG_LEVEL");
    if (!value) {
        return Level::Default;
    }
    std::string_view v(value);
    if (v == "debug") {
        return Level::Debug;
    }
    if (v == "info") {
        return Level::Info;
    }
    return Level::Default;
}

std::atomic<int> &thresholdStore() {
    static std::atomic<int> store{static_cast<int>(levelFromEnvironment())};
    return store;
}

// The mutex guards captures. anyCapture says whether that list is non-empty; it changes only under
// the mutex but is read without it, so a message takes no list lock while no sink exists.
struct Sinks {
    std::mutex mutex;
    std::vector<CaptureSink *> captures;
    std::atomic<bool> anyCapture{false};
};

Sinks &sinks() {
    static Sinks *s = new Sinks; // outlives every static that may log at exit
    return *s;
}

// Decided once per process. Setting OSTRAND_LOG_STDERR, even to an empty value, rules the journal
// out. The socket's existence does not promise that a send succeeds, so write still handles
// failure.
bool journalReachable() {
    static const bool reachable = [] {
        if (std::getenv("OSTRAND_LOG_STDERR")) {
            return false;
        }
        struct stat st {};
        return ::stat("/run/systemd/journal/socket", &st) == 0;
    }();
    return reachable;
}

// Syslog priorities run against Level: here a smaller number is more severe, while the threshold
// test lets larger Level values through.
int journalPriority(Level level) {
    switch (level) {
    case Level::Debug:
        return 7;
    case Level::Info:
        return 6;
    case Level::Default:
        return 5;
    case Level::Error:
        return 3;
    case Level::Fault:
        return 2;
    }
    return 5;
}

std::mutex &stderrMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}

void writeStderr(const Channel &ch, Level level, std::string_view text) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    // Keeps the part below one second: 12.000042 s is 12000042 microseconds, the remainder is 42,
    // and %06lld prints 000042.
    auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard<std::mutex> lock(stderrMutex());
    std::fprintf(stderr, "%s.%06lld %s %s/%s: %.*s\n", stamp, static_cast<long long>(micros), levelName(level),
                 ch.subsystem().c_str(), ch.category().c_str(), static_cast<int>(text.size()), text.data());
}

} // namespace

const char *levelName(Level level) {
    switch (level) {
    case Level::Debug:
        return "debug";
    case Level::Info:
        return "info";
    case Level::Default:
        return "default";
    case Level::Error:
        return "error";
    case Level::Fault:
        return "fault";
    }
    return "default";
}

Level threshold() { return static_cast<Level>(thresholdStore().load()); }
void setThreshold(Level level) { thresholdStore().store(static_cast<int>(level)); }

Channel::Channel(std::string subsystem, std::string category)
    : fSubsystem(std::move(subsystem)), fCategory(std::move(category)) {}

// A capture sink enables every level, so write must test the threshold again before it goes on to
// the journal or stderr.
bool Channel::isEnabled(Level level) const {
    return static_cast<int>(level) >= thresholdStore().load() || sinks().anyCapture.load();
}

void Channel::write(Level level, std::string_view text) const {
    Sinks &s = sinks();
    if (s.anyCapture.load()) {
        // Holding the list lock while appending keeps a sink from being unregistered mid-loop. The
        // order is this lock, then the sink's own; logging from inside append would lock this
        // mutex twice.
        std::lock_guard<std::mutex> lock(s.mutex);
        Record r{level, fSubsystem, fCategory, std::string(text)};
        for (CaptureSink *c : s.captures) {
            c->append(r);
        }
    }
    if (static_cast<int>(level) < thresholdStore().load()) {
        return;
    }
    if (journalReachable()) {
        std::string message(text);
        int rc = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", journalPriority(level),
                                 "OSTRAND_SUBSYSTEM=%s", fSubsystem.c_str(), "OSTRAND_CATEGORY=%s", fCategory.c_str(),
                                 "SYSLOG_IDENTIFIER=%s", fSubsystem.c_str(), nullptr);
        if (rc >= 0) {
            return;
        }
    }
    writeStderr(*this, level, text);
}

CaptureSink::CaptureSink() {
    Sinks &s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.captures.push_back(this);
    s.anyCapture.store(true);
}

CaptureSink::~CaptureSink() {
    Sinks &s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
    // Recomputed rather than cleared, since other sinks may remain: with two registered,
    // destroying one leaves it true.
    s.anyCapture.store(!s.captures.empty());
}

void CaptureSink::append(const Record &record) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fRecords.push_back(record);
    }
    fCondition.notify_all();
}

bool CaptureSink::waitFor(std::string_view fragment, std::chrono::nanoseconds timeout) const {
    std::unique_lock<std::mutex> lock(fMutex);
    // The condition is tested before sleeping, so a record already captured returns at once. On
    // timeout the result is that of a last test, false if nothing matches.
    return fCondition.wait_for(lock, timeout, [&] {
        return std::any_of(fRecords.begin(), fRecords.end(),
                           [&](const Record &r) { return r.text.find(fragment) != std::string::npos; });
    });
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fRecords;
}

// Counts records, not occurrences: a record "ab ab" adds one for "ab".
size_t CaptureSink::count(std::string_view fragment) const {
    std::lock_guard<std::mutex> lock(fMutex);
    return static_cast<size_t>(std::count_if(
        fRecords.begin(), fRecords.end(), [&](const Record &r) { return r.text.find(fragment) != std::string::npos; }));
}

bool CaptureSink::contains(Level level, std::string_view fragment) const {
    std::lock_guard<std::mutex> lock(fMutex);
    return std::any_of(fRecords.begin(), fRecords.end(),
                       [&](const Record &r) { return r.level == level && r.text.find(fragment) != std::string::npos; });
}

void CaptureSink::clear() {
    std::lock_guard<std::mutex> lock(fMutex);
    fRecords.clear();
}

const Channel &platformChannel() {
    static const Channel *channel = new Channel("com.quenta.ostrand", "platform");
    return *channel;
}

} // namespace platform::log
