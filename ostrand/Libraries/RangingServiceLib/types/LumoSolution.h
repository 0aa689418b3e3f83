// What the ranging library emits to its client, built from a range result, a sensor-fusion
// solution, both, or a responder's superframe statistics.
#pragma once

#include <cstdint>
#include <optional>

#include "LumoRangingRecords.h"
#include "SensorFusionTypes.h"

namespace lumo {

enum class LumoSolutionType : int {
    RawMeasurement = 1,
    SensorFusion = 2,
    SensorFusionWithRawMeasurement = 3,
    ResponderSuperframeStats = 4,
};

struct LumoSolution {
    // Type 1.
    explicit LumoSolution(const RangeResult &raw);
    // Type 3.
    LumoSolution(const RangeResult &raw, const LumoSensorFusion::SensorFusionSolution &fused);
    // Type 2: the solution's continuous time is kept, with its host absolute counterpart.
    LumoSolution(const LumoSensorFusion::SensorFusionSolution &fused, uint16_t ticketId, double hostAbsTimeSec);
    // Type 4.
    explicit LumoSolution(const ResponderSuperframeStats &stats);

    double host_abs_time_sec = 0;
    std::optional<double> host_cont_time_sec;
    LumoSolutionType type;
    uint16_t ticket_id = 0;
    uint64_t mac_address = 0;
    std::optional<RangeResult> raw_lumo_measurement;
    std::optional<LumoSensorFusion::SensorFusionSolution> sensor_fusion_solution;
    std::optional<ResponderSuperframeStats> superframe_stats;
};

} // namespace lumo
