// Turns one ranging cycle's chip events for one ticket and peer into a measurement set: the
// cycle's range (the chip's, or one from two-way timestamps), optionally the reverse tables'
// angle hypotheses, the quality checks and the uncertainties they give, the negative-range
// clamp, the field-of-view classification and the range-outlier test. Every operation but the
// calculator hand-over runs on its owner's serial queue.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FieldOfViewClassifierInterface.h"
#include "LumoMeasurementAggregator.h"
#include "LumoMeasurementEngineInterface.h"
#include "RangeMeasurementHistory.h"

namespace lumo {

class LumoMeasurementEngine : public LumoMeasurementEngineInterface {
public:
    using MeasurementSetCallback = std::function<void(const LumoMeasurementSet &)>;

    struct TargetId {
        uint16_t ticketId = 0;
        uint64_t macAddress = 0;
        auto operator<=>(const TargetId &) const = default;
    };

    // Confidences between 0 and 1; every cycle starts with all four at 1.
    struct ConfidenceMetrics {
        float fieldOfView = 1.0f;
        float range = 1.0f;
        float azimuth = 1.0f;
        float elevation = 1.0f;
    };

    // The callback must not be empty (asserted). Without a classifier, or with one that is not
    // initialised, zone probabilities stay as they came.
    explicit LumoMeasurementEngine(MeasurementSetCallback callback,
                                   std::unique_ptr<FieldOfViewClassifierInterface> classifier = nullptr);
    LumoMeasurementEngine(const LumoMeasurementEngine &) = delete;
    LumoMeasurementEngine &operator=(const LumoMeasurementEngine &) = delete;

    void setEngineDefaults(const MeasurementEngineDefaults &defaults) override;
    void addRangeResult(const RangeResult &result) override;
    void addRangeTimestampEvent(const RangeTimestampEvent &event) override;
    void addAOACIRDataEvent(const AOACIRDataEvent &event) override;
    void addTOACIRDataEvent(const TOACIRDataEvent &event) override;
    void addRangeResultDebugEvent(const RangeResultDebugEvent &event) override;
    void clearState(uint16_t ticket) override;
    // Safe from any thread: a lookup in progress finishes with the calculator it started with.
    void setAoaHypothesesCalculator(std::unique_ptr<AoaHypothesesCalculatorInterface> calculator) override;

    // The aggregator's callback: one complete cycle, at most one measurement set.
    void handleReceivedLumoMeasurements(ReceivedLumoMeasurements &&received);

    // The cycle's range result: the chip's, else one built from the two timestamp events;
    // nothing (with an error line) when neither can be had.
    static std::optional<RangeResult> getRangeResult(const ReceivedLumoMeasurements &received);
    // Double-sided two-way ranging, in metres; NaN when the four times sum to zero.
    static double computeRange(const RangeTimestampEvent &local, const RangeTimestampEvent &remote);
    // Moves a range below -0.5 m up to -0.5 m and widens its uncertainty by as much.
    static void handleNegativeRange(RangeResult &result);

    static void checkPDOA(const RangeResult &result, ConfidenceMetrics &metrics);
    static bool checkFPIndices(const LumoMeasurementSet &set);
    static bool checkAoaCirDataEvent(const LumoMeasurementSet &set);
    static bool checkFPSNRs(const LumoMeasurementSet &set);
    // Logs only.
    static void checkTOACIRDataEvent(const LumoMeasurementSet &set);
    static bool checkPDOAFpsnr(const RangeResult &result);
    // A copy of the set's range result with its range, field-of-view and angle uncertainties.
    static RangeResult applyConfidenceMetrics(const LumoMeasurementSet &set, const ConfidenceMetrics &metrics);
    // Taps 1 to 5 of the AoA CIR's centre, horizontal and vertical chains; empty without one.
    static std::vector<std::vector<std::complex<double>>>
    getCirSamplesForNeuralNetworkClassifier(const ReceivedLumoMeasurements &received);

private:
    void calculateAoAHypotheses(uint8_t channel, RangeResult &result);
    void classifyFieldOfView(const ReceivedLumoMeasurements &received, RangeResult &result);
    bool isOkToPublishToClient(const RangeResult &result);

    bool fEnableMEChecks = false;
    MeasurementSetCallback fLumoMeasurementSetCb;
    LumoMeasurementAggregator fAggregator;
    bool fEnableAoaHypotheses = false;
    std::mutex fMutex; // the calculator slot and fEnableAoaHypotheses
    std::unique_ptr<AoaHypothesesCalculatorInterface> fAoaHypothesesCalculator;
    std::unique_ptr<FieldOfViewClassifierInterface> fNeuralNetworkClassifier;
    std::map<TargetId, RangeMeasurementHistory> fRangeMeasurementHistories;
};

} // namespace lumo
