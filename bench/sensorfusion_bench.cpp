// The filter's per-sample and per-measurement work: one propagation over a motion interval, the
// angle and range updates of a measurement, a prediction, and a measurement half a second late.
// Then the manager's: one motion sample with the fused solutions it yields, and one 10 Hz cycle
// (five samples and a batch of one or three hypotheses) with its solution.
// Run with OPENBLAS_NUM_THREADS=1.
#include <benchmark/benchmark.h>

#include <vector>

#include "IMUHistory.h"
#include "LumoSensorFusionEKF.h"
#include "LumoSensorFusionManager.h"
#include "blas_context.h"
#include "platform/log.h"

using LumoSensorFusion::AoaMeasurement;
using LumoSensorFusion::IMUData;
using LumoSensorFusion::LumoSensorFusionEKF;
using LumoSensorFusion::RangeAndAoaMeasurement;
using LumoSensorFusion::RangeMeasurement;

namespace {

// Ten seconds of a slow turn at 50 Hz.
IMUHistory history() {
    IMUHistory h;
    for (int k = 0; k <= 500; ++k) {
        h.add(IMUData({0.05, 0, 0}, {0.1, -0.2, 0.3 + 0.001 * k}, {0, 0, 0, 1}, k * 0.02));
    }
    return h;
}

RangeAndAoaMeasurement measurement(double t) {
    RangeAndAoaMeasurement m;
    m.time = t;
    m.range = 2;
    m.elevation = 0.1;
    m.azimuth = 0.2;
    m.rangeSigma = 0.05;
    m.elevationSigma = m.azimuthSigma = 0.03;
    return m;
}

struct Setup {
    IMUHistory samples = history();
    LumoSensorFusionEKF filter;
    Setup() {
        // The step's progress lines would measure the log, not the filter.
        platform::log::setThreshold(platform::log::Level::Fault);
        LumoSensorFusionEKF::setDynamicsNoise(0.010000000000000002, 9.61703842225e-7, 1.949551486634935e-8);
        filter.propAndMeasUpdateMain(measurement(9.0), samples);
    }
};

void BM_PropagateToIMU(benchmark::State &state) {
    Setup s;
    const IMUData &p = s.samples.imuDataBuffer[499];
    const IMUData &c = s.samples.imuDataBuffer[500];
    for (auto _ : state) {
        LumoSensorFusionEKF f = s.filter;
        f.time = 9.985;
        f.propagateToIMU(p, c);
        benchmark::DoNotOptimize(f.R.data_);
    }
}
BENCHMARK(BM_PropagateToIMU);

void BM_AngleAndRangeUpdates(benchmark::State &state) {
    Setup s;
    const IMUData &newest = s.samples.imuDataBuffer.back();
    for (auto _ : state) {
        LumoSensorFusionEKF f = s.filter;
        f.propAndMeasUpdateAoA(AoaMeasurement{10.01, 0.1, 0.2, 0.03, 0.03, 0}, newest);
        f.propAndMeasUpdateRange(RangeMeasurement{10.01, 2, 0.05}, newest);
        benchmark::DoNotOptimize(f.x.data_);
    }
}
BENCHMARK(BM_AngleAndRangeUpdates);

void BM_PredictMeasurement(benchmark::State &state) {
    Setup s;
    LumoSensorFusionEKF::StateVector nu;
    LumoSensorFusionEKF::Matrix3 S;
    const RangeAndAoaMeasurement m = measurement(10.01);
    for (auto _ : state) {
        LumoSensorFusionEKF::predictMeasurement(s.filter, nu, S, s.samples, m);
        benchmark::DoNotOptimize(S.data_);
    }
}
BENCHMARK(BM_PredictMeasurement);

// Rewind to the update at 9.0 s, 25 intervals to 9.505 s, the updates, 25 intervals back to 10 s.
void BM_DelayedMeasurementStep(benchmark::State &state) {
    Setup s;
    const RangeAndAoaMeasurement m = measurement(9.505);
    for (auto _ : state) {
        LumoSensorFusionEKF f = s.filter;
        f.propAndMeasUpdateMain(m, s.samples);
        benchmark::DoNotOptimize(f.x.data_);
    }
}
BENCHMARK(BM_DelayedMeasurementStep);

// A manager whose peer has a confirmed track: samples at 50 Hz, cycles at 10 Hz between them.
class TrackedPeer {
public:
    TrackedPeer() {
        platform::log::setThreshold(platform::log::Level::Fault);
        for (int k = 0; k < 30; ++k) {
            cycle(1);
        }
    }
    void sample() {
        fTime += 0.02;
        fManager.addIMUdata(IMUData({0.05, 0, 0}, {0.01, -0.02, 0.03}, {1, 0, 0, 0}, fTime));
    }
    // Five samples, then the cycle's hypotheses, just after the newest sample: the true one first,
    // the others at moving angles.
    void cycle(int hypotheses) {
        for (int k = 0; k < 5; ++k) {
            sample();
        }
        std::vector<RangeAndAoaMeasurement> batch;
        for (int h = 0; h < hypotheses; ++h) {
            RangeAndAoaMeasurement m = measurement(fTime + 0.01);
            m.targetId = 1;
            m.azimuth += 0.7 * h * (1 + fCycles % 3);
            m.elevation -= 0.3 * h;
            batch.push_back(m);
        }
        ++fCycles;
        fManager.addLumoMeasurementsToTrackingTargetSet(batch, 1);
    }
    LumoSensorFusionManager &manager() { return fManager; }

private:
    LumoSensorFusionManager fManager{0, {}};
    double fTime = 0;
    int fCycles = 0;
};

// Every fifth sample a cycle, untimed, keeps the peer from timing out.
void BM_ManagerMotionSample(benchmark::State &state) {
    TrackedPeer peer;
    int samples = 0;
    for (auto _ : state) {
        peer.sample();
        benchmark::DoNotOptimize(peer.manager().getAllSolutionsFromTrackingTargetSets());
        if (++samples % 5 == 0) {
            state.PauseTiming();
            peer.cycle(1);
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ManagerMotionSample);

void BM_ManagerCycle(benchmark::State &state) {
    TrackedPeer peer;
    LumoSensorFusion::SensorFusionSolution solution;
    for (auto _ : state) {
        peer.cycle(static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(peer.manager().getSolutionFromTrackingTargetSet(1, solution));
    }
}
BENCHMARK(BM_ManagerCycle)->ArgName("hypotheses")->Arg(1)->Arg(3);

} // namespace

OSTRAND_BENCHMARK_MAIN_WITH_BLAS_CONTEXT();
