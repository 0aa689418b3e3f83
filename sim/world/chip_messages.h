// The chip messages the simulated supervisor forwards in its measurement reports, as the chip
// writes them: the supervisor's 16-byte prefix (left zero), the chip's header word, then the
// payload, little-endian and packed; every byte not written is zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::messages {

inline constexpr size_t kPrefixSize = 16;
inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kPayloadOffset = kPrefixSize + kHeaderSize;

inline constexpr uint16_t kRangeResultId = 513;
inline constexpr uint16_t kRangeDebugId = 516;
inline constexpr uint16_t kCirId = 517;
// Ranging events the host does not decode by id; the timestamp and superframe messages and
// the short CIR windows carry these.
inline constexpr uint16_t kUndecodedEventId = 522;

struct Sample {
    int16_t real = 0;
    int16_t imag = 0;
};

// The range result (event 513): a 108-byte payload.
struct RangeResult {
    uint16_t status = 0;
    uint16_t sessionId = 0;
    uint8_t sessionType = 0;
    uint64_t chipTicks = 0;
    uint16_t cycleIndex = 0;
    uint8_t deviceIndex = 0;
    int32_t tofPicoseconds = 0;
    int16_t primaryAngle1 = 0; // phi
    int16_t primaryAngle2 = 0; // theta
    int16_t rssiQuarterDb = 0;
    int16_t soiRssiQuarterDb = 0;
    int32_t cfoPpt = 0;
    uint16_t tofUncertaintyPicoseconds = 0;
    uint16_t hypothesisUncertainties = 0xFF; // primary low nibble, alt1 next; 15 none
    int16_t azimuthPdoa = 0;
    int16_t elevationPdoa = 0;
    uint16_t panId = 0;
    uint32_t anchorTimeOffsetTicks = 0;
    int8_t snrCenter = 0;
    int8_t snrVertical = 0;
    int8_t snrHorizontal = 0;
    int16_t alt1Angle1 = 0;
    int16_t alt1Angle2 = 0;
    uint64_t mac = 0;
    uint8_t winningTxAntennaMask = 0;
    uint16_t firstPathIndexCenter = 0; // hundredths of a tap
    uint16_t firstPathIndexVertical = 0;
    uint16_t firstPathIndexHorizontal = 0;
};
std::array<uint8_t, 128> encode(const RangeResult &r);

// The peer-to-peer timestamp report: an 86-byte record in a 108-byte payload.
struct Timestamps {
    uint16_t status = 0;
    uint16_t sessionId = 0;
    uint8_t sessionType = 0;
    uint16_t cycleIndex = 0;
    uint64_t chipTicks = 0;
    uint64_t mac = 0;
    uint16_t superframe250us = 0;
    uint8_t txMiniSlot250us = 0;
    uint8_t rxMiniSlot250us = 0;
    uint64_t roundTripFastTicks = 0;
    uint64_t turnAroundFastTicks = 0;
    int16_t azimuth = 0;   // phi
    int16_t elevation = 0; // theta
    uint16_t aoaUncertainty = 0xFF;
    int16_t azimuthPdoa = 0;
    int16_t elevationPdoa = 0;
    uint32_t anchorTimeOffsetTicks = 0;
    int8_t snrCenter = 0;
    int8_t snrVertical = 0;
    int8_t snrHorizontal = 0;
    int16_t azimuthAlt1 = 0;
    int16_t elevationAlt1 = 0;
    uint8_t rx1Status = 0;
    int16_t rx1RssiQuarterDb = 0;
    int16_t rx1SoiRssiQuarterDb = 0;
    uint8_t rx2Status = 0;
    int16_t rx2RssiQuarterDb = 0;
    int16_t rx2SoiRssiQuarterDb = 0;
    int32_t cfoPpt = 0;
    uint8_t winningTxAntennaMask = 0;
    uint16_t firstPathIndexCenter = 0;
    uint16_t firstPathIndexVertical = 0;
    uint16_t firstPathIndexHorizontal = 0;
};
std::array<uint8_t, 128> encode(const Timestamps &t);

// The range debug event (516): 96 bytes from the header word.
struct RangeDebug {
    uint16_t sessionId = 0;
    uint8_t sessionType = 0;
    uint16_t cycleIndex = 0;
    uint8_t deviceIndex = 0;
    std::array<uint64_t, 6> timesFastTicks{}; // tx 1, rx 1, tx 2, rx 2, tx 3, rx 3
    std::array<uint16_t, 2> rxUncertaintyFastTicks{};
    std::array<int16_t, 12> rssiQuarterDb{}; // rx 1 then 2; chain 1, 2, 3; RSSI then signal of interest
    uint64_t mac = 0;
};
std::array<uint8_t, kPrefixSize + 96> encode(const RangeDebug &d);

// The CIR event (517) in its tag-length-value layout (version 2), one packet.
struct Cir {
    uint16_t sessionId = 0;
    uint8_t sessionType = 0;
    uint16_t cycleIndex = 0;
    uint8_t deviceIndex = 0;
    uint64_t mac = 0;
    uint8_t packetType = 0;
    uint8_t rxChainMask = 0;
    std::vector<uint8_t> connectionDescriptor;
    std::vector<uint8_t> timeStatus;
    std::vector<std::array<Sample, 256>> chains; // one block per chain in the mask, in chain order
    uint16_t firstPathIndexHundredths = 0;
    uint64_t rxStartTicks = 0;
};
std::vector<uint8_t> encodeData(const Cir &c);

// One segment of a multipart message: prefix, header word, up to 108 payload bytes, and the
// number of valid bytes from the header word.
struct Segment {
    std::array<uint8_t, kPrefixSize + kHeaderSize + 108> message{};
    uint64_t length = 0;
};
// The first segment carries the version and the data's total size before its data. Data of at
// least two bytes always spans a first and a last segment.
std::vector<Segment> segments(uint8_t version, const std::vector<uint8_t> &data);

// The AoA CIR window: 108-byte payload, eight samples per antenna.
struct AoaCir {
    uint8_t version = 1;
    uint16_t sessionId = 0;
    uint16_t cycleIndex = 0;
    uint32_t anchorTimeOffsetTicks = 0;
    std::array<Sample, 8> center{};
    std::array<Sample, 8> vertical{};
    std::array<Sample, 8> horizontal{};
};
std::array<uint8_t, 128> encode(const AoaCir &c);

// The ToA CIR window: 44-byte payload.
struct ToaCir {
    uint8_t version = 1;
    uint16_t sessionId = 0;
    uint16_t cycleIndex = 0;
    uint8_t antennaMask = 0;
    uint16_t firstPathIndexHundredths = 0;
    uint32_t anchorTimeOffsetTicks = 0;
    std::array<Sample, 8> samples{};
};
std::array<uint8_t, 64> encode(const ToaCir &c);

// A responder's superframe statistics: 46-byte payload, 50 valid bytes from the header word.
struct Superframe {
    uint16_t status = 0;
    uint16_t sessionId = 0;
    uint8_t sessionType = 0;
    uint64_t chipTicks = 0;
    uint16_t cycleIndex = 0;
    uint64_t mac = 0; // the initiator's
    uint16_t intervalMs = 0;
    uint16_t superframe250us = 0;
    uint8_t txMiniSlot250us = 0;
    uint8_t rxMiniSlot250us = 0;
    uint8_t txPreamble = 0;
    uint8_t rxPreamble = 0;
    uint8_t numAccessSlots = 0;
    uint8_t pollRxStatus = 0;
    int16_t pollRssiQuarterDb = 0;
    uint8_t accessSlotIndex = 0;
};
inline constexpr uint64_t kSuperframeLength = kHeaderSize + 46;
std::array<uint8_t, 128> encode(const Superframe &s);

} // namespace sim::messages
