// The chip controller's time from activation to Ready on the simulated device whose firmware
// reports its events without delay, so that only the host's own work and waits are measured:
// a cold start (the chip in its boot ROM: firmware load, calibration, hello, configuration of
// two power rows, hand-over to the supervisor) and a restart (the firmware already running).
// The daemon's default log level; log lines go to /dev/null.
//
// Run: build/release/bench/gvlumo_bring_up_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "GVLumo.h"
#include "gvlumo_idle.h"
#include "sim/device.h"

namespace {

class TwoRowConfig : public GVLumoConfigProducer {
public:
    std::optional<LumoConfig> produceLumoConfig() override {
        LumoConfig config;
        config.txPowerTable = {TxPowerTableRow{}, TxPowerTableRow{}};
        config.connectionlessMacAddress = std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 0, 0};
        return config;
    }
};

// A state root of its own while it lives.
class ScratchRoot {
public:
    ScratchRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "gvlumo-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        fPath = pattern;
        ::setenv("OSTRAND_ROOT", fPath.c_str(), 1);
    }
    ~ScratchRoot() {
        ::unsetenv("OSTRAND_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(fPath, ignored);
    }

private:
    std::string fPath;
};

// Standard output and error go to /dev/null while it lives.
class Silenced {
public:
    Silenced() : fOut(::dup(STDOUT_FILENO)), fErr(::dup(STDERR_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~Silenced() {
        std::fflush(stdout);
        ::dup2(fOut, STDOUT_FILENO);
        ::dup2(fErr, STDERR_FILENO);
        ::close(fOut);
        ::close(fErr);
    }

private:
    int fOut;
    int fErr;
};

std::shared_ptr<sim::Device> startDevice() {
    sim::Device::Options options;
    options.chip.eventDelay = std::chrono::milliseconds(0);
    return sim::Device::start(options);
}

// Builds a controller, activates it and returns the seconds until the owner heard Ready.
double secondsToReady(const std::shared_ptr<platform::DispatchQueue> &queue) {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    GVLumo lumo(queue, std::make_shared<TwoRowConfig>(), gvlumotest::idleRecoveryFactory());
    lumo.setLumoReportHandler([](const LumoSupervisorReport &) {});
    lumo.setLumoStateEventsHandler([&](const LumoState &state) {
        if (state == LumoState::Ready) {
            std::lock_guard<std::mutex> lock(mutex);
            ready = true;
            changed.notify_all();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    lumo.activate();
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return ready; })) {
        throw std::runtime_error("the controller never became ready");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ColdStartToReady(benchmark::State &state) {
    Silenced silenced;
    auto queue = platform::DispatchQueue::create("com.quenta.ostrand.SensorQueue");
    for (auto _ : state) {
        ScratchRoot root;
        auto device = startDevice();
        state.SetIterationTime(secondsToReady(queue));
    }
}

void BM_RestartToReady(benchmark::State &state) {
    Silenced silenced;
    auto queue = platform::DispatchQueue::create("com.quenta.ostrand.SensorQueue");
    ScratchRoot root;
    auto device = startDevice();
    (void)secondsToReady(queue); // the first start loads the firmware
    for (auto _ : state) {
        state.SetIterationTime(secondsToReady(queue));
    }
}

} // namespace

BENCHMARK(BM_ColdStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestartToReady)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
