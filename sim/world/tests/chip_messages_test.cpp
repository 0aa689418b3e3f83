// The simulator's chip messages against the layouts the chip writes (golden bytes typed from the
// layout tables: payload offset and little-endian bytes), then through the daemon's own decoders.
#include "chip_messages.h"

#include <gtest/gtest.h>

#include <cmath>

#include "LumoConversions.h"
#include "LumoRangingRecords.h"
#include "MessageHandlers/LumoCIRDecoder.h"
#include "MessageHandlers/LumoEvents.h"

namespace sim::messages {
namespace {

struct Field {
    size_t offset; // from the first payload byte
    // In the order they stand in the message, so multi-byte values are listed low byte first.
    std::vector<uint8_t> bytes;
};

// The header word at 16, the listed fields, and zero everywhere else (prefix included).
template <size_t N>
void expectLayout(const std::array<uint8_t, N> &message, std::vector<uint8_t> header, std::vector<Field> fields) {
    // Marks the bytes a field has claimed, so that the last loop can demand zero from the rest. A
    // value encoded at a place no field lists fails there.
    std::array<bool, N> named{};
    // The header word sits four bytes before the payload. The offset wraps as unsigned, and adding
    // kPayloadOffset wraps it back: 20 - 4 = 16.
    fields.push_back({static_cast<size_t>(-4), std::move(header)});
    for (const Field &f : fields) {
        for (size_t i = 0; i < f.bytes.size(); ++i) {
            const size_t at = kPayloadOffset + f.offset + i;
            // Stops before an out-of-range read. It leaves this helper only; the calling test goes
            // on.
            ASSERT_LT(at, N);
            // The cast prints the header's offset as -4 instead of a huge unsigned number.
            EXPECT_EQ(message[at], f.bytes[i]) << "payload offset " << static_cast<long>(f.offset) << " byte " << i;
            named[at] = true;
        }
    }
    for (size_t i = 0; i < N; ++i) {
        if (!named[i]) {
            EXPECT_EQ(message[i], 0) << "unnamed byte " << i;
        }
    }
}

// The whole message, prefix included, as the record constructors take it.
template <size_t N> std::vector<uint8_t> vec(const std::array<uint8_t, N> &a) { return {a.begin(), a.end()}; }
// Drops the prefix and starts at the header word, as the decoders expect. The length counts from
// the header word and by default reaches the end of the array; callers pass a shorter one when
// only part of the array is valid.
template <size_t N> std::vector<uint8_t> fromHeader(const std::array<uint8_t, N> &a, size_t length = N - kPrefixSize) {
    return {a.begin() + kPrefixSize, a.begin() + static_cast<std::ptrdiff_t>(kPrefixSize + length)};
}

// Shared by the layout test and the record test, so a value changed here has to change in both.
// Values such as 0x0102030405060708 have a different byte in each place, which exposes a wrong
// byte order or a shifted offset.
RangeResult sampleRangeResult() {
    RangeResult r;
    r.status = 3;
    r.sessionId = 0x1234;
    r.sessionType = 20;
    r.chipTicks = 0x0102030405060708;
    r.cycleIndex = 0x0A0B;
    r.deviceIndex = 2;
    r.tofPicoseconds = 10007;
    r.primaryAngle1 = 300;
    r.primaryAngle2 = 20;
    // In quarters of a dB: -244 stands for -61 dBm.
    r.rssiQuarterDb = -244;
    r.soiRssiQuarterDb = -248;
    r.cfoPpt = -5;
    r.tofUncertaintyPicoseconds = 100;
    r.hypothesisUncertainties = 0x00F1;
    r.azimuthPdoa = -37;
    r.elevationPdoa = 45;
    r.panId = 0x5555;
    r.anchorTimeOffsetTicks = 0x11223344;
    r.snrCenter = 25;
    r.snrVertical = 24;
    r.snrHorizontal = 23;
    r.alt1Angle1 = 7;
    r.alt1Angle2 = 8;
    r.mac = 0x020000000001;
    r.winningTxAntennaMask = 3;
    // In hundredths of a tap: 6412 stands for 64.12.
    r.firstPathIndexCenter = 6412;
    r.firstPathIndexVertical = 6450;
    r.firstPathIndexHorizontal = 6399;
    return r;
}

TEST(ChipMessages, RangeResultLayout) {
    // The header bytes read as the little-endian word 0xC201. Negative values appear in two's
    // complement, so -244 is 0xFF0C and is listed as 0C FF. Payload bytes 16 and 17 belong to no
    // listed field and must therefore be zero.
    expectLayout(encode(sampleRangeResult()), {0x01, 0xC2, 0, 0},
                 {{0, {0x03, 0x00}},
                  {2, {0x34, 0x12}},
                  {4, {0x14}},
                  {5, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
                  {13, {0x0B, 0x0A}},
                  {15, {0x02}},
                  {18, {0x17, 0x27, 0x00, 0x00}},
                  {22, {0x2C, 0x01}},
                  {24, {0x14, 0x00}},
                  {26, {0x0C, 0xFF}},
                  {28, {0x08, 0xFF}},
                  {30, {0xFB, 0xFF, 0xFF, 0xFF}},
                  {34, {0x64, 0x00}},
                  {36, {0xF1, 0x00}},
                  {38, {0xDB, 0xFF}},
                  {40, {0x2D, 0x00}},
                  {42, {0x55, 0x55}},
                  {44, {0x44, 0x33, 0x22, 0x11}},
                  {48, {25, 24, 23}},
                  {51, {0x07, 0x00}},
                  {53, {0x08, 0x00}},
                  {55, {0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}},
                  {63, {0x03}},
                  {64, {0x0C, 0x19}},
                  {66, {0x32, 0x19}},
                  {68, {0xFF, 0x18}}});
}

// Sends the same sample through the daemon's constructor, which checks the conversion of units as
// well as the offsets.
TEST(ChipMessages, RangeResultThroughTheRecordConstructor) {
    const lumo::RangeResult r(lumo::RangeResultSource::Firmware, 9, vec(encode(sampleRangeResult())), 12.5);
    const Lumo::RangeResultEvent &e = r.rangeResultEvent;
    EXPECT_EQ(r.macAddress, 0x020000000001u);
    EXPECT_EQ(e.sessionStatus, 3);
    EXPECT_EQ(e.sessionId, 0x1234);
    EXPECT_EQ(e.sessionType, 20);
    // Chip ticks run at 38.4 MHz, so dividing by 3.84e7 gives seconds.
    EXPECT_DOUBLE_EQ(e.timestampSec, 0x0102030405060708 / 3.84e7);
    EXPECT_EQ(e.cycleIndex, 0x0A0B);
    EXPECT_EQ(e.deviceIndex, 2);
    EXPECT_DOUBLE_EQ(e.tofPicosec, 10007);
    EXPECT_DOUBLE_EQ(e.rangeMeters, picosecondsToMeters(10007));
    // The sample does set a second pair of angles, 7 and 8, yet a single hypothesis is expected.
    ASSERT_EQ(e.aoaHypotheses.size(), 1u); // alt1 dropped
    double az = 0;
    double el = 0;
    // The expected angles come from the shared conversion, so this checks that 300 and 20 reach it
    // in the right order, not the conversion's own arithmetic.
    sphericalToAzEl(az, el, 300, 20);
    EXPECT_DOUBLE_EQ(e.aoaHypotheses[0].azimuthDeg, az);
    EXPECT_DOUBLE_EQ(e.aoaHypotheses[0].elevationDeg, el);
    EXPECT_DOUBLE_EQ(e.aoaHypotheses[0].rawUncertaintyMetric, 1 / 15.0);
    // -244 / 4 = -61, and -248 / 4 = -62 on the next line.
    EXPECT_DOUBLE_EQ(e.rssiDbm, -61);
    EXPECT_DOUBLE_EQ(e.soiRssiDbm, -62);
    EXPECT_EQ(e.aoaFirstPathSnrCenterDb, 25);
    EXPECT_EQ(e.aoaFirstPathSnrVerticalDb, 24);
    EXPECT_EQ(e.aoaFirstPathSnrHorizontalDb, 23);
    EXPECT_DOUBLE_EQ(e.carrierFrequencyOffsetPpt, -5);
    EXPECT_DOUBLE_EQ(e.tofUncertaintyPicosec, 100);
    EXPECT_EQ(e.azimuthPdoaDeg, -37);
    EXPECT_EQ(e.elevationPdoaDeg, 45);
    EXPECT_EQ(e.panId, 0x5555);
    // 0x11223344 is 287454020 ticks, or about 7.49 seconds.
    EXPECT_DOUBLE_EQ(*e.anchorTimeOffsetSec, 0x11223344 / 3.84e7);
    EXPECT_EQ(e.winningTxAntennaMask, 3);
    EXPECT_DOUBLE_EQ(*e.aoaFirstPathIndexCenter, 64.12);
    EXPECT_DOUBLE_EQ(*e.aoaFirstPathIndexVertical, 64.5);
    EXPECT_DOUBLE_EQ(*e.aoaFirstPathIndexHorizontal, 63.99);
}

// Holds values for both receptions, which differ in status and strength so that a mix-up of the
// two shows.
Timestamps sampleTimestamps() {
    Timestamps t;
    t.status = 4;
    t.sessionId = 0x1234;
    t.sessionType = 17;
    t.cycleIndex = 0x0A0B;
    t.chipTicks = 0x0102030405060708;
    t.mac = 0x020000000001;
    t.superframe250us = 400;
    t.txMiniSlot250us = 4;
    t.rxMiniSlot250us = 5;
    t.roundTripFastTicks = 0x1122334455667788;
    // The upper half is zero on purpose: the layout still lists all eight bytes, so a field
    // written too narrow or too wide is noticed at its neighbours.
    t.turnAroundFastTicks = 0x0000000077665544;
    t.azimuth = 300;
    t.elevation = 20;
    t.aoaUncertainty = 0x00F1;
    t.azimuthPdoa = -37;
    t.elevationPdoa = 45;
    t.anchorTimeOffsetTicks = 0x11223344;
    t.snrCenter = 25;
    t.snrVertical = 24;
    // Negative here, unlike in the range result, to show that the byte is signed: -23 is 0xE9.
    t.snrHorizontal = -23;
    t.azimuthAlt1 = 7;
    t.elevationAlt1 = 8;
    t.rx1Status = 0x11;
    t.rx1RssiQuarterDb = -244;
    t.rx1SoiRssiQuarterDb = -248;
    t.rx2Status = 0x12;
    t.rx2RssiQuarterDb = -250;
    t.rx2SoiRssiQuarterDb = -252;
    t.cfoPpt = -5;
    t.winningTxAntennaMask = 3;
    t.firstPathIndexCenter = 6412;
    t.firstPathIndexVertical = 6450;
    t.firstPathIndexHorizontal = 6399;
    return t;
}

TEST(ChipMessages, TimestampLayoutAndRecord) {
    // Encoded once and used for both the layout and the record, so the two halves judge the same
    // bytes.
    const auto message = encode(sampleTimestamps());
    // The AOA, TOA and superframe tests expect this same header, so the header word alone does not
    // tell these messages apart. Payload byte 5 is not listed and must be zero.
    expectLayout(message, {0x0A, 0xC2, 0, 0},
                 {{0, {0x04, 0x00}},
                  {2, {0x34, 0x12}},
                  {4, {0x11}},
                  {6, {0x0B, 0x0A}},
                  {8, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
                  {16, {0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}},
                  {24, {0x90, 0x01}},
                  {26, {0x04}},
                  {27, {0x05}},
                  {28, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
                  {36, {0x44, 0x55, 0x66, 0x77, 0x00, 0x00, 0x00, 0x00}},
                  {44, {0x2C, 0x01}},
                  {46, {0x14, 0x00}},
                  {48, {0xF1, 0x00}},
                  {50, {0xDB, 0xFF}},
                  {52, {0x2D, 0x00}},
                  {54, {0x44, 0x33, 0x22, 0x11}},
                  {58, {25}},
                  {59, {24}},
                  {60, {0xE9}},
                  {61, {0x07, 0x00}},
                  {63, {0x08, 0x00}},
                  {65, {0x11}},
                  {66, {0x0C, 0xFF}},
                  {68, {0x08, 0xFF}},
                  {70, {0x12}},
                  {71, {0x06, 0xFF}},
                  {73, {0x04, 0xFF}},
                  {75, {0xFB, 0xFF, 0xFF, 0xFF}},
                  {79, {0x03}},
                  {80, {0x0C, 0x19}},
                  {82, {0x32, 0x19}},
                  {84, {0xFF, 0x18}}});

    const lumo::RangeTimestampEvent e(9, vec(message), 3.5);
    EXPECT_EQ(e.eventSource(), lumo::RangeTimestampEvent::Source::Local);
    EXPECT_EQ(static_cast<int>(e.errorCode), 4);
    EXPECT_EQ(e.timestamps.cycleIndex, 0x0A0B);
    // The two durations stay in raw ticks in the record, so no conversion is expected.
    EXPECT_EQ(e.timestamps.roundTripTime, 0x1122334455667788u);
    EXPECT_EQ(e.timestamps.turnAroundTime, 0x77665544u);
    // The record keeps the message whole, prefix included.
    EXPECT_EQ(e.rawLocalEvent, vec(message));
}

TEST(ChipMessages, RangeDebugLayoutAndDecoder) {
    RangeDebug d;
    d.sessionId = 0x1234;
    d.sessionType = 17;
    d.cycleIndex = 0x0A0B;
    d.deviceIndex = 1;
    d.timesFastTicks = {0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606};
    d.rxUncertaintyFastTicks = {0x0707, 0x0808};
    // Twelve different values, from -200 down to -211, so that a swapped or skipped entry shows.
    for (size_t i = 0; i < d.rssiQuarterDb.size(); ++i) {
        d.rssiQuarterDb[i] = static_cast<int16_t>(-200 - static_cast<int>(i));
    }
    d.mac = 0x020000000001;
    const auto message = encode(d);
    // The six times stand eight bytes apart, but just their two low bytes are listed; expectLayout
    // requires the upper six to be zero.
    std::vector<Field> fields = {{0, {0x34, 0x12}},
                                 {2, {0x11}},
                                 {3, {0x0B, 0x0A}},
                                 {5, {0x01}},
                                 {8, {0x01, 0x01}},
                                 {16, {0x02, 0x02}},
                                 {24, {0x03, 0x03}},
                                 {32, {0x04, 0x04}},
                                 {40, {0x05, 0x05}},
                                 {48, {0x06, 0x06}},
                                 {56, {0x07, 0x07}},
                                 {58, {0x08, 0x08}},
                                 {84, {0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}}};
    for (uint8_t i = 0; i < 12; ++i) {
        // -200 is 0xFF38, and the last value, -211, is 0xFF2D, so the high byte stays 0xFF
        // throughout. The entries fill offsets 60 to 83, right up to the MAC address.
        fields.push_back({static_cast<size_t>(60 + 2 * i), {static_cast<uint8_t>(0x38 - i), 0xFF}}); // -200 - i
    }
    expectLayout(message, {0x04, 0xC2, 0, 0}, fields);

    const Lumo::RangeDebugEvent e = Lumo::decodeRangeDebugEvent(fromHeader(message));
    EXPECT_EQ(e.sessionId, 0x1234);
    EXPECT_EQ(e.cycleIndex, 0x0A0B);
    EXPECT_EQ(e.deviceIndex, 1);
    EXPECT_EQ(e.macAddress, 0x020000000001u);
    // Fast ticks run at 9.984e11 per second, which is 26000 to one chip tick.
    EXPECT_DOUBLE_EQ(e.txTime1Sec, 0x0101 / 9.984e11);
    EXPECT_DOUBLE_EQ(e.rxTime3Sec, 0x0606 / 9.984e11);
    EXPECT_DOUBLE_EQ(e.rxTimeUncertainty2Sec, 0x0808 / 9.984e11);
    EXPECT_DOUBLE_EQ(e.rssiDbm[0], -50);
    // The last entry is -211, and -211 / 4 = -52.75.
    EXPECT_DOUBLE_EQ(e.rssiDbm[11], -52.75);
}

TEST(ChipMessages, AoaAndToaCirLayoutsAndRecords) {
    AoaCir a;
    a.version = 1;
    a.sessionId = 0x1234;
    a.cycleIndex = 0x0A0B;
    a.anchorTimeOffsetTicks = 0x11223344;
    for (int i = 0; i < 8; ++i) {
        // The centre has both parts, the vertical antenna just a real part and the horizontal just
        // an imaginary one. Swapped antennas or swapped parts therefore give different bytes.
        a.center[i] = {static_cast<int16_t>(0x100 + i), static_cast<int16_t>(-1 - i)};
        a.vertical[i] = {static_cast<int16_t>(0x200 + i), 0};
        a.horizontal[i] = {0, static_cast<int16_t>(0x300 + i)};
    }
    const auto aoa = encode(a);
    // Payload bytes 5 to 7 are not listed and must be zero; the TOA message below has its antenna
    // mask and first path index there.
    std::vector<Field> fields = {{0, {0x01}}, {1, {0x34, 0x12}}, {3, {0x0B, 0x0A}}, {8, {0x44, 0x33, 0x22, 0x11}}};
    for (uint8_t i = 0; i < 8; ++i) {
        // Four bytes a sample, real part first, each part low byte first. For i = 2 the real part
        // 0x102 is 02 01 and the imaginary part -3 is FD FF. Eight samples take 32 bytes, which
        // puts the antennas at 12, 44 and 76.
        fields.push_back({12u + 4u * i, {i, 0x01, static_cast<uint8_t>(0xFF - i), 0xFF}});
        fields.push_back({44u + 4u * i, {i, 0x02, 0x00, 0x00}});
        fields.push_back({76u + 4u * i, {0x00, 0x00, i, 0x03}});
    }
    expectLayout(aoa, {0x0A, 0xC2, 0, 0}, fields);
    const lumo::AOACIRDataEvent ae(9, vec(aoa), 1.0);
    EXPECT_EQ(ae.version, 1);
    EXPECT_EQ(ae.sessionId, 0x1234);
    EXPECT_EQ(ae.cycleIndex, 0x0A0B);
    EXPECT_DOUBLE_EQ(ae.anchorTimeOffsetSec, 0x11223344 / 3.84e7);
    EXPECT_EQ(ae.centerSamples[7].real, 0x107);
    // -1 - 7 = -8, which also shows that the sign survives decoding.
    EXPECT_EQ(ae.centerSamples[7].imag, -8);
    EXPECT_EQ(ae.verticalSamples[3].real, 0x203);
    EXPECT_EQ(ae.horizontalSamples[5].imag, 0x305);

    ToaCir t;
    t.version = 2;
    t.sessionId = 0x1234;
    t.cycleIndex = 0x0A0B;
    t.antennaMask = 0x04;
    t.firstPathIndexHundredths = 6412;
    t.anchorTimeOffsetTicks = 0x11223344;
    for (int i = 0; i < 8; ++i) {
        // Real and imaginary parts share their low byte and differ in the high one, 1 against 2,
        // which is what reveals a swap.
        t.samples[i] = {static_cast<int16_t>(0x100 + i), static_cast<int16_t>(0x200 + i)};
    }
    const auto toa = encode(t);
    fields = {{0, {0x02}}, {1, {0x34, 0x12}}, {3, {0x0B, 0x0A}},
              {5, {0x04}}, {6, {0x0C, 0x19}}, {8, {0x44, 0x33, 0x22, 0x11}}};
    for (uint8_t i = 0; i < 8; ++i) {
        fields.push_back({12u + 4u * i, {i, 0x01, i, 0x02}});
    }
    expectLayout(toa, {0x0A, 0xC2, 0, 0}, fields);
    const lumo::TOACIRDataEvent te(9, vec(toa), 1.0);
    EXPECT_EQ(te.antennaMask, 4);
    // 6412 hundredths of a tap.
    EXPECT_DOUBLE_EQ(te.firstPathIndex, 64.12);
    EXPECT_EQ(te.samples[6].real, 0x106);
    EXPECT_EQ(te.samples[6].imag, 0x206);
}

TEST(ChipMessages, SuperframeLayoutAndDecoder) {
    Superframe s;
    // Zero, so the layout below does not list it; its bytes are still checked as unnamed ones.
    s.status = 0;
    s.sessionId = 0x1234;
    s.sessionType = 20;
    s.chipTicks = 0x0102030405060708;
    s.cycleIndex = 0x0A0B;
    s.mac = 0x020000000001;
    s.intervalMs = 100;
    s.superframe250us = 400;
    s.txMiniSlot250us = 4;
    s.rxMiniSlot250us = 5;
    s.txPreamble = 1;
    s.rxPreamble = 2;
    s.numAccessSlots = 6;
    s.pollRxStatus = 17;
    s.pollRssiQuarterDb = -244;
    s.accessSlotIndex = 3;
    const auto message = encode(s);
    // Fields follow each other without padding, so multi-byte values such as the ticks at 5 and
    // the MAC address at 15 start at odd offsets.
    expectLayout(message, {0x0A, 0xC2, 0, 0},
                 {{2, {0x34, 0x12}},
                  {4, {0x14}},
                  {5, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
                  {13, {0x0B, 0x0A}},
                  {15, {0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}},
                  {23, {0x64, 0x00}},
                  {25, {0x90, 0x01}},
                  {27, {0x04}},
                  {28, {0x05}},
                  {29, {0x01}},
                  {30, {0x02}},
                  {31, {0x06}},
                  {32, {0x11}},
                  {33, {0x0C, 0xFF}},
                  {35, {0x03}}});
    // Passes kSuperframeLength bytes from the header word instead of the rest of the array.
    const Lumo::SlaveSFCompleteEvent e = Lumo::decodeSuperframeCompleteEvent(fromHeader(message, kSuperframeLength));
    EXPECT_EQ(e.sessionId, 0x1234);
    EXPECT_EQ(e.sessionType, 20);
    EXPECT_DOUBLE_EQ(e.timestampSec, 0x0102030405060708 / 3.84e7);
    EXPECT_EQ(e.macAddress, 0x020000000001u);
    EXPECT_EQ(e.intervalMs, 100);
    EXPECT_EQ(e.superframeSize250us, 400);
    EXPECT_EQ(e.rxPreamble, 2);
    EXPECT_EQ(e.numAccessSlots, 6);
    EXPECT_DOUBLE_EQ(e.pollRssiDbm, -61);
    EXPECT_EQ(e.accessSlotIndex, 3);
}

// Shared by the data and segment tests, which count on the sizes chosen here: 24 and 48 bytes and
// two chains of 256 samples.
Cir sampleCir() {
    Cir c;
    c.sessionId = 0x1234;
    c.sessionType = 17;
    c.cycleIndex = 0x0A0B;
    c.deviceIndex = 1;
    c.mac = 0x020000000001;
    c.packetType = 2;
    // Two bits set, matching the two chains filled in below.
    c.rxChainMask = 0x05;
    c.connectionDescriptor = std::vector<uint8_t>(24, 0xCD);
    c.timeStatus = std::vector<uint8_t>(48, 0x75);
    c.chains.resize(2);
    for (int i = 0; i < 256; ++i) {
        // The imaginary part is the negated real part here and a constant 7 in the other chain,
        // whose real parts start at 1000, so neither parts nor chains can be confused unnoticed.
        c.chains[0][i] = {static_cast<int16_t>(i), static_cast<int16_t>(-i)};
        c.chains[1][i] = {static_cast<int16_t>(1000 + i), 7};
    }
    c.firstPathIndexHundredths = 6412;
    c.rxStartTicks = 0x0102030405060708;
    return c;
}

// The data's elements (tag, length, value) in order, and the samples imaginary part first.
TEST(ChipMessages, CirDataLayout) {
    const std::vector<uint8_t> data = encodeData(sampleCir());
    // Each element has a two-byte tag and a two-byte length, both low byte first, then its value.
    // The session id is thus tag 0x0100, length 2, value 0x1234.
    const std::vector<uint8_t> head = {
        0x00, 0x01, 0x02, 0x00, 0x34, 0x12,                                     // session id
        0x01, 0x01, 0x01, 0x00, 0x11,                                           // session type
        0x02, 0x01, 0x02, 0x00, 0x0B, 0x0A,                                     // cycle index
        0x03, 0x01, 0x01, 0x00, 0x01,                                           // device index
        0x04, 0x01, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, // MAC address
        0x05, 0x01, 0x02, 0x00, 0x01, 0x00,                                     // one packet
        0x06, 0x01, 0x01, 0x00, 0x00,                                           // its container
        0x20, 0x01, 0x01, 0x00, 0x02,                                           // packet type
        0x21, 0x01, 0x01, 0x00, 0x05,                                           // chain mask
        0x22, 0x01, 0x18, 0x00,                                                 // 24-byte descriptor
    };
    // Keeps the iterators of the next comparison inside the data.
    ASSERT_GT(data.size(), head.size());
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    // Walks the data element by element from here; it now stands behind the 24 descriptor bytes,
    // at the next tag.
    size_t at = head.size() + 24;
    // Tag 0x0123 with length 0x30, the 48 bytes of time status.
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + at, data.begin() + at + 4),
              (std::vector<uint8_t>{0x23, 0x01, 0x30, 0}));
    at += 4 + 48;
    // Length 0x0800 is 2048: two chains of 256 samples at four bytes each.
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + at, data.begin() + at + 4),
              (std::vector<uint8_t>{0x24, 0x01, 0x00, 0x08}));
    at += 4;
    // Sample 3 of chain 0: imaginary -3, then real 3.
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + at + 12, data.begin() + at + 16),
              (std::vector<uint8_t>{0xFD, 0xFF, 0x03, 0x00}));
    at += 2048;
    // The first path index 6412 (0x190C) and the eight bytes of start ticks. Comparing up to the
    // end of the data also proves that nothing follows them.
    const std::vector<uint8_t> tail = {0x25, 0x01, 0x02, 0x00, 0x0C, 0x19, 0x26, 0x01, 0x08,
                                       0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + at, data.end()), tail);
}

// Segments: header words with the multipart flag and segment numbers, the first with version
// and size, the valid lengths; then the daemon's collector completes the event from them.
TEST(ChipMessages, CirSegmentsThroughTheCollector) {
    const std::vector<uint8_t> data = encodeData(sampleCir());
    const std::vector<Segment> parts = segments(2, data);
    // A segment holds up to 112 bytes from the header word on. The first loses 4 to the header and
    // 3 to version and size, leaving 105; the others carry 108. Adding 107 rounds the division up:
    // 2205 bytes of data make 1 + 20 = 21 segments.
    ASSERT_EQ(parts.size(), 1 + (data.size() - 105 + 107) / 108);
    size_t carried = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Segment &s = parts[i];
        const uint32_t word = s.message[16] | s.message[17] << 8 | s.message[18] << 16 | s.message[19] << 24;
        // Not a running count: 0 marks the first segment, 1 each one in the middle and 2 the last.
        const uint32_t segment = i == 0 ? 0 : i + 1 == parts.size() ? 2 : 1;
        // The segment number starts at bit 17, just above the multipart flag, so the words are
        // 0x0001C205, 0x0003C205 and 0x0005C205.
        EXPECT_EQ(word, 0x0001C205u | segment << 17) << i;
        // Adds up the data bytes without header, version and size; the sum is compared with the
        // size of the data after the loop.
        carried += s.length - 4 - (i == 0 ? 3 : 0);
        EXPECT_LE(s.length, 112u);
        // Behind the valid length the message must be zero, which matters for a last segment that
        // is not full.
        for (size_t j = kPrefixSize + s.length; j < s.message.size(); ++j) {
            EXPECT_EQ(s.message[j], 0) << i << " " << j;
        }
    }
    // The version passed to segments, followed by the total data size as 16 bits, low byte first.
    EXPECT_EQ(parts[0].message[20], 2);
    EXPECT_EQ(parts[0].message[21] | parts[0].message[22] << 8, static_cast<int>(data.size()));
    EXPECT_EQ(carried, data.size());

    LumoCIRDecoder collector(0);
    std::optional<Lumo::RangeCIREvent> event;
    for (size_t i = 0; i < parts.size(); ++i) {
        // One collector takes the segments in order and keeps what it has gathered between calls,
        // so the event may appear on the last call and no sooner.
        event = collector.getBufferedCIREvent(fromHeader(parts[i].message, parts[i].length));
        EXPECT_EQ(event.has_value(), i + 1 == parts.size()) << i;
    }
    // Stops the test here, as the lines below read through the optional.
    ASSERT_TRUE(event);
    EXPECT_EQ(event->sessionId, 0x1234);
    EXPECT_EQ(event->sessionType, 17);
    EXPECT_EQ(event->cycleIndex, 0x0A0B);
    EXPECT_EQ(event->macAddress, 0x020000000001u);
    ASSERT_EQ(event->packets.size(), 1u);
    const Lumo::RangeCIRPacket &p = event->packets[0];
    EXPECT_EQ(p.packetType, 2);
    EXPECT_EQ(p.rxChainBitMask, 5);
    EXPECT_EQ(p.connectionDescriptor.size(), 24u);
    EXPECT_EQ(p.timeStatus.size(), 48u);
    ASSERT_EQ(p.cir.size(), 2u);
    // The samples travel with the imaginary part first; the opposite signs show that the decoder
    // puts the parts back in their places.
    EXPECT_EQ(p.cir[0][200].real, 200);
    EXPECT_EQ(p.cir[0][200].imag, -200);
    // 1000 + 255, the last sample of the second chain.
    EXPECT_EQ(p.cir[1][255].real, 1255);
    EXPECT_DOUBLE_EQ(*p.firstPathIndex, 64.12);
    EXPECT_DOUBLE_EQ(*p.rxStartTime, 0x0102030405060708 / 3.84e7);

    // Short data still has a first and a last segment.
    EXPECT_EQ(segments(2, {1, 2}).size(), 2u);
    // Empty data is the exception: it has no last segment, just the first.
    EXPECT_EQ(segments(2, {}).size(), 1u);
}

} // namespace
} // namespace sim::messages
