/*
 * Covers how a distance is obtained and then judged. Two timestamp reports, one local and one
 * remote, give a time of flight through computeRange; getRangeResult wraps that in a full range
 * result, or passes on the chip's own result when there is one. handleNegativeRange then limits
 * values that lie too far below zero, and RangeMeasurementHistory compares a new range with the
 * median of the earlier ones. The history keeps state between calls and expects times that do not
 * go back, so its tests depend on the order of the additions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "EngineTestEvents.h"
#include "LumoConversions.h"
#include "LumoMeasurementEngine.h"
#include "RangeMeasurementHistory.h"
#include "platform/log.h"

namespace {

using lumo::LumoMeasurementEngine;
using lumo::RangeMeasurement;
using lumo::RangeMeasurementHistory;
using lumo::ReceivedLumoMeasurements;
using namespace lumo::testing;
using platform::log::Level;

// One tick is about 1.0016 ps, so tick counts and picoseconds are close but not equal: 500 ticks
// are 500.8 ps.
constexpr double kTick = 1 / 9.984e11; // seconds

// The local side is the responder in computeRange, so these two values show up as rtt_r and tat_r
// in the log.
lumo::RangeTimestampEvent localWith(uint64_t rtt, uint64_t tat) {
    LocalReportFields f;
    f.rtt = rtt;
    f.tat = tat;
    return localEvent(1, f);
}

// Time of flight is (rtt_i * rtt_r - tat_i * tat_r) divided by the sum of the four times, rounded
// to a whole tick. The first row gives (4000000 - 1000000) / 6000 = 500 ticks. The row with
// 5000000000 has a product of 25e18, more than an unsigned 64-bit integer can hold, so the
// arithmetic must be wider than that.
TEST(ComputeRange, DoubleSidedTwoWayRanging) {
    struct Case {
        uint64_t rtt_i, tat_i, rtt_r, tat_r;
        double tofTicks;
        const char *line; // empty: not checked
    } cases[] = {
        {2000, 1000, 2000, 1000, 500,
         "LumoMeasurementEngine::computeRange: rtt_i 2000 tat_i 1000 rtt_r 2000 tat_r 1000 num 3000000 den 6000"},
        // Products above 64 bits (times of about 4 ms) still give the exchange's time of flight.
        {4000001000, 4000000000, 4000001000, 4000000000, 500,
         "rtt_i 4000001000 tat_i 4000000000 rtt_r 4000001000 tat_r 4000000000 num 8000001000000 den 16000002000"},
        {5000000000, 1000000000, 5000000000, 1000000000, 2000000000, "num 24000000000000000000 den 12000000000"},
        // Halfway cases round away from zero.
        {1, 0, 1, 0, 1, "num 1 den 2"},
        {0, 1, 0, 1, -1, "num -1 den 2"},
        {3, 0, 1, 0, 1, "num 3 den 4"}, // 0.75
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        platform::log::CaptureSink log;
        const double range =
            LumoMeasurementEngine::computeRange(localWith(c.rtt_r, c.tat_r), remoteEvent(1, 1, c.rtt_i, c.tat_i));
        // The expected value starts from the rounded tick count, so a range built from the
        // unrounded quotient fails the last three rows, such as 0.75 against 1.
        EXPECT_DOUBLE_EQ(range, c.tofTicks * kTick * 299792458.0);
        EXPECT_TRUE(log.contains(c.line));
    }
    platform::log::CaptureSink log;
    EXPECT_NEAR(LumoMeasurementEngine::computeRange(localWith(2000, 1000), remoteEvent(1, 1, 2000, 1000)), 0.150136,
                5e-7);
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::computeRange: tofSec = 5.008013e-10 rangeM = 1.501364e-01"));
    // Four zero times make the sum in the denominator 0. The result is NaN, and callers have to
    // test for it, as getRangeResult does in its zero times case.
    EXPECT_TRUE(std::isnan(LumoMeasurementEngine::computeRange(localWith(0, 0), remoteEvent(1, 1, 0, 0))));
    EXPECT_TRUE(log.contains(Level::Error, "LumoMeasurementEngine::computeRange: denominator is zero, returning NaN"));
}

// Builds a complete pair for ticket 4. The remote event takes its cycle from the local fields so
// that both belong to the same exchange, and with the default times the flight is 500 ticks.
ReceivedLumoMeasurements timestampCycle(const LocalReportFields &f = {}, uint64_t rtt_i = 2000, uint64_t tat_i = 1000) {
    ReceivedLumoMeasurements m;
    m.localRangeTimestampEvent = localEvent(4, f);
    m.remoteRangeTimestampEvent = remoteEvent(4, f.cycle, rtt_i, tat_i);
    return m;
}

// With no chip result, the range comes from the timestamps and the remaining fields come from the
// local report and its event. The host times, channel and ticket must arrive unchanged, since
// later steps rely on them.
TEST(GetRangeResult, FromTimestampsCarriesTheLocalReport) {
    LocalReportFields f;
    const auto r = LumoMeasurementEngine::getRangeResult(timestampCycle(f));
    ASSERT_TRUE(r);
    const Lumo::RangeResultEvent &e = r->rangeResultEvent;
    EXPECT_EQ(r->source(), lumo::RangeResultSource::MeasurementEngine);
    EXPECT_EQ(r->ticketId, 4);
    EXPECT_EQ(r->macAddress, f.mac);
    EXPECT_EQ(r->hostAbsoluteTime, 100.0);
    EXPECT_EQ(r->hostContinuousTime, 105.0);
    EXPECT_EQ(r->rfChannel, 1);
    // A result made from timestamps does not ask for the outlier check, so the range history is
    // not used for it.
    EXPECT_FALSE(r->rangeOutlierCheckEnabled);
    // The 500 ticks are 500.8 ps and are stored as a whole 501. The range on the next line is
    // worked out from that rounded number, 501e-12 * 299792458 = 0.150196 m, and so differs
    // slightly from the 0.150136 m computeRange returns.
    EXPECT_EQ(e.tofPicosec, 501);
    EXPECT_NEAR(e.rangeMeters, 0.150196, 5e-7);
    EXPECT_EQ(e.tofUncertaintyPicosec, 3336);
    EXPECT_EQ(e.sessionId, f.sessionId);
    EXPECT_EQ(e.sessionType, f.sessionType);
    EXPECT_EQ(e.cycleIndex, f.cycle);
    EXPECT_DOUBLE_EQ(e.timestampSec, 3.0);
    EXPECT_EQ(e.deviceIndex, 0);
    EXPECT_EQ(e.panId, 0);
    EXPECT_EQ(e.azimuthPdoaDeg, -40);
    EXPECT_EQ(e.elevationPdoaDeg, 25);
    // The anchor offset is counted in ticks of 38.4 MHz, so 1000 ticks become about 26
    // microseconds.
    EXPECT_DOUBLE_EQ(*e.anchorTimeOffsetSec, 1000 / 3.84e7);
    EXPECT_EQ(e.aoaFirstPathSnrCenterDb, 20);
    EXPECT_EQ(e.aoaFirstPathSnrVerticalDb, 21);
    EXPECT_EQ(e.aoaFirstPathSnrHorizontalDb, 22);
    EXPECT_DOUBLE_EQ(*e.aoaFirstPathIndexHorizontal, 10.2);
    EXPECT_EQ(e.rssiDbm, -70);
    EXPECT_EQ(e.soiRssiDbm, -75);
    EXPECT_EQ(e.carrierFrequencyOffsetPpt, 1500);
    EXPECT_EQ(e.winningTxAntennaMask, 2);
    // The primary hypothesis converted as a chip result's; the alt1 nibble 15 leaves it out.
    ASSERT_EQ(e.aoaHypotheses.size(), 1u);
    double az, el;
    sphericalToAzEl(az, el, 10, 80);
    EXPECT_DOUBLE_EQ(e.aoaHypotheses[0].azimuthDeg, az);
    EXPECT_DOUBLE_EQ(e.aoaHypotheses[0].elevationDeg, el);
    EXPECT_DOUBLE_EQ(e.aoaHypotheses[0].rawUncertaintyMetric, 0.2);
}

// Starts from a cycle that works and spoils one thing per row, so the log line names the step that
// refused it. Only the first row yields a result; the others must come back empty.
TEST(GetRangeResult, EveryBranch) {
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*edit)(ReceivedLumoMeasurements &);
        bool yields;
        const char *line;
    } cases[] = {
        {"chip result and timestamps", [](ReceivedLumoMeasurements &m) { m.rangeResult = rangeResult(4); }, true,
         "LumoMeasurementEngine::getRangeResult: warning: have range result AND range timestamps; ignoring range "
         "timestamps"},
        {"no remote", [](ReceivedLumoMeasurements &m) { m.remoteRangeTimestampEvent.reset(); }, false,
         "LumoMeasurementEngine::getRangeResult: error: no range result or range timestamps; cannot use measurement "
         "set"},
        {"no local", [](ReceivedLumoMeasurements &m) { m.localRangeTimestampEvent.reset(); }, false,
         "LumoMeasurementEngine::getRangeResult: error: no range result or range timestamps; cannot use measurement "
         "set"},
        {"no raw", [](ReceivedLumoMeasurements &m) { m.localRangeTimestampEvent->rawLocalEvent.reset(); }, false,
         "LumoMeasurementEngine::getRangeResult: error: localRangeTimestampEvent has no rawLocalEvent"},
        {"short raw", [](ReceivedLumoMeasurements &m) { m.localRangeTimestampEvent->rawLocalEvent->resize(105); },
         false, "LumoMeasurementEngine::getRangeResult: error: localRangeTimestampEvent has no rawLocalEvent"},
        {"no host time", [](ReceivedLumoMeasurements &m) { m.localRangeTimestampEvent->hostAbsoluteTime.reset(); },
         false, "LumoMeasurementEngine::getRangeResult: error: localRangeTimestampEvent has no hostAbsoluteTime"},
        {"no local channel", [](ReceivedLumoMeasurements &m) { m.localRangeTimestampEvent->rfChannel.reset(); }, false,
         "LumoMeasurementEngine::getRangeResult: error: localRangeTimestampEvent has no rfChannel"},
        {"no remote channel", [](ReceivedLumoMeasurements &m) { m.remoteRangeTimestampEvent->rfChannel.reset(); },
         false, "LumoMeasurementEngine::getRangeResult: error: remoteRangeTimestampEvent has no rfChannel"},
        {"channels differ", [](ReceivedLumoMeasurements &m) { m.localRangeTimestampEvent->rfChannel = 0; }, false,
         "LumoMeasurementEngine::getRangeResult: error: local and remote timestamp events have inconsistent "
         "rfChannel, CHANNEL5 vs CHANNEL9"},
        {"unknown channel",
         [](ReceivedLumoMeasurements &m) {
             // Channel 0 is printed as CHANNEL5 and 1 as CHANNEL9, with the local side first. A
             // number outside the known ones must still be printable, as UNKNOWN.
             m.localRangeTimestampEvent->rfChannel = 7;
             m.remoteRangeTimestampEvent->rfChannel = 0;
         },
         false, "inconsistent rfChannel, UNKNOWN vs CHANNEL5"},
        {"zero times",
         [](ReceivedLumoMeasurements &m) {
             // Zero times make computeRange return NaN, which cannot be converted to an integer
             // and has to be caught before that.
             m.localRangeTimestampEvent->timestamps = {};
             m.remoteRangeTimestampEvent->timestamps = {};
         },
         false, "LumoMeasurementEngine::getRangeResult: error: range nan m has no 32-bit time of flight"},
        {"flight beyond 32 bits of picoseconds",
         [](ReceivedLumoMeasurements &m) {
             // (36e18 - 1e18) / 14e9 gives 2.5e9 ticks, about 2.504e9 ps. That is above
             // 2147483647, the largest signed 32-bit value, so the result is refused instead of
             // wrapping round.
             m.localRangeTimestampEvent->timestamps.roundTripTime = 6000000000;
             m.localRangeTimestampEvent->timestamps.turnAroundTime = 1000000000;
             m.remoteRangeTimestampEvent->timestamps.roundTripTime = 6000000000;
             m.remoteRangeTimestampEvent->timestamps.turnAroundTime = 1000000000;
         },
         false, "LumoMeasurementEngine::getRangeResult: error: range 7.506822e+05 m has no 32-bit time of flight"},
        {"undefined session type",
         [](ReceivedLumoMeasurements &m) {
             LocalReportFields f;
             // The range itself is fine here. The failure comes from turning the raw local report
             // into a result, which happens separately.
             f.sessionType = 99;
             m.localRangeTimestampEvent->rawLocalEvent = localReportMessage(f);
         },
         false, "LumoMeasurementEngine::getRangeResult: error: local timestamp report gives no range result"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        platform::log::CaptureSink log;
        // A fresh cycle for each row, since the edits change it in place.
        ReceivedLumoMeasurements m = timestampCycle();
        c.edit(m);
        const auto r = LumoMeasurementEngine::getRangeResult(m);
        EXPECT_EQ(r.has_value(), c.yields);
        EXPECT_TRUE(log.contains(c.line));
        if (r) {
            // The chip's 0.5 m proves its own result was passed on; the timestamps in the same set
            // would have given about 0.15 m.
            EXPECT_EQ(r->source(), lumo::RangeResultSource::Firmware);
            EXPECT_EQ(r->rangeResultEvent.rangeMeters, 0.5);
        }
    }
}

// A range below -0.5 m is raised to -0.5 m, and the uncertainty grows by the distance it was
// moved: -0.8 moves by 0.3, so 0.1 becomes 0.4. The limit itself is left alone, and so are small
// negative values, which pass through as measured.
TEST(HandleNegativeRange, ClampsBelowMinusHalfAMetre) {
    struct Case {
        double range, expectedRange, expectedUnc;
    } cases[] = {
        {-0.4, -0.4, 0.1},
        {-0.5, -0.5, 0.1},
        {-0.8, -0.5, 0.4},
        {-10.5, -0.5, 10.1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        RangeFields f;
        f.rangeMeters = c.range;
        lumo::RangeResult r = rangeResult(1, f);
        // The uncertainty has to be present beforehand, because the adjustment adds to it.
        r.rangeResultEvent.rangeUncMeters = 0.1;
        platform::log::CaptureSink log;
        LumoMeasurementEngine::handleNegativeRange(r);
        EXPECT_DOUBLE_EQ(r.rangeResultEvent.rangeMeters, c.expectedRange);
        EXPECT_NEAR(*r.rangeResultEvent.rangeUncMeters, c.expectedUnc, 1e-12);
        EXPECT_EQ(log.contains("LumoMeasurementEngine::handleNegativeRange: adjusting"), c.range < -0.5);
    }
    platform::log::CaptureSink log;
    RangeFields f;
    f.rangeMeters = -0.8;
    lumo::RangeResult r = rangeResult(1, f);
    r.rangeResultEvent.rangeUncMeters = 0.1;
    LumoMeasurementEngine::handleNegativeRange(r);
    EXPECT_TRUE(
        log.contains("LumoMeasurementEngine::handleNegativeRange: adjusting reported range from -0.800 m to -0.500 m"));
    EXPECT_TRUE(
        log.contains("LumoMeasurementEngine::handleNegativeRange: adjusting range unc from 0.100 m to 0.400 m"));

    // NaN must stay NaN. Clamping it would turn a failed range into a believable -0.5 m.
    r.rangeResultEvent.rangeMeters = std::numeric_limits<double>::quiet_NaN();
    LumoMeasurementEngine::handleNegativeRange(r);
    EXPECT_TRUE(std::isnan(r.rangeResultEvent.rangeMeters));
}

// Feeds the ranges at 0.1 s steps from t0 and returns the last offset.
std::optional<double> feed(RangeMeasurementHistory &h, const std::vector<double> &ranges, double t0 = 10.0) {
    // Stays empty for an empty list, and otherwise holds what the last addition returned; earlier
    // offsets are dropped.
    std::optional<double> offset;
    double t = t0;
    for (double r : ranges) {
        offset = h.addRangeMeasurement({t, r});
        t += 0.1;
    }
    return offset;
}

// A new range is compared with the nine stored before it, and only then stored itself. Until nine
// are there no offset comes back, so the first nine additions give none. The tenth, 2.1, meets
// eight 1s and a 5, whose median is 1, and is off by 1.1. The oldest entry makes room for it,
// which keeps the size at nine.
TEST(RangeMeasurementHistory, OffsetFromTheMedianOfNine) {
    RangeMeasurementHistory h;
    EXPECT_FALSE(feed(h, {1, 1, 1, 1, 1, 1, 1, 5}));
    EXPECT_FALSE(h.addRangeMeasurement({10.8, 1})); // eight stored: no offset
    const auto offset = h.addRangeMeasurement({10.9, 2.1});
    ASSERT_TRUE(offset);
    EXPECT_NEAR(*offset, 1.1, 1e-12);
    EXPECT_EQ(h.measurements().size(), 9u);
    EXPECT_EQ(h.measurements().back().rangeMeters, 2.1);

    // The outlier stays and takes part in the next medians.
    RangeMeasurementHistory g;
    // The median of 1 to 9 is 5, so 100 is 95 away. After that the 1 has dropped out and 100 has
    // come in. The offset of 0 from the new median 6 is given as a positive 6, so it carries no
    // direction.
    feed(g, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_NEAR(*g.addRangeMeasurement({11.0, 100}), 95, 1e-12);
    EXPECT_NEAR(*g.addRangeMeasurement({11.1, 0}), 6, 1e-12); // median of 2..9 and 100
}

// Entries more than three seconds older than the new time are removed before the median is taken.
// One old entry plus eight recent ones make exactly nine: at an age of 3.0 the old one still
// counts and there is an offset, and at 3.001 it goes, leaving eight and no offset.
TEST(RangeMeasurementHistory, ThreeSecondWindow) {
    struct Case {
        double age;
        bool offset;
    } cases[] = {{3.0, true}, {3.001, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age);
        RangeMeasurementHistory h;
        platform::log::CaptureSink log;
        h.addRangeMeasurement({100.0, 1});
        // Starting at 102 keeps these eight inside the window for both cases, so only the first
        // entry can expire.
        feed(h, {1, 1, 1, 1, 1, 1, 1, 1}, 102.0);
        EXPECT_EQ(h.addRangeMeasurement({100.0 + c.age, 1}).has_value(), c.offset);
        EXPECT_EQ(log.contains("RangeMeasurementHistory::addRangeMeasurement: removing old msmt witih timestamp "
                               "100.000"),
                  !c.offset);
    }
}

// A time earlier than the latest one empties the history, and the new range is then stored as its
// only entry instead of being rejected. The median needs nine more recent values again before it
// gives an offset.
TEST(RangeMeasurementHistory, TimeGoingBackStartsAfresh) {
    RangeMeasurementHistory h;
    platform::log::CaptureSink log;
    feed(h, {1, 1, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_FALSE(h.addRangeMeasurement({10.5, 7}));
    ASSERT_EQ(h.measurements().size(), 1u);
    EXPECT_EQ(h.measurements().front().rangeMeters, 7);
    EXPECT_TRUE(log.contains(Level::Error, "RangeMeasurementHistory::add: timestamp 10.500000 is older than most "
                                           "recent 10.800000, purging queue"));
    // Equal times are accepted.
    EXPECT_FALSE(h.addRangeMeasurement({10.5, 7}));
    EXPECT_EQ(h.measurements().size(), 2u);
}

} // namespace
