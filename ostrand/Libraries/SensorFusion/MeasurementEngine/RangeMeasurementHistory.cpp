/*
 * Keeps a short, time-ordered queue of ranges and measures each new range against the median of
 * those before it. Adding a measurement first drops stale entries, then computes the offset, and
 * stores the new entry last, so a range never influences the median it is compared with.
 */
#include "RangeMeasurementHistory.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "LumoLog.h"
#include "platform/assert.h"

namespace lumo {

std::optional<double> RangeMeasurementHistory::addRangeMeasurement(const RangeMeasurement &m) {
    // Equal timestamps are accepted. Clearing here keeps the queue in time order, so the loop
    // below needs to look only at the front.
    if (!fHistory.empty() && fHistory.back().hostAbsoluteTimeSec > m.hostAbsoluteTimeSec) {
        generalLog().error("RangeMeasurementHistory::add: timestamp %.6f is older than most recent %.6f, purging queue",
                           m.hostAbsoluteTimeSec, fHistory.back().hostAbsoluteTimeSec);
        fHistory.clear();
    }
    while (!fHistory.empty() && m.hostAbsoluteTimeSec - fHistory.front().hostAbsoluteTimeSec > kTimeWindowSec) {
        const double timestampOfOldestMeasurement = fHistory.front().hostAbsoluteTimeSec;
        OSTRAND_ASSERT_COND(timestampOfOldestMeasurement <= m.hostAbsoluteTimeSec);
        generalLog().notice("RangeMeasurementHistory::addRangeMeasurement: removing old msmt witih timestamp %.3f",
                            timestampOfOldestMeasurement);
        fHistory.pop_front();
    }
    const std::optional<double> offset = getRangeOffsetFromMedian(m);
    // Trims to eight so that the push leaves at most nine, the limit asserted in
    // getRangeOffsetFromMedian.
    while (fHistory.size() > kNumMeasurementsForOutlierCheck - 1) {
        fHistory.pop_front();
    }
    fHistory.push_back(m);
    return offset;
}

std::optional<double> RangeMeasurementHistory::getRangeOffsetFromMedian(const RangeMeasurement &m) const {
    const std::deque<RangeMeasurement> &history = fHistory;
    OSTRAND_ASSERT_COND(history.size() <= kNumMeasurementsForOutlierCheck);
    if (history.size() != kNumMeasurementsForOutlierCheck) {
        return std::nullopt;
    }
    std::array<double, kNumMeasurementsForOutlierCheck> ranges{};
    std::transform(history.begin(), history.end(), ranges.begin(),
                   [](const RangeMeasurement &entry) { return entry.rangeMeters; });
    // Index 4, the fifth smallest of nine. Stored ranges 1.0, 1.1, ..., 1.7 and 9.0 have median
    // 1.4, so a new range of 3.0 gives 1.6. Up to four NaN entries sort behind it and leave the
    // median a number.
    auto median = ranges.begin() + kNumMeasurementsForOutlierCheck / 2;
    // NaN orders after every number, so the order stays strict and weak.
    std::nth_element(ranges.begin(), median, ranges.end(),
                     [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    return std::fabs(m.rangeMeters - *median);
}

} // namespace lumo
