// Chip events for the engine's tests, built as the chip provider builds them: range results
// from their record, local timestamp events from the chip's 128-byte message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "LumoRangingRecords.h"
#include "LumoTimeBase.h"

namespace lumo::testing {

// A 128-byte chip message; fields at payload offsets (after the 20-byte prefix and header word).
class ChipMessage {
public:
    ChipMessage() : fBytes(128, 0) {}
    // Writes the value least significant byte first. The unsigned copy keeps sign bits out of the
    // shift: int16_t -40 is 0xFFD8 and is stored as D8, FF. T decides how many bytes are written,
    // so callers name it explicitly. A field that would run past the 128 bytes makes at() throw.
    // Returns the message for chaining.
    template <class T> ChipMessage &set(size_t payloadOffset, T value) {
        const auto u = static_cast<std::make_unsigned_t<T>>(value);
        for (size_t i = 0; i < sizeof(T); ++i) {
            fBytes.at(kChipPayloadOffset + payloadOffset + i) = static_cast<uint8_t>(u >> (8 * i));
        }
        return *this;
    }
    // Refers into the message, so a caller that needs the bytes for longer than the message lives
    // must copy them.
    const std::vector<uint8_t> &bytes() const { return fBytes; }

private:
    std::vector<uint8_t> fBytes;
};

// The local peer-to-peer timestamp report's fields, at the offsets of its 86-byte layout.
struct LocalReportFields {
    // 0 is success; the aggregator's tests use 14 and 40 for reports that are refused.
    uint16_t status = 0;
    uint16_t sessionId = 0x0102;
    uint8_t sessionType = 17;
    uint16_t cycle = 1;
    uint64_t chipTimestamp = 38400000ull * 3;
    uint64_t mac = 0xA1A2A3A4A5A6A7A8ull;
    uint64_t rtt = 2000;
    uint64_t tat = 1000;
    int16_t azimuth = 10;
    int16_t elevation = 80;
    uint16_t aoaUncertainty = 0x00F3; // primary nibble 3, alt1 invalid
    int16_t azimuthPdoa = -40;
    int16_t elevationPdoa = 25;
    // Ticks of 38.4 MHz: 1000 of them are about 26.04 microseconds.
    uint32_t anchorTicks = 1000;
    int8_t snrC = 20, snrV = 21, snrH = 22;
    int16_t azimuthAlt1 = 0, elevationAlt1 = 0;
    int16_t rx1Rssi = -280, rx1SoiRssi = -300;
    int32_t cfoPpt = 1500;
    uint8_t winningMask = 0x02;
    uint16_t fpIdxC = 1000, fpIdxV = 1010, fpIdxH = 1020;
};

inline std::vector<uint8_t> localReportMessage(const LocalReportFields &f) {
    ChipMessage m;
    // Offsets skipped here, such as 24 to 27 and 70 to 74, keep the zeros from the constructor.
    // Some fields start at odd offsets (61, 63, 75), which writing byte by byte allows. The last
    // field starts at 84 and so ends the 86 bytes.
    m.set<uint16_t>(0, f.status)
        .set<uint16_t>(2, f.sessionId)
        .set<uint8_t>(4, f.sessionType)
        .set<uint16_t>(6, f.cycle)
        .set<uint64_t>(8, f.chipTimestamp)
        .set<uint64_t>(16, f.mac)
        .set<uint64_t>(28, f.rtt)
        .set<uint64_t>(36, f.tat)
        .set<int16_t>(44, f.azimuth)
        .set<int16_t>(46, f.elevation)
        .set<uint16_t>(48, f.aoaUncertainty)
        .set<int16_t>(50, f.azimuthPdoa)
        .set<int16_t>(52, f.elevationPdoa)
        .set<uint32_t>(54, f.anchorTicks)
        .set<int8_t>(58, f.snrC)
        .set<int8_t>(59, f.snrV)
        .set<int8_t>(60, f.snrH)
        .set<int16_t>(61, f.azimuthAlt1)
        .set<int16_t>(63, f.elevationAlt1)
        .set<int16_t>(66, f.rx1Rssi)
        .set<int16_t>(68, f.rx1SoiRssi)
        .set<int32_t>(75, f.cfoPpt)
        .set<uint8_t>(79, f.winningMask)
        .set<uint16_t>(80, f.fpIdxC)
        .set<uint16_t>(82, f.fpIdxV)
        .set<uint16_t>(84, f.fpIdxH);
    return m.bytes();
}

// A local event as the chip provider makes it, with the solution provider's channel and time.
inline RangeTimestampEvent localEvent(uint16_t ticket, const LocalReportFields &f, std::optional<uint8_t> channel = 1,
                                      double hostAbs = 100.0) {
    RangeTimestampEvent e(ticket, localReportMessage(f), hostAbs);
    e.rfChannel = channel;
    // Five seconds apart, so that the absolute and the continuous host time cannot pass for each
    // other: 100 gives 105.
    e.hostContinuousTime = hostAbs + 5.0;
    return e;
}

// Sets ticket and cycle but no peer address, so the receiver has to find the peer through the
// ticket. The default times equal those of LocalReportFields.
inline RangeTimestampEvent remoteEvent(uint16_t ticket, uint16_t cycle, uint64_t rtt = 2000, uint64_t tat = 1000,
                                       std::optional<uint8_t> channel = 1) {
    P2PTimestamps t;
    t.cycleIndex = cycle;
    t.roundTripTime = rtt;
    t.turnAroundTime = tat;
    RangeTimestampEvent e(RangeTimestampEvent::Source::Remote, 100.0, ticket, t);
    e.rfChannel = channel;
    return e;
}

// Input of rangeResult. The default address differs from the one in LocalReportFields, so a
// default range result and a default local event belong to two peers; set mac to bring them
// together. An empty optional stands for a value the chip did not give.
struct RangeFields {
    uint64_t mac = 0xB1B2B3B4B5B6B7B8ull;
    uint16_t cycle = 1;
    uint16_t status = 0;
    std::optional<uint32_t> anchorTicks = 1000;
    double rangeMeters = 0.5;
    std::optional<double> azimuthPdoa = 20, elevationPdoa = -30;
    std::optional<double> snrC = 20, snrV = 20, snrH = 20;
    std::optional<double> fpIdxC = 10, fpIdxV = 11, fpIdxH = 12;
    std::vector<double> rawUncertainties = {0.2, 0.6};
    std::optional<uint8_t> channel = 1;
    std::optional<double> hostContinuous = 50.0;
    double hostAbs = 100.0;
    bool outlierCheck = false;
};

// A chip range result after the solution provider's preparation.
inline RangeResult rangeResult(uint16_t ticket, const RangeFields &f = {}) {
    Lumo::RangeResultEvent e;
    e.sessionStatus = f.status;
    e.cycleIndex = f.cycle;
    e.deviceMacAddress = f.mac;
    e.rangeMeters = f.rangeMeters;
    e.azimuthPdoaDeg = f.azimuthPdoa;
    e.elevationPdoaDeg = f.elevationPdoa;
    e.aoaFirstPathSnrCenterDb = f.snrC;
    e.aoaFirstPathSnrVerticalDb = f.snrV;
    e.aoaFirstPathSnrHorizontalDb = f.snrH;
    e.aoaFirstPathIndexCenter = f.fpIdxC;
    e.aoaFirstPathIndexVertical = f.fpIdxV;
    e.aoaFirstPathIndexHorizontal = f.fpIdxH;
    // Without ticks the offset stays as the event's own default, which gives a result without an
    // anchor.
    if (f.anchorTicks) {
        e.anchorTimeOffsetSec = Lumo::ticksToSeconds(*f.anchorTicks);
    }
    // One hypothesis per raw uncertainty, at azimuth 10, 30, 50 and so on, so the azimuth tells
    // which entry it came from. The defaults give (10, -5, 0.2) and (30, -5, 0.6); an empty list
    // gives none.
    double azimuth = 10;
    for (double raw : f.rawUncertainties) {
        e.aoaHypotheses.push_back(AoaHypothesis{azimuth, -5, raw, std::nullopt, std::nullopt});
        azimuth += 20;
    }
    RangeResult r(RangeResultSource::Firmware, ticket, e, f.hostAbs);
    r.rfChannel = f.channel;
    r.hostContinuousTime = f.hostContinuous;
    r.rangeOutlierCheckEnabled = f.outlierCheck;
    return r;
}

using Taps = std::array<Lumo::ComplexSample, 8>;

// Taps whose magnitudes are the given values (real parts only).
inline Taps taps(std::array<int16_t, 8> magnitudes) {
    // The braces zero the imaginary parts, without which the real part would not be the magnitude.
    Taps t{};
    for (size_t i = 0; i < t.size(); ++i) {
        t[i].real = magnitudes[i];
    }
    return t;
}

// A steep rise from 5 to 90 at index 3, then the peak of 100 at index 4.
inline const Taps kCleanTaps = taps({1, 2, 5, 90, 100, 20, 10, 1});

// Carries ticket, cycle and anchor but no address, so it can be matched by these alone. The ticks
// take the same conversion as in rangeResult, so equal ticks give equal seconds.
inline AOACIRDataEvent aoaCir(uint16_t ticket, uint16_t cycle, uint32_t anchorTicks, const Taps &c = kCleanTaps,
                              const Taps &v = kCleanTaps, const Taps &h = kCleanTaps) {
    AOACIRDataEvent e;
    e.ticketId = ticket;
    e.cycleIndex = cycle;
    e.anchorTimeOffsetSec = Lumo::ticksToSeconds(anchorTicks);
    e.centerSamples = c;
    e.verticalSamples = v;
    e.horizontalSamples = h;
    return e;
}

inline TOACIRDataEvent toaCir(uint16_t ticket, uint16_t cycle, uint32_t anchorTicks, const Taps &t = kCleanTaps) {
    TOACIRDataEvent e;
    e.ticketId = ticket;
    e.cycleIndex = cycle;
    e.anchorTimeOffsetSec = Lumo::ticksToSeconds(anchorTicks);
    e.samples = t;
    return e;
}

// Names its peer by address, unlike the CIR events, and is given no anchor.
inline RangeResultDebugEvent debugEvent(uint16_t ticket, uint64_t mac, uint16_t cycle) {
    RangeResultDebugEvent d;
    d.ticketId = ticket;
    d.rangeDebugEvent.macAddress = mac;
    d.rangeDebugEvent.cycleIndex = cycle;
    return d;
}

} // namespace lumo::testing
