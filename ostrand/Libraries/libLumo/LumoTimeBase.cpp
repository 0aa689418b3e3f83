/*
 * Converts between tick counts and seconds by scaling with the header's rates, and passes host
 * clock queries straight to the GVCommon functions. No state is kept.
 */
#include "LumoTimeBase.h"

#include <cmath>
#include <limits>

#include "GVCommon.h"

namespace Lumo {

double ticksToSeconds(uint64_t ticks) { return static_cast<double>(ticks) / kLumoTicksPerSecond; }

uint64_t secondsToTicks(double seconds) {
    const double ticks = seconds * kLumoTicksPerSecond;
    // Casting a value outside the target's range is undefined: clamp (NaN gives 0).
    if (!(ticks > 0)) {
        return 0;
    }
    // The bound is 2^64, one above the largest uint64_t, which a double cannot hold exactly. Below
    // it the result is truncated: 0.5 s gives 19200000 ticks.
    if (ticks >= 18446744073709551616.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(ticks);
}

// Signed, so negative tick differences keep their sign.
double tofTicksToSeconds(int64_t ticks) { return static_cast<double>(ticks) / kTofTicksPerSecond; }

double tofTicksToSeconds(uint64_t ticks) { return static_cast<double>(ticks) / kTofTicksPerSecond; }

} // namespace Lumo

namespace Lumo {

double hostTicksToSeconds(uint64_t ticks) { return GVCommonConvertTicksToSeconds(ticks); }

bool getHostTimes(double *wallClockSec, double *hostAbsTimeSec, double *hostContTimeSec) {
    return GVCommonGetHostTimes(wallClockSec, hostAbsTimeSec, hostContTimeSec);
}

double getHostAbsoluteTimeSec() { return GVCommonGetHostAbsoluteTimeSec(); }

double getHostContinuousTimeSec() { return GVCommonGetHostContinuousTimeSec(); }

} // namespace Lumo
