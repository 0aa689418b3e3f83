// Converts between absolute and continuous host time from two samples of both clocks. The
// window between the samples is valid as long as the offset between the clocks holds (no
// sleep). Not thread-safe: every conversion takes a new sample, so the owner serialises calls.
#pragma once

#include <optional>

class GVHostTimeConverter {
public:
    struct Times {
        bool valid = false;
        double hostAbsTimeSec = 0;
        double hostContTimeSec = 0;
    };

    GVHostTimeConverter();

    void updateTimes();
    std::optional<double> getHostContinuousTimeSec(double hostAbsTimeSec);
    std::optional<double> getHostAbsoluteTimeSec(double hostContTimeSec);

    static bool offsetsConsistent(const Times &a, const Times &b);

    const Times &startTimes() const { return fStartTimes; }
    const Times &endTimes() const { return fEndTimes; }

private:
    Times fStartTimes;
    Times fEndTimes;
};
