/*
 * Pins down the engine's static checks on one cycle of measurements, without building an engine. A
 * test fills a RangeFields or a row of channel taps, turns it into a measurement set and calls one
 * check directly, then compares the verdict or confidence with a table of values on and just
 * beside the limit. A CaptureSink collects what is logged while it lives, so the wording and
 * number formats of the log lines are part of what is tested. Confidences flow in two steps:
 * checkPDOA lowers the metrics, and applyConfidenceMetrics turns them into uncertainties on a copy
 * of the range result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "EngineTestEvents.h"
#include "LumoMeasurementEngine.h"
#include "platform/log.h"

namespace {

using lumo::LumoMeasurementEngine;
using lumo::LumoMeasurementSet;
using Metrics = LumoMeasurementEngine::ConfidenceMetrics;
using namespace lumo::testing;
using platform::log::Level;

// The other three members stay empty, so a check sees only the range result unless the test adds
// CIR data afterwards.
LumoMeasurementSet setOf(const RangeFields &f) { return LumoMeasurementSet{rangeResult(1, f), {}, {}, {}}; }

// An angle's confidence is 1 up to 90 degrees either way, then falls in a straight line to 0 at
// 180: 135 gives (180 - 135) / 90 = 0.5. The field of view confidence is the product of the two,
// so 135 with -135 gives 0.25. Exactly 180 is still a valid angle and zeroes only its own axis,
// while 180.5 or a missing angle zeroes both axes.
TEST(CheckPDOA, TaperAndInvalidPairs) {
    struct Case {
        std::optional<double> az, el;
        float fov, azimuth, elevation;
        double azUnc, elUnc; // for a hypothesis of raw metric 0
    } cases[] = {
        {0, 0, 1, 1, 1, 10, 10},
        {135, 0, 0.5f, 0.5f, 1, 185, 10},
        {-135, 0, 0.5f, 0.5f, 1, 185, 10},
        {0, 135, 0.5f, 1, 0.5f, 10, 185},
        {135, -135, 0.25f, 0.5f, 0.5f, 185, 185},
        {90, -90, 1, 1, 1, 10, 10},
        {-180, 0, 0, 0, 1, 360, 10},
        {180, 180, 0, 0, 0, 360, 360},
        {180.5, 0, 0, 0, 0, 360, 360},
        {0, -180.5, 0, 0, 0, 360, 360},
        {std::nullopt, 0, 0, 0, 0, 360, 360},
        {0, std::nullopt, 0, 0, 0, 360, 360},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.az.value_or(999) << " / " << c.el.value_or(999));
        RangeFields f;
        f.azimuthPdoa = c.az;
        f.elevationPdoa = c.el;
        // With a raw metric of 0 the hypothesis takes nothing off the confidence, so the
        // uncertainty is (1 - confidence) * 350 + 10. A confidence of 0.5 gives 185 degrees, 1
        // gives the floor of 10 and 0 gives 360.
        f.rawUncertainties = {0};
        const LumoMeasurementSet s = setOf(f);
        Metrics m;
        LumoMeasurementEngine::checkPDOA(s.rangeResult, m);
        EXPECT_FLOAT_EQ(m.fieldOfView, c.fov);
        EXPECT_FLOAT_EQ(m.azimuth, c.azimuth);
        EXPECT_FLOAT_EQ(m.elevation, c.elevation);
        // Phase differences say nothing about distance here: the range confidence stays 1 even for
        // invalid pairs, which is why the range uncertainty below stays at its floor of 0.1 m.
        EXPECT_EQ(m.range, 1.0f);
        const lumo::RangeResult r = LumoMeasurementEngine::applyConfidenceMetrics(s, m);
        const lumo::AoaHypothesis &h = r.rangeResultEvent.aoaHypotheses.at(0);
        EXPECT_NEAR(*h.measEngAzimuthUncertaintyDegrees, c.azUnc, 1e-4);
        EXPECT_NEAR(*h.measEngElevationUncertaintyDegrees, c.elUnc, 1e-4);
        EXPECT_NEAR(*r.rangeResultEvent.fieldOfViewConfidence, c.fov, 1e-6);
        EXPECT_DOUBLE_EQ(*r.rangeResultEvent.rangeUncMeters, 0.1);
    }
    platform::log::CaptureSink log;
    Metrics m;
    RangeFields f;
    f.azimuthPdoa = 135;
    f.elevationPdoa = 0;
    LumoMeasurementEngine::checkPDOA(setOf(f).rangeResult, m);
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::checkPDOA: azPDOA 135.000 elPDOA 0.000"));
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::checkPDOA: ConfidenceMetrics: fieldOfView 0.500 range 1.000 "
                             "azimuth 0.500 elevation 1.000"));
    // Dropping one of the two angles is enough for the pair to be logged as invalid.
    f.azimuthPdoa.reset();
    LumoMeasurementEngine::checkPDOA(setOf(f).rangeResult, m);
    EXPECT_TRUE(log.contains("checkPDOA: invalid PDOA"));
}

TEST(ApplyConfidenceMetrics, UncertaintiesFromConfidences) {
    RangeFields f;
    f.rawUncertainties = {0.2, 1.0};
    platform::log::CaptureSink log;
    const lumo::RangeResult r = LumoMeasurementEngine::applyConfidenceMetrics(setOf(f), Metrics{0.75f, 0.5f, 1, 0.5f});
    const Lumo::RangeResultEvent &e = r.rangeResultEvent;
    EXPECT_DOUBLE_EQ(*e.rangeUncMeters, 0.5 * 4.9 + 0.1);
    EXPECT_DOUBLE_EQ(*e.fieldOfViewConfidence, 0.75);
    // The confidence is rounded to float32 before it becomes an uncertainty.
    EXPECT_DOUBLE_EQ(*e.aoaHypotheses[0].measEngAzimuthUncertaintyDegrees, (1 - static_cast<double>(0.8f)) * 350 + 10);
    EXPECT_DOUBLE_EQ(*e.aoaHypotheses[0].measEngElevationUncertaintyDegrees,
                     (1 - static_cast<double>(0.4f)) * 350 + 10);
    // A raw metric of 1 brings the confidence to 0 whatever the metrics say, which gives the
    // widest uncertainty, 0 confidence * 350 + 10 = 360. The log numbers hypotheses from 1, so
    // this one appears as hypothesis 2.
    EXPECT_DOUBLE_EQ(*e.aoaHypotheses[1].measEngAzimuthUncertaintyDegrees, 360);
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::applyConfidenceMetrics: confidence: range 0.500000 fov 0.750000"));
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::applyConfidenceMetrics: unc: range 2.550000"));
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::applyConfidenceMetrics: hypothesis 2 confidence: az 0.000000 el "
                             "0.000000"));
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::applyConfidenceMetrics: hypothesis 2 unc: az 360.000000 el "
                             "360.000000"));
}

// Both checks look at the distance between the largest and the smallest of the three antennas'
// values, and reaching the limit already fails: 135 for the path indices, 145 dB for the SNRs. So
// 10, 20, 145 fails on indices with a spread of exactly 135, and 144.99 passes. When one value is
// missing the check passes, even though 20 and 500 are far apart.
TEST(FirstPathChecks, SpreadLimits) {
    struct Case {
        std::optional<double> c, v, h;
        bool indicesPass, snrsPass;
    } cases[] = {
        {10, 20, 145, false, true},          {10, 20, 144.99, true, true}, {145, 20, 10, false, true},
        {std::nullopt, 20, 500, true, true}, {0, 145, 0, false, false},    {0, 144.9, 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.c.value_or(-1) << " " << c.v.value_or(-1) << " " << c.h.value_or(-1));
        RangeFields f;
        // Indices and SNRs get the same numbers, so one row shows both limits at once: a spread of
        // 144.9 fails as indices but passes as SNRs.
        f.fpIdxC = c.c, f.fpIdxV = c.v, f.fpIdxH = c.h;
        f.snrC = c.c, f.snrV = c.v, f.snrH = c.h;
        EXPECT_EQ(LumoMeasurementEngine::checkFPIndices(setOf(f)), c.indicesPass);
        EXPECT_EQ(LumoMeasurementEngine::checkFPSNRs(setOf(f)), c.snrsPass);
    }
    platform::log::CaptureSink log;
    RangeFields f;
    f.fpIdxC = 10, f.fpIdxV = 20, f.fpIdxH = 145;
    f.snrC = 0, f.snrV = 145, f.snrH = 0;
    LumoMeasurementEngine::checkFPIndices(setOf(f));
    LumoMeasurementEngine::checkFPSNRs(setOf(f));
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::checkFPIndices: C 10.00 V 20.00 H 145.00"));
    EXPECT_TRUE(log.contains(
        "LumoMeasurementEngine::checkFPIndices: TRIGGERED FPI_DIFF_CHECK fpIndicesDiff(135.00) >= 135.00"));
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::checkFPSNRs:   0.0, 145.0,   0.0"));
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::checkFPSNRs: TRIGGERED FPSNR_DIFF_CHECK fpsnrDiff(145.0) >= "
                             "kFpsnrDiffMaxDb(145.000)"));
}

// This check needs a status of success, three SNRs that are present, and 15 dB or more on each
// antenna. It differs from the spread checks above in how it treats a missing SNR: here that
// fails.
TEST(CheckPDOAFpsnr, StrongFirstPathsOnAllThreeAntennas) {
    struct Case {
        uint16_t status;
        std::optional<double> c, v, h;
        bool pass;
        const char *line;
    } cases[] = {
        {0, 15, 15, 15, true, "checkPDOAFpsnr: PDOA FP_SNR check passes"},
        {0, 15, 14.9, 15, false,
         "checkPDOAFpsnr: FP_SNR is below threshold - center 15.000000 dB, horizontal 15.000000 dB, vertical "
         "14.900000 dB"},
        {0, 15, 15, std::nullopt, false, "checkPDOAFpsnr: first path SNRs invalid"},
        {14, 30, 30, 30, false,
         "checkPDOAFpsnr: lumo measurement errorcode is not success, the PDOAs are 20.000000 and -30.000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        RangeFields f;
        // Status 14 is paired with 30 dB on all antennas, so the status alone must cause the
        // failure. The logged angles 20 and -30 are the ones RangeFields holds by default.
        f.status = c.status;
        f.snrC = c.c, f.snrV = c.v, f.snrH = c.h;
        platform::log::CaptureSink log;
        EXPECT_EQ(LumoMeasurementEngine::checkPDOAFpsnr(rangeResult(1, f)), c.pass);
        EXPECT_TRUE(log.contains(c.line));
    }
    // The status line must also cope with a missing angle and then prints the word invalid where
    // the numbers would go.
    RangeFields f;
    f.status = 14;
    f.azimuthPdoa.reset();
    platform::log::CaptureSink log;
    EXPECT_FALSE(LumoMeasurementEngine::checkPDOAFpsnr(rangeResult(1, f)));
    EXPECT_TRUE(log.contains("checkPDOAFpsnr: lumo measurement errorcode is not success, the PDOAs are invalid"));
}

// The first path amplitude comes from taps 3 and 4; one of them may be 0, as in the row with 121.
// Taps 0 to 2 do not count, so the 50s in the last row do not save it from having no first path.
// The trailing peak after those taps divided by the first path amplitude may reach 120 here, and
// only more than that fails.
TEST(CIRChecks, FirstPathAndTrailingRatio) {
    struct Case {
        const char *what;
        Taps vertical;
        bool aoaPass;
    } cases[] = {
        {"clean", kCleanTaps, true},
        {"ratio exactly 120", taps({0, 0, 0, 1, 1, 120, 0, 0}), true},
        {"ratio above 120", taps({0, 0, 0, 0, 1, 0, 121, 0}), false},
        {"no first path", taps({50, 50, 50, 0, 0, 1, 1, 1}), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LumoMeasurementSet s = setOf({});
        // Only the vertical antenna gets the taps under test. The other two stay clean, so one bad
        // antenna must be enough to fail the cycle.
        s.aoaCirDataEvent = aoaCir(1, 1, 0, kCleanTaps, c.vertical, kCleanTaps);
        EXPECT_EQ(LumoMeasurementEngine::checkAoaCirDataEvent(s), c.aoaPass);
    }
    // A set that has no AoA CIR passes, so a cycle is not held back for lacking this optional
    // data.
    EXPECT_TRUE(LumoMeasurementEngine::checkAoaCirDataEvent(setOf({})));

    platform::log::CaptureSink log;
    LumoMeasurementSet s = setOf({});
    s.aoaCirDataEvent = aoaCir(1, 1, 0, kCleanTaps, taps({50, 50, 50, 0, 0, 1, 1, 1}), kCleanTaps);
    LumoMeasurementEngine::checkAoaCirDataEvent(s);
    EXPECT_TRUE(log.contains(Level::Error, "LumoMeasurementEngine::checkAoaCirDataEvent: firstPathAmplitude <= 0: C "
                                           "100.000 V 0.000 H 100.000"));
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::checkAoaCirDataEvent: argmax_v, 0, cirMag_v,  50.0,  50.0,  50.0,"
                             "   0.0,   0.0,   1.0,   1.0f,   1.0"));
    log.clear();
    s.aoaCirDataEvent = aoaCir(1, 1, 0, kCleanTaps, taps({0, 0, 0, 0, 1, 0, 121, 0}), kCleanTaps);
    LumoMeasurementEngine::checkAoaCirDataEvent(s);
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::checkAoaCirDataEvent: TRIGGERED AOA_TRAILING_RATIO_CHECK "
                             "maxTrailingRatio(121.000) > 120.000 trailingRatio_c 0.200 trailingRatio_v 121.000 "
                             "trailingRatio_h 0.200000"));

    // The ToA check only logs, triggered at exactly 120.
    struct ToaCase {
        // Amplitudes put the peak at tap 5 and the first path at tap 3, so the ratios are 120 / 1
        // and 119 / 1. The last row has nothing at taps 3 and 4 and must be reported without a
        // division by zero.
        Taps taps;
        const char *line;
        bool triggered;
    } toaCases[] = {
        {taps({0, 0, 0, 1, 0, 120, 0, 0}), "TOA_TRAILING_RATIO_CHECK trailingRatio(120.000) >= 120.000", true},
        {taps({0, 0, 0, 1, 0, 119, 0, 0}), "TOA_TRAILING_RATIO_CHECK trailingRatio(119.000) >= 120.000", false},
        {taps({0, 0, 0, 0, 0, 1, 0, 0}),
         "LumoMeasurementEngine::checkTOACIRDataEvent: firstPathAmplitude <= 0: 0.000000\n", false},
    };
    for (const ToaCase &c : toaCases) {
        SCOPED_TRACE(c.line);
        // The sink outlives the loop pass, so without this the TRIGGERED line of the first case
        // would still be found in the later ones.
        log.clear();
        LumoMeasurementSet t = setOf({});
        t.toaCirDataEvent = toaCir(1, 1, 0, c.taps);
        LumoMeasurementEngine::checkTOACIRDataEvent(t);
        EXPECT_TRUE(log.contains(c.line));
        // The comparison is logged whether or not it holds, so the word TRIGGERED is what tells
        // the two outcomes apart.
        EXPECT_EQ(log.contains("TRIGGERED TOA_TRAILING_RATIO_CHECK"), c.triggered);
    }
}

// The event is built with the antennas as centre, vertical, horizontal, but the classifier's input
// has horizontal second and vertical third. Swapping the two would still give arrays of the right
// shape, so only the values can show it.
TEST(CirSamplesForClassifier, TapsOneToFiveOfCentreHorizontalVertical) {
    Taps c{}, v{}, h{};
    for (int i = 0; i < 8; ++i) {
        // Every antenna has its own range of real parts, and the centre's imaginary part is the
        // negated index, so a wrong tap, antenna or sign changes the number read below.
        c[i] = {static_cast<int16_t>(i), static_cast<int16_t>(-i)};
        v[i] = {static_cast<int16_t>(100 + i), 0};
        h[i] = {static_cast<int16_t>(200 + i), 1};
    }
    lumo::ReceivedLumoMeasurements m;
    platform::log::CaptureSink log;
    // Without an AoA CIR the result is an empty vector, not three chains of zeros, so a caller can
    // tell the two apart.
    EXPECT_TRUE(LumoMeasurementEngine::getCirSamplesForNeuralNetworkClassifier(m).empty());
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::getCirSamplesForNeuralNetworkClassifier:no CIR measurements "
                             "(8-points CIR) in ReceivedLumoMeasurements"));
    m.aoaCirDataEvent = aoaCir(1, 1, 0, c, v, h);
    const auto samples = LumoMeasurementEngine::getCirSamplesForNeuralNetworkClassifier(m);
    ASSERT_EQ(samples.size(), 3u);
    for (const auto &chain : samples) {
        ASSERT_EQ(chain.size(), 5u);
    }
    EXPECT_EQ(samples[0][0], std::complex<double>(1, -1));
    EXPECT_EQ(samples[0][4], std::complex<double>(5, -5));
    // Tap 1 of the horizontal antenna is 200 + 1 with imaginary part 1. The next line reads tap 5
    // of the vertical one, 100 + 5.
    EXPECT_EQ(samples[1][0], std::complex<double>(201, 1));
    EXPECT_EQ(samples[2][4], std::complex<double>(105, 0));
}

} // namespace
