// The cycle's range: the chip's, or one from the two sides' timestamps; and the clamp of a
// clearly negative range.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "LittleEndian.h"
#include "LocalTimestampReport.h"
#include "LumoConversions.h"
#include "LumoLog.h"
#include "LumoMeasurementEngine.h"
#include "LumoTimeBase.h"
#include "LumoTypes.h"
#include "platform/assert.h"

namespace lumo {

namespace {

// The clamp acts only below this value, so slightly negative ranges such as -0.3 m are passed on
// as they are.
constexpr double kNegativeRangeFloorMeters = -0.5;
// The uncertainty a range from timestamps carries in its record.
constexpr double kSyntheticTofUncertaintyMeters = 1.0;
// A chip message of a range result: prefix and header word, then the record.
constexpr size_t kRangeResultMessageSize = 128;

// Nearest integer, halfway cases away from zero; nothing when that is no 32-bit value.
std::optional<int32_t> roundedPicoseconds(double meters) {
    // Light needs about 3336 ps for one metre, so the 32-bit limit corresponds to roughly 644 km
    // in either direction.
    const double ps = std::round(metersToPicoseconds(meters));
    // The condition is written as a negated "in range" so that NaN, for which both comparisons are
    // false, is rejected too. It must precede the cast, because converting an out-of-range double
    // to an integer is undefined.
    if (!(ps >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
          ps <= static_cast<double>(std::numeric_limits<int32_t>::max()))) {
        return std::nullopt;
    }
    return static_cast<int32_t>(ps);
}

// The digits of a 128-bit value, for the log line when it needs more than 64 bits.
std::string decimal(__int128 value) {
    // The loop below produces no digits for zero, so it would otherwise return an empty string.
    if (value == 0) {
        return "0";
    }
    const bool negative = value < 0;
    std::string digits;
    while (value != 0) {
        // The remainder takes the sign of the value, so each digit is made positive on its own.
        // Negating the whole value first would overflow for the smallest 128-bit number. For -42
        // the digits come out as 2, then 4, and each goes to the front.
        const int digit = static_cast<int>(value % 10);
        digits.insert(digits.begin(), static_cast<char>('0' + (digit < 0 ? -digit : digit)));
        value /= 10;
    }
    return negative ? "-" + digits : digits;
}

// Selects the log format in computeRange, where %lld can print only 64-bit values. The calculation
// itself doesn't depend on it.
bool fitsInt64(__int128 value) {
    return value >= std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max();
}

// The chip's range-result record filled from the local timestamp report, with the computed
// time of flight.
std::vector<uint8_t> rangeResultMessage(const LocalTimestampReport &r, int32_t tofPicoseconds,
                                        uint16_t tofUncertaintyPicoseconds) {
    // Starting from zeros gives the bytes not written below a defined value, such as record
    // offsets 16 and 17 and everything from 70 on.
    std::vector<uint8_t> message(kRangeResultMessageSize, 0);
    uint8_t *p = message.data() + kChipPayloadOffset;
    using bytes::writeLE;
    // Offsets count from the start of the record, not of the message. Fields are packed without
    // alignment, for example eight bytes at offset 5 followed directly by offset 13, so the width
    // given to each write must match its slot or it overwrites a neighbour.
    writeLE<uint16_t>(p + 0, r.status);
    writeLE<uint16_t>(p + 2, r.session_id);
    writeLE<uint8_t>(p + 4, r.session_type);
    writeLE<uint64_t>(p + 5, r.lumo_timestamp);
    writeLE<uint16_t>(p + 13, r.cycle_idx);
    writeLE<uint8_t>(p + 15, 0); // device index
    // The computed time of flight goes in here in place of a chip measurement. The field is
    // signed, so a negative range survives the trip through the message.
    writeLE<int32_t>(p + 18, tofPicoseconds);
    writeLE<int16_t>(p + 22, r.azimuth);
    writeLE<int16_t>(p + 24, r.elevation);
    writeLE<int16_t>(p + 26, r.rx1_rssi);
    writeLE<int16_t>(p + 28, r.rx1_soi_rssi);
    writeLE<int32_t>(p + 30, r.cfo_ppt);
    writeLE<uint16_t>(p + 34, tofUncertaintyPicoseconds);
    writeLE<uint16_t>(p + 36, r.aoa_uncertainty);
    writeLE<int16_t>(p + 38, r.azimuth_pdoa);
    writeLE<int16_t>(p + 40, r.elevation_pdoa);
    writeLE<uint16_t>(p + 42, 0); // PAN id
    writeLE<uint32_t>(p + 44, r.anchor_time_offset);
    writeLE<int8_t>(p + 48, r.aoa_fp_snr_c);
    writeLE<int8_t>(p + 49, r.aoa_fp_snr_v);
    writeLE<int8_t>(p + 50, r.aoa_fp_snr_h);
    writeLE<int16_t>(p + 51, r.azimuth_alt1);
    writeLE<int16_t>(p + 53, r.elevation_alt1);
    writeLE<uint64_t>(p + 55, r.mac_addr);
    writeLE<uint8_t>(p + 63, r.winning_tx_ant_mask);
    writeLE<uint16_t>(p + 64, r.aoa_fp_idx_c);
    writeLE<uint16_t>(p + 66, r.aoa_fp_idx_v);
    writeLE<uint16_t>(p + 68, r.aoa_fp_idx_h);
    return message;
}

std::string channelName(uint8_t channel) {
    return Lumo::channelConfigToString(static_cast<Lumo::LumoChannelConfig>(channel));
}

} // namespace

// Prefers the chip's result and otherwise builds a chip-style message from the timestamps, so that
// both paths end in the same RangeResult type. Each failed precondition logs its own error and
// gives up on the cycle.
std::optional<RangeResult> LumoMeasurementEngine::getRangeResult(const ReceivedLumoMeasurements &m) {
    constexpr const char *kWhere = "LumoMeasurementEngine::getRangeResult";
    if (m.rangeResult) {
        if (m.localRangeTimestampEvent || m.remoteRangeTimestampEvent) {
            generalLog().notice("%s: warning: have range result AND range timestamps; ignoring range timestamps",
                                kWhere);
        }
        return m.rangeResult;
    }
    // One side alone is not enough, since computeRange needs the round trip and the turnaround of
    // both.
    if (!m.localRangeTimestampEvent || !m.remoteRangeTimestampEvent) {
        generalLog().error("%s: error: no range result or range timestamps; cannot use measurement set", kWhere);
        return std::nullopt;
    }
    const RangeTimestampEvent &local = *m.localRangeTimestampEvent;
    const RangeTimestampEvent &remote = *m.remoteRangeTimestampEvent;
    // The local report supplies the angles, SNRs, address and other fields of the built result.
    // The remote event contributes only its times and the channel comparison.
    const std::optional<LocalTimestampReport> report = rawLocalReport(local);
    if (!report) {
        generalLog().error("%s: error: localRangeTimestampEvent has no rawLocalEvent", kWhere);
        return std::nullopt;
    }
    // This and the two channel tests guard the dereferences further down. The continuous time is
    // not tested and is passed on as it stands.
    if (!local.hostAbsoluteTime) {
        generalLog().error("%s: error: localRangeTimestampEvent has no hostAbsoluteTime", kWhere);
        return std::nullopt;
    }
    if (!local.rfChannel) {
        generalLog().error("%s: error: localRangeTimestampEvent has no rfChannel", kWhere);
        return std::nullopt;
    }
    if (!remote.rfChannel) {
        generalLog().error("%s: error: remoteRangeTimestampEvent has no rfChannel", kWhere);
        return std::nullopt;
    }
    // The built result carries a single channel, taken from the local side, so the two sides have
    // to agree on it.
    if (*local.rfChannel != *remote.rfChannel) {
        generalLog().error("%s: error: local and remote timestamp events have inconsistent rfChannel, %s vs %s", kWhere,
                           channelName(*local.rfChannel), channelName(*remote.rfChannel));
        return std::nullopt;
    }

    const double rangeM = computeRange(local, remote);
    // A NaN from computeRange, returned when the four times sum to zero, is caught here along with
    // ranges that are too large.
    const std::optional<int32_t> tofPicoseconds = roundedPicoseconds(rangeM);
    if (!tofPicoseconds) {
        generalLog().error("%s: error: range %.6e m has no 32-bit time of flight in picoseconds; cannot use "
                           "measurement set",
                           kWhere, rangeM);
        return std::nullopt;
    }
    // One metre rounds to 3336 ps, which fits both the 32-bit check and the 16-bit field, so the
    // result is dereferenced without a test.
    const auto tofUncertainty = static_cast<uint16_t>(*roundedPicoseconds(kSyntheticTofUncertaintyMeters));
    try {
        RangeResult result(RangeResultSource::MeasurementEngine, local.ticketId,
                           rangeResultMessage(*report, *tofPicoseconds, tofUncertainty), *local.hostAbsoluteTime);
        // The message built above has no field for the channel or the continuous time, so both are
        // set after construction.
        result.rfChannel = local.rfChannel;
        result.hostContinuousTime = local.hostContinuousTime;
        return result;
    } catch (const std::range_error &e) {
        // The report's session type is not one the chip defines.
        generalLog().error("%s: error: local timestamp report gives no range result (%s); cannot use measurement set",
                           kWhere, e.what());
        return std::nullopt;
    }
}

// The remote side plays the initiator (_i) and the local side the responder (_r). Each round trip
// holds two flights plus the other side's turnaround. With a flight of 100 ticks and turnarounds
// tat_i 2000 and tat_r 1000, rtt_i is 1200 and rtt_r 2200, so (1200 * 2200 - 2000 * 1000) / 6400 =
// 100.
double LumoMeasurementEngine::computeRange(const RangeTimestampEvent &local, const RangeTimestampEvent &remote) {
    const auto rtt_i = static_cast<int64_t>(remote.timestamps.roundTripTime);
    const auto tat_i = static_cast<int64_t>(remote.timestamps.turnAroundTime);
    const auto rtt_r = static_cast<int64_t>(local.timestamps.roundTripTime);
    const auto tat_r = static_cast<int64_t>(local.timestamps.turnAroundTime);
    // Times above about 3 ms overflow 64-bit products; 128 bits hold any of them.
    const __int128 num = static_cast<__int128>(rtt_i) * rtt_r - static_cast<__int128>(tat_i) * tat_r;
    // Widening the first operand makes the whole sum 128 bits wide, because the additions run from
    // left to right.
    const __int128 den = static_cast<__int128>(rtt_i) + tat_i + rtt_r + tat_r;
    if (fitsInt64(num) && fitsInt64(den)) {
        generalLog().notice(
            "LumoMeasurementEngine::computeRange: rtt_i %lld tat_i %lld rtt_r %lld tat_r %lld num %lld den %lld", rtt_i,
            tat_i, rtt_r, tat_r, static_cast<int64_t>(num), static_cast<int64_t>(den));
    } else {
        generalLog().notice(
            "LumoMeasurementEngine::computeRange: rtt_i %lld tat_i %lld rtt_r %lld tat_r %lld num %s den %s", rtt_i,
            tat_i, rtt_r, tat_r, decimal(num), decimal(den));
    }
    // Integer zero is tested before the division. Callers have to expect NaN, and getRangeResult
    // turns it into no result.
    if (den == 0) {
        generalLog().error("LumoMeasurementEngine::computeRange: denominator is zero, returning NaN");
        return std::numeric_limits<double>::quiet_NaN();
    }
    // The flight time is rounded to whole ticks, so the range moves in steps of one tick's
    // distance. The numerator may be negative, which gives a negative range.
    const double tofTicks = std::round(static_cast<double>(num) / static_cast<double>(den));
    const double tofSec = tofTicks / Lumo::kTofTicksPerSecond;
    const double rangeM = secondsToMeters(tofSec);
    generalLog().notice("LumoMeasurementEngine::computeRange: tofSec = %.6e rangeM = %.6e", tofSec, rangeM);
    return rangeM;
}

void LumoMeasurementEngine::handleNegativeRange(RangeResult &rangeResult) {
    Lumo::RangeResultEvent &e = rangeResult.rangeResultEvent;
    // The uncertainty must be set even when the range needs no clamping, since this runs before
    // the range is looked at. applyConfidenceMetrics sets it.
    OSTRAND_ASSERT_COND(rangeResult.rangeResultEvent.rangeUncMeters.has_value());
    const double oldRange = e.rangeMeters;
    // Exactly -0.5 m is left alone, and the negated form also lets NaN leave unchanged.
    if (!(oldRange < kNegativeRangeFloorMeters)) {
        return;
    }
    generalLog().notice("LumoMeasurementEngine::handleNegativeRange: adjusting reported range from %.3f m to %.3f m",
                        oldRange, kNegativeRangeFloorMeters);
    e.rangeMeters = kNegativeRangeFloorMeters;
    const double oldUnc = *e.rangeUncMeters;
    // Adding the shift keeps the lower end of the interval where it was. A range of -2.0 m with
    // 0.1 m becomes -0.5 m with 1.6 m, and both reach down to -2.1 m.
    e.rangeUncMeters = oldUnc + (kNegativeRangeFloorMeters - oldRange);
    generalLog().notice("LumoMeasurementEngine::handleNegativeRange: adjusting range unc from %.3f m to %.3f m", oldUnc,
                        *e.rangeUncMeters);
}

} // namespace lumo
