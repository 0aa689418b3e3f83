/*
 * Supplies the process's clock readings through one replaceable source. source() returns the
 * installed ClockSource or, if there is none, a shared HostClockSource that reads the system
 * clocks. Both it and setSource take the same mutex, and the shared_ptr handed out keeps a
 * replaced source alive for callers still using it.
 */
#include "platform/clock.h"

#include <ctime>
#include <mutex>

namespace platform::clock {
namespace {

bool read(clockid_t id, timespec &ts) { return ::clock_gettime(id, &ts) == 0; }

uint64_t toNanoseconds(const timespec &ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ticksOf(clockid_t id) {
    timespec ts{};
    // A clock that cannot be read counts as 0 ticks.
    return read(id, ts) ? toNanoseconds(ts) : 0;
}

struct Installed {
    std::mutex mutex;
    std::shared_ptr<const ClockSource> source;
};

Installed &installed() {
    static auto *instance = new Installed; // never destroyed: queues may still run at exit
    return *instance;
}

std::shared_ptr<const ClockSource> hostSource() {
    static const auto *host = new std::shared_ptr<const ClockSource>(std::make_shared<HostClockSource>());
    return *host;
}

} // namespace

HostClockSource::HostClockSource(uint64_t maxBracketNanoseconds, int attempts)
    : fMaxBracket(maxBracketNanoseconds), fAttempts(attempts) {}

// On Linux this clock stands still while the system is suspended; the boot-time clock behind
// continuousTicks runs on.
uint64_t HostClockSource::absoluteTicks() const { return ticksOf(CLOCK_MONOTONIC); }

uint64_t HostClockSource::continuousTicks() const { return ticksOf(CLOCK_BOOTTIME); }

WallTime HostClockSource::wallTime() const {
    timespec ts{};
    read(CLOCK_REALTIME, ts);
    return {ts.tv_sec, ts.tv_nsec};
}

// Ticks are already nanoseconds, so the ratio is one to one.
std::optional<Timebase> HostClockSource::timebase() const { return Timebase{1, 1}; }

std::optional<SimultaneousSample> HostClockSource::simultaneousSample() const {
    for (int attempt = 0; attempt < fAttempts; ++attempt) {
        timespec before{}, boot{}, wall{}, after{};
        if (!read(CLOCK_MONOTONIC, before) || !read(CLOCK_BOOTTIME, boot) || !read(CLOCK_REALTIME, wall) ||
            !read(CLOCK_MONOTONIC, after)) {
            return std::nullopt;
        }
        uint64_t first = toNanoseconds(before);
        uint64_t last = toNanoseconds(after);
        // The clocks are read one after another, so a preemption in between would pair readings
        // from different moments; such an attempt is thrown away. With a limit of 1000, readings
        // of 5000 and 5600 pass and give 5300.
        if (last - first <= fMaxBracket) {
            // The middle of the bracket is the best estimate of the boot-time read's instant.
            return SimultaneousSample{first + (last - first) / 2, toNanoseconds(boot), {wall.tv_sec, wall.tv_nsec}};
        }
    }
    return std::nullopt;
}

std::shared_ptr<const ClockSource> source() {
    Installed &i = installed();
    std::lock_guard<std::mutex> lock(i.mutex);
    return i.source ? i.source : hostSource();
}

void setSource(std::shared_ptr<const ClockSource> clockSource) {
    Installed &i = installed();
    std::lock_guard<std::mutex> lock(i.mutex);
    // Passing null goes back to the host's clocks.
    i.source = std::move(clockSource);
}

} // namespace platform::clock
