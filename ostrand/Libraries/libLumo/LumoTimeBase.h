// The chip's time bases: chip clock ticks of 38.4 MHz and time-of-flight ticks of 1/9.984e11 s.
#pragma once

#include <cstdint>

namespace Lumo {

constexpr double kLumoTicksPerSecond = 3.84e7;
constexpr double kTofTicksPerSecond = 9.984e11;

double ticksToSeconds(uint64_t ticks);
// Truncated toward zero; negative seconds give 0.
uint64_t secondsToTicks(double seconds);
double tofTicksToSeconds(int64_t ticks);
double tofTicksToSeconds(uint64_t ticks);

} // namespace Lumo

namespace Lumo {

// The host clocks, through the daemon's shared clock functions.
double hostTicksToSeconds(uint64_t ticks);
bool getHostTimes(double *wallClockSec, double *hostAbsTimeSec, double *hostContTimeSec);
double getHostAbsoluteTimeSec();
double getHostContinuousTimeSec();

} // namespace Lumo
