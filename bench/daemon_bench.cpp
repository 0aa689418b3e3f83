// The daemon as a process, from its start to its ranging service ready: its name owned on a
// private bus and a client's probe answered Ready; then its resident memory once idle. The
// simulated chip keeps its default event delays; the daemon's log goes to a file.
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

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

void BM_DaemonStartToReady(benchmark::State &state) {
    double rss = 0;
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
        state.ResumeTiming();
    }
    state.counters["idle_rss_MiB"] = rss;
}
BENCHMARK(BM_DaemonStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
