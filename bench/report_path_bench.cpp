// The host cost of one peer-cycle: a range-result supervisor report and its AoA CIR report,
// each 146 bytes, decoded into the chip's measurement records and handed to the solution
// provider with the production measurement engine, to the raw solution in its callback.
// Ticket preference 1 (raw), both engine switches on, a fake sensor-fusion manager.
//
// Run: taskset -c 0 env OPENBLAS_NUM_THREADS=1 build/release/bench/report_path_bench
// Arguments: the log threshold (3 error, 2 the daemon's default; lines go to /dev/null).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "GVCommon.h"
#include "LittleEndian.h"
#include "LumoSupervisorReport.h"
#include "SolutionProvider/LumoSolutionProviderDefaultFactory.h"
#include "SolutionProviderFakes.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/value.h"

namespace {

constexpr size_t kCyclesPerBatch = 1000;
constexpr uint64_t kPeer = 0x0102030405060708ull;

using Packet = std::array<uint8_t, LumoSupervisorReportPacket::kSize>;
using lumo::bytes::writeLE;

// A 146-byte report: type, then the body at its offsets; the chip message's payload starts 20
// bytes into the chip message.
struct ReportWriter {
    Packet bytes{};
    uint8_t *chip = nullptr;

    ReportWriter(LumoSupervisorReportType type, uint16_t ticket) {
        writeLE<uint32_t>(bytes.data(), static_cast<uint32_t>(type));
        if (type == LumoSupervisorReportType::NewMeasurement) {
            writeLE<int32_t>(bytes.data() + 4, 0); // a range result
            writeLE<uint16_t>(bytes.data() + 8, ticket);
            chip = bytes.data() + 18;
        } else {
            writeLE<uint16_t>(bytes.data() + 4, ticket);
            chip = bytes.data() + 6;
        }
    }
    template <class T> ReportWriter &payload(size_t offset, T value) {
        writeLE<T>(chip + lumo::kChipPayloadOffset + offset, value);
        return *this;
    }
};

Packet rangeResultReport(uint16_t ticket, uint16_t cycle) {
    ReportWriter w(LumoSupervisorReportType::NewMeasurement, ticket);
    w.payload<uint8_t>(4, 17)                      // session type
        .payload<uint64_t>(5, 38400000ull * cycle) // chip time
        .payload<uint16_t>(13, cycle)              //
        .payload<int32_t>(18, 10007 + cycle % 7)   // time of flight, ps (about 3 m)
        .payload<int16_t>(22, 20)                  // primary phi
        .payload<int16_t>(24, 30)                  // primary theta
        .payload<int16_t>(26, -280)                // RSSI
        .payload<int16_t>(28, -300)                // SOI RSSI
        .payload<uint16_t>(34, 120)                // ToF uncertainty
        .payload<uint16_t>(36, 0x52)               // hypothesis nibbles
        .payload<int16_t>(38, 35)                  // azimuth PDOA
        .payload<int16_t>(40, -20)                 // elevation PDOA
        .payload<uint32_t>(44, 1000u + cycle)      // anchor offset, ticks
        .payload<int8_t>(48, 24)                   // first-path SNRs
        .payload<int8_t>(49, 23)                   //
        .payload<int8_t>(50, 22)                   //
        .payload<int16_t>(51, 160)                 // alt1 phi
        .payload<int16_t>(53, 40)                  // alt1 theta
        .payload<uint64_t>(55, kPeer)              //
        .payload<uint8_t>(63, 2)                   // winning antenna
        .payload<uint16_t>(64, 6400)               // first-path indices
        .payload<uint16_t>(66, 6410)               //
        .payload<uint16_t>(68, 6420);
    return w.bytes;
}

Packet aoaCirReport(uint16_t ticket, uint16_t cycle) {
    ReportWriter w(LumoSupervisorReportType::AOACIRDataEvent, ticket);
    w.payload<uint8_t>(0, 1).payload<uint16_t>(3, cycle).payload<uint32_t>(8, 1000u + cycle);
    const int16_t taps[8] = {3, 8, 40, 900, 1000, 200, 100, 10};
    for (size_t chain = 0; chain < 3; ++chain) {
        for (size_t i = 0; i < 8; ++i) {
            w.payload<int16_t>(12 + 32 * chain + 4 * i, taps[i]);
            w.payload<int16_t>(14 + 32 * chain + 4 * i, static_cast<int16_t>(taps[i] / 3));
        }
    }
    return w.bytes;
}

// The raw measurement the chip provider hands on for one report.
lumo::LumoRawMeasurement decode(const Packet &bytes, double hostAbs) {
    const auto packet = LumoSupervisorReportPacket::decode(bytes.data(), bytes.size());
    if (!packet) {
        throw std::runtime_error("report refused");
    }
    if (const auto *m = std::get_if<AOPLumoMeasurement>(&packet->body)) {
        return lumo::LumoRawMeasurement(
            lumo::RangeResult(lumo::RangeResultSource::Firmware, m->ticketId, toByteVector(m->chipMessage), hostAbs));
    }
    const auto &cir = std::get<AOPLumoAOACIRDataEvent>(packet->body);
    return lumo::LumoRawMeasurement(lumo::AOACIRDataEvent(cir.ticketId, toByteVector(cir.chipMessage), hostAbs));
}

struct Factory : lumo::LumoSolutionProviderDefaultFactory {
    lumo::testing::Signal signal;
    std::unique_ptr<LumoSensorFusionManagerInterface>
    makeSensorFusionManager(int, const LumoSensorFusion::SensorLeverArms &) override {
        auto fusion = std::make_unique<lumo::testing::FakeSensorFusion>();
        fusion->signal = &signal;
        return fusion;
    }
    std::unique_ptr<lumo::AoaHypothesesCalculatorInterface> makeAoaHypothesesCalculator(int) override {
        return nullptr;
    }
};

// One provider for the process, under a state root of its own holding the engine switches.
class ReportPath {
public:
    ReportPath() {
        char root[] = "/tmp/report-path-bench-XXXXXX";
        if (!mkdtemp(root)) {
            throw std::runtime_error("no temporary folder");
        }
        setenv("OSTRAND_ROOT", root, 1);
        setenv("OSTRAND_LOG_STDERR", "1", 1);
        auto prefs = platform::Preferences::suite("com.quenta.ostrand");
        prefs->setValue("EnableAoaHypotheses", platform::Value(true));
        prefs->setValue("EnableMEChecks", platform::Value(true));

        lumo::LumoServiceRequest request(lumo::serviceattributes::Role::Initiator,
                                         lumo::serviceattributes::MacMode::PeerToPeer, std::nullopt,
                                         lumo::serviceattributes::MeasurementType::Raw,
                                         lumo::serviceattributes::Priority::UserInitiatedForeground, {});
        request.range_enable_params.rf_channel = 1;
        fTicket = fDatabase->insertServiceRequest(request)->ticket_id;
        fProvider = std::make_unique<lumo::LumoSolutionProvider>([this](const lumo::LumoSolution &s) { solution(s); },
                                                                 fDatabase, nullptr, fFactory);
        fProvider->registerForComputationType(fTicket, lumo::serviceattributes::MeasurementType::Raw);
        for (size_t i = 0; i < kCyclesPerBatch; ++i) {
            fReports.push_back(aoaCirReport(fTicket, static_cast<uint16_t>(i)));
            fReports.push_back(rangeResultReport(fTicket, static_cast<uint16_t>(i)));
        }
    }

    // Decodes and ingests the batch, and returns once every cycle's solution has arrived.
    void runBatch() {
        const double hostAbs = GVCommonGetHostAbsoluteTimeSec();
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fSolutions = 0;
        }
        for (const Packet &report : fReports) {
            fProvider->ingestMeasurement(decode(report, hostAbs));
        }
        std::unique_lock<std::mutex> lock(fMutex);
        fDone.wait(lock, [this] { return fSolutions == kCyclesPerBatch; });
        if (!fLastHadEngineUncertainties) {
            throw std::runtime_error("solution without the engine's uncertainties");
        }
    }

private:
    void solution(const lumo::LumoSolution &s) {
        const bool engine = s.type == lumo::LumoSolutionType::RawMeasurement && s.raw_lumo_measurement &&
                            s.raw_lumo_measurement->rangeResultEvent.rangeUncMeters.has_value();
        {
            std::lock_guard<std::mutex> lock(fMutex);
            ++fSolutions;
            fLastHadEngineUncertainties = engine;
        }
        fDone.notify_one();
    }

    std::shared_ptr<Factory> fFactory = std::make_shared<Factory>();
    std::shared_ptr<lumo::ServiceRequestsDatabase> fDatabase = std::make_shared<lumo::ServiceRequestsDatabase>();
    uint16_t fTicket = 0;
    std::vector<Packet> fReports;
    std::mutex fMutex;
    std::condition_variable fDone;
    size_t fSolutions = 0;
    bool fLastHadEngineUncertainties = false;
    std::unique_ptr<lumo::LumoSolutionProvider> fProvider; // last: its queue goes first
};

ReportPath &path() {
    static ReportPath instance;
    return instance;
}

// Standard error goes to /dev/null while it lives.
class Silenced {
public:
    Silenced() : fSaved(dup(STDERR_FILENO)) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~Silenced() {
        dup2(fSaved, STDERR_FILENO);
        close(fSaved);
    }

private:
    int fSaved;
};

void BM_ReportPathCycle(benchmark::State &state) {
    const auto threshold = static_cast<platform::log::Level>(state.range(0));
    ReportPath &p = path();
    Silenced silenced;
    platform::log::setThreshold(threshold);
    for (auto _ : state) {
        p.runBatch();
    }
    platform::log::setThreshold(platform::log::Level::Default);
    // Seconds per cycle.
    state.counters["per_cycle"] =
        benchmark::Counter(static_cast<double>(kCyclesPerBatch),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_ReportPathCycle)
    ->ArgName("log_threshold")
    ->Arg(static_cast<int>(platform::log::Level::Error))
    ->Arg(static_cast<int>(platform::log::Level::Default))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
