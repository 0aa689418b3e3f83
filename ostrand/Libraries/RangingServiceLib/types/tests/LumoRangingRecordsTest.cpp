/*
 * Checks the decoding of chip messages into ranging records and the log lines printed from them.
 * The messages are built byte by byte at payload offsets, with values chosen so that a wrong
 * offset, width, sign or scale shows up in an expectation. Length limits are tested one byte below
 * the minimum, and for some records exactly at it. The log tests capture output in a sink, and
 * where that sink is created matters, because building a range result already logs its hypotheses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "LumoConversions.h"
#include "LumoRangingRecords.h"
#include "platform/log.h"

using namespace lumo;

namespace {

using Bytes = std::vector<uint8_t>;

// A 128-byte chip message as a supervisor report carries it; fields at payload offsets.
class ChipMessage {
public:
    // Bytes that are not set stay zero. The size can be reduced to build a message that just fits
    // its record.
    explicit ChipMessage(size_t size = 128) : fBytes(size, 0) {}
    // Writes the value with its lowest byte first, over as many bytes as T has, which is why
    // callers spell out the type. The conversion to unsigned keeps the two's complement bits: -300
    // as int16_t becomes 0xFED4, stored as D4 FE. A field that runs past the end makes at() throw
    // instead of writing outside the buffer.
    template <class T> ChipMessage &set(size_t payloadOffset, T value) {
        const auto u = static_cast<std::make_unsigned_t<T>>(value);
        for (size_t i = 0; i < sizeof(T); ++i) {
            fBytes.at(kChipPayloadOffset + payloadOffset + i) = static_cast<uint8_t>(u >> (8 * i));
        }
        return *this;
    }
    // Returns a reference into this object. On a temporary message it is valid only until the end
    // of the full expression, so callers use it within that expression or copy it into a Bytes.
    const Bytes &bytes() const { return fBytes; }

private:
    Bytes fBytes;
};

// A complete, valid range result in which the caller chooses only the uncertainty word, and with
// it which hypotheses survive. Tests that need one field changed call set again on the returned
// message, which overwrites the bytes in place.
ChipMessage rangeResultMessage(uint16_t uncertaintyWord) {
    ChipMessage m;
    m.set<uint16_t>(0, 0)                         // status SUCCESS
        .set<uint16_t>(2, 0x0A0B)                 // session id
        .set<uint8_t>(4, 1)                       // session type
        .set<uint64_t>(5, 38400000ull * 2)        // 2 s of chip ticks
        .set<uint16_t>(13, 77)                    // cycle index
        .set<uint8_t>(15, 3)                      // device index
        .set<int32_t>(18, 1000)                   // time of flight, ps
        .set<int16_t>(22, 0)                      // primary phi
        .set<int16_t>(24, 30)                     // primary theta
        .set<int16_t>(26, -300)                   // RSSI, quarter dB
        .set<int16_t>(28, -320)                   // SOI RSSI
        .set<int32_t>(30, -4000)                  // CFO, ppt
        .set<uint16_t>(34, 55)                    // ToF uncertainty
        .set<uint16_t>(36, uncertaintyWord)       //
        .set<int16_t>(38, -12)                    // azimuth PDOA
        .set<int16_t>(40, 34)                     // elevation PDOA
        .set<uint16_t>(42, 0xBEEF)                // PAN id
        .set<uint32_t>(44, 384)                   // anchor offset, ticks
        .set<int8_t>(48, -5)                      // SNR center
        .set<int8_t>(49, 6)                       // SNR vertical
        .set<int8_t>(50, 7)                       // SNR horizontal
        .set<int16_t>(51, 90)                     // alt1 phi
        .set<int16_t>(53, 30)                     // alt1 theta
        .set<uint64_t>(55, 0x1122334455667788ull) // MAC address
        .set<uint8_t>(63, 0x05)                   // winning mask
        .set<uint16_t>(64, 1234)                  // first path center
        .set<uint16_t>(66, 200)                   // first path vertical
        .set<uint16_t>(68, 5);                    // first path horizontal
    return m;
}

// The word 0x0033 gives both hypotheses uncertainty 3, so no angle-related optional is empty and
// the whole event can be compared.
TEST(RangeResult, FieldsFromTheChipMessage) {
    const RangeResult r(RangeResultSource::Firmware, 9, rangeResultMessage(0x0033).bytes(), 123.5);
    EXPECT_EQ(r.source(), RangeResultSource::Firmware);
    EXPECT_EQ(r.ticketId, 9);
    EXPECT_EQ(r.hostAbsoluteTime, 123.5);
    EXPECT_EQ(r.macAddress, 0x1122334455667788ull);
    // These members have no source in the chip message, so they must keep their defaults.
    EXPECT_FALSE(r.rfChannel || r.hostContinuousTime || r.rangeOutlierCheckEnabled);
    EXPECT_TRUE(r.zoneProbabilities.empty());

    const Lumo::RangeResultEvent &e = r.rangeResultEvent;
    EXPECT_EQ(e.sessionStatus, 0);
    EXPECT_EQ(e.sessionId, 0x0A0B);
    EXPECT_EQ(e.sessionType, 1);
    // The chip clock runs at 38400000 ticks per second, so the 76800000 ticks in the message are 2
    // s.
    EXPECT_DOUBLE_EQ(e.timestampSec, 2.0);
    EXPECT_EQ(e.cycleIndex, 77);
    EXPECT_EQ(e.deviceIndex, 3);
    EXPECT_EQ(e.deviceMacAddress, 0x1122334455667788ull);
    EXPECT_EQ(e.tofPicosec, 1000.0);
    EXPECT_DOUBLE_EQ(e.rangeMeters, picosecondsToMeters(1000.0));
    // Both power fields count quarter units: -300 * 0.25 = -75 and -320 * 0.25 = -80.
    EXPECT_EQ(e.rssiDbm, -75.0);
    EXPECT_EQ(e.soiRssiDbm, -80.0);
    EXPECT_EQ(e.carrierFrequencyOffsetPpt, -4000.0);
    EXPECT_EQ(e.tofUncertaintyPicosec, 55.0);
    EXPECT_EQ(e.azimuthPdoaDeg, -12.0);
    EXPECT_EQ(e.elevationPdoaDeg, 34.0);
    EXPECT_EQ(e.panId, 0xBEEF);
    // 384 ticks / 38400000 per second = 1e-5 s.
    EXPECT_DOUBLE_EQ(*e.anchorTimeOffsetSec, 1e-5);
    EXPECT_EQ(e.aoaFirstPathSnrCenterDb, -5.0);
    EXPECT_EQ(e.aoaFirstPathSnrVerticalDb, 6.0);
    EXPECT_EQ(e.aoaFirstPathSnrHorizontalDb, 7.0);
    EXPECT_EQ(e.winningTxAntennaMask, 0x05);
    // First-path indices are sent in hundredths: 1234, 200 and 5 become 12.34, 2.0 and 0.05.
    EXPECT_DOUBLE_EQ(*e.aoaFirstPathIndexCenter, 12.34);
    EXPECT_DOUBLE_EQ(*e.aoaFirstPathIndexVertical, 2.0);
    EXPECT_DOUBLE_EQ(*e.aoaFirstPathIndexHorizontal, 0.05);
    EXPECT_FALSE(e.rangeUncMeters || e.fieldOfViewConfidence);

    // Spherical (0, 30) and (90, 30) become azimuth/elevation (30, 0) and (0, -30).
    ASSERT_EQ(e.aoaHypotheses.size(), 2u);
    // The same 30-degree tilt appears as azimuth when the first angle is 0 and as negative
    // elevation when it is 90. The tolerance absorbs the rounding of the trigonometry.
    EXPECT_NEAR(e.aoaHypotheses[0].azimuthDeg, 30.0, 1e-9);
    EXPECT_NEAR(e.aoaHypotheses[0].elevationDeg, 0.0, 1e-9);
    EXPECT_NEAR(e.aoaHypotheses[1].azimuthDeg, 0.0, 1e-9);
    EXPECT_NEAR(e.aoaHypotheses[1].elevationDeg, -30.0, 1e-9);
    // Nibble 3 of 15 steps gives 0.2.
    EXPECT_DOUBLE_EQ(e.aoaHypotheses[0].rawUncertaintyMetric, 0.2);
    EXPECT_FALSE(e.aoaHypotheses[0].measEngAzimuthUncertaintyDegrees);
}

// Covers the four combinations of usable and invalid nibbles. In 0x003F the primary is invalid, so
// the alternative with angles (90, 30) comes first and its azimuth is 0. In 0x0000 both are kept,
// since zero is a valid uncertainty and not a missing one.
TEST(RangeResult, UncertaintyNibblesChooseTheHypotheses) {
    struct Case {
        uint16_t word;
        size_t hypotheses;
        double firstAzimuth; // of the first kept hypothesis
        double firstUncertainty;
    };
    const Case cases[] = {
        {0x00FF, 0, 0, 0},
        {0x00F3, 1, 30.0, 0.2},
        {0x003F, 1, 0.0, 0.2},
        {0x0000, 2, 30.0, 0.0},
    };
    for (const Case &c : cases) {
        // Names the failing case by its word, printed in decimal: 0x00F3 appears as 243.
        SCOPED_TRACE(c.word);
        const RangeResult r(RangeResultSource::Firmware, 1, rangeResultMessage(c.word).bytes(), 0);
        const Lumo::RangeResultEvent &e = r.rangeResultEvent;
        // An ASSERT, because the checks at the end of the loop index the list and must not run
        // when the count is wrong.
        ASSERT_EQ(e.aoaHypotheses.size(), c.hypotheses);
        const bool angles = c.hypotheses > 0;
        // The nine optionals that depend on an angle being found must be filled or empty together,
        // even if only one hypothesis is kept.
        for (const auto *value :
             {&e.azimuthPdoaDeg, &e.elevationPdoaDeg, &e.anchorTimeOffsetSec, &e.aoaFirstPathSnrCenterDb,
              &e.aoaFirstPathSnrVerticalDb, &e.aoaFirstPathSnrHorizontalDb, &e.aoaFirstPathIndexCenter,
              &e.aoaFirstPathIndexVertical, &e.aoaFirstPathIndexHorizontal}) {
            EXPECT_EQ(value->has_value(), angles);
        }
        // Power, frequency offset and range do not depend on the angles and must survive the case
        // without hypotheses.
        EXPECT_EQ(e.rssiDbm, -75.0);
        EXPECT_EQ(e.carrierFrequencyOffsetPpt, -4000.0);
        EXPECT_GT(e.rangeMeters, 0.0);
        if (angles) {
            EXPECT_NEAR(e.aoaHypotheses[0].azimuthDeg, c.firstAzimuth, 1e-9);
            EXPECT_DOUBLE_EQ(e.aoaHypotheses[0].rawUncertaintyMetric, c.firstUncertainty);
        }
    }
}

// The sink has to exist before the result is built, because the notices are written during
// decoding. They show the angles as sent, (0, 30) and (90, 30), not the converted ones.
TEST(RangeResult, IgnoredHypothesesAreLoggedWithTheirRawAngles) {
    platform::log::CaptureSink sink;
    const RangeResult r(RangeResultSource::Firmware, 1, rangeResultMessage(0x00FF).bytes(), 0);
    EXPECT_TRUE(
        sink.contains(platform::log::Level::Default, "Ignoring AOA hypothesis primary with az 0 el 30 intunc 15"));
    EXPECT_TRUE(
        sink.contains(platform::log::Level::Default, "Ignoring AOA hypothesis alt1 with az 90 el 30 intunc 15"));
}

// The time of flight is a signed field, and a negative one must be neither clamped nor read as a
// large unsigned number: -100 ps gives about -0.03 m.
TEST(RangeResult, NegativeTimeOfFlightGivesANegativeRange) {
    const RangeResult r(RangeResultSource::Firmware, 1, rangeResultMessage(0).set<int32_t>(18, -100).bytes(), 0);
    EXPECT_LT(r.rangeResultEvent.rangeMeters, 0.0);
    EXPECT_DOUBLE_EQ(r.rangeResultEvent.rangeMeters, -100.0 / 1e12 * 299792458.0);
}

// Status 37 is the first value past the accepted range. The short message is a valid one cut to 89
// bytes, one below the minimum, so its length alone can cause the exception.
TEST(RangeResult, UndecodableMessagesThrowRangeErrors) {
    const Bytes full = rangeResultMessage(0).bytes();
    const Bytes shortMessage(full.begin(), full.begin() + 89);
    const Bytes cases[] = {
        rangeResultMessage(0).set<uint16_t>(0, 37).bytes(), // status
        rangeResultMessage(0).set<uint8_t>(4, 5).bytes(),   // session type
        shortMessage,
        Bytes{},
    };
    for (const Bytes &m : cases) {
        // The size in the failure text tells the cut and the empty message apart from the two
        // full-length ones.
        EXPECT_THROW(RangeResult(RangeResultSource::Firmware, 1, m, 0), std::range_error) << m.size();
    }
    // The last byte read is the horizontal first-path index.
    const Bytes exact(full.begin(), full.begin() + 90);
    // 20 bytes before the payload plus the 70 that are read make 90, the shortest message that
    // must be accepted.
    EXPECT_NO_THROW(RangeResult(RangeResultSource::Firmware, 1, exact, 0));
}

// The address is set only on the event, so finding it on the result shows that the constructor
// copies it. The source is the one passed in, not derived from the event.
TEST(RangeResult, FromADecodedEventTakesItsAddress) {
    Lumo::RangeResultEvent e;
    e.deviceMacAddress = 0xABCDull;
    e.rangeMeters = 4.5;
    const RangeResult r(RangeResultSource::MeasurementEngine, 3, e, 7.0);
    EXPECT_EQ(r.source(), RangeResultSource::MeasurementEngine);
    EXPECT_EQ(r.macAddress, 0xABCDull);
    EXPECT_EQ(r.rangeResultEvent.rangeMeters, 4.5);
}

// The round trip time has eight different bytes, so a wrong byte order or a shifted offset cannot
// give the expected number. The chip time at offset 8 is 3 s of ticks and is used by the printer
// test.
ChipMessage timestampMessage() {
    ChipMessage m;
    m.set<uint16_t>(0, 14).set<uint16_t>(6, 321).set<uint64_t>(8, 38400000ull * 3);
    m.set<uint64_t>(28, 0x0102030405060708ull).set<uint64_t>(36, 999);
    return m;
}

TEST(RangeTimestampEvent, LocalEventFromTheChipMessage) {
    // Kept in a variable because the raw copy inside the event is compared with it below.
    const Bytes message = timestampMessage().bytes();
    const RangeTimestampEvent t(5, message, 10.25);
    EXPECT_EQ(t.eventSource(), RangeTimestampEvent::Source::Local);
    EXPECT_EQ(t.hostAbsoluteTime, 10.25);
    EXPECT_FALSE(t.rfChannel || t.hostContinuousTime);
    EXPECT_EQ(t.ticketId, 5);
    // Status 14 is a known error, so the event is built and carries it in both places instead of
    // throwing.
    EXPECT_EQ(t.errorCode, Lumo::LumoErrorCode::MISSED_RANGING_CYCLE);
    EXPECT_EQ(t.timestamps.status, Lumo::LumoErrorCode::MISSED_RANGING_CYCLE);
    EXPECT_EQ(t.timestamps.cycleIndex, 321);
    EXPECT_EQ(t.timestamps.roundTripTime, 0x0102030405060708ull);
    EXPECT_EQ(t.timestamps.turnAroundTime, 999u);
    EXPECT_EQ(t.rawLocalEvent, message);

    EXPECT_THROW(RangeTimestampEvent(5, timestampMessage().set<uint16_t>(0, 40).bytes(), 0), std::range_error);
    // One byte below the 64 needed. The zero bytes would decode as a SUCCESS status, so only the
    // length can be the reason for the exception.
    EXPECT_THROW(RangeTimestampEvent(5, Bytes(63, 0), 0), std::range_error);

    // A remote event takes its error code from the timestamps passed in, may lack a host time, and
    // has no raw message.
    const RangeTimestampEvent remote(RangeTimestampEvent::Source::Remote, std::nullopt, 6,
                                     {Lumo::LumoErrorCode::BUSY, 1, 2, 3});
    EXPECT_EQ(remote.errorCode, Lumo::LumoErrorCode::BUSY);
    EXPECT_FALSE(remote.rawLocalEvent);
}

TEST(RangeTimestampEvent, SourceNames) {
    EXPECT_EQ(toString(RangeTimestampEvent::Source::Local), "Local");
    EXPECT_EQ(toString(RangeTimestampEvent::Source::Remote), "Remote");
    EXPECT_EQ(toString(static_cast<RangeTimestampEvent::Source>(7)), "Unknown");
}

// Sample k of block b: real 100*b + k, imaginary -(100*b + k), real first on the wire.
void setSamples(ChipMessage &m, size_t offset, int block) {
    // Sample 3 of block 2 is 203 and -203, at offsets 12 and 14 within its block. The hundreds
    // reveal mixed-up blocks, the sign a swap of real and imaginary parts.
    for (int k = 0; k < 8; ++k) {
        m.set<int16_t>(offset + 4 * k, static_cast<int16_t>(100 * block + k));
        m.set<int16_t>(offset + 4 * k + 2, static_cast<int16_t>(-(100 * block + k)));
    }
}

void expectSamples(const std::array<Lumo::ComplexSample, 8> &samples, int block) {
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(samples[k].real, 100 * block + k) << block << " " << k;
        EXPECT_EQ(samples[k].imag, -(100 * block + k)) << block << " " << k;
    }
}

TEST(CIRDataEvents, AOAAndTOASamplesRealFirst) {
    ChipMessage aoa;
    // Byte 5 is not part of the angle record; the odd value there would show if the cycle index
    // next to it were read at the wrong place.
    aoa.set<uint8_t>(0, 2).set<uint16_t>(1, 0x4455).set<uint16_t>(3, 66).set<uint8_t>(5, 0xEE);
    // 3840 ticks / 38400000 per second = 1e-4 s.
    aoa.set<uint32_t>(8, 3840);
    // The block starts are 32 bytes apart, the size of eight samples, and the order is center,
    // vertical, horizontal.
    setSamples(aoa, 12, 1);
    setSamples(aoa, 44, 2);
    setSamples(aoa, 76, 3);
    const AOACIRDataEvent a(7, aoa.bytes(), 1.5);
    EXPECT_EQ(a.hostAbsoluteTime, 1.5);
    EXPECT_EQ(a.ticketId, 7);
    EXPECT_EQ(a.version, 2);
    EXPECT_EQ(a.sessionId, 0x4455);
    EXPECT_EQ(a.cycleIndex, 66);
    EXPECT_DOUBLE_EQ(a.anchorTimeOffsetSec, 1e-4);
    expectSamples(a.centerSamples, 1);
    expectSamples(a.verticalSamples, 2);
    expectSamples(a.horizontalSamples, 3);
    // The 108-byte payload needs 128 bytes in all, so 127 is one too few.
    EXPECT_THROW(AOACIRDataEvent(7, Bytes(127, 0), 0), std::range_error);

    // 64 bytes are 20 before the payload plus the 44 required, so this also checks that the
    // shortest valid message is accepted.
    ChipMessage toa(64);
    toa.set<uint8_t>(0, 1).set<uint16_t>(1, 9).set<uint16_t>(3, 10).set<uint8_t>(5, 0x03);
    toa.set<uint16_t>(6, 1234).set<uint32_t>(8, 38400);
    setSamples(toa, 12, 4);
    const TOACIRDataEvent t(8, toa.bytes(), 2.5);
    EXPECT_EQ(t.ticketId, 8);
    EXPECT_EQ(t.version, 1);
    EXPECT_EQ(t.sessionId, 9);
    EXPECT_EQ(t.cycleIndex, 10);
    EXPECT_EQ(t.antennaMask, 0x03);
    EXPECT_DOUBLE_EQ(t.firstPathIndex, 12.34);
    EXPECT_DOUBLE_EQ(t.anchorTimeOffsetSec, 1e-3);
    expectSamples(t.samples, 4);
    EXPECT_THROW(TOACIRDataEvent(8, Bytes(63, 0), 0), std::range_error);
}

// Checks the type tag together with the other optionals, because a reader that picks a record by
// its type relies on the two agreeing.
TEST(LumoRawMeasurement, CarriesExactlyItsRecord) {
    const RangeResult r(RangeResultSource::Firmware, 1, rangeResultMessage(0).bytes(), 0);
    const LumoRawMeasurement m(r);
    EXPECT_EQ(m.type, LumoRawMeasurement::Type::RangeResult);
    EXPECT_TRUE(m.range_result);
    EXPECT_FALSE(m.timestamp_event || m.cir_data || m.aoa_cir_data_event || m.toa_cir_data_event || m.resp_sf_stats ||
                 m.range_result_debug_event);
    EXPECT_EQ(LumoRawMeasurement(ResponderSuperframeStats{}).type, LumoRawMeasurement::Type::ResponderSuperframeStats);
    EXPECT_EQ(LumoRawMeasurement().type, LumoRawMeasurement::Type::Unspecified);
}

// Reduces the captured records to their texts, in order, so that a whole printout can be compared
// at once; the level is dropped and has to be checked separately.
std::vector<std::string> texts(const platform::log::CaptureSink &sink) {
    std::vector<std::string> lines;
    for (const auto &record : sink.records()) {
        lines.push_back(record.text);
    }
    return lines;
}

TEST(Printers, RangeResultLines) {
    // The word 0x00F3 keeps the primary hypothesis alone, so index 0 is valid for the two
    // assignments below, and the printout holds a single hypothesis block.
    RangeResult r(RangeResultSource::Firmware, 9, rangeResultMessage(0x00F3).bytes(), 123.5);
    r.hostContinuousTime = 200.25;
    r.rangeResultEvent.rangeUncMeters = 0.125;
    r.rangeResultEvent.aoaHypotheses[0].measEngAzimuthUncertaintyDegrees = 4.0;
    r.rangeResultEvent.aoaHypotheses[0].measEngElevationUncertaintyDegrees = 5.0;
    // Created after the result, so the lines logged while decoding the hypotheses are not
    // captured.
    platform::log::CaptureSink sink;
    printRangeResult(r);
    const std::vector<std::string> expected = {
        "[Solution Provider] _printDebug range_result:",
        "[Solution Provider] ticket id: 9",
        "[Solution Provider] host abs time: 123.500000",
        "[Solution Provider] host cont time: 200.250000",
        "[Solution Provider]   lumo timestamp: 2.000000000 sec",
        "[Solution Provider]   lumo sess id: 2571",
        "[Solution Provider]   lumo mac_addr: 0x1122334455667788",
        "[Solution Provider]   lumo sess status: " + Lumo::errorCodeToString(Lumo::LumoErrorCode::SUCCESS) + " (0)",
        "[Solution Provider]   lumo sess type: " + Lumo::sessionTypeToString(Lumo::LumoSessionType::CoarseToFAoA) +
            " (1)",
        "[Solution Provider]   lumo cycle_idx: 77",
        "[Solution Provider]   lumo dev_index: 3",
        "[Solution Provider]   lumo winning_tx_antenna_mask: 0x05",
        "[Solution Provider]   lumo range: 0.300 m",
        "[Solution Provider]   lumo azimuth PDOA: -12.000 deg",
        "[Solution Provider]   lumo elevation PDOA: 34.000 deg",
        "[Solution Provider]   lumo SOI RSSI: -80.000 dBm",
        "[Solution Provider]   lumo PAN ID: 48879",
        "[Solution Provider]   lumo anchor time offset: 10000000.000 ps",
        "[Solution Provider]   lumo AOA first path SNR - center: -5.000 dB",
        "[Solution Provider]   lumo AOA first path SNR - vertical: 6.000 dB",
        "[Solution Provider]   lumo AOA first path SNR - horizontal: 7.000 dB",
        "[Solution Provider]   lumo carrier freq offset: -4.000 ppb",
        "[Solution Provider]   lumo AOA first path index - center: 12.340",
        "[Solution Provider]   lumo AOA first path index - vertical: 2.000",
        "[Solution Provider]   lumo AOA first path index - horizontal: 0.050",
        "[Solution Provider]   ME range unc meters: 0.125",
        "[Solution Provider]   AOA hypothesis 1:",
        "[Solution Provider]       lumo azimuth: 30.000 deg",
        "[Solution Provider]       lumo elevation: -0.000 deg", // atan2 of -0
        "[Solution Provider]       lumo raw unc metric [0,1] scale: 0.200",
        "[Solution Provider]       ME azimuth unc deg: 4.000",
        "[Solution Provider]       ME elevation unc deg: 5.000",
    };
    // Comparing the full list also fixes the order and the number of lines. Field-of-view
    // confidence was left unset, so no line for it may appear. The 1000 ps time of flight is
    // 0.2998 m, printed as 0.300.
    EXPECT_EQ(texts(sink), expected);
}

TEST(Printers, RangeResultWithoutAnglesSaysInvalid) {
    const RangeResult r(RangeResultSource::Firmware, 9, rangeResultMessage(0x00FF).bytes(), 1);
    platform::log::CaptureSink sink;
    printRangeResult(r);
    EXPECT_TRUE(sink.contains("[Solution Provider] host cont time: UNKNOWN"));
    for (const char *line :
         {"[Solution Provider]   lumo azimuth PDOA: invalid", "[Solution Provider]   lumo elevation PDOA: invalid",
          "[Solution Provider]   lumo anchor time offset: invalid",
          "[Solution Provider]   lumo AOA first path SNR - center: invalid",
          "[Solution Provider]   lumo AOA first path SNR - vertical: invalid",
          "[Solution Provider]   lumo AOA first path SNR - horizontal: invalid",
          "[Solution Provider]   lumo AOA first path index - center: invalid",
          "[Solution Provider]   lumo AOA first path index - vertical: invalid",
          "[Solution Provider]   lumo AOA first path index - horizontal: invalid"}) {
        EXPECT_TRUE(sink.contains(line)) << line;
    }
    // Absent ME values and an empty hypothesis list leave no line at all, unlike the chip values
    // above.
    EXPECT_FALSE(sink.contains("ME range unc"));
    EXPECT_FALSE(sink.contains("ME FOV"));
    EXPECT_FALSE(sink.contains("AOA hypothesis 1:"));
}

TEST(Printers, TimestampEventLines) {
    RangeTimestampEvent local(5, timestampMessage().bytes(), 10.25);
    local.hostContinuousTime = 11.5;
    platform::log::CaptureSink sink;
    printTimestampEvent(local);
    const std::vector<std::string> expected = {
        "[Solution Provider] _printDebug timestamp_event:",
        "[Solution Provider] ticket id: 5",
        "[Solution Provider]   source: Local",
        "[Solution Provider]   host_absolute_time_sec: 10.250000",
        "[Solution Provider]   host_continuous_time_sec: 11.500000",
        "[Solution Provider]   lumo timestamp: 3.000000000 sec",
        "[Solution Provider]   lumo cycle_idx: 321",
        "[Solution Provider]   round trip time: 72623859790382856 lumo fast ticks",
        "[Solution Provider]   turn around time: 999 lumo fast ticks",
    };
    // The chip time of 3 s comes from the raw message kept in the event, since the decoded
    // timestamps do not hold it.
    EXPECT_EQ(texts(sink), expected);

    // Drops the lines of the local event, so the checks below see the second printout alone.
    sink.clear();
    // The number 4 has no enumerator, and the printer shows anything that is not Local as Remote.
    // Without a raw message the chip time is unknown too.
    printTimestampEvent(RangeTimestampEvent(static_cast<RangeTimestampEvent::Source>(4), std::nullopt, 6, {}));
    EXPECT_TRUE(sink.contains("[Solution Provider]   source: Remote"));
    EXPECT_TRUE(sink.contains("[Solution Provider]   host_absolute_time_sec: UNKNOWN"));
    EXPECT_TRUE(sink.contains("[Solution Provider]   host_continuous_time_sec: UNKNOWN"));
    EXPECT_TRUE(sink.contains("[Solution Provider]   lumo timestamp: UNKNOWN"));
}

TEST(Printers, SuperframeStatsAtDebugLevel) {
    ResponderSuperframeStats s;
    s.hostAbsoluteTime = 4.0;
    s.ticketId = 12;
    s.event.timestampSec = 0.5;
    s.event.sessionId = 3;
    s.event.macAddress = 0xAB;
    s.event.cycleIndex = 8;
    s.event.intervalMs = 96;
    s.event.pollRxStatus = 0x1F;
    s.event.pollRssiDbm = -70.25;
    s.event.rxPackets = {{0x2, -60.5}, {0xA, -61.0}};
    platform::log::CaptureSink sink;
    printSuperframeStats(s);
    // The checks below index the captured lines, so an empty capture, for example with debug
    // logging off, must stop the test here.
    ASSERT_FALSE(sink.records().empty());
    EXPECT_EQ(sink.records()[0].level, platform::log::Level::Debug);
    const auto lines = texts(sink);
    // One title, 3 host lines, 6 session lines, 10 superframe fields and 3 lines for each of the 2
    // packets make 26. The fixed indices below depend on this order, so a new line in the printer
    // shifts the ones after it.
    ASSERT_EQ(lines.size(), 26u);
    EXPECT_EQ(lines[0], "[Solution Provider] _printDebug slave_superframe_stats:");
    EXPECT_EQ(lines[3], "[Solution Provider] host cont time: UNKNOWN");
    EXPECT_EQ(lines[4], "[Solution Provider]   lumo timestamp: 0.500000000 sec");
    EXPECT_EQ(lines[6], "[Solution Provider]   lumo mac_addr: 0xab");
    EXPECT_EQ(lines[10], "[Solution Provider]   lumo interval_ms: 96");
    EXPECT_EQ(lines[17], "[Solution Provider]   lumo poll_rx_status: 0x1f");
    EXPECT_EQ(lines[18], "[Solution Provider]   lumo poll_rssi_dbm: -70.250");
    EXPECT_EQ(lines[20], "[Solution Provider]   rx packet #0 info:");
    EXPECT_EQ(lines[24], "[Solution Provider]       r1_rx_packet[1]_rssi_dbm: -61.000");
    EXPECT_EQ(lines[25], "[Solution Provider]       r1_rx_packet[1]_rx_status: 0xa");
}

} // namespace
