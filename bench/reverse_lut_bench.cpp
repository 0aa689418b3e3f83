// The reverse-table construction of one channel from the simulated W301 calibration: the
// daemon's fast search, timed, against the step-by-step reference with one error table per grid
// point, timed in the same iteration. Each iteration checks that both give the same table.
// Reported time: the fast construction; counters: the reference's seconds and the ratio.
//
// Run: taskset -c 0 build/release/bench/reverse_lut_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "LumoCalFile.h"
#include "ReverseLUTConstruction.h"
#include "platform/log.h"

namespace {

const LumoCalFileParser &calibration() {
    static const LumoCalFileParser parser = [] {
        std::ifstream in(OSTRAND_SIM_CALIBRATION_DIR "/W301.cal", std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = Lumo::parseLumoCalFile(bytes.data(), bytes.size());
        if (!parsed || !parsed->hasAllTables()) {
            throw std::runtime_error("no simulated calibration");
        }
        return std::move(*parsed);
    }();
    return parser;
}

void BM_ReverseLUTConstruction(benchmark::State &state) {
    platform::log::setThreshold(platform::log::Level::Error);
    const LumoCalFileParser &c = calibration();
    const bool channel9 = state.range(0) == 9;
    const AOAtoPDOAMapping &cv = channel9 ? *c.AOAtoPDOAMapping_CV_Ch9 : *c.AOAtoPDOAMapping_CV_Ch5;
    const AOAtoPDOAMapping &ch = channel9 ? *c.AOAtoPDOAMapping_CH_Ch9 : *c.AOAtoPDOAMapping_CH_Ch5;
    double fastSeconds = 0;
    double referenceSeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const lumo::ReverseLUT fast = lumo::calculateSingleChannelReverseLUTs(cv, ch);
        const auto t1 = std::chrono::steady_clock::now();
        const lumo::ReverseLUT reference = lumo::calculateSingleChannelReverseLUTsByErrorTables(cv, ch);
        const auto t2 = std::chrono::steady_clock::now();
        if (fast != reference) {
            state.SkipWithError("the fast construction differs from the reference");
            break;
        }
        const double f = std::chrono::duration<double>(t1 - t0).count();
        fastSeconds += f;
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(f);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["reference_s"] = referenceSeconds / n;
    state.counters["reference_over_fast"] = referenceSeconds / fastSeconds;
}

} // namespace

BENCHMARK(BM_ReverseLUTConstruction)
    ->ArgName("channel")
    ->Arg(5)
    ->Arg(9)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
