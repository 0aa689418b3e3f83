// The manager's fused outputs for one fixed run, against the values recorded from it: two peers,
// three tickets, two hypotheses per cycle, cycles in time and late, a turning and shaking device.
// Every solution of the motion road, every solution and track state of the measurement road goes
// into the trace. A change made for speed must leave it as it was; a change of the algorithms
// rewrites the recording: OSTRAND_WRITE_FUSED_OUTPUTS=FILE writes FusedOutputsGolden.inc there.
//
// BLAS and LAPACK implementations round differently in the last bits, so values compare within a
// relative 1e-11, far below any change of the algorithms; the largest deviation is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "LumoSensorFusionManager.h"

namespace {

using LumoSensorFusion::IMUData;
using LumoSensorFusion::RangeAndAoaMeasurement;
using LumoSensorFusion::SensorFusionSolution;

// One line of the trace: what produced it, then its numbers.
struct Entry {
    const char *what;
    std::vector<double> values;
};

const std::vector<Entry> kRecorded = {
#include "FusedOutputsGolden.inc"
};

// A fixed sequence in [0, 1): the same on every platform, unlike the standard distributions.
class Sequence {
public:
    double next() {
        fState = fState * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(fState >> 11) * 0x1.0p-53;
    }
    double centred(double half) { return (2 * next() - 1) * half; }

private:
    uint64_t fState = 0x5eed;
};

void append(std::vector<double> &v, const SensorFusionSolution &s) {
    v.insert(v.end(), {s.time, static_cast<double>(s.targetId), s.range, s.elevation, s.azimuth, s.rangeSigma,
                       s.elevationSigma, s.azimuthSigma, static_cast<double>(s.status)});
    for (uint16_t t : s.ticketIds) {
        v.push_back(t);
    }
}

// A peer's measurements of one cycle: its direction and the mirrored alias.
std::vector<RangeAndAoaMeasurement> cycle(uint64_t target, uint16_t index, double t, double range, double el, double az,
                                          Sequence &noise) {
    std::vector<RangeAndAoaMeasurement> out;
    for (int alias = 0; alias < 2; ++alias) {
        RangeAndAoaMeasurement m;
        m.targetId = target;
        m.cycleIndex = index;
        m.deviceMacAddress = {1, 2, 3, 4, 5, 6, 7, 8};
        m.time = t;
        m.range = range + noise.centred(0.05);
        m.rangeSigma = 0.1;
        m.elevation = (alias == 0 ? el : -el) + noise.centred(0.03);
        m.azimuth = (alias == 0 ? az : std::numbers::pi / 2 - az) * 0.9 + noise.centred(0.03);
        m.elevationSigma = 0.12;
        m.azimuthSigma = 0.08;
        m.fieldOfViewConfidence = 0.8;
        const double p6 = index % 40 < 30 ? 0.05 : 0.95; // out of view now and then
        m.zoneProbabilities = {0.3, 0.2, 0.2, 0.15, 0.1 - p6 / 20, p6};
        out.push_back(m);
    }
    return out;
}

std::vector<Entry> run() {
    LumoSensorFusionManager manager(0, LumoSensorFusion::SensorLeverArms{});
    std::vector<Entry> trace;
    Sequence noise;
    constexpr uint64_t kPeerA = 0x0102030405060708ull;
    constexpr uint64_t kPeerB = 0x1112131415161718ull;
    constexpr int kSamples = 300; // 6 s at 50 Hz
    for (int k = 0; k < kSamples; ++k) {
        const double t = 100.0 + 0.02 * k;
        const std::array<double, 3> rate = {0.4 * std::sin(0.7 * t), 0.3 * std::cos(1.3 * t), 0.8 * std::sin(0.5 * t)};
        const std::array<double, 3> accel = {noise.centred(0.2), noise.centred(0.2), noise.centred(0.2)};
        Entry motion{"motion", {manager.addIMUdata(IMUData(accel, rate, {0, 0, 0, 1}, t)) ? 1.0 : 0.0}};
        auto solutions = manager.getAllSolutionsFromTrackingTargetSets();
        std::sort(solutions.begin(), solutions.end(),
                  [](const SensorFusionSolution &a, const SensorFusionSolution &b) { return a.targetId < b.targetId; });
        for (const auto &s : solutions) {
            append(motion.values, s);
        }
        trace.push_back(motion);

        // Peer A every second sample between samples, peer B every fifth sample and late: its cycle
        // ended before the sample that has just arrived.
        std::vector<std::pair<uint64_t, std::vector<RangeAndAoaMeasurement>>> cycles;
        if (k % 2 == 1) {
            cycles.emplace_back(kPeerA, cycle(kPeerA, static_cast<uint16_t>(k), t + 0.01, 3.0 + 0.2 * std::sin(0.3 * t),
                                              -0.2, 0.3 + 0.2 * std::sin(0.4 * t), noise));
        }
        if (k % 5 == 4) {
            cycles.emplace_back(kPeerB, cycle(kPeerB, static_cast<uint16_t>(k), t - 0.013, 6.0, 0.4, -0.5, noise));
        }
        for (const auto &[target, measurements] : cycles) {
            const uint16_t ticket = target == kPeerA ? (k % 4 == 1 ? 1 : 3) : 2;
            Entry m{"measurement", {manager.addLumoMeasurementsToTrackingTargetSet(measurements, ticket) ? 1.0 : 0.0}};
            SensorFusionSolution s;
            m.values.push_back(manager.getSolutionFromTrackingTargetSet(target, s) ? 1.0 : 0.0);
            append(m.values, s);
            if (const auto states = manager.getTrackingTargetStates(target)) {
                for (const auto &state : *states) {
                    m.values.insert(m.values.end(), {static_cast<double>(state.id), static_cast<double>(state.status),
                                                     state.trackScore, static_cast<double>(state.trackEpochs)});
                    for (int i = 0; i < 3; ++i) {
                        m.values.push_back(state.position(i));
                    }
                    for (int i = 0; i < 9; ++i) {
                        m.values.push_back(state.covariance(i));
                    }
                }
            }
            trace.push_back(m);
        }
        if (k == 200) {
            manager.removeService(3); // peer A keeps ticket 1
        }
    }
    return trace;
}

void write(const std::vector<Entry> &trace, const char *path) {
    FILE *out = std::fopen(path, "w");
    ASSERT_NE(out, nullptr) << path;
    std::fprintf(out, "// Written by FusedOutputsTest with OSTRAND_WRITE_FUSED_OUTPUTS set; do not edit.\n");
    for (const Entry &e : trace) {
        std::fprintf(out, "{\"%s\", {", e.what);
        for (size_t i = 0; i < e.values.size(); ++i) {
            std::fprintf(out, "%s%a", i == 0 ? "" : ", ", e.values[i]);
        }
        std::fprintf(out, "}},\n");
    }
    std::fclose(out);
}

bool close(double a, double b) {
    if (a == b || (std::isnan(a) && std::isnan(b))) {
        return true;
    }
    return std::fabs(a - b) <= 1e-11 * std::max(std::fabs(a), std::fabs(b));
}

TEST(FusedOutputs, AFixedRunGivesTheRecordedSolutionsAndTracks) {
    const std::vector<Entry> trace = run();
    if (const char *path = std::getenv("OSTRAND_WRITE_FUSED_OUTPUTS")) {
        write(trace, path);
        GTEST_SKIP() << "recording written to " << path;
    }
    // The run exercises what it is meant to: fused solutions on both roads, several tracks.
    size_t fused = 0;
    size_t tracks = 0;
    for (const Entry &e : trace) {
        fused += e.values.size() > 1;
        tracks = std::max(tracks, e.values.size());
    }
    EXPECT_GT(fused, 250u);
    EXPECT_GT(tracks, 40u);

    ASSERT_EQ(trace.size(), kRecorded.size());
    double largest = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        ASSERT_STREQ(trace[i].what, kRecorded[i].what) << "entry " << i;
        ASSERT_EQ(trace[i].values.size(), kRecorded[i].values.size()) << "entry " << i << " (" << trace[i].what << ")";
        for (size_t j = 0; j < trace[i].values.size(); ++j) {
            const double a = trace[i].values[j];
            const double b = kRecorded[i].values[j];
            ASSERT_TRUE(close(a, b)) << "entry " << i << " (" << trace[i].what << ") value " << j << ": " << a
                                     << " recorded " << b;
            if (a != b && std::isfinite(a) && std::isfinite(b)) {
                largest = std::max(largest, std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b)));
            }
        }
    }
    std::printf("largest relative deviation from the recording: %g\n", largest);
}

} // namespace
