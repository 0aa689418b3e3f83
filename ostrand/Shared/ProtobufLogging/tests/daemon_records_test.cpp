/*
 * Checks the records that the logger's device-type, engine-defaults, calibration-table, motion and
 * sensor-fusion calls produce. A test calls the logger, reads back the protobuf entries through
 * the fixture and compares fields, including whether optional ones are present at all. Entries
 * accumulate within a test in call order, so tests that log several times either index by position
 * or take the last one. Refused input is checked from both sides: the call returns false with an
 * error in a capture sink, and no entry appears. The last test makes the clock sample fail and
 * checks which calls still succeed.
 */
#include <functional>

#include <gtest/gtest.h>

#include "LoggerFixture.h"
#include "SampleRecords.h"
#include "TQBLumoLogEntry.pb.h"
#include "TQBPrivateDataCapture.pb.h"
#include "platform/log.h"

namespace lumo::protobuf::testing {
namespace {

namespace ost = TQB::LogEntry::Ostrand;
namespace lumo_pb = TQB::LogEntry::Lumo;
using platform::log::CaptureSink;
using platform::log::Level;
using SensorFusionStatus = LumoSensorFusion::SensorFusionStatus;
using PbSensorFusion = lumo_pb::RangeAndAoaSolution_SensorFusion;
using PbStatus = lumo_pb::RangeAndAoaSolution_SensorFusion_PositionOnlyEKF;

class DaemonRecordsTest : public LoggerFixture {
protected:
    DaemonRecordsTest() { logger = makeLogger(); }

    // Returns a copy, so a caller may hold the result. A reference taken from a sub-message of
    // that temporary would dangle, so callers have to copy the part they want to keep.
    ost::OstrandEntry onlyOstrandEntry() { return onlyEntry().private_data_capture().ostrand_log_entry(); }
    // The result points into the entry passed in. Callers first store the entry in a named local,
    // since passing a temporary would leave the reference dangling after the full expression.
    static const PbSensorFusion &sensorFusion(const TQB::LogEntry::LogEntry &entry) {
        return entry.private_data_capture().lumo_log_entry().range_and_aoa_solution().sensor_fusion_solution();
    }
};

// Values 0 to 4 each have their own counterpart. Anything else, below or above that range, is
// still logged successfully but recorded as W301: 7, -1 and 100 all end up there, the same as 0.
TEST_F(DaemonRecordsTest, DeviceTypeInTheLogsOwnNumbering) {
    struct Case {
        int deviceType;
        ost::DeviceType recorded;
    };
    const Case cases[] = {{0, ost::DEVICE_TYPE_W301},  {1, ost::DEVICE_TYPE_M521},    {2, ost::DEVICE_TYPE_M531},
                          {3, ost::DEVICE_TYPE_OTHER}, {4, ost::DEVICE_TYPE_UNKNOWN}, {7, ost::DEVICE_TYPE_W301},
                          {-1, ost::DEVICE_TYPE_W301}, {100, ost::DEVICE_TYPE_W301}};
    for (const Case &c : cases) {
        ASSERT_TRUE(logger->logDeviceType(c.deviceType));
    }
    const auto all = entries();
    // Has to be an ASSERT: the loop below uses one index for both entries and cases, so a size
    // mismatch would read past the end of cases.
    ASSERT_EQ(all.size(), std::size(cases));
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(cases[i].deviceType);
        const auto &entry = all[i].private_data_capture().ostrand_log_entry();
        EXPECT_EQ(entry.device_type(), cases[i].recorded);
        EXPECT_FALSE(entry.has_meta());
        EXPECT_FALSE(all[i].private_data_capture().has_lumo_log_entry());
    }
}

TEST_F(DaemonRecordsTest, EngineDefaultsAndServiceEnd) {
    ASSERT_TRUE(logger->logMeasurementEngineDefaultsWrites({true, false}));
    ASSERT_TRUE(logger->logNotifyServiceCancelOrStop(0xBEEF, 123.25));
    const auto all = entries();
    ASSERT_EQ(all.size(), 2u);
    const auto &writes = all[0].private_data_capture().ostrand_log_entry().me_defaults_writes();
    EXPECT_TRUE(writes.aoa_hypotheses_enabled());
    // Presence is checked apart from the value because an unset field also reads as false.
    // Together the two checks show that a disabled setting is written out rather than omitted.
    EXPECT_TRUE(writes.has_meas_eng_checks_enabled());
    EXPECT_FALSE(writes.meas_eng_checks_enabled());
    EXPECT_FALSE(writes.has_range_bias_meters_deprecated());
    const auto &event = all[1].private_data_capture().ostrand_log_entry().solution_provider_event();
    EXPECT_EQ(event.event_type(), ost::NOTIFY_SERVICE_CANCEL_OR_STOP);
    EXPECT_EQ(event.ticket_id(), 0xBEEFu);
    EXPECT_EQ(event.host_continuous_time_s(), 123.25);
}

// The tables are flattened with the column changing fastest, then row, table and channel. Two
// channels of three 37 by 37 tables give 2 * 3 * 1369 = 8214 pairs.
TEST_F(DaemonRecordsTest, ReverseTablesFlattenChannelTableRowColumn) {
    TablesCalculator calculator(2);
    // Marks the last cell with values that differ from the pattern, where it would otherwise hold
    // -1236 and 1368. It must land at flat index 4107 + 2 * 1369 + 37 * 36 + 36 = 8213, so a
    // swapped or shortened loop shows up.
    calculator.table(1)[2][36][36] = {-5, 179}; // the very last cell
    ASSERT_TRUE(logger->logCalReverseLUTs(calculator));
    // Plain auto copies the sub-message out of the temporary entry; binding a reference here would
    // dangle.
    const auto luts = onlyOstrandEntry().cal_reverse_luts();
    EXPECT_EQ(luts.device_type(), ost::DEVICE_TYPE_M531);
    EXPECT_EQ(luts.num_channels(), 2u);
    EXPECT_EQ(luts.num_luts(), 3u);
    EXPECT_EQ(luts.num_rows(), 37u);
    EXPECT_EQ(luts.num_cols(), 37u);
    ASSERT_EQ(luts.lut_data_size(), 8214);
    // Differences are counted and compared once, so a wrong layout gives one failure instead of
    // thousands.
    int mismatches = 0;
    for (int c = 0; c < 2; ++c) {
        for (int l = 0; l < 3; ++l) {
            for (int j = 0; j < 37; ++j) {
                for (int k = 0; k < 37; ++k) {
                    // The strides are 3 * 37 * 37 = 4107 per channel, 37 * 37 = 1369 per table and
                    // 37 per row.
                    const auto &pair = luts.lut_data(4107 * c + 1369 * l + 37 * j + k);
                    const bool last = c == 1 && l == 2 && j == 36 && k == 36;
                    mismatches += pair.elevation_deg() != (last ? -5 : -(1000 * c + 100 * l + j));
                    mismatches += pair.azimuth_deg() != (last ? 179 : 37 * j + k);
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(luts.lut_data(4106).elevation_deg(), -236); // channel 5's last cell
    EXPECT_EQ(luts.lut_data(4107).elevation_deg(), -1000);
}

// Each case breaks one level of the nested structure and expects the error to quote the condition
// that failed. The damage sits in different channels and tables, so checking only the first of
// each would not be enough.
TEST_F(DaemonRecordsTest, ReverseTablesOfAnotherShapeWriteNothing) {
    struct Case {
        const char *condition;
        std::function<void(TablesCalculator &)> damage;
    };
    // In order: a channel without tables, two tables instead of three, 36 rows instead of 37, and
    // one row of 38 columns. The last shows that an oversized row is refused as well as a short
    // one.
    const Case cases[] = {
        {"singleChannelCalTables.fRevLUTs_ptr != nullptr", [](TablesCalculator &t) { t.removeTable(1); }},
        {"luts.size() == SingleChannelCalibrationTable::kNumOfLUT", [](TablesCalculator &t) { t.table(0).pop_back(); }},
        {"table.size() == SingleChannelCalibrationTable::kRevLutSize",
         [](TablesCalculator &t) { t.table(1)[2].pop_back(); }},
        {"row.size() == SingleChannelCalibrationTable::kRevLutSize",
         [](TablesCalculator &t) { t.table(0)[1][20].emplace_back(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        TablesCalculator calculator(0);
        c.damage(calculator);
        CaptureSink sink;
        EXPECT_FALSE(logger->logCalReverseLUTs(calculator));
        EXPECT_TRUE(sink.contains(Level::Error, c.condition));
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(DaemonRecordsTest, MotionSampleIsCopiedUnscaledScalarPartFirst) {
    ASSERT_TRUE(logger->logMotionData(sampleMotion()));
    // An identity rotation, with the scalar part first. Its zero components must still be present
    // in the record, which the has_x check below tells apart from fields that were never set.
    ASSERT_TRUE(logger->logMotionData(LumoSensorFusion::IMUData({0, 0, 0}, {0, 0, 0}, {1, 0, 0, 0}, 1)));
    const auto all = entries();
    ASSERT_EQ(all.size(), 2u);
    const auto &m = all[0].private_data_capture().lumo_log_entry().motion_event().device_motion();
    EXPECT_EQ(m.host_continuous_time_s(), 40.5);
    EXPECT_EQ(m.user_acceleration().x_m_s2(), 1);
    EXPECT_EQ(m.user_acceleration().y_m_s2(), 2);
    EXPECT_EQ(m.user_acceleration().z_m_s2(), 3);
    EXPECT_EQ(m.rotation_rate().x_rad_s(), 4);
    EXPECT_EQ(m.rotation_rate().y_rad_s(), 5);
    EXPECT_EQ(m.rotation_rate().z_rad_s(), 6);
    EXPECT_EQ(m.attitude().unit_quaternion().w(), 7);
    EXPECT_EQ(m.attitude().unit_quaternion().z(), 10);
    const auto &q = all[1].private_data_capture().lumo_log_entry().motion_event().device_motion().attitude();
    EXPECT_EQ(q.unit_quaternion().w(), 1);
    EXPECT_TRUE(q.unit_quaternion().has_x());
    EXPECT_EQ(q.unit_quaternion().x(), 0);
    EXPECT_EQ(q.unit_quaternion().y(), 0);
    EXPECT_EQ(q.unit_quaternion().z(), 0);
}

// A status without a counterpart does not fail the call. The entry is still written with time and
// target id, but the status and the range are left unset and two errors are logged.
TEST_F(DaemonRecordsTest, SolutionStatusMapsToTheLogsNumbering) {
    struct Case {
        SensorFusionStatus status;
        std::optional<PbStatus::Status> recorded;
    };
    const Case cases[] = {
        {SensorFusionStatus::Success, PbStatus::SUCCESS},
        {SensorFusionStatus::WarningImprobableMotionState, PbStatus::WARNING_IMPROBABLE_MOTION_STATE},
        {SensorFusionStatus::WarningStaleMotionState, PbStatus::WARNING_STALE_MOTION_STATE},
        {SensorFusionStatus::FailInvalidLumoInput, PbStatus::FAIL_INVALID_LUMO_INPUT},
        {SensorFusionStatus::FailInvalidMotionInput, PbStatus::FAIL_INVALID_MOTION_INPUT},
        {SensorFusionStatus::FailNoKnownMotionState, PbStatus::FAIL_NO_KNOWN_MOTION_STATE},
        {SensorFusionStatus::FailRejectedMotionMeas, PbStatus::FAIL_REJECTED_MOTION_MEAS},
        {SensorFusionStatus::FailRejectedLumoMeas, PbStatus::FAIL_REJECTED_LUMO_MEAS},
        {SensorFusionStatus::FailUninitialized, PbStatus::FAIL_UNINITIALIZED},
        {static_cast<SensorFusionStatus>(42), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        CaptureSink sink;
        ASSERT_TRUE(
            logger->logSensorFusionInputAndOutputWithMotion_NoInternalState(sampleMotion(), sampleSolution(c.status)));
        // Each pass adds another entry, so the newest one is the one for this case. It is kept in
        // a local because ekf and filtered refer into it.
        const auto entry = lastEntry();
        const auto &ekf = sensorFusion(entry).output().position_only_ekf();
        const auto &filtered = ekf.filtered_lumo_measurement();
        EXPECT_EQ(filtered.host_continuous_time_s(), 41.5);
        EXPECT_EQ(filtered.target_id(), 0xABCDEF0123u);
        EXPECT_EQ(ekf.has_status(), c.recorded.has_value());
        EXPECT_EQ(filtered.has_range_meters(), c.recorded.has_value());
        if (c.recorded) {
            EXPECT_EQ(ekf.status(), *c.recorded);
            EXPECT_EQ(filtered.range_meters(), 3.25);
            EXPECT_EQ(filtered.range_uncertainty_meters(), 0.125);
            EXPECT_EQ(filtered.elevation_degrees(), -12.5);
            EXPECT_EQ(filtered.elevation_uncertainty_degrees(), 2.5);
            EXPECT_EQ(filtered.azimuth_degrees(), 33.5);
            EXPECT_EQ(filtered.azimuth_uncertainty_degrees(), 3.5);
        } else {
            EXPECT_TRUE(sink.contains(Level::Error, "getPbSensorFusionStatus: unrecognized status code 42"));
            EXPECT_TRUE(sink.contains(Level::Error, "Failed to populate sensor fusion protobuf status"));
        }
        // These identify a single raw measurement. The filtered result leaves them unset, while
        // the raw inputs in the range and angle test carry them.
        EXPECT_FALSE(filtered.has_cycle_index());
        EXPECT_FALSE(filtered.has_device_index());
        EXPECT_FALSE(filtered.has_device_mac_address());
    }
}

TEST_F(DaemonRecordsTest, RangeAndAoaInputsInDegreesInTheListsOrder) {
    ASSERT_TRUE(
        logger->logSensorFusionInputAndOutputWithRangeAndAoA_NoInternalState(sampleMeasurements(), sampleSolution()));
    const auto entry = onlyEntry();
    const auto &record = sensorFusion(entry);
    ASSERT_EQ(record.input().raw_lumo_measurements_size(), 2);
    // Measurements go into the repeated field even though an older single-value field still exists
    // in the message; that one stays unset.
    EXPECT_FALSE(record.input().has_raw_lumo_measurement_deprecated());
    EXPECT_FALSE(record.input().has_motion_measurement());
    const auto &m = record.input().raw_lumo_measurements(0);
    EXPECT_EQ(m.host_continuous_time_s(), 42.5);
    EXPECT_EQ(m.target_id(), 0xABCDEF0123u);
    EXPECT_EQ(m.cycle_index(), 14u);
    EXPECT_EQ(m.device_index(), 5u);
    // The address is written as eight bytes, least significant first, so 0xABCDEF0123 starts with
    // 23 and ends in three zero bytes. The explicit length is needed because the literal contains
    // zero bytes, where a plain C string would stop.
    EXPECT_EQ(m.device_mac_address(), std::string("\x23\x01\xEF\xCD\xAB\x00\x00\x00", 8));
    EXPECT_EQ(m.range_meters(), 3.5);
    EXPECT_EQ(m.range_uncertainty_meters(), 0.25);
    // Equals 0.5 radians times 180 / pi. This comparison is exact, whereas the EXPECT_DOUBLE_EQ
    // checks below tolerate a few units in the last place.
    EXPECT_EQ(m.azimuth_degrees(), 28.64788975654116);
    EXPECT_DOUBLE_EQ(m.elevation_degrees(), -14.32394487827058);
    EXPECT_DOUBLE_EQ(m.elevation_uncertainty_degrees(), 7.16197243913529);
    EXPECT_DOUBLE_EQ(m.azimuth_uncertainty_degrees(), 3.580986219567645);
    EXPECT_DOUBLE_EQ(record.input().raw_lumo_measurements(1).azimuth_degrees(), -28.64788975654116);
    EXPECT_FALSE(record.output().position_only_ekf().has_internal_state());
    EXPECT_EQ(record.output().tracking_targets_size(), 0);
}

// Only six of the nine covariance values are recorded, the diagonal and what lies above it. The
// sample matrix holds 10 * row + column in the cells checked, so a transposed read would give 10
// instead of 1 for xy.
TEST_F(DaemonRecordsTest, FilterStateIsThePositionAndTheCovariancesUpperTriangle) {
    ASSERT_TRUE(logger->logSensorFusionInputAndOutputWithMotion(sampleMotion(), sampleSolution(), sampleFilterState()));
    const auto entry = onlyEntry();
    const auto &record = sensorFusion(entry);
    EXPECT_EQ(record.input().motion_measurement().device_motion().host_continuous_time_s(), 40.5);
    const auto &state = record.output().position_only_ekf().internal_state();
    EXPECT_EQ(state.relative_position_vector_in_meters().x(), 1);
    EXPECT_EQ(state.relative_position_vector_in_meters().y(), 2);
    EXPECT_EQ(state.relative_position_vector_in_meters().z(), 3);
    const auto &p = state.state_covariance_matrix_in_meters_sq();
    EXPECT_EQ(p.xx(), 0);
    EXPECT_EQ(p.xy(), 1); // P(0,1), not P(1,0) = 10
    EXPECT_EQ(p.xz(), 2);
    EXPECT_EQ(p.yy(), 11);
    EXPECT_EQ(p.yz(), 12);
    EXPECT_EQ(p.zz(), 22);
}

TEST_F(DaemonRecordsTest, TrackingTargetsInTheListsOrder) {
    ASSERT_TRUE(logger->logSensorFusionInputAndOutputWithRangeAndAoA(sampleMeasurements(), sampleSolution(),
                                                                     sampleTrackingStates()));
    const auto entry = onlyEntry();
    const auto &record = sensorFusion(entry);
    // With a list of tracking states, each state is stored inside its own target, and the single
    // filter state stays empty.
    EXPECT_FALSE(record.output().position_only_ekf().has_internal_state());
    ASSERT_EQ(record.output().tracking_targets_size(), 2);
    const auto &a = record.output().tracking_targets(0);
    EXPECT_EQ(a.tracking_target_id(), 3u);
    EXPECT_EQ(a.tracking_target_status(), lumo_pb::RangeAndAoaSolution_SensorFusion_TrackingTarget::Confirmed);
    EXPECT_EQ(a.track_score(), 4.5);
    EXPECT_EQ(a.updated_measurements_count(), 17u);
    EXPECT_EQ(a.tracking_target_ekf_state().state_covariance_matrix_in_meters_sq().xy(), 1);
    EXPECT_EQ(a.tracking_target_ekf_state().relative_position_vector_in_meters().z(), 3);
    EXPECT_EQ(record.output().tracking_targets(1).tracking_target_id(), 4u);
    EXPECT_EQ(record.output().tracking_targets(1).tracking_target_status(),
              lumo_pb::RangeAndAoaSolution_SensorFusion_TrackingTarget::Tentative);
}

// The type of the third argument selects the overload: one filter state fills internal_state and
// leaves the target list empty, the reverse of the tracking-state call.
TEST_F(DaemonRecordsTest, RangeAndAoaWithOneFilterState) {
    ASSERT_TRUE(logger->logSensorFusionInputAndOutputWithRangeAndAoA(sampleMeasurements(), sampleSolution(),
                                                                     sampleFilterState()));
    const auto entry = onlyEntry();
    const auto &record = sensorFusion(entry);
    EXPECT_EQ(record.input().raw_lumo_measurements_size(), 2);
    EXPECT_EQ(record.output().position_only_ekf().internal_state().state_covariance_matrix_in_meters_sq().zz(), 22);
    EXPECT_EQ(record.output().tracking_targets_size(), 0);
}

TEST_F(DaemonRecordsTest, InputsThatDoNotFitTheRecordWriteNothing) {
    auto badStates = sampleTrackingStates();
    // Only the second state is bad, so this also shows that one unsupported status drops the whole
    // record and not just that target.
    badStates[1].status = 7;
    auto shortSample = sampleMotion();
    // Leaves three quaternion values, hence "3, 3 and 3" in the expected message.
    shortSample.quaternion.pop_back();
    auto smallState = sampleFilterState();
    smallState.covariance.FastResize(2, 2);
    struct Case {
        const char *error;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"Tracking target status not supported by protobuf 7",
         [&] {
             return logger->logSensorFusionInputAndOutputWithRangeAndAoA(sampleMeasurements(), sampleSolution(),
                                                                         badStates);
         }},
        {"motion sample with 3, 3 and 3 values refused", [&] { return logger->logMotionData(shortSample); }},
        {"motion sample with 3, 3 and 3 values refused",
         [&] {
             return logger->logSensorFusionInputAndOutputWithMotion_NoInternalState(shortSample, sampleSolution());
         }},
        {"covariance of 2x2 refused",
         [&] { return logger->logSensorFusionInputAndOutputWithMotion(sampleMotion(), sampleSolution(), smallState); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // A new sink for each case matters here, because two cases expect the same text and an
        // earlier message must not satisfy a later check.
        CaptureSink sink;
        EXPECT_FALSE(c.call());
        EXPECT_TRUE(sink.contains(Level::Error, c.error));
    }
    EXPECT_TRUE(entries().empty());
}

// With no clock sample, calls that depend on it return false. The service-end call and the calls
// matched by the name prefixes below still return true, and no resulting entry carries a record
// time.
TEST_F(DaemonRecordsTest, FailedClockSampleWritesOnlyTheServiceEndRecord) {
    clock->setSampleFails(true);
    for (const auto &[name, result] : callEveryBuilder(*logger)) {
        // rfind(prefix, 0) == 0 tests whether the name starts with the prefix. The match is by
        // name alone: logSensorFusion... does not match "logSet" and so is expected to fail, while
        // a new builder named logSet... would be expected to succeed.
        const bool chipMessage =
            name.rfind("logRange", 0) == 0 || name.rfind("logAOA", 0) == 0 || name.rfind("logTOA", 0) == 0 ||
            name.rfind("logLocal", 0) == 0 || name.rfind("logRemote", 0) == 0 || name.rfind("logHello", 0) == 0 ||
            name.rfind("logGet", 0) == 0 || name.rfind("logSet", 0) == 0 || name.rfind("logTime", 0) == 0;
        EXPECT_EQ(result, chipMessage || name == "logNotifyServiceCancelOrStop") << name;
    }
    const auto all = entries();
    ASSERT_FALSE(all.empty());
    bool sawServiceEnd = false;
    for (const auto &entry : all) {
        EXPECT_FALSE(entry.has_event_record_time());
        // Reading through sub-messages that are unset is fine in protobuf: the accessors return a
        // default instance, whose has_ checks are false.
        EXPECT_FALSE(entry.private_data_capture().lumo_log_entry().has_range_and_aoa_solution());
        EXPECT_FALSE(entry.private_data_capture().lumo_log_entry().has_motion_event());
        sawServiceEnd |= entry.private_data_capture().ostrand_log_entry().has_solution_provider_event();
        EXPECT_FALSE(entry.private_data_capture().ostrand_log_entry().has_device_type());
    }
    EXPECT_TRUE(sawServiceEnd);
}

} // namespace
} // namespace lumo::protobuf::testing
