// Host clock functions: the kernel's tick counters in seconds. Absolute time stops while the
// device sleeps; continuous time does not.
#pragma once

#include <cstdint>

// Seconds per tick of a timebase {numer, denom}; the reductions keep the product in 64 bits.
double GVCommonTimebaseFactor(uint32_t numer, uint32_t denom);

// Ticks times the host's factor, computed once per process.
double GVCommonConvertTicksToSeconds(uint64_t ticks);
double GVCommonGetHostAbsoluteTimeSec();
double GVCommonGetHostContinuousTimeSec();

// One simultaneous sample of the wall clock (seconds since 1 January 2001 00:00:00 UTC), the
// absolute and the continuous clock. Null outputs are skipped. False, with nothing written,
// when no sample could be taken.
bool GVCommonGetHostTimes(double *wallClockSec, double *hostAbsTimeSec, double *hostContTimeSec);
