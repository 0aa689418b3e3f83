// The ranges of one ticket and peer over the last 3 s, and how far a new range lies from their
// median: the engine's range-outlier test.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

namespace lumo {

struct RangeMeasurement {
    double hostAbsoluteTimeSec = 0;
    double rangeMeters = 0;
};

class RangeMeasurementHistory {
public:
    static constexpr size_t kNumMeasurementsForOutlierCheck = 9;
    static constexpr double kTimeWindowSec = 3.0;

    // Stores the measurement and returns its absolute offset from the median of the stored
    // ranges, taken before it was stored; nothing unless nine ranges were stored. A measurement
    // older than the newest stored one starts the history afresh.
    std::optional<double> addRangeMeasurement(const RangeMeasurement &measurement);

    // Oldest first.
    const std::deque<RangeMeasurement> &measurements() const { return fHistory; }

private:
    std::optional<double> getRangeOffsetFromMedian(const RangeMeasurement &measurement) const;

    std::deque<RangeMeasurement> fHistory;
};

} // namespace lumo
