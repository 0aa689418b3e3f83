/*
 * Turns each completed cycle from the aggregator into a measurement set with uncertainties, zone
 * probabilities and two verdicts, one for sensor fusion and one for clients. The add methods feed
 * the aggregator, which calls handleReceivedLumoMeasurements within the same call, so the client
 * callback also runs there. Angles are recomputed from the PDOA pair first, since the checks and
 * uncertainties that follow work on the resulting hypotheses. fMutex covers the angle calculator,
 * which may be replaced meanwhile; the range histories behind the client verdict last until
 * clearState.
 */
#include "LumoMeasurementEngine.h"

#include <utility>

#include "LumoConversions.h"
#include "LumoLog.h"
#include "platform/assert.h"

namespace lumo {

namespace {

// Above this offset from the median a range is not shown to clients.
constexpr double kMaxRangeOffsetFromMedianMeters = 1.0;
// Number of probabilities the classifier must deliver; the log line in classifyFieldOfView indexes
// exactly these.
constexpr size_t kNumOfZones = 6;

} // namespace

// The aggregator's callback captures this, so the engine has to stay at one address for as long as
// events are added.
LumoMeasurementEngine::LumoMeasurementEngine(MeasurementSetCallback callback,
                                             std::unique_ptr<FieldOfViewClassifierInterface> classifier)
    : fLumoMeasurementSetCb(std::move(callback)),
      fAggregator([this](ReceivedLumoMeasurements &&received) { handleReceivedLumoMeasurements(std::move(received)); }),
      fNeuralNetworkClassifier(std::move(classifier)) {
    OSTRAND_ASSERT_COND(fLumoMeasurementSetCb);
}

// Belongs before the first event: the handler reads both flags without taking fMutex.
void LumoMeasurementEngine::setEngineDefaults(const MeasurementEngineDefaults &defaults) {
    fEnableMEChecks = defaults.enableMEChecks;
    std::lock_guard<std::mutex> lock(fMutex);
    fEnableAoaHypotheses = defaults.enableAoaHypotheses;
}

void LumoMeasurementEngine::setAoaHypothesesCalculator(std::unique_ptr<AoaHypothesesCalculatorInterface> calculator) {
    // Declared before the lock and so destroyed after it: the old calculator is freed with the
    // mutex already released, and a lookup does not wait for that.
    std::unique_ptr<AoaHypothesesCalculatorInterface> previous;
    std::lock_guard<std::mutex> lock(fMutex);
    previous = std::exchange(fAoaHypothesesCalculator, std::move(calculator));
}

void LumoMeasurementEngine::addRangeResult(const RangeResult &result) {
    generalLog().debug("LumoMeasurementEngine::addRangeResult");
    fAggregator.addRangeResult(result);
}

void LumoMeasurementEngine::addAOACIRDataEvent(const AOACIRDataEvent &event) {
    generalLog().debug("LumoMeasurementEngine::addAOACIRDataEvent");
    fAggregator.addAOACIRDataEvent(event);
}

void LumoMeasurementEngine::addTOACIRDataEvent(const TOACIRDataEvent &event) {
    generalLog().debug("LumoMeasurementEngine::addTOACIRDataEvent");
    fAggregator.addTOACIRDataEvent(event);
}

void LumoMeasurementEngine::addRangeResultDebugEvent(const RangeResultDebugEvent &event) {
    generalLog().debug("LumoMeasurementEngine::addRangeResultDebugEvent");
    fAggregator.addRangeResultDebugEvent(event);
}

void LumoMeasurementEngine::addRangeTimestampEvent(const RangeTimestampEvent &event) {
    fAggregator.addRangeTimestampEvent(event);
}

// Drops the aggregator's state and the range histories together, so that a later session under the
// same ticket is not measured against the old session's median.
void LumoMeasurementEngine::clearState(uint16_t ticket) {
    generalLog().notice("LumoMeasurementEngine::clearState: ticketId %hu", ticket);
    fAggregator.clearState(ticket);
    auto it = fRangeMeasurementHistories.lower_bound({ticket, 0});
    while (it != fRangeMeasurementHistories.end() && it->first.ticketId == ticket) {
        generalLog().notice("LumoMeasurementEngine::clearState: erasing slot with mac addr %016llx",
                            it->first.macAddress);
        it = fRangeMeasurementHistories.erase(it);
    }
    generalLog().debug("LumoMeasurementEngine::clearState: done");
}

void LumoMeasurementEngine::handleReceivedLumoMeasurements(ReceivedLumoMeasurements &&received) {
    constexpr const char *kWhere = "LumoMeasurementEngine::handleReceivedLumoMeasurements";
    generalLog().debug("%s", kWhere);
    std::optional<RangeResult> rangeResult = getRangeResult(received);
    if (!rangeResult) {
        generalLog().error("%s: getRangeResult failed", kWhere);
        return;
    }
    if (!rangeResult->rfChannel) {
        generalLog().error("%s: rfChannel unavailable, ignoring measurement set", kWhere);
        return;
    }

    // The CIR events are copied, not moved, because classifyFieldOfView still reads them from
    // received.
    LumoMeasurementSet working{std::move(*rangeResult), received.aoaCirDataEvent, received.toaCirDataEvent,
                               received.rangeResultDebugEvent};

    // Written once, before the first event reaches this queue.
    if (fEnableAoaHypotheses) {
        // Must precede applyConfidenceMetrics: hypotheses made here carry no uncertainties, and
        // the loop below asserts that each one has them.
        calculateAoAHypotheses(*working.rangeResult.rfChannel, working.rangeResult);
    }

    // With the checks disabled the metrics keep their initial values and are applied all the same.
    ConfidenceMetrics metrics;
    if (fEnableMEChecks) {
        checkPDOA(working.rangeResult, metrics);
    }
    // Results are stored before they are combined, so a failed check does not keep the later ones
    // from running.
    const bool fpIndicesOk = checkFPIndices(working);
    const bool aoaCirOk = checkAoaCirDataEvent(working);
    const bool fpSnrsOk = checkFPSNRs(working);
    const bool okForSensorFusion_checkCIRs = fpIndicesOk && aoaCirOk && fpSnrsOk;
    checkTOACIRDataEvent(working);
    generalLog().notice("%s: okForSensorFusion_checkCIRs %d", kWhere, okForSensorFusion_checkCIRs);

    RangeResult rangeResultWithUncertainties = applyConfidenceMetrics(working, metrics);
    handleNegativeRange(rangeResultWithUncertainties);
    const Lumo::RangeResultEvent &event = rangeResultWithUncertainties.rangeResultEvent;
    // Both values are dereferenced in the log line below, so applyConfidenceMetrics has to have
    // set them.
    OSTRAND_ASSERT_COND(event.rangeUncMeters.has_value());
    OSTRAND_ASSERT_COND(event.fieldOfViewConfidence.has_value());

    classifyFieldOfView(received, rangeResultWithUncertainties);

    int number = 1;
    for (const AoaHypothesis &aoaHypothesis : event.aoaHypotheses) {
        OSTRAND_ASSERT_COND(aoaHypothesis.measEngAzimuthUncertaintyDegrees.has_value());
        OSTRAND_ASSERT_COND(aoaHypothesis.measEngElevationUncertaintyDegrees.has_value());
        generalLog().notice("%s: hypothesis %d uncertainties: rangeM %.3f azDeg %.3f elDeg %.3f fovConf %.3f", kWhere,
                            number++, *event.rangeUncMeters, *aoaHypothesis.measEngAzimuthUncertaintyDegrees,
                            *aoaHypothesis.measEngElevationUncertaintyDegrees, *event.fieldOfViewConfidence);
    }

    const bool pdoaOk = checkPDOAFpsnr(rangeResultWithUncertainties);
    generalLog().notice("%s: checkPDOAFpsnr okForSensorFusion %d", kWhere, pdoaOk);
    if (pdoaOk && !okForSensorFusion_checkCIRs) {
        generalLog().notice("%s: okForSensorFusion==%d while okForSensorFusion_checkCIRs==%d", kWhere, 1, 0);
    }
    // Both verdicts must hold: a good PDOA signal-to-noise check cannot make up for a failed CIR
    // check. The measurement set is sent either way, with the verdict as a flag.
    const bool okForSensorFusion = okForSensorFusion_checkCIRs && pdoaOk;
    // Evaluated before the result is moved into the output set.
    const bool okToPublishToClient = isOkToPublishToClient(rangeResultWithUncertainties);
    generalLog().notice("%s: okToPublishToClient %d", kWhere, okToPublishToClient);

    const LumoMeasurementSet output{std::move(rangeResultWithUncertainties),
                                    std::move(working.aoaCirDataEvent),
                                    std::move(working.toaCirDataEvent),
                                    std::move(working.rangeResultDebugEvent),
                                    okForSensorFusion,
                                    okToPublishToClient};
    fLumoMeasurementSetCb(output);
}

// Compares the range with the median of its ticket and peer. With the outlier check off nothing
// enters the history; while the history gives no offset, the range is published. A rejection
// affects the client flag alone, not the one for sensor fusion.
bool LumoMeasurementEngine::isOkToPublishToClient(const RangeResult &r) {
    constexpr const char *kWhere = "LumoMeasurementEngine::handleReceivedLumoMeasurements";
    if (!r.rangeOutlierCheckEnabled) {
        return true;
    }
    generalLog().notice("%s: addRangeMeasurement for ticket %d mac 0x%016llx", kWhere, r.ticketId, r.macAddress);
    RangeMeasurementHistory &history = fRangeMeasurementHistories[{r.ticketId, r.macAddress}];
    const std::optional<double> offset =
        history.addRangeMeasurement({r.hostAbsoluteTime, r.rangeResultEvent.rangeMeters});
    if (!offset) {
        generalLog().notice("%s: no rangeOffsetFromMedian", kWhere);
        return true;
    }
    generalLog().notice("%s: rangeOffsetFromMedian %.3f", kWhere, *offset);
    // The limit itself passes: an offset of 1.0 m is published, 1.2 m is not.
    if (*offset > kMaxRangeOffsetFromMedianMeters) {
        generalLog().notice("%s: range offset %.3f exceeds max %.3f - not okToPublishToClient", kWhere, *offset,
                            kMaxRangeOffsetFromMedianMeters);
        return false;
    }
    return true;
}

// Replaces the chip's hypotheses with those from the reverse tables. Each early return leaves the
// chip's in place, so a missing calculator, PDOA value or table falls back to them.
void LumoMeasurementEngine::calculateAoAHypotheses(uint8_t channel, RangeResult &result) {
    // Held through the lookup, so that setAoaHypothesesCalculator cannot destroy the calculator
    // while it is in use.
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fAoaHypothesesCalculator) {
        generalLog().notice("calculateAoAHypotheses: no AoaHypothesesCalculator");
        return;
    }
    Lumo::RangeResultEvent &event = result.rangeResultEvent;
    if (!event.azimuthPdoaDeg || !event.elevationPdoaDeg) {
        generalLog().notice("calculateAoAHypotheses: invalid PDOA");
        return;
    }
    // Elevation goes before azimuth here.
    const std::vector<AoaAnglePair> angles =
        fAoaHypothesesCalculator->getAoaHypotheses(channel, *event.elevationPdoaDeg, *event.azimuthPdoaDeg);
    if (angles.empty()) {
        generalLog().notice("Reverse LUT in ostrand is not ready, use Lumo AoA instead");
        return;
    }
    int number = 0;
    for (const AoaHypothesis &h : event.aoaHypotheses) {
        generalLog().notice("Lumo AoA Hypothesis %d", number++);
        generalLog().notice("    azimuth = %f", h.azimuthDeg);
        generalLog().notice("    elevation = %f", h.elevationDeg);
        generalLog().notice("    raw_uncertainty_metric = %f", h.rawUncertaintyMetric);
    }
    // Cleared after the empty check, so that the chip's angles are not lost when there is nothing
    // to replace them.
    event.aoaHypotheses.clear();
    number = 0;
    for (const AoaAnglePair &angle : angles) {
        AoaHypothesis h;
        // The first two arguments receive the result; phi is passed ahead of theta.
        sphericalToAzEl(h.azimuthDeg, h.elevationDeg, angle.phiDeg, angle.thetaDeg);
        h.rawUncertaintyMetric = 0.0;
        generalLog().notice("LumoMeasurementEngine::aoa hypothesis %d: azimuth = %.2f deg, elevation = %.2f deg",
                            number++, h.azimuthDeg, h.elevationDeg);
        event.aoaHypotheses.push_back(h);
    }
}

// Optional step: without a ready classifier, CIR samples or an output, the result keeps the zone
// probabilities it came with.
void LumoMeasurementEngine::classifyFieldOfView(const ReceivedLumoMeasurements &received, RangeResult &result) {
    if (!fNeuralNetworkClassifier || !fNeuralNetworkClassifier->initialized()) {
        return;
    }
    const auto samples = getCirSamplesForNeuralNetworkClassifier(received);
    if (samples.empty()) {
        return;
    }
    std::optional<std::vector<double>> zone_probability = fNeuralNetworkClassifier->classify(samples, 0.0, 0.0);
    if (!zone_probability) {
        return;
    }
    // Guards the indexing of p[0] to p[5] below; a longer output is accepted and stored whole.
    OSTRAND_ASSERT_COND(zone_probability.value().size() >= kNumOfZones);
    result.zoneProbabilities = std::move(*zone_probability);
    const std::vector<double> &p = result.zoneProbabilities;
    generalLog().notice("LumoMeasurementEngine::handleReceivedLumoMeasurements cycle index %d, neural network output "
                        "is %.3f, %.3f, %.3f, %.3f, %.3f, %.3f",
                        result.rangeResultEvent.cycleIndex, p[0], p[1], p[2], p[3], p[4], p[5]);
}

} // namespace lumo
