// A clock source whose readings a test sets. Install it with platform::clock::setSource or the
// RAII ScopedFakeClock, which restores the host's clocks at destruction.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace platform::testing {

class FakeClockSource : public platform::clock::ClockSource {
public:
    uint64_t absoluteTicks() const override;
    uint64_t continuousTicks() const override;
    platform::clock::WallTime wallTime() const override;
    std::optional<platform::clock::Timebase> timebase() const override;
    std::optional<platform::clock::SimultaneousSample> simultaneousSample() const override;

    void setTicks(uint64_t absoluteTicks, uint64_t continuousTicks);
    // Moves both clocks; `sleptTicks` more to the continuous one (time spent asleep).
    void advance(uint64_t ticks, uint64_t sleptTicks = 0);
    void setWallTime(platform::clock::WallTime wall);
    // Absent makes the timebase query fail.
    void setTimebase(std::optional<platform::clock::Timebase> timebase);
    // While set, simultaneous samples fail.
    void setSampleFails(bool fails);

private:
    mutable std::mutex fMutex;
    uint64_t fAbsolute = 0;
    uint64_t fContinuous = 0;
    platform::clock::WallTime fWall;
    std::optional<platform::clock::Timebase> fTimebase = platform::clock::Timebase{1, 1};
    bool fSampleFails = false;
};

class ScopedFakeClock {
public:
    ScopedFakeClock();
    ~ScopedFakeClock();
    ScopedFakeClock(const ScopedFakeClock &) = delete;
    ScopedFakeClock &operator=(const ScopedFakeClock &) = delete;

    FakeClockSource &operator*() const { return *fClock; }
    FakeClockSource *operator->() const { return fClock.get(); }

private:
    std::shared_ptr<FakeClockSource> fClock;
};

} // namespace platform::testing
