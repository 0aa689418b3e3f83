// Valid inputs for every record builder, each field holding a value of its own so that a test
// sees which source field went where; and a calculator holding reverse tables.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "LittleEndian.h"
#include "LumoProtobufLogger.h"

namespace lumo::protobuf::testing {

// The chip's local timestamp report, member by member in order: name, width in bytes, signed.
struct ReportMember {
    // Equals the field's name in the schema: the local timestamp test looks the field up by this
    // string, so renaming an entry makes that lookup fail.
    const char *name;
    // Takes the values 1, 2, 4 or 8 in the table below. The report is packed, so a member's offset
    // is the sum of the widths before it, with no padding.
    size_t width;
    // Decides how the narrow value must be widened when it is recorded: the bytes FE FF are -2 in
    // a signed two-byte member but 65534 in an unsigned one.
    bool isSigned;
};
// The order is part of the contract. It fixes the byte offsets in localReportMessage, the index
// passed to value functions, and the schema field number, which the test takes as 1000 plus the
// index. Inserting an entry in the middle therefore shifts everything after it. The 34 members add
// up to 86 bytes.
inline const std::vector<ReportMember> &localReportLayout() {
    // Built on the first call and shared afterwards, so callers may hold references to its
    // elements for the rest of the program.
    static const std::vector<ReportMember> layout = {
        {"status", 2, false},
        {"session_id", 2, false},
        {"session_type", 1, false},
        {"rfu1", 1, false},
        {"cycle_idx", 2, false},
        {"lumo_timestamp", 8, false},
        {"mac_addr", 8, false},
        {"sf_size_250us", 2, false},
        {"tx_mslot_sz_250us", 1, false},
        {"rx_mslot_sz_250us", 1, false},
        {"rtt", 8, false},
        {"tat", 8, false},
        {"azimuth", 2, true},
        {"elevation", 2, true},
        {"aoa_uncertainty", 2, false},
        {"azimuth_pdoa", 2, true},
        {"elevation_pdoa", 2, true},
        {"anchor_time_offset", 4, false},
        {"aoa_fp_snr_c", 1, true},
        {"aoa_fp_snr_v", 1, true},
        {"aoa_fp_snr_h", 1, true},
        {"azimuth_alt1", 2, true},
        {"elevation_alt1", 2, true},
        {"rx1_status", 1, false},
        {"rx1_rssi", 2, true},
        {"rx1_soi_rssi", 2, true},
        {"rx2_status", 1, false},
        {"rx2_rssi", 2, true},
        {"rx2_soi_rssi", 2, true},
        {"cfo_ppt", 4, true},
        {"winning_tx_ant_mask", 1, false},
        {"aoa_fp_idx_c", 2, false},
        {"aoa_fp_idx_v", 2, false},
        {"aoa_fp_idx_h", 2, false},
    };
    return layout;
}

// A chip message (20-byte prefix and header, then the report) whose members hold the values the
// function gives for each member's index.
inline std::vector<uint8_t> localReportMessage(const std::function<uint64_t(size_t)> &valueOf) {
    // The prefix is filled with 0xEE rather than zero, so a decoder that starts reading too early
    // picks up a conspicuous value instead of a plausible 0.
    std::vector<uint8_t> message(kChipPayloadOffset, 0xEE);
    for (size_t i = 0; i < localReportLayout().size(); ++i) {
        // The current size is the next member's offset: the first member starts at 20, the second
        // at 22, and the finished message is 20 + 86 = 106 bytes long.
        const size_t at = message.size();
        message.resize(at + localReportLayout()[i].width);
        // The address is taken after the resize because growing the vector may move its storage.
        // Members are written little-endian, so 0xFFFE in two bytes becomes FE FF.
        bytes::writeLE(message.data() + at, valueOf(i), localReportLayout()[i].width);
    }
    return message;
}

// The chip's view of one ranging cycle. Status 0 makes the logger record the measurement fields;
// another declared code, such as 9, leaves them out although they are filled here just the same.
// That is what lets a test show that the status, not missing input, suppresses them.
inline Lumo::RangeResultEvent sampleRangeResultEvent(uint16_t status = 0) {
    Lumo::RangeResultEvent e;
    e.sessionStatus = status;
    e.sessionId = 0x1234;
    // A value the schema declares: it is recorded as the point-to-point session type. An
    // undeclared one would drop the record.
    e.sessionType = 17;
    e.timestampSec = 12.5;
    e.cycleIndex = 77;
    e.deviceIndex = 3;
    // The lowest byte is 01, so the recorded little-endian address reads 01 02 up to 08. A
    // reversed byte order would be visible at once.
    e.deviceMacAddress = 0x0807060504030201ull;
    e.tofPicosec = 10000;
    // The first hypothesis has an azimuth uncertainty and no elevation uncertainty, the second the
    // reverse, so a test can tell whether either optional is recorded in the other's field or
    // invented when absent.
    e.aoaHypotheses = {{10, 20, 0.25, 1.5, std::nullopt}, {-30, 40, 0.5, std::nullopt, 2.5}};
    e.rssiDbm = -70.25;
    e.soiRssiDbm = -71.5;
    e.aoaFirstPathSnrCenterDb = 11;
    e.aoaFirstPathSnrHorizontalDb = 13;
    e.carrierFrequencyOffsetPpt = -2.5;
    e.tofUncertaintyPicosec = 150;
    e.azimuthPdoaDeg = 45;
    e.elevationPdoaDeg = -15;
    e.panId = 0xCAFE;
    e.anchorTimeOffsetSec = 0.001;
    e.winningTxAntennaMask = 2;
    e.aoaFirstPathIndexCenter = 1.25;
    e.aoaFirstPathIndexVertical = 2.25;
    e.rangeUncMeters = 0.05;
    return e;
}

// Wraps the chip event with what the host adds: ticket 42 and the absolute time 100.5. The
// absolute and continuous times differ so that exchanging the two shows up in the record.
inline RangeResult sampleRangeResult(uint16_t status = 0, RangeResultSource source = RangeResultSource::Firmware) {
    RangeResult r(source, 42, sampleRangeResultEvent(status), 100.5);
    // The schema's number for channel 9; 0 is channel 5, and 2 already has no place in the schema.
    r.rfChannel = 1;
    r.rangeOutlierCheckEnabled = true;
    r.hostContinuousTime = 150.75;
    return r;
}

// Sample i holds base + i as its real part and the negative of that as its imaginary part, so a
// value names both its block and its position: sample 255 of cirBlock(1000) is (1255, -1255).
// Bases at least 256 apart keep blocks of 256 samples from overlapping in value.
inline Lumo::CIRBlock cirBlock(int16_t base) {
    Lumo::CIRBlock block{};
    for (size_t i = 0; i < block.size(); ++i) {
        block[i].real = static_cast<int16_t>(base + static_cast<int16_t>(i));
        block[i].imag = static_cast<int16_t>(-base - static_cast<int16_t>(i));
    }
    return block;
}

// One packet, with extra tag data both in the packet (tag 7) and on the event (tag 9), so that a
// test can see the two levels are not mixed up.
inline CIRData sampleCirData() {
    CIRData data;
    data.sessionId = 0x55;
    data.sessionType = 1;
    data.cycleIndex = 9;
    data.deviceIndex = 2;
    data.deviceMacAddress = {1, 2, 3, 4, 5, 6, 7, 8};
    Lumo::RangeCIRPacket packet;
    packet.packetType = 2;
    packet.rxChainBitMask = 5; // chains 0 and 2
    packet.connectionDescriptor = {0xC0, 0xC1};
    packet.timeStatus = {0x70};
    // Blocks are stored densely, one for each set bit of the mask from the lowest up: with mask 5
    // the block based at 0 belongs to chain 0 and the one based at 1000 to chain 2.
    packet.cir = {cirBlock(0), cirBlock(1000)};
    packet.firstPathIndex = 3.5;
    packet.otherTlvData = {{7, 2, {0xAA, 0xBB}}};
    data.packets = {packet};
    data.otherTlvData = {{9, 1, {0xCC}}};
    return data;
}

// The three antennas use separate ranges for their real parts, 0 to 7, 100 to 107 and 200 to 207,
// so a sample recorded under the wrong antenna is recognisable from its value.
inline AOACIRDataEvent sampleAoaCirEvent() {
    AOACIRDataEvent e;
    e.hostAbsoluteTime = 20.5;
    e.ticketId = 4;
    e.version = 2;
    e.sessionId = 0x66;
    e.cycleIndex = 11;
    e.anchorTimeOffsetSec = 0.25;
    for (int16_t i = 0; i < 8; ++i) {
        e.centerSamples[i] = {i, static_cast<int16_t>(-i)};
        e.verticalSamples[i] = {static_cast<int16_t>(100 + i), 1};
        e.horizontalSamples[i] = {static_cast<int16_t>(200 + i), 2};
    }
    return e;
}

// Samples have negative real parts from -100 to -107, which do not occur among the real parts of
// the other CIR event's samples, and show whether the sign survives recording.
inline TOACIRDataEvent sampleToaCirEvent() {
    TOACIRDataEvent e;
    e.hostAbsoluteTime = 21.5;
    e.ticketId = 5;
    e.version = 3;
    e.sessionId = 0x67;
    e.cycleIndex = 12;
    e.antennaMask = 6;
    e.firstPathIndex = 4.75;
    e.anchorTimeOffsetSec = 0.5;
    for (int16_t i = 0; i < 8; ++i) {
        e.samples[i] = {static_cast<int16_t>(-100 - i), i};
    }
    return e;
}

// The six packet times and two uncertainties count from 1 to 8 in assignment order. The
// uncertainties cover the first two packets only; there is no value here for a third.
inline RangeResultDebugEvent sampleDebugEvent() {
    RangeResultDebugEvent e;
    e.hostAbsoluteTime = 22.5;
    e.ticketId = 6;
    auto &d = e.rangeDebugEvent;
    d.sessionId = 0x68;
    d.sessionType = 20;
    d.cycleIndex = 13;
    d.deviceIndex = 4;
    d.deviceMacAddress = {8, 7, 6, 5, 4, 3, 2, 1};
    d.txTime1Sec = 1;
    d.rxTime1Sec = 2;
    d.txTime2Sec = 3;
    d.rxTime2Sec = 4;
    d.txTime3Sec = 5;
    d.rxTime3Sec = 6;
    d.rxTimeUncertainty1Sec = 7;
    d.rxTimeUncertainty2Sec = 8;
    // Values step down by 1 dBm from -50, so a recorded level gives its array index back: -55 came
    // from index 5, -61 from index 11.
    for (size_t i = 0; i < d.rssiDbm.size(); ++i) {
        d.rssiDbm[i] = -50.0 - static_cast<double>(i);
    }
    return e;
}

// The two tick counts differ in every digit position, so exchanging round-trip and turn-around
// time cannot go unnoticed. The status is the one argument callers vary.
inline P2PTimestamps sampleTimestamps(Lumo::LumoErrorCode status = Lumo::LumoErrorCode::SUCCESS) {
    return {status, 31, 123456789ull, 987654321ull};
}

// A local event as the chip provider builds it: raw report kept beside the decoded times.
inline RangeTimestampEvent sampleLocalEvent(const std::function<uint64_t(size_t)> &valueOf) {
    // The decoded times come from sampleTimestamps and the raw report from the caller's function.
    // The two need not agree, which lets a test tell from which of them a recorded field was
    // taken.
    RangeTimestampEvent e(RangeTimestampEvent::Source::Local, 30.5, 7, sampleTimestamps());
    e.rawLocalEvent = localReportMessage(valueOf);
    return e;
}

// Has no raw report: the remote record is made from the common fields alone. This also makes it a
// suitable wrong input for the local builder.
inline RangeTimestampEvent sampleRemoteEvent() {
    return RangeTimestampEvent(RangeTimestampEvent::Source::Remote, 31.5, 8, sampleTimestamps());
}

// Component values run from 1 to 10 without a repeat across the three vectors, so a swapped axis
// or vector changes the result.
inline LumoSensorFusion::IMUData sampleMotion() {
    return LumoSensorFusion::IMUData({1, 2, 3}, {4, 5, 6}, {7, 8, 9, 10}, 40.5);
}

// The target id needs more than 32 bits, so narrowing it on the way to the record would lose its
// top byte, AB.
inline LumoSensorFusion::SensorFusionSolution
sampleSolution(LumoSensorFusion::SensorFusionStatus status = LumoSensorFusion::SensorFusionStatus::Success) {
    LumoSensorFusion::SensorFusionSolution s;
    s.time = 41.5;
    s.targetId = 0xABCDEF0123ull;
    s.ticketIds = {1, 2};
    s.range = 3.25;
    s.elevation = -12.5;
    s.azimuth = 33.5;
    s.rangeSigma = 0.125;
    s.elevationSigma = 2.5;
    s.azimuthSigma = 3.5;
    s.status = status;
    return s;
}

// Two measurements that differ solely in the sign of the azimuth, 0.5 and -0.5, which is enough to
// check that both are recorded and in what order.
inline std::vector<LumoSensorFusion::RangeAndAoaMeasurement> sampleMeasurements() {
    LumoSensorFusion::RangeAndAoaMeasurement m;
    m.targetId = 0xABCDEF0123ull;
    m.cycleIndex = 14;
    m.deviceIndex = 5;
    // The same number as the target id, written as little-endian bytes: 0xABCDEF0123 gives 23 01
    // EF CD AB and three zero bytes.
    m.deviceMacAddress = {0x23, 0x01, 0xEF, 0xCD, 0xAB, 0, 0, 0};
    m.time = 42.5;
    m.range = 3.5;
    m.rangeSigma = 0.25;
    m.elevation = -0.25;
    m.azimuth = 0.5;
    m.elevationSigma = 0.125;
    m.azimuthSigma = 0.0625;
    m.thirdAoaSigma = 9;
    m.fieldOfViewConfidence = 0.75;
    auto second = m;
    second.azimuth = -0.5;
    return {m, second};
}

// Position (1, 2, 3); covariance with every element distinct, so that P(0,1) and P(1,0) differ.
inline LumoSensorFusion::EKFStateAndCovariance sampleFilterState() {
    LumoSensorFusion::EKFStateAndCovariance state;
    for (int i = 0; i < 3; ++i) {
        state.position(i) = i + 1;
        for (int j = 0; j < 3; ++j) {
            // Row tens plus column units: element (0,1) is 1 and (1,0) is 10. A real covariance is
            // symmetric; this one is deliberately not, so it suits tests of element order and not
            // the filter's arithmetic.
            state.covariance(i, j) = 10 * i + j;
        }
    }
    return state;
}

// The second state is a copy of the first with another id and status, so those two members are
// what tells the records apart; score, epochs, position and covariance are equal.
inline std::vector<LumoSensorFusion::TrackingTargetState> sampleTrackingStates() {
    LumoSensorFusion::TrackingTargetState a;
    a.id = 3;
    a.status = 2;
    a.trackScore = 4.5;
    a.trackEpochs = 17;
    const auto state = sampleFilterState();
    a.position = state.position;
    a.covariance = state.covariance;
    LumoSensorFusion::TrackingTargetState b = a;
    b.id = 4;
    b.status = 1;
    return {a, b};
}

// A calculator holding tables of the shape the caller chooses; each cell's value encodes its
// place: theta = -(1000 c + 100 l + j), phi = 37 j + k.
class TablesCalculator : public AoaHypothesesCalculatorInterface {
public:
    // By default the tables have the full shape. Other sizes, zero included, produce malformed
    // tables for which reverseLUTs still returns a pointer; to have none at all, call removeTable.
    explicit TablesCalculator(int deviceType, size_t layers = kNumOfLUT, size_t rows = kRevLutSize,
                              size_t cols = kRevLutSize)
        : fDeviceType(deviceType) {
        for (size_t c = 0; c < kNumOfChannels; ++c) {
            // Engages the optional even when layers is 0, which keeps an empty table distinct from
            // a removed one.
            fTables[c].emplace();
            for (size_t l = 0; l < layers; ++l) {
                auto &table = fTables[c]->emplace_back();
                for (size_t j = 0; j < rows; ++j) {
                    auto &row = table.emplace_back();
                    for (size_t k = 0; k < cols; ++k) {
                        // Channel 1, layer 2, row 3, column 4 gives theta -1203 and phi 115. Phi
                        // is unique within a layer while there are at most 37 columns, and theta
                        // separates layers while there are at most 100 rows.
                        row.push_back({static_cast<int16_t>(-static_cast<int>(1000 * c + 100 * l + j)),
                                       static_cast<int16_t>(37 * j + k)});
                    }
                }
            }
        }
    }

    // Gives write access so that a test can damage single cells. The channel must be in range and
    // its table not removed, since neither is checked here.
    ReverseLUT &table(size_t channel) { return *fTables[channel]; }
    void removeTable(size_t channel) { fTables[channel].reset(); }

    // The loading calls report success without touching the tables, so what the constructor built
    // stays in force.
    bool initWithFile() override { return true; }
    bool initWithBuiltInLUTs() override { return true; }
    bool calculateReverseLUTs(const LumoCalFileParser &) override { return true; }
    std::vector<AoaAnglePair> getAoaHypotheses(uint8_t, double, double) override { return {}; }
    int deviceType() const override { return fDeviceType; }
    // The range test comes first because it guards the array access. Null stands for both an
    // unknown channel and a removed table.
    const ReverseLUT *reverseLUTs(size_t channel) const override {
        return channel < kNumOfChannels && fTables[channel] ? &*fTables[channel] : nullptr;
    }

private:
    int fDeviceType;
    std::optional<ReverseLUT> fTables[kNumOfChannels];
};

// Calls every builder once with valid input; the results in call order, with the builder's name.
inline std::vector<std::pair<std::string, bool>> callEveryBuilder(Logger &logger) {
    // Inputs used by several builders are made once and passed by reference, so the related
    // records hold identical values.
    const auto motion = sampleMotion();
    const auto solution = sampleSolution();
    const auto measurements = sampleMeasurements();
    const auto state = sampleFilterState();
    // Device type 0 with tables of the default, full shape.
    TablesCalculator calculator(0);
    Lumo::HelloResponse hello;
    hello.firmwareVersion = "fw";
    // Elements of a braced list are evaluated left to right, so the records reach the file in the
    // order of this list. A builder that returns false does not stop the later ones; its result is
    // simply false in its place.
    return {
        {"logDeviceType", logger.logDeviceType(1)},
        {"logMeasurementEngineDefaultsWrites", logger.logMeasurementEngineDefaultsWrites({true, false})},
        {"logCalReverseLUTs", logger.logCalReverseLUTs(calculator)},
        {"logNotifyServiceCancelOrStop", logger.logNotifyServiceCancelOrStop(5, 1.5)},
        {"logRangeResult", logger.logRangeResult(sampleRangeResult(), true, true)},
        {"logRangeCIRData", logger.logRangeCIRData(sampleCirData())},
        {"logAOACIRDataEvent", logger.logAOACIRDataEvent(sampleAoaCirEvent())},
        {"logTOACIRDataEvent", logger.logTOACIRDataEvent(sampleToaCirEvent())},
        {"logRangeResultDebugEvent", logger.logRangeResultDebugEvent(sampleDebugEvent())},
        {"logLocalP2PTimestampEvent", logger.logLocalP2PTimestampEvent(sampleLocalEvent([](size_t) { return 1; }))},
        {"logRemoteP2PTimestampEvent", logger.logRemoteP2PTimestampEvent(sampleRemoteEvent())},
        {"logMotionData", logger.logMotionData(motion)},
        {"logSensorFusionInputAndOutputWithMotion",
         logger.logSensorFusionInputAndOutputWithMotion(motion, solution, state)},
        {"logSensorFusionInputAndOutputWithMotion_NoInternalState",
         logger.logSensorFusionInputAndOutputWithMotion_NoInternalState(motion, solution)},
        {"logSensorFusionInputAndOutputWithRangeAndAoA",
         logger.logSensorFusionInputAndOutputWithRangeAndAoA(measurements, solution, sampleTrackingStates())},
        {"logSensorFusionInputAndOutputWithRangeAndAoA(state)",
         logger.logSensorFusionInputAndOutputWithRangeAndAoA(measurements, solution, state)},
        {"logSensorFusionInputAndOutputWithRangeAndAoA_NoInternalState",
         logger.logSensorFusionInputAndOutputWithRangeAndAoA_NoInternalState(measurements, solution)},
        {"logHelloCommand", logger.logHelloCommand("host 1.0")},
        {"logHelloResponse", logger.logHelloResponse(hello)},
        {"logRangeConfigCommand", logger.logRangeConfigCommand({})},
        {"logRangeConfigResponse", logger.logRangeConfigResponse({})},
        {"logRangeEnableCommand", logger.logRangeEnableCommand({})},
        {"logRangeEnableResponse", logger.logRangeEnableResponse({})},
        {"logRangeDisableCommand", logger.logRangeDisableCommand({})},
        {"logRangeDisableResponse", logger.logRangeDisableResponse({})},
        {"logGetConfigCommand", logger.logGetConfigCommand({Lumo::ConfigParamId::RangeDebugLevel})},
        {"logGetConfigResponse", logger.logGetConfigResponse({})},
        {"logSetConfigCommand", logger.logSetConfigCommand({})},
        {"logSetConfigResponse", logger.logSetConfigResponse({})},
        {"logTimeSyncEvent", logger.logTimeSyncEvent({1, 2}, std::nullopt)},
        {"logRangeCompleteEvent", logger.logRangeCompleteEvent({})},
    };
}

} // namespace lumo::protobuf::testing
