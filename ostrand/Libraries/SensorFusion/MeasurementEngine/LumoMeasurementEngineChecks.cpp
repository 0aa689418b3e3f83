// The quality checks of one cycle and the uncertainties its confidences give.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "LumoLog.h"
#include "LumoMeasurementEngine.h"

namespace lumo {

namespace {

// The two spread limits trip when the spread reaches them, while the AoA ratio limit trips only
// above its value. Of the two trailing-ratio limits, only the AoA one can fail a check, because
// the ToA one merely decides whether a line is logged.
constexpr double kFpIndicesDiffMax = 135;
constexpr double kFpsnrDiffMaxDb = 145;
constexpr double kAoaTrailingRatioMax = 120;
constexpr double kToaTrailingRatioMax = 120;
constexpr double kPdoaFpsnrMinDb = 15;

// These are the end points of the linear map in uncertainty(): confidence 1 gives the minimum and
// confidence 0 the maximum. A range confidence of 0.5 gives 2.55 m.
constexpr double kRangeUncMinMeters = 0.1;
constexpr double kRangeUncMaxMeters = 5.0;
constexpr double kAngleUncMinDeg = 10;
constexpr double kAngleUncMaxDeg = 360;

using Samples = std::array<Lumo::ComplexSample, 8>;
using Magnitudes = std::array<double, 8>;

// Phase is dropped here, so the ratios built on these values compare amplitude only. A sample of 3
// + 4i becomes 5.
Magnitudes magnitudes(const Samples &samples) {
    Magnitudes mag{};
    for (size_t i = 0; i < samples.size(); ++i) {
        mag[i] = std::hypot(static_cast<double>(samples[i].real), static_cast<double>(samples[i].imag));
    }
    return mag;
}

// On equal peaks the lowest index wins, so an all-zero chain reports tap 0. The result is used for
// log lines and to print the peak value, not for a pass or fail decision.
size_t argmax(const Magnitudes &mag) {
    return static_cast<size_t>(std::max_element(mag.begin(), mag.end()) - mag.begin());
}

// Taps 3 and 4 hold the first path, taps 5 and 6 what trails it.
double firstPathAmplitude(const Magnitudes &mag) { return std::max(mag[3], mag[4]); }
// Taps 0 to 2 and tap 7 enter neither amplitude, so energy there cannot change a trailing ratio.
double trailingAmplitude(const Magnitudes &mag) { return std::max(mag[5], mag[6]); }

// 1 within +-90 degrees, falling linearly to 0 at +-180.
double taper(double pdoa) {
    // 135 degrees gives 1 - 45/90 = 0.5. Beyond 180 the result would turn negative, which is why
    // checkPDOA rejects such angles before it calls this.
    if (pdoa > 90) {
        return 1 - (pdoa - 90) / 90;
    }
    // This mirrors the positive side: -135 degrees also gives 0.5.
    if (pdoa < -90) {
        return 1 - (-90 - pdoa) / 90;
    }
    return 1;
}

// The centre, vertical and horizontal values agree when their spread stays below the limit; a
// missing value passes.
bool checkSpread(const std::array<std::optional<double>, 3> &values, double limit, const char *valuesFormat,
                 const char *checkFormat, const char *triggeredFormat) {
    // This test comes before any logging, so a cycle lacking even one of the three values leaves
    // no trace from this check.
    if (!values[0] || !values[1] || !values[2]) {
        return true;
    }
    // Callers must pass centre, vertical, horizontal in that order. The spread itself doesn't
    // depend on the order, but the log labels do.
    const double c = *values[0], v = *values[1], h = *values[2];
    generalLog().notice(valuesFormat, c, v, h);
    // The widest gap between any two of the three is what counts. For 10, 12 and 150 the spread is
    // 140, which fails a limit of 135 although two values nearly agree.
    const double spread = std::max({c, v, h}) - std::min({c, v, h});
    generalLog().notice(checkFormat, spread, limit);
    if (spread >= limit) {
        generalLog().notice(triggeredFormat, spread, limit);
        return false;
    }
    return true;
}

// Confidence is expected between 0 and 1. Nothing is clamped, so a value outside that span gives
// an uncertainty outside minimum to maximum. With the angle limits, 0.75 gives 0.25 * 350 + 10 =
// 97.5 degrees.
double uncertainty(double confidence, double minimum, double maximum) {
    return (1 - confidence) * (maximum - minimum) + minimum;
}

} // namespace

// Scales the angle-related confidences by how far each phase difference lies beyond 90 degrees,
// and leaves the range confidence alone. The factors multiply what is already in the metrics, so
// reductions made by an earlier step are kept.
void LumoMeasurementEngine::checkPDOA(const RangeResult &r, ConfidenceMetrics &m) {
    const Lumo::RangeResultEvent &e = r.rangeResultEvent;
    bool valid = false;
    if (e.azimuthPdoaDeg && e.elevationPdoaDeg) {
        const double a = *e.azimuthPdoaDeg;
        const double el = *e.elevationPdoaDeg;
        generalLog().notice("LumoMeasurementEngine::checkPDOA: azPDOA %.3f elPDOA %.3f", a, el);
        // Both limits are inclusive: exactly 180 degrees still counts as valid, but its taper is 0
        // and so it brings its confidences to 0 as well.
        valid = !(el > 180 || a < -180 || a > 180 || el < -180);
        if (valid) {
            const double ta = taper(a);
            const double te = taper(el);
            // Field of view takes both factors, while azimuth and elevation take only their own.
            // Starting from 1, an azimuth of 135 and an elevation of -108 give factors 0.5 and
            // 0.8, hence field of view 0.4, azimuth 0.5 and elevation 0.8.
            m.fieldOfView = static_cast<float>(ta * m.fieldOfView);
            m.azimuth = static_cast<float>(ta * m.azimuth);
            m.fieldOfView = static_cast<float>(te * m.fieldOfView);
            m.elevation = static_cast<float>(te * m.elevation);
        }
    } else {
        generalLog().notice("checkPDOA: invalid PDOA");
    }
    // One missing or out-of-range angle discards both, since neither confidence is scaled on its
    // own in that case. Through applyConfidenceMetrics, zero confidence becomes the full 360
    // degree uncertainty for each hypothesis.
    if (!valid) {
        m.fieldOfView = 0;
        m.azimuth = 0;
        m.elevation = 0;
    }
    generalLog().notice("%s: ConfidenceMetrics: fieldOfView %.3f range %.3f azimuth %.3f elevation %.3f",
                        "LumoMeasurementEngine::checkPDOA", m.fieldOfView, m.range, m.azimuth, m.elevation);
}

// Compares where the three AoA chains place the first path. It only reports agreement and changes
// neither the set nor a confidence, so the caller must act on the result.
bool LumoMeasurementEngine::checkFPIndices(const LumoMeasurementSet &s) {
    const Lumo::RangeResultEvent &e = s.rangeResult.rangeResultEvent;
    return checkSpread({e.aoaFirstPathIndexCenter, e.aoaFirstPathIndexVertical, e.aoaFirstPathIndexHorizontal},
                       kFpIndicesDiffMax, "LumoMeasurementEngine::checkFPIndices: C %5.2f V %5.2f H %5.2f",
                       "LumoMeasurementEngine::checkFPIndices: FPI_DIFF_CHECK fpIndicesDiff(%5.2f) >= %5.2f",
                       "LumoMeasurementEngine::checkFPIndices: TRIGGERED FPI_DIFF_CHECK fpIndicesDiff(%5.2f) >= %5.2f");
}

// This tests only how far the three SNRs lie apart, not how high they are: three equally weak
// chains pass here. The absolute minimum is tested in checkPDOAFpsnr.
bool LumoMeasurementEngine::checkFPSNRs(const LumoMeasurementSet &s) {
    const Lumo::RangeResultEvent &e = s.rangeResult.rangeResultEvent;
    return checkSpread(
        {e.aoaFirstPathSnrCenterDb, e.aoaFirstPathSnrVerticalDb, e.aoaFirstPathSnrHorizontalDb}, kFpsnrDiffMaxDb,
        "LumoMeasurementEngine::checkFPSNRs: %5.1f, %5.1f, %5.1f",
        "LumoMeasurementEngine::checkFPSNRs: FPSNR_DIFF_CHECK fpsnrDiff(%5.1f) >= kFpsnrDiffMaxDb(%5.3f)",
        "LumoMeasurementEngine::checkFPSNRs: TRIGGERED FPSNR_DIFF_CHECK fpsnrDiff(%5.1f) >= kFpsnrDiffMaxDb(%5.3f)");
}

// Fails when the energy trailing the first path is too large relative to it in at least one chain.
// A cycle without this event passes, so missing data is not held against the measurement.
bool LumoMeasurementEngine::checkAoaCirDataEvent(const LumoMeasurementSet &s) {
    if (!s.aoaCirDataEvent) {
        return true;
    }
    const AOACIRDataEvent &cir = *s.aoaCirDataEvent;
    const Magnitudes c = magnitudes(cir.centerSamples);
    const Magnitudes v = magnitudes(cir.verticalSamples);
    const Magnitudes h = magnitudes(cir.horizontalSamples);
    // The entries hold references to the three local arrays, so the table must not outlive this
    // function.
    const struct {
        const char *name;
        const Magnitudes &mag;
    } antennas[] = {{"c", c}, {"v", v}, {"h", h}};
    for (const auto &a : antennas) {
        const Magnitudes &m = a.mag;
        generalLog().notice("LumoMeasurementEngine::checkAoaCirDataEvent: argmax_%s, %zu, cirMag_%s, %5.1f, %5.1f, "
                            "%5.1f, %5.1f, %5.1f, %5.1f, %5.1ff, %5.1f",
                            a.name, argmax(m), a.name, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
    }
    const double fpC = firstPathAmplitude(c), fpV = firstPathAmplitude(v), fpH = firstPathAmplitude(h);
    generalLog().notice("LumoMeasurementEngine::checkAoaCirDataEvent: fpamp C %.3f V %.3f H %.3f", fpC, fpV, fpH);
    const double trC = trailingAmplitude(c), trV = trailingAmplitude(v), trH = trailingAmplitude(h);
    generalLog().notice("LumoMeasurementEngine::checkAoaCirDataEvent: trailingAmp C %.3f V %.3f H %.3f", trC, trV, trH);
    // Magnitudes cannot be negative, so this catches a chain whose taps 3 and 4 are both zero. It
    // must come before the divisions below, and unlike a missing event it fails the check.
    if (fpC <= 0 || fpV <= 0 || fpH <= 0) {
        generalLog().error("LumoMeasurementEngine::checkAoaCirDataEvent: firstPathAmplitude <= 0: C %.3f V %.3f H %.3f",
                           fpC, fpV, fpH);
        return false;
    }
    // With taps 3 to 6 at 10, 20, 30 and 5, the first path is 20 and the trailing amplitude 30,
    // giving a ratio of 1.5.
    const double ratioC = trC / fpC, ratioV = trV / fpV, ratioH = trH / fpH;
    // The worst chain decides, so two good chains cannot make up for a bad one.
    const double maxTrailingRatio = std::max({ratioC, ratioV, ratioH});
    generalLog().notice("LumoMeasurementEngine::checkAoaCirDataEvent: AOA_TRAILING_RATIO_CHECK "
                        "maxTrailingRatio(%.3f) > %.3f trailingRatio C %.3f V %.3f H %3f",
                        maxTrailingRatio, kAoaTrailingRatioMax, ratioC, ratioV, ratioH);
    // A ratio exactly at the limit passes here, whereas the ToA check triggers at equality.
    if (maxTrailingRatio > kAoaTrailingRatioMax) {
        generalLog().notice("LumoMeasurementEngine::checkAoaCirDataEvent: TRIGGERED AOA_TRAILING_RATIO_CHECK "
                            "maxTrailingRatio(%.3f) > %.3f trailingRatio_c %.3f trailingRatio_v %.3f trailingRatio_h "
                            "%3f",
                            maxTrailingRatio, kAoaTrailingRatioMax, ratioC, ratioV, ratioH);
        return false;
    }
    return true;
}

// Has no result and touches no confidence, so whatever it finds cannot alter the published
// uncertainties.
void LumoMeasurementEngine::checkTOACIRDataEvent(const LumoMeasurementSet &s) {
    if (!s.toaCirDataEvent) {
        return;
    }
    const Magnitudes m = magnitudes(s.toaCirDataEvent->samples);
    const size_t peak = argmax(m);
    generalLog().notice("LumoMeasurementEngine::checkTOACIRDataEvent: argmax, %ld, max_val, %5.1f, vals, %5.1f, "
                        "%5.1f, %5.1f, %5.1f, %5.1f, %5.1f, %5.1f, %5.1f",
                        peak, m[peak], m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
    const double fp = firstPathAmplitude(m);
    // Leaving here keeps the division below from having a zero divisor.
    if (fp <= 0) {
        generalLog().error("LumoMeasurementEngine::checkTOACIRDataEvent: firstPathAmplitude <= 0: %3f\n", fp);
        return;
    }
    const double trailingRatio = trailingAmplitude(m) / fp;
    generalLog().notice("LumoMeasurementEngine::checkTOACIRDataEvent: TOA_TRAILING_RATIO_CHECK trailingRatio(%.3f) >= "
                        "%.3f",
                        trailingRatio, kToaTrailingRatioMax);
    if (trailingRatio >= kToaTrailingRatioMax) {
        generalLog().notice("LumoMeasurementEngine::checkTOACIRDataEvent: TRIGGERED TOA_TRAILING_RATIO_CHECK "
                            "trailingRatio(%.3f) >= %.3f",
                            trailingRatio, kToaTrailingRatioMax);
    }
}

// Decides whether the phase differences rest on strong enough signals. The session status is
// tested first, so a failed session is rejected however good its SNRs are.
bool LumoMeasurementEngine::checkPDOAFpsnr(const RangeResult &r) {
    const Lumo::RangeResultEvent &e = r.rangeResultEvent;
    if (e.sessionStatus != 0) {
        if (e.azimuthPdoaDeg && e.elevationPdoaDeg) {
            generalLog().notice("checkPDOAFpsnr: lumo measurement errorcode is not success, the PDOAs are %f and %f",
                                *e.azimuthPdoaDeg, *e.elevationPdoaDeg);
        } else {
            generalLog().notice("checkPDOAFpsnr: lumo measurement errorcode is not success, the PDOAs are invalid");
        }
        return false;
    }
    // A missing SNR fails here, the opposite of checkFPSNRs, where a missing value passes. Keep
    // this test ahead of the dereferences below.
    if (!e.aoaFirstPathSnrCenterDb || !e.aoaFirstPathSnrVerticalDb || !e.aoaFirstPathSnrHorizontalDb) {
        generalLog().notice("checkPDOAFpsnr: first path SNRs invalid");
        return false;
    }
    const double c = *e.aoaFirstPathSnrCenterDb;
    const double h = *e.aoaFirstPathSnrHorizontalDb;
    const double v = *e.aoaFirstPathSnrVerticalDb;
    // All three chains must reach the minimum, and equality is enough: 20, 20 and 15 dB pass,
    // while 20, 20 and 14.9 dB fail.
    if (c >= kPdoaFpsnrMinDb && h >= kPdoaFpsnrMinDb && v >= kPdoaFpsnrMinDb) {
        generalLog().notice("checkPDOAFpsnr: PDOA FP_SNR check passes");
        return true;
    }
    generalLog().notice("checkPDOAFpsnr: FP_SNR is below threshold - center %f dB, horizontal %f dB, vertical %f dB", c,
                        h, v);
    return false;
}

// Turns confidences into the uncertainties that are reported. It works on a copy, so the set keeps
// its original result and the caller must use the returned one.
RangeResult LumoMeasurementEngine::applyConfidenceMetrics(const LumoMeasurementSet &s, const ConfidenceMetrics &m) {
    RangeResult r = s.rangeResult;
    Lumo::RangeResultEvent &e = r.rangeResultEvent;
    generalLog().notice("LumoMeasurementEngine::applyConfidenceMetrics: confidence: range %f fov %f", m.range,
                        m.fieldOfView);
    // This gives the range uncertainty a value in every case, which handleNegativeRange asserts,
    // so that clamp has to come after this step.
    e.rangeUncMeters = uncertainty(m.range, kRangeUncMinMeters, kRangeUncMaxMeters);
    generalLog().notice("LumoMeasurementEngine::applyConfidenceMetrics: unc: range %f", *e.rangeUncMeters);
    e.fieldOfViewConfidence = static_cast<double>(m.fieldOfView);
    // Counts from 1 and serves only to tell the hypotheses apart in the log.
    int number = 1;
    for (AoaHypothesis &h : e.aoaHypotheses) {
        // The raw metric is an uncertainty, so it is inverted before being combined with the
        // cycle's confidence. A metric of 0.2 and an azimuth confidence of 0.5 give 0.8 * 0.5 =
        // 0.4, which becomes 0.6 * 350 + 10 = 220 degrees.
        const auto azConf = static_cast<float>((1 - h.rawUncertaintyMetric) * m.azimuth);
        const auto elConf = static_cast<float>((1 - h.rawUncertaintyMetric) * m.elevation);
        generalLog().notice("LumoMeasurementEngine::applyConfidenceMetrics: hypothesis %d confidence: az %f el %f",
                            number, azConf, elConf);
        h.measEngAzimuthUncertaintyDegrees = uncertainty(azConf, kAngleUncMinDeg, kAngleUncMaxDeg);
        h.measEngElevationUncertaintyDegrees = uncertainty(elConf, kAngleUncMinDeg, kAngleUncMaxDeg);
        generalLog().notice("LumoMeasurementEngine::applyConfidenceMetrics: hypothesis %d unc: az %f el %f", number,
                            *h.measEngAzimuthUncertaintyDegrees, *h.measEngElevationUncertaintyDegrees);
        ++number;
    }
    return r;
}

// Keeps phase as well as amplitude, unlike the checks above, which reduce each sample to its
// magnitude.
std::vector<std::vector<std::complex<double>>>
LumoMeasurementEngine::getCirSamplesForNeuralNetworkClassifier(const ReceivedLumoMeasurements &received) {
    if (!received.aoaCirDataEvent) {
        generalLog().notice("LumoMeasurementEngine::getCirSamplesForNeuralNetworkClassifier:no CIR measurements "
                            "(8-points CIR) in ReceivedLumoMeasurements");
        return {};
    }
    const AOACIRDataEvent &cir = *received.aoaCirDataEvent;
    auto taps = [](const Samples &samples) {
        std::vector<std::complex<double>> chain;
        chain.reserve(5);
        // Both bounds are inclusive, giving five of the eight taps. Tap 0 and taps 6 and 7 are
        // left out, and the reserve above has to match this count.
        for (size_t i = 1; i <= 5; ++i) {
            chain.emplace_back(samples[i].real, samples[i].imag);
        }
        return chain;
    };
    // Horizontal comes before vertical here, while the checks above go centre, vertical,
    // horizontal. The chains carry no labels, so a consumer can tell them apart only by position.
    return {taps(cir.centerSamples), taps(cir.horizontalSamples), taps(cir.verticalSamples)};
}

} // namespace lumo
