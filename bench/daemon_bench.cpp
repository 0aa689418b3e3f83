// The daemon as a process, from its start to its ranging service ready: its name owned on a
// private bus and a client's probe answered Ready; then its resident memory once idle. The
// simulated chip keeps its default event delays; the daemon's log goes to a file. The argument is
// the daemon's OPENBLAS_NUM_THREADS (0: unset, the library's own pool of one thread per core).
//
// Run: build/release/bench/daemon_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "DaemonProcess.h"
#include "platform/testing/private_bus.h"

namespace {

using namespace daemon_testing;

long statusField(pid_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + field.size());
        }
    }
    return 0;
}
long residentKiB(pid_t pid) { return statusField(pid, "VmRSS:"); }
long threadCount(pid_t pid) { return statusField(pid, "Threads:"); }

void BM_DaemonStartToReady(benchmark::State &state) {
    if (state.range(0) > 0) {
        ::setenv("OPENBLAS_NUM_THREADS", std::to_string(state.range(0)).c_str(), 1);
    } else {
        ::unsetenv("OPENBLAS_NUM_THREADS");
    }
    double rss = 0;
    long threads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bus = std::make_unique<platform::testing::PrivateBus>();
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        DaemonProcess daemon({.bus = bus->address(), .entitled = {selfExecutable()}, .scenarioText = {}});
        // Asked as often as the bus answers.
        if (!waitForBusName(platform::ipc::BusAddress::at(bus->address()), GVRangingServiceName, 60,
                            std::chrono::milliseconds(0))) {
            state.SkipWithError("the service never owned its name");
            return;
        }
        RangingClient client(bus->address());
        if (!client.ready()) {
            state.SkipWithError("the service never reported Ready");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        rss = residentKiB(daemon.pid()) / 1024.0;
        threads = threadCount(daemon.pid());
        state.ResumeTiming();
    }
    state.counters["idle_rss_MiB"] = rss;
    state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_DaemonStartToReady)
    ->ArgName("blas_threads")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
