// Samples of the chip clock against the host's continuous clock.
#pragma once

#include <cstdint>

namespace Lumo {

// Raw ticks as the driver reports them ("continuous_time", "lumo_time").
struct TimeSyncTicks {
    int64_t continuousTime = 0;
    int64_t lumoTime = 0;
};

struct TimeSync {
    double lumoTimeSec = 0;
    double hostContinuousTimeSec = 0;
};

// The event handler's copy of a sample.
struct TimeSyncEvent {
    double lumoTimeSec = 0;
    double hostContinuousTimeSec = 0;
};

} // namespace Lumo
