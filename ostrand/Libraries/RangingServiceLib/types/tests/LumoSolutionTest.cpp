/*
 * Checks how each LumoSolution constructor fills type, times, ticket, address and the three
 * optional payloads. Two helpers build a raw result and a fused solution with distinct numbers, so
 * a field copied from the wrong source shows up as a mismatch. A single test then walks through
 * raw, raw with fused, fused alone and superframe statistics.
 */
#include <gtest/gtest.h>

#include "LumoSolution.h"

using namespace lumo;

namespace {

RangeResult rangeResult() {
    Lumo::RangeResultEvent e;
    e.deviceMacAddress = 0x55;
    RangeResult r(RangeResultSource::Firmware, 4, e, 10.0);
    r.hostContinuousTime = 12.0;
    return r;
}

LumoSensorFusion::SensorFusionSolution fused() {
    LumoSensorFusion::SensorFusionSolution s;
    s.time = 30.0;
    s.targetId = 0x66;
    s.range = 2.0;
    return s;
}

TEST(LumoSolution, EachTypeTakesItsTimesTicketAndAddress) {
    const LumoSolution raw(rangeResult());
    EXPECT_EQ(raw.type, LumoSolutionType::RawMeasurement);
    EXPECT_EQ(raw.host_abs_time_sec, 10.0);
    EXPECT_EQ(raw.host_cont_time_sec, 12.0);
    EXPECT_EQ(raw.ticket_id, 4);
    EXPECT_EQ(raw.mac_address, 0x55u);
    EXPECT_TRUE(raw.raw_lumo_measurement);
    EXPECT_FALSE(raw.sensor_fusion_solution || raw.superframe_stats);

    // The continuous time is optional in the source, and its absence must carry over as an empty
    // value, not as zero.
    RangeResult withoutContinuous = rangeResult();
    withoutContinuous.hostContinuousTime.reset();
    EXPECT_FALSE(LumoSolution(withoutContinuous).host_cont_time_sec);

    // With both inputs the raw result supplies time and address: 10.0 and 0x55 are expected, not
    // the fused 30.0 and 0x66.
    const LumoSolution both(rangeResult(), fused());
    EXPECT_EQ(both.type, LumoSolutionType::SensorFusionWithRawMeasurement);
    EXPECT_EQ(both.host_abs_time_sec, 10.0);
    EXPECT_EQ(both.mac_address, 0x55u);
    EXPECT_TRUE(both.raw_lumo_measurement);
    ASSERT_TRUE(both.sensor_fusion_solution);
    EXPECT_EQ(both.sensor_fusion_solution->range, 2.0);

    // The fused solution's own time, 30.0, becomes the continuous time, while the absolute time
    // and ticket come from the arguments.
    const LumoSolution onlyFused(fused(), 9, 25.0);
    EXPECT_EQ(onlyFused.type, LumoSolutionType::SensorFusion);
    EXPECT_EQ(onlyFused.host_abs_time_sec, 25.0);
    EXPECT_EQ(onlyFused.host_cont_time_sec, 30.0);
    EXPECT_EQ(onlyFused.ticket_id, 9);
    EXPECT_EQ(onlyFused.mac_address, 0x66u);
    EXPECT_FALSE(onlyFused.raw_lumo_measurement || onlyFused.superframe_stats);

    ResponderSuperframeStats stats;
    stats.hostAbsoluteTime = 40.0;
    stats.ticketId = 11;
    stats.event.macAddress = 0x77;
    const LumoSolution superframe(stats);
    EXPECT_EQ(superframe.type, LumoSolutionType::ResponderSuperframeStats);
    EXPECT_EQ(superframe.host_abs_time_sec, 40.0);
    EXPECT_FALSE(superframe.host_cont_time_sec);
    EXPECT_EQ(superframe.ticket_id, 11);
    EXPECT_EQ(superframe.mac_address, 0x77u);
    EXPECT_TRUE(superframe.superframe_stats);
    EXPECT_FALSE(superframe.raw_lumo_measurement || superframe.sensor_fusion_solution);
}

} // namespace
