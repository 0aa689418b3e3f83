/*
 * Serves clock readings that stand still until a test sets or advances them. The scoped helper
 * installs such a source for its lifetime and exposes it to code that reads the platform clock.
 * One mutex guards the readings, so a combined sample cannot mix values from before and after an
 * update.
 */
#include "platform/testing/fake_clock.h"

namespace platform::testing {

using platform::clock::SimultaneousSample;
using platform::clock::Timebase;
using platform::clock::WallTime;

uint64_t FakeClockSource::absoluteTicks() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fAbsolute;
}

uint64_t FakeClockSource::continuousTicks() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fContinuous;
}

WallTime FakeClockSource::wallTime() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fWall;
}

std::optional<Timebase> FakeClockSource::timebase() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fTimebase;
}

std::optional<SimultaneousSample> FakeClockSource::simultaneousSample() const {
    std::lock_guard<std::mutex> lock(fMutex);
    // The failure switch affects this combined reading alone; the single readings keep working.
    if (fSampleFails) {
        return std::nullopt;
    }
    return SimultaneousSample{fAbsolute, fContinuous, fWall};
}

void FakeClockSource::setTicks(uint64_t absoluteTicks, uint64_t continuousTicks) {
    std::lock_guard<std::mutex> lock(fMutex);
    fAbsolute = absoluteTicks;
    fContinuous = continuousTicks;
}

void FakeClockSource::advance(uint64_t ticks, uint64_t sleptTicks) {
    std::lock_guard<std::mutex> lock(fMutex);
    fAbsolute += ticks;
    // Continuous time also counts sleep, absolute time does not: advance(100, 40) adds 100 to
    // absolute and 140 to continuous. Wall time stays put and has to be moved by setWallTime().
    fContinuous += ticks + sleptTicks;
}

void FakeClockSource::setWallTime(WallTime wall) {
    std::lock_guard<std::mutex> lock(fMutex);
    fWall = wall;
}

void FakeClockSource::setTimebase(std::optional<Timebase> timebase) {
    std::lock_guard<std::mutex> lock(fMutex);
    fTimebase = timebase;
}

void FakeClockSource::setSampleFails(bool fails) {
    std::lock_guard<std::mutex> lock(fMutex);
    fSampleFails = fails;
}

ScopedFakeClock::ScopedFakeClock() : fClock(std::make_shared<FakeClockSource>()) { platform::clock::setSource(fClock); }

// Null is installed, not the source that was there before, so nested scopes do not hand back to
// the outer clock.
ScopedFakeClock::~ScopedFakeClock() { platform::clock::setSource(nullptr); }

} // namespace platform::testing
