/*
 * Turns measurement records into little-endian byte images. Each fixed-layout encode zeroes an
 * array, has startMessage write the header word, then chains calls on the returned Writer, so call
 * order and member types alone set the layout. The CIR event takes two steps instead: encodeData
 * flattens the record into tag-length-value bytes, and segments cuts such bytes into multipart
 * messages. No state is kept between calls.
 */
#include "chip_messages.h"

#include <algorithm>

#include "LittleEndian.h"

namespace sim::messages {

namespace {

constexpr uint32_t kEvent = 3;
constexpr uint32_t kRanging = 0;
// Only segments sets this bit, with the segment's position from bit 17 up; the single messages
// leave both clear.
constexpr uint32_t kMultipart = 1u << 16;

// The mask keeps the id within ten bits so it cannot spill into the field at bit 10. For
// kRangeResultId, 513 or 0x201, the word is 0xC000 | 0x201 = 0xC201.
constexpr uint32_t eventWord(uint16_t id) { return (kEvent << 14) | (kRanging << 10) | (id & 0x3FF); }

// Writes fields one after another from an offset, as the chip packs them.
template <size_t N> class Writer {
public:
    // Keeps a reference, so the array has to outlive the Writer.
    Writer(std::array<uint8_t, N> &bytes, size_t offset) : fBytes(bytes), fOffset(offset) {}
    // The width written is sizeof(T), deduced from the argument, so widening a struct member moves
    // every field after it. Callers must keep the running offset within N.
    template <class T> Writer &put(T value) {
        lumo::bytes::writeLE(fBytes.data() + fOffset, value);
        fOffset += sizeof(T);
        return *this;
    }
    // Writes nothing: the gap reads as zero because the encoders zero their arrays first.
    Writer &skip(size_t n) {
        fOffset += n;
        return *this;
    }
    // Real part first, four bytes a sample and 32 in all; encodeData puts the imaginary part
    // first.
    Writer &samples(const std::array<Sample, 8> &s) {
        for (const Sample &x : s) {
            put(x.real).put(x.imag);
        }
        return *this;
    }
    size_t offset() const { return fOffset; }

private:
    std::array<uint8_t, N> &fBytes;
    size_t fOffset;
};

template <size_t N> Writer<N> startMessage(std::array<uint8_t, N> &bytes, uint32_t headerWord) {
    lumo::bytes::writeLE(bytes.data() + kPrefixSize, headerWord);
    return Writer<N>(bytes, kPayloadOffset);
}

// The length counts the value alone, without the four bytes of tag and length, and comes from T.
// Callers therefore pass exact types: uint16_t{1} gives length 2 and a six-byte entry.
template <class T> void putTlv(std::vector<uint8_t> &out, uint16_t tag, T value) {
    uint8_t bytes[4 + sizeof(T)];
    lumo::bytes::writeLE(bytes, tag);
    lumo::bytes::writeLE(bytes + 2, static_cast<uint16_t>(sizeof(T)));
    lumo::bytes::writeLE(bytes + 4, value);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

// The value must not exceed 65535 bytes, the most the 16-bit length can hold. An empty one still
// leaves a header, with length 0.
void putTlvBytes(std::vector<uint8_t> &out, uint16_t tag, const std::vector<uint8_t> &value) {
    uint8_t header[4];
    lumo::bytes::writeLE(header, tag);
    lumo::bytes::writeLE(header + 2, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), header, header + 4);
    out.insert(out.end(), value.begin(), value.end());
}

} // namespace

// The fields and the gap take 70 payload bytes and the rest stays zero. The gap follows 16 bytes
// of fields, which puts tofPicoseconds at payload offset 18.
std::array<uint8_t, 128> encode(const RangeResult &r) {
    std::array<uint8_t, 128> bytes{};
    startMessage(bytes, eventWord(kRangeResultId))
        .put(r.status)
        .put(r.sessionId)
        .put(r.sessionType)
        .put(r.chipTicks)
        .put(r.cycleIndex)
        .put(r.deviceIndex)
        .skip(2)
        .put(r.tofPicoseconds)
        .put(r.primaryAngle1)
        .put(r.primaryAngle2)
        .put(r.rssiQuarterDb)
        .put(r.soiRssiQuarterDb)
        .put(r.cfoPpt)
        .put(r.tofUncertaintyPicoseconds)
        .put(r.hypothesisUncertainties)
        .put(r.azimuthPdoa)
        .put(r.elevationPdoa)
        .put(r.panId)
        .put(r.anchorTimeOffsetTicks)
        .put(r.snrCenter)
        .put(r.snrVertical)
        .put(r.snrHorizontal)
        .put(r.alt1Angle1)
        .put(r.alt1Angle2)
        .put(r.mac)
        .put(r.winningTxAntennaMask)
        .put(r.firstPathIndexCenter)
        .put(r.firstPathIndexVertical)
        .put(r.firstPathIndexHorizontal);
    return bytes;
}

// Unlike the range result, the cycle index precedes the chip ticks here, and one padding byte
// after the session type puts it at payload offset 6.
std::array<uint8_t, 128> encode(const Timestamps &t) {
    std::array<uint8_t, 128> bytes{};
    // The AoA and ToA windows and the superframe get this same header word, so it cannot tell the
    // four apart.
    startMessage(bytes, eventWord(kUndecodedEventId))
        .put(t.status)
        .put(t.sessionId)
        .put(t.sessionType)
        .skip(1)
        .put(t.cycleIndex)
        .put(t.chipTicks)
        .put(t.mac)
        .put(t.superframe250us)
        .put(t.txMiniSlot250us)
        .put(t.rxMiniSlot250us)
        .put(t.roundTripFastTicks)
        .put(t.turnAroundFastTicks)
        .put(t.azimuth)
        .put(t.elevation)
        .put(t.aoaUncertainty)
        .put(t.azimuthPdoa)
        .put(t.elevationPdoa)
        .put(t.anchorTimeOffsetTicks)
        .put(t.snrCenter)
        .put(t.snrVertical)
        .put(t.snrHorizontal)
        .put(t.azimuthAlt1)
        .put(t.elevationAlt1)
        .put(t.rx1Status)
        .put(t.rx1RssiQuarterDb)
        .put(t.rx1SoiRssiQuarterDb)
        .put(t.rx2Status)
        .put(t.rx2RssiQuarterDb)
        .put(t.rx2SoiRssiQuarterDb)
        .put(t.cfoPpt)
        .put(t.winningTxAntennaMask)
        .put(t.firstPathIndexCenter)
        .put(t.firstPathIndexVertical)
        .put(t.firstPathIndexHorizontal);
    return bytes;
}

// Fills its array exactly: 8 bytes up to the gap's end, 48 of times, 4 of uncertainties, 24 of
// RSSI and 8 of MAC make 92, plus the 4-byte header word. Another field needs a larger array.
std::array<uint8_t, kPrefixSize + 96> encode(const RangeDebug &d) {
    std::array<uint8_t, kPrefixSize + 96> bytes{};
    auto w = startMessage(bytes, eventWord(kRangeDebugId));
    w.put(d.sessionId).put(d.sessionType).put(d.cycleIndex).put(d.deviceIndex).skip(2);
    for (uint64_t time : d.timesFastTicks) {
        w.put(time);
    }
    for (uint16_t u : d.rxUncertaintyFastTicks) {
        w.put(u);
    }
    for (int16_t rssi : d.rssiQuarterDb) {
        w.put(rssi);
    }
    w.put(d.mac);
    return bytes;
}

std::vector<uint8_t> encodeData(const Cir &c) {
    enum : uint16_t {
        kSessionId = 0x100,
        kSessionType = 0x101,
        kCycleIndex = 0x102,
        kDeviceIndex = 0x103,
        kMacAddress = 0x104,
        kNumPackets = 0x105,
        kPacketContainer = 0x106,
        kPacketType = 0x120,
        kRxChainMask = 0x121,
        kConnectionDescriptor = 0x122,
        kRxTimeStatus = 0x123,
        kCirBlocks = 0x124,
        kFirstPathIndex = 0x125,
        kRxStartTime = 0x126,
    };
    std::vector<uint8_t> out;
    putTlv(out, kSessionId, c.sessionId);
    putTlv(out, kSessionType, c.sessionType);
    putTlv(out, kCycleIndex, c.cycleIndex);
    putTlv(out, kDeviceIndex, c.deviceIndex);
    putTlv(out, kMacAddress, c.mac);
    putTlv(out, kNumPackets, uint16_t{1});
    // The container's value is one zero byte; the packet's own entries follow at the same level
    // and are not counted in its length.
    putTlv(out, kPacketContainer, uint8_t{0});
    putTlv(out, kPacketType, c.packetType);
    putTlv(out, kRxChainMask, c.rxChainMask);
    putTlvBytes(out, kConnectionDescriptor, c.connectionDescriptor);
    putTlvBytes(out, kRxTimeStatus, c.timeStatus);
    // Gathered apart from the output because the entry's length has to be written before its
    // value. Each chain adds 256 samples of 4 bytes, so three chains make 3072.
    std::vector<uint8_t> blocks;
    blocks.reserve(c.chains.size() * 1024);
    for (const auto &chain : c.chains) {
        for (const Sample &s : chain) {
            uint8_t sample[4];
            // On the wire the imaginary part comes first.
            lumo::bytes::writeLE(sample, s.imag);
            lumo::bytes::writeLE(sample + 2, s.real);
            blocks.insert(blocks.end(), sample, sample + 4);
        }
    }
    putTlvBytes(out, kCirBlocks, blocks);
    putTlv(out, kFirstPathIndex, c.firstPathIndexHundredths);
    putTlv(out, kRxStartTime, c.rxStartTicks);
    return out;
}

// Cuts data into messages of up to 108 payload bytes, the first giving 3 of them to version and
// size. For 300 bytes the segments carry 105, 108 and 87; for 105 bytes, 104 and 1. Empty or
// one-byte data yields a single first segment. The total size is sent in 16 bits, so data must
// stay within 65535 bytes.
std::vector<Segment> segments(uint8_t version, const std::vector<uint8_t> &data) {
    constexpr size_t kArea = 108;
    constexpr size_t kFirstHeader = 3; // version, total size
    std::vector<Segment> out;
    size_t done = 0;
    while (out.empty() || done < data.size()) {
        Segment s;
        const bool first = out.empty();
        size_t room = first ? kArea - kFirstHeader : kArea;
        if (first && data.size() >= 2) {
            room = std::min(room, data.size() - 1); // leave something for the last segment
        }
        const size_t n = std::min(room, data.size() - done);
        const bool last = !first && done + n == data.size();
        // 0 marks the first segment, 1 a middle one and 2 the last.
        const uint32_t segment = first ? 0 : last ? 2 : 1;
        lumo::bytes::writeLE(s.message.data() + kPrefixSize, eventWord(kCirId) | kMultipart | (segment << 17));
        size_t at = kPayloadOffset;
        if (first) {
            s.message[at] = version;
            lumo::bytes::writeLE(s.message.data() + at + 1, static_cast<uint16_t>(data.size()));
            at += kFirstHeader;
        }
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), n, s.message.begin() + at);
        // Counted from the header word, so the prefix is left out: a full segment has 4 + 108 =
        // 112.
        s.length = at + n - kPrefixSize;
        done += n;
        out.push_back(s);
        if (data.size() < 2) {
            break;
        }
    }
    return out;
}

// The three skipped bytes bring the fields to 12, and three windows of 32 bytes complete the
// 108-byte payload with no room left.
std::array<uint8_t, 128> encode(const AoaCir &c) {
    std::array<uint8_t, 128> bytes{};
    startMessage(bytes, eventWord(kUndecodedEventId))
        .put(c.version)
        .put(c.sessionId)
        .put(c.cycleIndex)
        .skip(3)
        .put(c.anchorTimeOffsetTicks)
        .samples(c.center)
        .samples(c.vertical)
        .samples(c.horizontal);
    return bytes;
}

// 12 bytes of fields and 32 of samples end exactly at the array's 64th byte.
std::array<uint8_t, 64> encode(const ToaCir &c) {
    std::array<uint8_t, 64> bytes{};
    startMessage(bytes, eventWord(kUndecodedEventId))
        .put(c.version)
        .put(c.sessionId)
        .put(c.cycleIndex)
        .put(c.antennaMask)
        .put(c.firstPathIndexHundredths)
        .put(c.anchorTimeOffsetTicks)
        .samples(c.samples);
    return bytes;
}

// The fields end after 36 payload bytes; the other 10 that kSuperframeLength counts stay zero.
std::array<uint8_t, 128> encode(const Superframe &s) {
    std::array<uint8_t, 128> bytes{};
    startMessage(bytes, eventWord(kUndecodedEventId))
        .put(s.status)
        .put(s.sessionId)
        .put(s.sessionType)
        .put(s.chipTicks)
        .put(s.cycleIndex)
        .put(s.mac)
        .put(s.intervalMs)
        .put(s.superframe250us)
        .put(s.txMiniSlot250us)
        .put(s.rxMiniSlot250us)
        .put(s.txPreamble)
        .put(s.rxPreamble)
        .put(s.numAccessSlots)
        .put(s.pollRxStatus)
        .put(s.pollRssiQuarterDb)
        .put(s.accessSlotIndex);
    return bytes;
}

} // namespace sim::messages
