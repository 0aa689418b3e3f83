/*
 * Builds the client-facing solution from a library record: a constructor copies host times, ticket
 * and address to the top level and keeps the source record in the optional that matches the type.
 */
#include "LumoSolution.h"

namespace lumo {

LumoSolution::LumoSolution(const RangeResult &raw)
    : host_abs_time_sec(raw.hostAbsoluteTime), host_cont_time_sec(raw.hostContinuousTime),
      type(LumoSolutionType::RawMeasurement), ticket_id(raw.ticketId), mac_address(raw.macAddress),
      raw_lumo_measurement(raw) {}

LumoSolution::LumoSolution(const RangeResult &raw, const LumoSensorFusion::SensorFusionSolution &fused)
    : LumoSolution(raw) {
    // The delegated constructor has set the raw-measurement type, so it is replaced here; times,
    // ticket and address stay those of raw, not of fused.
    type = LumoSolutionType::SensorFusionWithRawMeasurement;
    sensor_fusion_solution = fused;
}

LumoSolution::LumoSolution(const LumoSensorFusion::SensorFusionSolution &fused, uint16_t ticketId,
                           double hostAbsTimeSec)
    : host_abs_time_sec(hostAbsTimeSec), host_cont_time_sec(fused.time), type(LumoSolutionType::SensorFusion),
      ticket_id(ticketId), mac_address(fused.targetId), sensor_fusion_solution(fused) {}

LumoSolution::LumoSolution(const ResponderSuperframeStats &stats)
    : host_abs_time_sec(stats.hostAbsoluteTime), host_cont_time_sec(stats.hostContinuousTime),
      type(LumoSolutionType::ResponderSuperframeStats), ticket_id(stats.ticketId), mac_address(stats.event.macAddress),
      superframe_stats(stats) {}

} // namespace lumo
