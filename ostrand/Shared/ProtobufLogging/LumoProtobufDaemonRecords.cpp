// The record builders of the daemon's own events, motion samples and sensor fusion.
#include <functional>
#include <optional>

#include "LoggerRecordSupport.h"
#include "LumoConversions.h"
#include "LumoLog.h"
#include "LumoProtobufLogger.h"
#include "TQBLumoLogEntry.pb.h"
#include "TQBLumoMotionEvent.pb.h"
#include "TQBPrivateDataCapture.pb.h"

namespace lumo::protobuf {

using namespace detail;

namespace {

using SensorFusionStatus = LumoSensorFusion::SensorFusionStatus;
using PbStatus = TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_PositionOnlyEKF_Status;
using PbTrackingTarget = TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_TrackingTarget;
using PbRangeAndAoaData = TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_RangeAndAoaData;
using PbInternalState = TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_PositionOnlyEKFInternalState;
using PbMotion = TQB::LogEntry::Lumo::LumoMotionData;

// Protobuf's mutable_ accessors create a missing submessage and return the existing one after
// that, so a call marks the capture and its entry as present even if no field is set later. The
// pointer belongs to root: do not delete it or keep it longer than root.
ost::OstrandEntry *ostrandEntry(Root &root) { return root.mutable_private_data_capture()->mutable_ostrand_log_entry(); }

// Repeated calls on one root lead to the same record. The builder with tracking targets depends on
// this to extend a record that sensorFusionRoot has already filled.
SensorFusionRecord *sensorFusionRecord(Root &root) {
    return root.mutable_private_data_capture()
        ->mutable_lumo_log_entry()
        ->mutable_range_and_aoa_solution()
        ->mutable_sensor_fusion_solution();
}

// The mapping goes name by name instead of casting, so the numbers of the two enums need not
// agree. A new SensorFusionStatus value needs its own case here, or fillPositionOnlyEKF will leave
// out the status and the filtered measurement values.
std::optional<PbStatus> getPbSensorFusionStatus(SensorFusionStatus status) {
    switch (status) {
    case SensorFusionStatus::Success:
        return TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_PositionOnlyEKF_Status_SUCCESS;
    case SensorFusionStatus::WarningImprobableMotionState:
        return TQB::LogEntry::Lumo::
            RangeAndAoaSolution_SensorFusion_PositionOnlyEKF_Status_WARNING_IMPROBABLE_MOTION_STATE;
    case SensorFusionStatus::WarningStaleMotionState:
        return TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_PositionOnlyEKF_Status_WARNING_STALE_MOTION_STATE;
    case SensorFusionStatus::FailInvalidLumoInput:
        return TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_PositionOnlyEKF_Status_FAIL_INVALID_LUMO_INPUT;
    case SensorFusionStatus::FailInvalidMotionInput:
        return TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_PositionOnlyEKF_Status_FAIL_INVALID_MOTION_INPUT;
    case SensorFusionStatus::FailNoKnownMotionState:
        return TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_PositionOnlyEKF_Status_FAIL_NO_KNOWN_MOTION_STATE;
    case SensorFusionStatus::FailRejectedMotionMeas:
        return TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_PositionOnlyEKF_Status_FAIL_REJECTED_MOTION_MEAS;
    case SensorFusionStatus::FailRejectedLumoMeas:
        return TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_PositionOnlyEKF_Status_FAIL_REJECTED_LUMO_MEAS;
    case SensorFusionStatus::FailUninitialized:
        return TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion_PositionOnlyEKF_Status_FAIL_UNINITIALIZED;
    }
    // Reached when the value matches no case, which C++ allows for an enum holding a number
    // outside its named values. The number is logged because the record will not carry it.
    generalLog().error("getPbSensorFusionStatus: unrecognized status code %hu", static_cast<uint16_t>(status));
    return std::nullopt;
}

// A sample whose vectors lack elements cannot be recorded without inventing them.
bool hasMotionShape(const LumoSensorFusion::IMUData &sample) {
    // These sizes are what makes the fixed indexes in fillMotionData valid: 0 to 2 for both
    // vectors and 0 to 3 for the quaternion. A sample with 3, 3 and 3 values is refused, since
    // reading quaternion[3] would run past the end.
    if (sample.acceleration.size() == 3 && sample.rotationRate.size() == 3 && sample.quaternion.size() == 4) {
        return true;
    }
    generalLog().error("Logger: motion sample with %zu, %zu and %zu values refused", sample.acceleration.size(),
                       sample.rotationRate.size(), sample.quaternion.size());
    return false;
}

// Call this after hasMotionShape has accepted the sample, because the elements are read without a
// size check. Both the plain motion event and the sensor-fusion input use it, so a change here
// alters both kinds of record.
void fillMotionData(PbMotion *out, const LumoSensorFusion::IMUData &sample) {
    auto *motion = out->mutable_device_motion();
    motion->set_host_continuous_time_s(sample.time);
    auto *acceleration = motion->mutable_user_acceleration();
    acceleration->set_x_m_s2(sample.acceleration[0]);
    acceleration->set_y_m_s2(sample.acceleration[1]);
    acceleration->set_z_m_s2(sample.acceleration[2]);
    auto *rotation = motion->mutable_rotation_rate();
    rotation->set_x_rad_s(sample.rotationRate[0]);
    rotation->set_y_rad_s(sample.rotationRate[1]);
    rotation->set_z_rad_s(sample.rotationRate[2]);
    auto *quaternion = motion->mutable_attitude()->mutable_unit_quaternion();
    // The scalar part comes first in the sample: {1, 0, 0, 0} is recorded as w = 1 with x, y and z
    // at 0, the identity rotation. Reading it as x, y, z, w would record a different attitude.
    quaternion->set_w(sample.quaternion[0]);
    quaternion->set_x(sample.quaternion[1]);
    quaternion->set_y(sample.quaternion[2]);
    quaternion->set_z(sample.quaternion[3]);
}

void fillRangeAndAoaInputs(SensorFusionRecord *record,
                           const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements) {
    // Measurements keep their order, one entry each, and duplicates are not merged. With an empty
    // vector the body does not run, so mutable_input is not called and the record's input stays
    // unset instead of present but empty.
    for (const auto &m : measurements) {
        PbRangeAndAoaData *data = record->mutable_input()->add_raw_lumo_measurements();
        data->set_host_continuous_time_s(m.time);
        data->set_target_id(m.targetId);
        data->set_cycle_index(m.cycleIndex);
        data->set_device_index(m.deviceIndex);
        // Building the string from an iterator range keeps zero bytes inside the address, where
        // construction from a C string would stop at the first one.
        data->set_device_mac_address(std::string(m.deviceMacAddress.begin(), m.deviceMacAddress.end()));
        data->set_range_meters(m.range);
        data->set_range_uncertainty_meters(m.rangeSigma);
        // The measurement holds angles in radians and the record wants degrees, so an elevation of
        // pi/2 is stored as 90. The uncertainties below take the same factor, because a standard
        // deviation scales linearly with its quantity.
        data->set_elevation_degrees(radiansToDegrees(m.elevation));
        data->set_azimuth_degrees(radiansToDegrees(m.azimuth));
        data->set_elevation_uncertainty_degrees(radiansToDegrees(m.elevationSigma));
        data->set_azimuth_uncertainty_degrees(radiansToDegrees(m.azimuthSigma));
    }
}

// Time and target id are set before the status is checked, so a solution with an unknown status
// still leaves those two in the record. The function returns nothing, hence sensorFusionRoot
// carries on and the record can still be written, without status, range or angles.
void fillPositionOnlyEKF(SensorFusionRecord *record, const LumoSensorFusion::SensorFusionSolution &solution) {
    auto *ekf = record->mutable_output()->mutable_position_only_ekf();
    PbRangeAndAoaData *filtered = ekf->mutable_filtered_lumo_measurement();
    filtered->set_host_continuous_time_s(solution.time);
    filtered->set_target_id(solution.targetId);
    const auto status = getPbSensorFusionStatus(solution.status);
    if (!status) {
        generalLog().error("Failed to populate sensor fusion protobuf status");
        return;
    }
    ekf->set_status(*status);
    filtered->set_range_meters(solution.range);
    filtered->set_range_uncertainty_meters(solution.rangeSigma);
    filtered->set_elevation_degrees(solution.elevation);
    filtered->set_elevation_uncertainty_degrees(solution.elevationSigma);
    filtered->set_azimuth_degrees(solution.azimuth);
    filtered->set_azimuth_uncertainty_degrees(solution.azimuthSigma);
}

// The position and the upper triangle of its covariance, read through each matrix's own index
// base; false (nothing set) when the matrices are not 3x1 and 3x3.
bool fillEKFInternalState(PbInternalState *out, const qvmatrix::QVMatrix<3, 1> &p, const qvmatrix::QVMatrix<3, 3> &P) {
    // The check comes before any mutable_ call, so a refusal leaves out untouched. It tests the
    // sizes the matrices carry at run time, not the template arguments.
    if (p.num_elements_ != 3 || P.num_rows_ != 3 || P.num_cols_ != 3) {
        generalLog().error("Logger: filter state of %dx%d and covariance of %dx%d refused", p.num_rows_, p.num_cols_,
                           P.num_rows_, P.num_cols_);
        return false;
    }
    // The two bases are read separately because each matrix may count from its own start. With a
    // base of 1 the position is read at 1, 2 and 3 and xy at P(1, 2); with a base of 0 they are 0,
    // 1 and 2 and P(0, 1).
    const int32_t pb = p.index_base_;
    const int32_t cb = P.index_base_;
    auto *position = out->mutable_relative_position_vector_in_meters();
    position->set_x(p(pb + 0));
    position->set_y(p(pb + 1));
    position->set_z(p(pb + 2));
    auto *covariance = out->mutable_state_covariance_matrix_in_meters_sq();
    // A covariance matrix is symmetric, so six of the nine elements are enough: yx equals xy, and
    // likewise for zx and zy. The lower triangle is neither read nor compared.
    covariance->set_xx(P(cb + 0, cb + 0));
    covariance->set_xy(P(cb + 0, cb + 1));
    covariance->set_xz(P(cb + 0, cb + 2));
    covariance->set_yy(P(cb + 1, cb + 1));
    covariance->set_yz(P(cb + 1, cb + 2));
    covariance->set_zz(P(cb + 2, cb + 2));
    return true;
}

void logSolution(const char *builder, const LumoSensorFusion::SensorFusionSolution &s) {
    generalLog().debug("LumoSensorFusion: %s. Solution = ID: 0x%llx Timestamp: %f Range: %f El: %f Az: %f", builder,
                       s.targetId, s.time, s.range, s.elevation, s.azimuth);
}

// The shape the log's table record has room for: both channels, each three tables of 37 x 37.
bool hasReverseLUTShape(const AoaHypothesesCalculatorInterface &calculator) {
    // The check stops at the first misfit and logs it with its channel. Passing it is what lets
    // logCalReverseLUTs dereference the table pointers and announce fixed dimensions without
    // checking again.
    for (size_t channel = 0; channel < kNumOfChannels; ++channel) {
        const char *failed = nullptr;
        const ReverseLUT *luts = calculator.reverseLUTs(channel);
        // A channel without tables must be caught first, since the size test in the next branch
        // dereferences the pointer.
        if (luts == nullptr) {
            failed = "singleChannelCalTables.fRevLUTs_ptr != nullptr";
        } else if (luts->size() != kNumOfLUT) {
            failed = "luts.size() == SingleChannelCalibrationTable::kNumOfLUT";
        } else {
            for (const auto &table : *luts) {
                if (table.size() != kRevLutSize) {
                    failed = "table.size() == SingleChannelCalibrationTable::kRevLutSize";
                    break;
                }
                for (const auto &row : table) {
                    if (row.size() != kRevLutSize) {
                        failed = "row.size() == SingleChannelCalibrationTable::kRevLutSize";
                        break;
                    }
                }
                // The break in the row loop leaves that loop alone. Without this second one the
                // remaining tables would still be walked after a bad row.
                if (failed) {
                    break;
                }
            }
        }
        if (failed) {
            generalLog().error("Logger::logCalReverseLUTs: channel %zu fails %s; no record", channel, failed);
            return false;
        }
    }
    return true;
}

// Fills a record's inputs; false when they do not fit the record.
using InputFiller = std::function<bool(SensorFusionRecord *)>;

// The lambda holds a reference, not a copy, so the filler must run while sample is still alive.
// The callers meet this by passing the filler straight to sensorFusionRoot, which calls it before
// returning.
InputFiller motionInput(const LumoSensorFusion::IMUData &sample) {
    return [&sample](SensorFusionRecord *record) {
        if (!hasMotionShape(sample)) {
            return false;
        }
        fillMotionData(record->mutable_input()->mutable_motion_measurement(), sample);
        return true;
    };
}

// Holds the vector by reference under the same lifetime rule as motionInput. It reports success
// for any vector, including an empty one, so a range-and-angle record is not refused because of
// its inputs.
InputFiller rangeAndAoaInputs(const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements) {
    return [&measurements](SensorFusionRecord *record) {
        fillRangeAndAoaInputs(record, measurements);
        return true;
    };
}

// A sensor-fusion record: the inputs, the solution as output and, when given, the filter state;
// nothing when the clock sample failed or a part does not fit.
std::optional<Root> sensorFusionRoot(const InputFiller &fillInputs,
                                     const LumoSensorFusion::SensorFusionSolution &solution,
                                     const LumoSensorFusion::EKFStateAndCovariance *state) {
    Root root;
    // The root is local and handed out only at the end, so an early return discards whatever was
    // filled up to then and no partly built record reaches logProtobuf.
    if (!populateTimestamps(root)) {
        return std::nullopt;
    }
    SensorFusionRecord *record = sensorFusionRecord(root);
    if (!fillInputs(record)) {
        return std::nullopt;
    }
    fillPositionOnlyEKF(record, solution);
    // A null state leaves internal_state unset, which tells a reader of the log that no filter
    // state was given. A state of the wrong shape is different: it drops the whole record.
    if (state != nullptr &&
        !fillEKFInternalState(record->mutable_output()->mutable_position_only_ekf()->mutable_internal_state(),
                              state->position, state->covariance)) {
        return std::nullopt;
    }
    return root;
}

} // namespace

// The result is that of logProtobuf alone, so a failed clock sample does not show in it.
bool Logger::logNotifyServiceCancelOrStop(uint16_t ticket, double hostContinuousSec) {
    generalLog().debug("Logger::logNotifyServiceCancelOrStop start");
    Root root;
    // This record is written even without its time stamp.
    populateTimestamps(root);
    auto *event = ostrandEntry(root)->mutable_solution_provider_event();
    event->set_event_type(ost::NOTIFY_SERVICE_CANCEL_OR_STOP);
    event->set_ticket_id(ticket);
    event->set_host_continuous_time_s(hostContinuousSec);
    generalLog().debug("Logger::logNotifyServiceCancelOrStop end");
    return logProtobuf(root);
}

bool Logger::logDeviceType(int deviceType) {
    generalLog().debug("Logger::logDeviceType");
    Root root;
    if (!populateTimestamps(root)) {
        return false;
    }
    ostrandEntry(root)->set_device_type(toPbDeviceType(deviceType));
    return logProtobuf(root);
}

bool Logger::logMeasurementEngineDefaultsWrites(const MeasurementEngineDefaults &defaults) {
    generalLog().debug("Logger::logMeasurementEngineDefaultsWrites");
    Root root;
    if (!populateTimestamps(root)) {
        return false;
    }
    // Both switches are set explicitly, whatever their value, so the entry also records a switch
    // that is off.
    auto *writes = ostrandEntry(root)->mutable_me_defaults_writes();
    writes->set_aoa_hypotheses_enabled(defaults.enableAoaHypotheses);
    writes->set_meas_eng_checks_enabled(defaults.enableMEChecks);
    return logProtobuf(root);
}

bool Logger::logCalReverseLUTs(const AoaHypothesesCalculatorInterface &calculator) {
    generalLog().debug("Logger::logCalReverseLUTs");
    Root root;
    if (!populateTimestamps(root)) {
        return false;
    }
    // The shape is checked before the entry is created, because the record stores the cells as one
    // flat list and its stated dimensions must hold for all of it.
    if (!hasReverseLUTShape(calculator)) {
        return false;
    }
    auto *luts = ostrandEntry(root)->mutable_cal_reverse_luts();
    luts->set_device_type(toPbDeviceType(calculator.deviceType()));
    luts->set_num_channels(kNumOfChannels);
    luts->set_num_luts(kNumOfLUT);
    luts->set_num_rows(kRevLutSize);
    luts->set_num_cols(kRevLutSize);
    // Room is taken once for 2 * 3 * 37 * 37 = 8214 pairs, which spares the repeated growing of
    // the list in the loops below.
    luts->mutable_lut_data()->Reserve(static_cast<int>(kNumOfChannels * kNumOfLUT * kRevLutSize * kRevLutSize));
    // The nesting fixes the layout a reader must undo: channel outermost, then table, row and
    // column. With 37 rows and columns, channel 1, table 0, row 2, column 5 lands at 1 * 4107 + 0
    // * 1369 + 2 * 37 + 5 = 4186. Changing the loop order would change the meaning of the list
    // without changing its size.
    for (size_t channel = 0; channel < kNumOfChannels; ++channel) {
        for (const auto &table : *calculator.reverseLUTs(channel)) {
            for (const auto &row : table) {
                for (const ReverseLUTCell &cell : row) {
                    auto *pair = luts->add_lut_data();
                    pair->set_elevation_deg(cell.theta);
                    pair->set_azimuth_deg(cell.phi);
                }
            }
        }
    }
    return logProtobuf(root);
}

bool Logger::logMotionData(const LumoSensorFusion::IMUData &sample) {
    Root root;
    // The sample must pass the shape test before fillMotionData indexes it, and a refusal returns
    // before anything is written.
    if (!populateTimestamps(root) || !hasMotionShape(sample)) {
        return false;
    }
    fillMotionData(root.mutable_private_data_capture()->mutable_lumo_log_entry()->mutable_motion_event(), sample);
    return logProtobuf(root);
}

bool Logger::logSensorFusionInputAndOutputWithMotion(const LumoSensorFusion::IMUData &sample,
                                                     const LumoSensorFusion::SensorFusionSolution &solution,
                                                     const LumoSensorFusion::EKFStateAndCovariance &state) {
    logSolution("logSensorFusionInputAndOutputWithMotion", solution);
    auto root = sensorFusionRoot(motionInput(sample), solution, &state);
    // The test of root comes first so that an empty optional is not dereferenced. False therefore
    // means that the record was not built or that logProtobuf did not append it.
    return root && logProtobuf(*root);
}

bool Logger::logSensorFusionInputAndOutputWithMotion_NoInternalState(
    const LumoSensorFusion::IMUData &sample, const LumoSensorFusion::SensorFusionSolution &solution) {
    logSolution("logSensorFusionInputAndOutputWithMotion_NoInternalState", solution);
    auto root = sensorFusionRoot(motionInput(sample), solution, nullptr);
    return root && logProtobuf(*root);
}

// This overload takes the state of each tracked target, while the one below takes a single filter
// state. The targets go beside the position-only filter output, whose internal state stays unset
// here because nullptr is passed.
bool Logger::logSensorFusionInputAndOutputWithRangeAndAoA(
    const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements,
    const LumoSensorFusion::SensorFusionSolution &solution,
    const std::vector<LumoSensorFusion::TrackingTargetState> &states) {
    generalLog().debug("LumoSensorFusion: logSensorFusionInputAndOutputWithRangeAndAoA");
    auto root = sensorFusionRoot(rangeAndAoaInputs(measurements), solution, nullptr);
    if (!root) {
        return false;
    }
    auto *output = sensorFusionRecord(*root)->mutable_output();
    // The targets are all or nothing: one unsupported status or misshapen matrix returns before
    // logProtobuf, and the targets already added go with the local root. An empty vector is
    // accepted and gives a record without targets.
    for (const auto &state : states) {
        // The status arrives as a plain number, so it is tested against the protobuf enum before
        // the cast below.
        if (!PbTrackingTarget::TrackingTargetStatus_IsValid(state.status)) {
            generalLog().error("Tracking target status not supported by protobuf %d", state.status);
            return false;
        }
        PbTrackingTarget *target = output->add_tracking_targets();
        target->set_tracking_target_id(static_cast<uint32_t>(state.id));
        target->set_tracking_target_status(static_cast<PbTrackingTarget::TrackingTargetStatus>(state.status));
        target->set_track_score(state.trackScore);
        target->set_updated_measurements_count(state.trackEpochs);
        if (!fillEKFInternalState(target->mutable_tracking_target_ekf_state(), state.position, state.covariance)) {
            return false;
        }
    }
    return logProtobuf(*root);
}

bool Logger::logSensorFusionInputAndOutputWithRangeAndAoA(
    const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements,
    const LumoSensorFusion::SensorFusionSolution &solution, const LumoSensorFusion::EKFStateAndCovariance &state) {
    logSolution("logSensorFusionInputAndOutputWithRangeAndAoA", solution);
    auto root = sensorFusionRoot(rangeAndAoaInputs(measurements), solution, &state);
    return root && logProtobuf(*root);
}

bool Logger::logSensorFusionInputAndOutputWithRangeAndAoA_NoInternalState(
    const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &measurements,
    const LumoSensorFusion::SensorFusionSolution &solution) {
    generalLog().debug("LumoSensorFusion: logSensorFusionInputAndOutputWithRangeAndAoA_NoInternalState");
    auto root = sensorFusionRoot(rangeAndAoaInputs(measurements), solution, nullptr);
    return root && logProtobuf(*root);
}

} // namespace lumo::protobuf
