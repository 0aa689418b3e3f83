/*
 * Turns the kernel's tick counts into seconds. The factor is derived from the host timebase by
 * GVCommonTimebaseFactor on the first conversion and then reused, so every tick reading is scaled
 * by the same number. GVCommonGetHostTimes fills its outputs from one sample, so they describe the
 * same moment and can be subtracted from each other.
 */
#include "GVCommon.h"

#include "platform/assert.h"
#include "platform/clock.h"

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000ull;
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// gcd(0, x) is x; only gcd(0, 0) gives 0, which GVCommonTimebaseFactor must test before it
// divides.
uint64_t gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
        uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

double hostTimebaseFactor() {
    auto timebase = platform::clock::timebase();
    const int timebaseResult = timebase ? 0 : -1;
    OSTRAND_ASSERT_COND(timebaseResult == 0);
    return GVCommonTimebaseFactor(timebase->numer, timebase->denom);
}

} // namespace

double GVCommonTimebaseFactor(uint32_t numer, uint32_t denom) {
    const uint64_t g1 = gcd(numer, denom);
    if (g1 == 0) {
        return 0; // {0, 0}: no timebase at all
    }
    // For {125, 3}, g1 is 1 and g2 is 125, so the result is 1 / (8000000 * 3), about 41.67 ns per
    // tick. The divisor stays below 2^62, as 10^9 is under 2^30 and d under 2^32.
    const uint64_t n = numer / g1;
    const uint64_t d = denom / g1;
    const uint64_t g2 = gcd(n, kNanosecondsPerSecond);
    return static_cast<double>(n / g2) / static_cast<double>((kNanosecondsPerSecond / g2) * d);
}

double GVCommonConvertTicksToSeconds(uint64_t ticks) {
    // Initialised once, so concurrent first callers never race on it.
    static const double factor = hostTimebaseFactor();
    return static_cast<double>(ticks) * factor;
}

double GVCommonGetHostAbsoluteTimeSec() { return GVCommonConvertTicksToSeconds(platform::clock::absoluteTicks()); }

double GVCommonGetHostContinuousTimeSec() { return GVCommonConvertTicksToSeconds(platform::clock::continuousTicks()); }

bool GVCommonGetHostTimes(double *wallClockSec, double *hostAbsTimeSec, double *hostContTimeSec) {
    auto sample = platform::clock::simultaneousSample();
    if (!sample) {
        return false;
    }
    // The sample counts from 1970: 978307201 s and 500000000 ns come out as 1.5.
    if (wallClockSec != nullptr) {
        *wallClockSec = static_cast<double>(sample->wall.seconds) +
                        static_cast<double>(sample->wall.nanoseconds) / 1e9 - kSecondsFrom1970To2001;
    }
    if (hostAbsTimeSec != nullptr) {
        *hostAbsTimeSec = GVCommonConvertTicksToSeconds(sample->absoluteTicks);
    }
    if (hostContTimeSec != nullptr) {
        *hostContTimeSec = GVCommonConvertTicksToSeconds(sample->continuousTicks);
    }
    return true;
}
