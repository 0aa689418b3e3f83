/*
 * Turns raw chip messages into plain records by reading fields at fixed offsets, counted from the
 * start of the message with its header word. The decoders check the size first, since the offsets
 * used afterwards rely on it, and then convert codes to enumerations and tick counts or quarter-dB
 * values to seconds and dBm. They keep no state between calls, so they can run in any order. Range
 * results are read elsewhere, but their constructor here finishes the work by deriving the
 * distance and converting the angles.
 */
#include "MessageHandlers/LumoEvents.h"

#include <stdexcept>
#include <utility>

#include "LumoConversions.h"
#include "LumoLogging.h"
#include "LumoTimeBase.h"
#include "MessageHandlers/LumoPacketReader.h"

namespace Lumo {
namespace {

// Matches the layout exactly: the eight address bytes at 88 end at 96.
constexpr size_t kRangeDebugSize = 96;
// The chip state at offset 16 is the last byte.
constexpr size_t kCoexCriticalSize = 17;
// A lower bound, not an exact size; the fields read below end at offset 39.
constexpr size_t kSuperframeCompleteMinSize = 50;
// Four header bytes plus three 16-bit words at offsets 4, 6 and 8.
constexpr size_t kThreeWordEventSize = 10;

// Longer packets pass and their extra bytes are ignored. Nothing is logged here; the caller's
// fixed text travels in the exception.
void requireAtLeast(const std::vector<uint8_t> &packet, size_t size, const char *error) {
    if (packet.size() < size) {
        throw std::range_error(error);
    }
}

} // namespace

// Parameters share the names of the fields they fill. rangeMeters has no parameter of its own: it
// is computed from tofPicosec, so changing tofPicosec later does not update it.
RangeResultEvent::RangeResultEvent(uint16_t sessionStatus, uint16_t sessionId, uint8_t sessionType, double timestampSec,
                                   uint16_t cycleIndex, uint8_t deviceIndex, uint64_t deviceMacAddress,
                                   double tofPicosec, std::vector<lumo::AoaHypothesis> aoaHypotheses, double rssiDbm,
                                   double soiRssiDbm, std::optional<double> aoaFirstPathSnrCenterDb,
                                   std::optional<double> aoaFirstPathSnrVerticalDb,
                                   std::optional<double> aoaFirstPathSnrHorizontalDb, double carrierFrequencyOffsetPpt,
                                   double tofUncertaintyPicosec, std::optional<double> azimuthPdoaDeg,
                                   std::optional<double> elevationPdoaDeg, uint16_t panId,
                                   std::optional<double> anchorTimeOffsetSec, uint8_t winningTxAntennaMask,
                                   std::optional<double> aoaFirstPathIndexCenter,
                                   std::optional<double> aoaFirstPathIndexVertical,
                                   std::optional<double> aoaFirstPathIndexHorizontal, bool anglesAreAzEl)
    : sessionStatus(sessionStatus), sessionId(sessionId), sessionType(sessionType), timestampSec(timestampSec),
      cycleIndex(cycleIndex), deviceIndex(deviceIndex), deviceMacAddress(deviceMacAddress), tofPicosec(tofPicosec),
      aoaHypotheses(std::move(aoaHypotheses)), rssiDbm(rssiDbm), soiRssiDbm(soiRssiDbm),
      aoaFirstPathSnrCenterDb(aoaFirstPathSnrCenterDb), aoaFirstPathSnrVerticalDb(aoaFirstPathSnrVerticalDb),
      aoaFirstPathSnrHorizontalDb(aoaFirstPathSnrHorizontalDb), carrierFrequencyOffsetPpt(carrierFrequencyOffsetPpt),
      tofUncertaintyPicosec(tofUncertaintyPicosec), azimuthPdoaDeg(azimuthPdoaDeg), elevationPdoaDeg(elevationPdoaDeg),
      panId(panId), anchorTimeOffsetSec(anchorTimeOffsetSec), rangeMeters(picosecondsToMeters(tofPicosec)),
      winningTxAntennaMask(winningTxAntennaMask), aoaFirstPathIndexCenter(aoaFirstPathIndexCenter),
      aoaFirstPathIndexVertical(aoaFirstPathIndexVertical), aoaFirstPathIndexHorizontal(aoaFirstPathIndexHorizontal) {
    if (!anglesAreAzEl) {
        // The this-> is needed: the bare name means the parameter, which was moved from above, and
        // the loop would miss the stored hypotheses.
        for (auto &hypothesis : this->aoaHypotheses) {
            // The two fields are both source and destination of the conversion, so the spherical
            // angles are copied out before the results overwrite them.
            const double phi = hypothesis.azimuthDeg;
            const double theta = hypothesis.elevationDeg;
            sphericalToAzEl(hypothesis.azimuthDeg, hypothesis.elevationDeg, phi, theta);
        }
    }
}

// Status and reason are both error codes, on either side of the session ID.
RangeCompleteEvent decodeRangeCompleteEvent(const std::vector<uint8_t> &packet) {
    requireAtLeast(packet, kThreeWordEventSize, "Range complete event not of expected size");
    RangeCompleteEvent event;
    event.status = toErrorCode(packet::u16(packet, 4));
    event.sessionId = packet::u16(packet, 6);
    event.reason = toErrorCode(packet::u16(packet, 8));
    return event;
}

// Unlike the three-word events, this one insists on the exact size, and a longer message is
// refused as well.
RangeDebugEvent decodeRangeDebugEvent(const std::vector<uint8_t> &packet) {
    if (packet.size() != kRangeDebugSize) {
        logError("Range debug event (%zu) not of expected size (%u)", packet.size(),
                 static_cast<unsigned>(kRangeDebugSize));
        throw std::range_error("Range debug event not of expected size");
    }
    RangeDebugEvent event;
    event.sessionId = packet::u16(packet, 4);
    const uint8_t rawSessionType = packet::u8(packet, 6);
    event.cycleIndex = packet::u16(packet, 7);
    event.deviceIndex = packet::u8(packet, 9);
    // Pointers in wire order, transmit and receive times alternating, so one loop can fill six
    // separately named fields.
    double *const times[] = {&event.txTime1Sec, &event.rxTime1Sec, &event.txTime2Sec,
                             &event.rxTime2Sec, &event.txTime3Sec, &event.rxTime3Sec};
    // Eight bytes per time starting at 12: index 3 reads offset 36 into rxTime2Sec, and the last
    // one ends at 60, where the uncertainties begin. The divisor is the time-of-flight tick rate,
    // not the one used for event timestamps.
    for (size_t i = 0; i < 6; ++i) {
        *times[i] = static_cast<double>(packet::u64(packet, 12 + 8 * i)) / kTofTicksPerSecond;
    }
    event.rxTimeUncertainty1Sec = packet::u16(packet, 60) / kTofTicksPerSecond;
    event.rxTimeUncertainty2Sec = packet::u16(packet, 62) / kTofTicksPerSecond;
    // Twelve 16-bit values from 64 to 87, in the chain order given at the field. Index 11 reads
    // offset 86.
    for (size_t i = 0; i < event.rssiDbm.size(); ++i) {
        event.rssiDbm[i] = packet::quarterDb(packet, 64 + 2 * i);
    }
    // The same eight bytes are stored twice: here one by one in wire order, and below as a single
    // integer.
    for (size_t i = 0; i < 8; ++i) {
        event.deviceMacAddress[i] = packet[88 + i];
    }
    event.macAddress = packet::u64(packet, 88);
    event.sessionType = static_cast<uint8_t>(toSessionType(rawSessionType));
    return event;
}

// The completed command and its value are passed on as raw numbers; just the status is converted
// to an error code.
FactoryTestCommandCompleteEvent decodeFactoryTestCommandCompleteEvent(const std::vector<uint8_t> &packet) {
    requireAtLeast(packet, kThreeWordEventSize, "Factory test command complete event not of expected size");
    FactoryTestCommandCompleteEvent event;
    event.status = toErrorCode(packet::u16(packet, 4));
    event.completedCommandOid = packet::u16(packet, 6);
    event.value = packet::u16(packet, 8);
    return event;
}

// Up to the cycle index at 17 the offsets are the same as in a range result; from 19 on the
// layouts differ.
SlaveSFCompleteEvent decodeSuperframeCompleteEvent(const std::vector<uint8_t> &packet) {
    if (packet.size() < kSuperframeCompleteMinSize) {
        logError("Superframe complete event (%zu) shorter than expected (%u)", packet.size(),
                 static_cast<unsigned>(kSuperframeCompleteMinSize));
        throw std::range_error("Superframe complete event not of expected size");
    }
    SlaveSFCompleteEvent event;
    // Status and session type pass through their enumerations and back, because the record stores
    // them as plain integers.
    event.status = static_cast<uint16_t>(toErrorCode(packet::u16(packet, 4)));
    event.sessionId = packet::u16(packet, 6);
    event.sessionType = static_cast<uint8_t>(toSessionType(packet::u8(packet, 8)));
    event.timestampSec = static_cast<double>(packet::u64(packet, 9)) / kLumoTicksPerSecond;
    event.cycleIndex = packet::u16(packet, 17);
    event.macAddress = packet::u64(packet, 19);
    event.intervalMs = packet::u16(packet, 27);
    // The sizes stay raw counts of 250 microseconds, so a superframe size of 80 means 20 ms.
    event.superframeSize250us = packet::u16(packet, 29);
    event.txMiniSlotSize250us = packet::u8(packet, 31);
    event.rxMiniSlotSize250us = packet::u8(packet, 32);
    event.txPreamble = toPreambleCode(packet::u8(packet, 33));
    event.rxPreamble = toPreambleCode(packet::u8(packet, 34));
    event.numAccessSlots = packet::u8(packet, 35);
    event.pollRxStatus = toRxStatus(packet::u8(packet, 36));
    event.pollRssiDbm = packet::quarterDb(packet, 37);
    event.accessSlotIndex = packet::u8(packet, 39);
    return event;
}

// Values outside the known ones get a fallback text instead of an error, since the decoder stores
// these bytes unchecked. Timestamp 1000 with requester 1, operation 0 and chip state 0 gives
// "1000:LAA_Critical requests to pause, lumo paused".
std::string coexCriticalEventToString(const CoexCriticalEvent &event) {
    std::string text = std::to_string(event.timestamp) + ":";
    text += event.requester == 0   ? "WiFi_Critical requests "
            : event.requester == 1 ? "LAA_Critical requests "
                                   : "RFU_Critical requests ";
    text += event.operation == 0 ? "to pause, " : event.operation == 1 ? "to resume, " : "unknown operation, ";
    text += event.chipState == 0 ? "lumo paused" : event.chipState == 1 ? "lumo active" : "lumo status unknown";
    return text;
}

} // namespace Lumo

// Defined outside the namespace, hence the qualified names. The status is converted to an error
// code, while requester, operation and chip state are kept as received for
// coexCriticalEventToString to interpret.
Lumo::CoexCriticalEvent decodeCoexCriticalEvent(const std::vector<uint8_t> &packet) {
    if (packet.size() != Lumo::kCoexCriticalSize) {
        Lumo::logError("Coex critical event (%zu) not of expected size (%u)", packet.size(),
                       static_cast<unsigned>(Lumo::kCoexCriticalSize));
        throw std::range_error("Coex critical event not of expected size");
    }
    Lumo::CoexCriticalEvent event;
    event.status = Lumo::toErrorCode(Lumo::packet::u16(packet, 4));
    // Kept as the raw 64-bit count, with no conversion to seconds as in the other events.
    event.timestamp = Lumo::packet::u64(packet, 6);
    event.requester = Lumo::packet::u8(packet, 14);
    event.operation = Lumo::packet::u8(packet, 15);
    event.chipState = Lumo::packet::u8(packet, 16);
    return event;
}
