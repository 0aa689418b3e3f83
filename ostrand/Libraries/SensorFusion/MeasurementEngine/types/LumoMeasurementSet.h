// What the measurement engine delivers for one completed ranging cycle of one ticket and peer,
// and the two switches it is configured with.
#pragma once

#include <optional>

#include "LumoRangingRecords.h"

namespace lumo {

struct LumoMeasurementSet {
    RangeResult rangeResult;
    std::optional<AOACIRDataEvent> aoaCirDataEvent;
    std::optional<TOACIRDataEvent> toaCirDataEvent;
    std::optional<RangeResultDebugEvent> rangeResultDebugEvent;
    bool okForSensorFusion = false;
    bool okToPublishToClient = false;
};

struct MeasurementEngineDefaults {
    bool enableAoaHypotheses = false;
    bool enableMEChecks = false;
};

} // namespace lumo
