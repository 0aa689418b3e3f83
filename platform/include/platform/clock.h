// Host clocks as tick counters. Absolute time (CLOCK_MONOTONIC) stops while the device sleeps,
// continuous time (CLOCK_BOOTTIME) does not; wall time is CLOCK_REALTIME. On Linux a tick is a
// nanosecond, so the timebase is {1, 1}. Tests install a fake source process-wide.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace platform::clock {

// Seconds per tick = numer / denom nanoseconds.
struct Timebase {
    uint32_t numer = 1;
    uint32_t denom = 1;
};

struct WallTime {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
};

// Absolute and continuous ticks of one instant, with the wall clock read beside them.
struct SimultaneousSample {
    uint64_t absoluteTicks = 0;
    uint64_t continuousTicks = 0;
    WallTime wall;
};

class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual uint64_t absoluteTicks() const = 0;
    virtual uint64_t continuousTicks() const = 0;
    virtual WallTime wallTime() const = 0;
    // Absent when the kernel cannot say.
    virtual std::optional<Timebase> timebase() const = 0;
    // Absent when no sample could be taken.
    virtual std::optional<SimultaneousSample> simultaneousSample() const = 0;
};

// The kernel's clocks. The sample brackets the boot-time read between two monotonic reads and
// retries until the bracket is within `maxBracketNanoseconds`, at most `attempts` times.
class HostClockSource : public ClockSource {
public:
    explicit HostClockSource(uint64_t maxBracketNanoseconds = 1000, int attempts = 100);
    uint64_t absoluteTicks() const override;
    uint64_t continuousTicks() const override;
    WallTime wallTime() const override;
    std::optional<Timebase> timebase() const override;
    std::optional<SimultaneousSample> simultaneousSample() const override;

private:
    uint64_t fMaxBracket;
    int fAttempts;
};

// The process-wide source (the host's unless a test installed another).
std::shared_ptr<const ClockSource> source();
// Installs a source; null restores the host's.
void setSource(std::shared_ptr<const ClockSource> clockSource);

inline uint64_t absoluteTicks() { return source()->absoluteTicks(); }
inline uint64_t continuousTicks() { return source()->continuousTicks(); }
inline WallTime wallTime() { return source()->wallTime(); }
inline std::optional<Timebase> timebase() { return source()->timebase(); }
inline std::optional<SimultaneousSample> simultaneousSample() { return source()->simultaneousSample(); }

} // namespace platform::clock
