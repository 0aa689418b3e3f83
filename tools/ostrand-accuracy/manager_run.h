// The client-ready solutions against the simulated world's truth: the daemon's whole ranging stack
// (GVRangingManager over its real providers) on the simulated device, in real time, one client
// object ranging to the default scenario's peer with raw and fused solutions.
#pragma once

#include <cmath>

namespace accuracy {

struct ManagerErrors {
    double seconds = 0;
    int rawRecords = 0;   // variant 0
    int rawMatched = 0;   // with the truth of the cycle they came from
    int fusedRecords = 0; // variant 1 carried by a cycle's measurement (not a motion sample)
    int fusedMatched = 0;
    double rawRange = 0; // sums of squares
    double fusedRange = 0;
    double fusedAzimuth = 0;
    double fusedElevation = 0;

    static double rms(double sum, int n) { return n > 0 ? std::sqrt(sum / n) : NAN; }
    double rawRangeRmse() const { return rms(rawRange, rawMatched); }
    double fusedRangeRmse() const { return rms(fusedRange, fusedMatched); }
    double fusedAzimuthRmse() const { return rms(fusedAzimuth, fusedMatched); }
    double fusedElevationRmse() const { return rms(fusedElevation, fusedMatched); }
};

// Ranges for `seconds` under the current state root and compares each record with the truth of the
// latest cycle the world measured before the record's host time. Throws when the stack never gets
// ready or the registration fails.
ManagerErrors measureThroughTheManager(double seconds);

} // namespace accuracy
