/*
 * Decodes raw chip messages into typed ranging records and prints such records to the general log.
 * A decoding constructor checks the message length first, then reads its fields at fixed payload
 * offsets and scales them; a short message ends in an exception, so no half-filled record reaches
 * the caller. For range results, one uncertainty word decides which angle hypotheses are kept and
 * whether the angle-related optionals hold a value. The printers work from the finished records
 * and show a missing optional as a fixed text or leave its line out. The chip time of a timestamp
 * event is not decoded on construction; its printer reads it from the raw message kept in the
 * record.
 */
#include "LumoRangingRecords.h"

#include <stdexcept>

#include "LumoLog.h"
#include "LumoTimeBase.h"
#include "MessageHandlers/LumoPacketReader.h"

namespace lumo {

namespace {

namespace rd = Lumo::packet;

// Lets the reads below state their offsets relative to the payload: P + 22 is byte 42 of the
// message.
constexpr size_t P = kChipPayloadOffset;
// The top value of a four-bit field is a marker, not a measure, so usable uncertainties run from 0
// to 14.
constexpr uint8_t kInvalidUncertainty = 0xF;

// Every read below is within the payload length checked here.
void requirePayload(const std::vector<uint8_t> &message, size_t payloadBytes, const char *what) {
    // A 70-byte payload needs a message of at least 90 bytes, and longer messages pass. Adding the
    // offset on the right, instead of subtracting it from the size, keeps the unsigned arithmetic
    // from wrapping for an empty message.
    if (message.size() < P + payloadBytes) {
        generalLog().error("%s message (%zu) shorter than expected (%zu)", what, message.size(), P + payloadBytes);
        throw std::range_error(std::string(what) + " message too short");
    }
}

// Reads N consecutive samples of four bytes, the real part in the first two and the imaginary part
// in the next two. Eight samples fill 32 bytes, so a block at payload offset 44 ends just before
// 76. The caller must have checked the length with requirePayload.
template <size_t N> std::array<Lumo::ComplexSample, N> readSamples(const std::vector<uint8_t> &message, size_t offset) {
    std::array<Lumo::ComplexSample, N> samples{};
    for (size_t i = 0; i < N; ++i) {
        samples[i].real = rd::i16(message, offset + 4 * i);
        samples[i].imag = rd::i16(message, offset + 4 * i + 2);
    }
    return samples;
}

// Appends the hypothesis at the two angle offsets unless its uncertainty nibble marks it invalid.
void addHypothesis(std::vector<AoaHypothesis> &list, const std::vector<uint8_t> &message, size_t angle1Offset,
                   size_t angle2Offset, uint8_t nibble, const char *name) {
    // Both angles are read before the nibble is tested because the notice for an ignored
    // hypothesis reports them too.
    const int16_t angle1 = rd::i16(message, angle1Offset);
    const int16_t angle2 = rd::i16(message, angle2Offset);
    if (nibble == kInvalidUncertainty) {
        generalLog().notice("Ignoring AOA hypothesis %s with az %d el %d intunc %d", name, angle1, angle2, nibble);
        return;
    }
    // The angles are stored as the chip sent them. The tests expect converted azimuth and
    // elevation on the finished event, so the debug line below shows the values before that
    // conversion.
    AoaHypothesis h;
    h.azimuthDeg = angle1;
    h.elevationDeg = angle2;
    // The factor is 1/15, which maps the nibble to a scale from 0 to 1: 3 becomes 0.2, and the
    // largest usable value, 14, becomes about 0.93.
    h.rawUncertaintyMetric = nibble * 0.06666666666666667;
    generalLog().debug("AOA hypothesis %s: az %f el %f unc %f", name, h.azimuthDeg, h.elevationDeg,
                       h.rawUncertaintyMetric);
    list.push_back(h);
}

// Turns a range-result message into an event. The length check must come first, since the reads
// after it rely on it; the status and session type are then converted through their enumerations,
// which rejects invalid values before any angle is looked at.
Lumo::RangeResultEvent decodeRangeResult(const std::vector<uint8_t> &m) {
    requirePayload(m, 70, "Range result");
    const Lumo::LumoErrorCode status = Lumo::toErrorCode(rd::u16(m, P + 0));
    const Lumo::LumoSessionType sessionType = Lumo::toSessionType(rd::u8(m, P + 4));

    // The low byte holds two nibbles, the primary hypothesis in the lower one and the alternative
    // in the upper. 0x00F3 therefore keeps the primary with uncertainty 3 and drops the
    // alternative; the high byte is not used.
    const uint16_t uncertainty = rd::u16(m, P + 36);
    const uint8_t primary = uncertainty & 0xF;
    const uint8_t alt1 = (uncertainty >> 4) & 0xF;
    // One usable nibble is enough: the angle-related values below belong to the measurement as a
    // whole, not to a single hypothesis.
    const bool anyValid = primary != kInvalidUncertainty || alt1 != kInvalidUncertainty;

    // The primary is added first, so it leads the list when it is kept. If it is dropped, the
    // alternative moves up to index 0.
    std::vector<AoaHypothesis> hypotheses;
    addHypothesis(hypotheses, m, P + 22, P + 24, primary, "primary");
    addHypothesis(hypotheses, m, P + 51, P + 53, alt1, "alt1");

    // Angle-related values mean nothing when the chip found no angle at all.
    auto ifValid = [anyValid](double value) { return anyValid ? std::optional<double>(value) : std::nullopt; };
    // The arguments are positional and mostly numeric, so two swapped ones could still compile;
    // check them against the event's constructor when changing an offset. Power values come in
    // quarter units (-300 gives -75.0) and first-path indices in hundredths (1234 gives 12.34).
    // Range, power, frequency offset and addresses are passed on even when no angle was found. The
    // last read, at offset 68, ends exactly at the 70 bytes checked above.
    return Lumo::RangeResultEvent(
        static_cast<uint16_t>(status), rd::u16(m, P + 2), static_cast<uint8_t>(sessionType),
        Lumo::ticksToSeconds(rd::u64(m, P + 5)), rd::u16(m, P + 13), rd::u8(m, P + 15), rd::u64(m, P + 55),
        static_cast<double>(rd::i32(m, P + 18)), std::move(hypotheses), rd::i16(m, P + 26) * 0.25,
        rd::i16(m, P + 28) * 0.25, ifValid(rd::i8(m, P + 48)), ifValid(rd::i8(m, P + 49)), ifValid(rd::i8(m, P + 50)),
        static_cast<double>(rd::i32(m, P + 30)), static_cast<double>(rd::u16(m, P + 34)), ifValid(rd::i16(m, P + 38)),
        ifValid(rd::i16(m, P + 40)), rd::u16(m, P + 42), ifValid(Lumo::ticksToSeconds(rd::u32(m, P + 44))),
        rd::u8(m, P + 63), ifValid(rd::u16(m, P + 64) * 0.01), ifValid(rd::u16(m, P + 66) * 0.01),
        ifValid(rd::u16(m, P + 68) * 0.01));
}

// Serves the records whose absolute host time is a plain double. A timestamp event may lack that
// time, so its printer writes its own lines.
void logHostTimes(const platform::log::Channel &log, platform::log::Level level, uint16_t ticketId,
                  double hostAbsoluteTime, const std::optional<double> &hostContinuousTime) {
    log.log(level, "[Solution Provider] ticket id: %d", ticketId);
    log.log(level, "[Solution Provider] host abs time: %.6f", hostAbsoluteTime);
    if (hostContinuousTime) {
        log.log(level, "[Solution Provider] host cont time: %.6f", *hostContinuousTime);
    } else {
        log.log(level, "[Solution Provider] host cont time: UNKNOWN");
    }
}

// The present text must hold exactly one floating-point conversion. The absent text is also passed
// as a format, without arguments, so it must hold none. The scale changes the printed number only,
// not the record.
void logOptional(platform::log::Level level, const char *presentText, const char *absentText,
                 const std::optional<double> &value, double scale = 1.0) {
    if (value) {
        generalLog().log(level, presentText, *value * scale);
    } else {
        generalLog().log(level, absentText);
    }
}

void logChipSession(platform::log::Level level, double timestampSec, uint16_t sessionId, uint64_t macAddress,
                    uint16_t status, uint8_t sessionType, uint16_t cycleIndex) {
    const auto &log = generalLog();
    log.log(level, "[Solution Provider]   lumo timestamp: %.9f sec", timestampSec);
    log.log(level, "[Solution Provider]   lumo sess id: %d", sessionId);
    log.log(level, "[Solution Provider]   lumo mac_addr: 0x%llx", macAddress);
    // The event keeps status and session type as plain integers, so they are cast back to their
    // enumerations for the name, and the number is printed beside it.
    log.log(level, "[Solution Provider]   lumo sess status: %s (%d)",
            Lumo::errorCodeToString(static_cast<Lumo::LumoErrorCode>(status)), status);
    log.log(level, "[Solution Provider]   lumo sess type: %s (%d)",
            Lumo::sessionTypeToString(static_cast<Lumo::LumoSessionType>(sessionType)), sessionType);
    log.log(level, "[Solution Provider]   lumo cycle_idx: %d", cycleIndex);
}

} // namespace

// Decoding runs while the delegated constructor's argument is formed, so a message that cannot be
// decoded throws before any member is set.
RangeResult::RangeResult(RangeResultSource source, uint16_t ticketId, const std::vector<uint8_t> &chipMessage,
                         double hostAbsoluteTime)
    : RangeResult(source, ticketId, decodeRangeResult(chipMessage), hostAbsoluteTime) {}

// Takes an event that is already decoded, and the first constructor ends here too. The address is
// copied out of the event, so changing rangeResultEvent later does not update macAddress.
RangeResult::RangeResult(RangeResultSource source, uint16_t ticketId, const Lumo::RangeResultEvent &event,
                         double hostAbsoluteTime)
    : fSource(source), hostAbsoluteTime(hostAbsoluteTime), ticketId(ticketId), macAddress(event.deviceMacAddress),
      rangeResultEvent(event) {}

// The initial SUCCESS is a placeholder until the length is checked and the status can be read. A
// known status other than SUCCESS does not reject the message: 14 is stored as
// MISSED_RANGING_CYCLE, and the tick counts are still read.
RangeTimestampEvent::RangeTimestampEvent(uint16_t ticketId, const std::vector<uint8_t> &chipMessage,
                                         double hostAbsoluteTime)
    : fSource(Source::Local), hostAbsoluteTime(hostAbsoluteTime), errorCode(Lumo::LumoErrorCode::SUCCESS),
      ticketId(ticketId) {
    requirePayload(chipMessage, 44, "Range timestamp");
    errorCode = Lumo::toErrorCode(rd::u16(chipMessage, P + 0));
    timestamps.status = errorCode;
    timestamps.cycleIndex = rd::u16(chipMessage, P + 6);
    timestamps.roundTripTime = rd::u64(chipMessage, P + 28);
    timestamps.turnAroundTime = rd::u64(chipMessage, P + 36);
    // The whole message is kept, prefix included, because P2PTimestamps has no field for the chip
    // time and printTimestampEvent reads it from here.
    rawLocalEvent = chipMessage;
}

// In the initializers, timestamps names the parameter, not the member. That matters because
// errorCode is declared, and so initialized, before the timestamps member. No raw message is
// stored on this path.
RangeTimestampEvent::RangeTimestampEvent(Source source, std::optional<double> hostAbsoluteTime, uint16_t ticketId,
                                         const P2PTimestamps &timestamps)
    : fSource(source), hostAbsoluteTime(hostAbsoluteTime), errorCode(timestamps.status), ticketId(ticketId),
      timestamps(timestamps) {}

std::string toString(RangeTimestampEvent::Source source) {
    switch (source) {
    case RangeTimestampEvent::Source::Local:
        return "Local";
    case RangeTimestampEvent::Source::Remote:
        return "Remote";
    }
    // Reached when the enumeration holds a number without an enumerator, such as a cast 7.
    return "Unknown";
}

// The three sample blocks of 32 bytes follow each other from payload offset 12, so the last one
// ends at 12 + 96 = 108, the length checked first.
AOACIRDataEvent::AOACIRDataEvent(uint16_t ticketId, const std::vector<uint8_t> &m, double hostAbsoluteTime)
    : hostAbsoluteTime(hostAbsoluteTime), ticketId(ticketId) {
    requirePayload(m, 108, "AOA CIR data");
    version = rd::u8(m, P + 0);
    sessionId = rd::u16(m, P + 1);
    cycleIndex = rd::u16(m, P + 3);
    anchorTimeOffsetSec = Lumo::ticksToSeconds(rd::u32(m, P + 8));
    centerSamples = readSamples<8>(m, P + 12);
    verticalSamples = readSamples<8>(m, P + 44);
    horizontalSamples = readSamples<8>(m, P + 76);
}

// Shares the layout of the angle variant up to the cycle index, then also uses bytes 5 to 7 for
// the antenna mask and the first-path index. A single sample block from offset 12 ends at 44.
TOACIRDataEvent::TOACIRDataEvent(uint16_t ticketId, const std::vector<uint8_t> &m, double hostAbsoluteTime)
    : hostAbsoluteTime(hostAbsoluteTime), ticketId(ticketId) {
    requirePayload(m, 44, "TOA CIR data");
    version = rd::u8(m, P + 0);
    sessionId = rd::u16(m, P + 1);
    cycleIndex = rd::u16(m, P + 3);
    antennaMask = rd::u8(m, P + 5);
    firstPathIndex = rd::u16(m, P + 6) * 0.01;
    anchorTimeOffsetSec = Lumo::ticksToSeconds(rd::u32(m, P + 8));
    samples = readSamples<8>(m, P + 12);
}

// Prints at default level and without an isEnabled test, unlike the superframe printer. Chip
// values that may be absent get an "invalid" line, while absent ME values get no line.
void printRangeResult(const RangeResult &r) {
    using platform::log::Level;
    const auto &log = generalLog();
    const Level L = Level::Default;
    const Lumo::RangeResultEvent &e = r.rangeResultEvent;
    log.log(L, "[Solution Provider] _printDebug range_result:");
    logHostTimes(log, L, r.ticketId, r.hostAbsoluteTime, r.hostContinuousTime);
    logChipSession(L, e.timestampSec, e.sessionId, e.deviceMacAddress, e.sessionStatus, e.sessionType, e.cycleIndex);
    log.log(L, "[Solution Provider]   lumo dev_index: %d", e.deviceIndex);
    log.log(L, "[Solution Provider]   lumo winning_tx_antenna_mask: 0x%02x", e.winningTxAntennaMask);
    log.log(L, "[Solution Provider]   lumo range: %.3f m", e.rangeMeters);
    logOptional(L, "[Solution Provider]   lumo azimuth PDOA: %.3f deg",
                "[Solution Provider]   lumo azimuth PDOA: invalid", e.azimuthPdoaDeg);
    logOptional(L, "[Solution Provider]   lumo elevation PDOA: %.3f deg",
                "[Solution Provider]   lumo elevation PDOA: invalid", e.elevationPdoaDeg);
    log.log(L, "[Solution Provider]   lumo SOI RSSI: %.3f dBm", e.soiRssiDbm);
    log.log(L, "[Solution Provider]   lumo PAN ID: %hu", e.panId);
    // The offset is stored in seconds and printed in picoseconds: 1e-5 s becomes 10000000.000 ps.
    logOptional(L, "[Solution Provider]   lumo anchor time offset: %.3f ps",
                "[Solution Provider]   lumo anchor time offset: invalid", e.anchorTimeOffsetSec, 1e12);
    logOptional(L, "[Solution Provider]   lumo AOA first path SNR - center: %.3f dB",
                "[Solution Provider]   lumo AOA first path SNR - center: invalid", e.aoaFirstPathSnrCenterDb);
    logOptional(L, "[Solution Provider]   lumo AOA first path SNR - vertical: %.3f dB",
                "[Solution Provider]   lumo AOA first path SNR - vertical: invalid", e.aoaFirstPathSnrVerticalDb);
    logOptional(L, "[Solution Provider]   lumo AOA first path SNR - horizontal: %.3f dB",
                "[Solution Provider]   lumo AOA first path SNR - horizontal: invalid", e.aoaFirstPathSnrHorizontalDb);
    // Parts per trillion divided by 1000 give parts per billion, so -4000 prints as -4.000.
    log.log(L, "[Solution Provider]   lumo carrier freq offset: %.3f ppb", e.carrierFrequencyOffsetPpt / 1000.0);
    logOptional(L, "[Solution Provider]   lumo AOA first path index - center: %.3f",
                "[Solution Provider]   lumo AOA first path index - center: invalid", e.aoaFirstPathIndexCenter);
    logOptional(L, "[Solution Provider]   lumo AOA first path index - vertical: %.3f",
                "[Solution Provider]   lumo AOA first path index - vertical: invalid", e.aoaFirstPathIndexVertical);
    logOptional(L, "[Solution Provider]   lumo AOA first path index - horizontal: %.3f",
                "[Solution Provider]   lumo AOA first path index - horizontal: invalid", e.aoaFirstPathIndexHorizontal);
    if (e.rangeUncMeters) {
        log.log(L, "[Solution Provider]   ME range unc meters: %.3f", *e.rangeUncMeters);
    }
    if (e.fieldOfViewConfidence) {
        log.log(L, "[Solution Provider]   ME FOV confidence [0,1] scale: %.3f", *e.fieldOfViewConfidence);
    }
    // Counts the kept hypotheses from 1, so the number is a position in the list: when the primary
    // was ignored, the alternative is printed as hypothesis 1.
    int n = 1;
    for (const AoaHypothesis &h : e.aoaHypotheses) {
        log.log(L, "[Solution Provider]   AOA hypothesis %d:", n++);
        log.log(L, "[Solution Provider]       lumo azimuth: %.3f deg", h.azimuthDeg);
        log.log(L, "[Solution Provider]       lumo elevation: %.3f deg", h.elevationDeg);
        log.log(L, "[Solution Provider]       lumo raw unc metric [0,1] scale: %.3f", h.rawUncertaintyMetric);
        if (h.measEngAzimuthUncertaintyDegrees) {
            log.log(L, "[Solution Provider]       ME azimuth unc deg: %.3f", *h.measEngAzimuthUncertaintyDegrees);
        }
        if (h.measEngElevationUncertaintyDegrees) {
            log.log(L, "[Solution Provider]       ME elevation unc deg: %.3f", *h.measEngElevationUncertaintyDegrees);
        }
    }
}

void printTimestampEvent(const RangeTimestampEvent &t) {
    using platform::log::Level;
    const auto &log = generalLog();
    const Level L = Level::Default;
    log.log(L, "[Solution Provider] _printDebug timestamp_event:");
    log.log(L, "[Solution Provider] ticket id: %d", t.ticketId);
    // Any source other than Local prints as Remote, while toString returns "Unknown" for a value
    // without an enumerator.
    log.log(L, "[Solution Provider]   source: %s",
            t.eventSource() != RangeTimestampEvent::Source::Local ? "Remote" : "Local");
    logOptional(L, "[Solution Provider]   host_absolute_time_sec: %.6f",
                "[Solution Provider]   host_absolute_time_sec: UNKNOWN", t.hostAbsoluteTime);
    logOptional(L, "[Solution Provider]   host_continuous_time_sec: %.6f",
                "[Solution Provider]   host_continuous_time_sec: UNKNOWN", t.hostContinuousTime);
    // Stays empty for an event built from P2PTimestamps, which has no raw message. The fit test
    // covers the eight bytes at payload offset 8, since rawLocalEvent is a public member and may
    // be set to any length.
    std::optional<double> chipTime;
    if (t.rawLocalEvent && rd::fits(*t.rawLocalEvent, P + 8, 8)) {
        chipTime = Lumo::ticksToSeconds(rd::u64(*t.rawLocalEvent, P + 8));
    }
    logOptional(L, "[Solution Provider]   lumo timestamp: %.9f sec", "[Solution Provider]   lumo timestamp: UNKNOWN",
                chipTime);
    log.log(L, "[Solution Provider]   lumo cycle_idx: %d", t.timestamps.cycleIndex);
    log.log(L, "[Solution Provider]   round trip time: %llu lumo fast ticks", t.timestamps.roundTripTime);
    log.log(L, "[Solution Provider]   turn around time: %llu lumo fast ticks", t.timestamps.turnAroundTime);
}

void printSuperframeStats(const ResponderSuperframeStats &s) {
    using platform::log::Level;
    const auto &log = generalLog();
    const Level L = Level::Debug;
    // Leaves before any line is formatted when debug logging is off.
    if (!log.isEnabled(L)) {
        return;
    }
    const Lumo::SlaveSFCompleteEvent &e = s.event;
    log.log(L, "[Solution Provider] _printDebug slave_superframe_stats:");
    logHostTimes(log, L, s.ticketId, s.hostAbsoluteTime, s.hostContinuousTime);
    logChipSession(L, e.timestampSec, e.sessionId, e.macAddress, e.status, e.sessionType, e.cycleIndex);
    log.log(L, "[Solution Provider]   lumo interval_ms: %d", e.intervalMs);
    log.log(L, "[Solution Provider]   lumo superframe_size_250us: %d", e.superframeSize250us);
    log.log(L, "[Solution Provider]   lumo tx_mini_slot_size_250us: %d", e.txMiniSlotSize250us);
    log.log(L, "[Solution Provider]   lumo rx_mini_slot_size_250us: %d", e.rxMiniSlotSize250us);
    log.log(L, "[Solution Provider]   lumo tx_preamble: %d", e.txPreamble);
    log.log(L, "[Solution Provider]   lumo rx_preamble: %d", e.rxPreamble);
    log.log(L, "[Solution Provider]   lumo num_access_slots: %d", e.numAccessSlots);
    log.log(L, "[Solution Provider]   lumo poll_rx_status: 0x%x", e.pollRxStatus);
    log.log(L, "[Solution Provider]   lumo poll_rssi_dbm: %.3f", e.pollRssiDbm);
    log.log(L, "[Solution Provider]   lumo access_slot_index: %d", e.accessSlotIndex);
    // Packets are numbered from 0, unlike the hypotheses of a range result; an empty list prints
    // nothing.
    for (size_t i = 0; i < e.rxPackets.size(); ++i) {
        log.log(L, "[Solution Provider]   rx packet #%d info:", i);
        log.log(L, "[Solution Provider]       r1_rx_packet[%d]_rssi_dbm: %.3f", i, e.rxPackets[i].rssiDbm);
        log.log(L, "[Solution Provider]       r1_rx_packet[%d]_rx_status: 0x%x", i, e.rxPackets[i].rxStatus);
    }
}

} // namespace lumo
