// The host cost of one peer-cycle: a range-result supervisor report and its AoA CIR report,
// each 146 bytes, decoded into the chip's measurement records and handed to the solution
// provider with the production measurement engine, sensor-fusion manager and AoA hypotheses
// calculator, to the cycle's solution in its callback. The calculator reads the reverse-table
// file built from the simulated W301 calibration. The daemon hands the built-in W301 field-of-view
// network to its first engine only; here every provider's engine gets a copy, so that the cases
// compare like with like.
// Both engine switches on. Ticket preference 1 (raw), preference 2 (sensor fusion) and 3 (raw and
// fused), the fused ones with the five motion samples of a 50 Hz stream before each 10 Hz cycle.
// Host time is a virtual clock that advances 0.1 s per cycle, so that the motion history and the
// measurements move on as on the device.
//
// Delivered either to the provider's callback, or on through the ranging manager and the client's
// adapter to a client object's records (variant 0 raw, 1 fused). There the manager is called on
// the solution queue itself: the stages run on one thread, and the hop to the sensor queue that
// the daemon's service provider adds is left out.
//
// Beside it, one range-result report's own path: from its 146 bytes through the chip provider's
// report handler, the chip's proxy object and the solution provider to the measurement engine's
// seam (an engine that only counts), against the report's decode alone (the packet and its range
// result).
//
// Beside the cycles: many peers at once, 1, 8 and 64, each with a ranging cycle every 20 ms and a
// 50 Hz motion stream, raw and fused, reporting the share of one core they take.
//
// Every case reports the process's CPU time per cycle (all threads: the caller's, the solution
// queue's) beside the wall time, and the heap allocations per cycle, counted by the operator new
// of this program.
//
// Run: taskset -c 0 env OPENBLAS_NUM_THREADS=1 build/release/bench/report_path_bench
// Arguments: the preference (1 raw, 2 fused, 3 both), paced (1: each cycle's solution awaited before
// the next cycle's input), the log threshold (3 error, 2 the daemon's default; lines go to
// /dev/null), the diagnostic log (0 none, 1 off, 2 writing) and the delivery (0 the provider's
// callback, 1 a client object's records through the manager).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuiltIn/BuiltInTables.h"
#include "GVCommon.h"
#include "GVDebugSettings.h"
#include "GVLumoProvider.h"
#include "GVRangingManager.h"
#include "LittleEndian.h"
#include "LumoCalFile.h"
#include "LumoMeasurementEngine.h"
#include "LumoProtobufLogger.h"
#include "LumoSupervisorReport.h"
#include "NeuralNetworkClassifier.h"
#include "ReverseLUTConstruction.h"
#include "ReverseLUTFile.h"
#include "SolutionProvider/LumoSolutionProviderDefaultFactory.h"
#include "SupervisorReportMeasurements.h"
#include "blas_context.h"
#include "gvlumo_idle.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/value.h"

// Every allocation of the process through operator new, whichever thread or library makes it.
namespace {
std::atomic<uint64_t> gAllocations{0};

void *counted(std::size_t size) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
} // namespace

// The replacements pair malloc with free; g++ sees only the operator names and would object.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(std::size_t size) {
    if (void *p = counted(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return counted(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return counted(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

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

Packet rangeResultReport(uint16_t ticket, uint16_t cycle, uint64_t peer = kPeer) {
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
        .payload<uint16_t>(36, 0xF1)               // hypothesis nibbles: no alias, as the simulated chip
        .payload<int16_t>(38, 35)                  // azimuth PDOA
        .payload<int16_t>(40, -20)                 // elevation PDOA
        .payload<uint32_t>(44, 1000u + cycle)      // anchor offset, ticks
        .payload<int8_t>(48, 24)                   // first-path SNRs
        .payload<int8_t>(49, 23)                   //
        .payload<int8_t>(50, 22)                   //
        .payload<int16_t>(51, 160)                 // alt1 phi
        .payload<int16_t>(53, 40)                  // alt1 theta
        .payload<uint64_t>(55, peer)               //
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

// Host time for the whole process: absolute and continuous clocks move together.
class VirtualClock : public platform::clock::ClockSource {
public:
    static constexpr uint64_t kStart = 1000'000'000'000ull;

    uint64_t absoluteTicks() const override { return fNow.load(); }
    uint64_t continuousTicks() const override { return fNow.load() + kStart; }
    platform::clock::WallTime wallTime() const override {
        return {static_cast<int64_t>(fNow.load() / 1'000'000'000), 0};
    }
    std::optional<platform::clock::Timebase> timebase() const override { return platform::clock::Timebase{1, 1}; }
    std::optional<platform::clock::SimultaneousSample> simultaneousSample() const override {
        const uint64_t now = fNow.load();
        return platform::clock::SimultaneousSample{now, now + kStart, wallTime()};
    }
    void advance(uint64_t ticks) { fNow += ticks; }

private:
    std::atomic<uint64_t> fNow{kStart};
};

VirtualClock &virtualClock() {
    static auto *clock = [] {
        auto shared = std::make_shared<VirtualClock>();
        platform::clock::setSource(shared);
        return new std::shared_ptr<VirtualClock>(shared); // never destroyed: queues may read it at exit
    }();
    return **clock;
}

constexpr uint64_t kSampleTicks = 20'000'000; // 50 Hz

// How the virtual clock moves through one cycle of every peer: the motion samples before it (fused
// only), each after its spacing, then the time before the cycles' reports and after them.
struct Timing {
    int samples;
    uint64_t spacing;
    uint64_t lead;
    uint64_t trail;
};
// Five samples of a 50 Hz stream before each cycle, the cycle between two samples.
constexpr Timing kFiveSamplesPerCycle{5, kSampleTicks, kSampleTicks / 2, kSampleTicks / 2};
// A cycle of every peer every 20 ms, between the samples of the 50 Hz stream.
constexpr Timing kOneSamplePerCycle{1, kSampleTicks / 2, kSampleTicks / 2, 0};

// The process's CPU time, every thread, in seconds.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The reverse-table file the daemon writes from the W301's forward tables, placed under the
// current state root so that the provider loads it as it starts.
void placeReverseTableFile() {
    static const std::string bytes = [] {
        std::ifstream in(OSTRAND_SIM_CALIBRATION_DIR "/W301.cal", std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto c = Lumo::parseLumoCalFile(file.data(), file.size());
        if (!c || !c->hasAllTables()) {
            throw std::runtime_error("no simulated calibration");
        }
        std::string out;
        lumo::appendReverseLUTBytes(
            lumo::calculateSingleChannelReverseLUTs(*c->AOAtoPDOAMapping_CV_Ch5, *c->AOAtoPDOAMapping_CH_Ch5), out);
        lumo::appendReverseLUTBytes(
            lumo::calculateSingleChannelReverseLUTs(*c->AOAtoPDOAMapping_CV_Ch9, *c->AOAtoPDOAMapping_CH_Ch9), out);
        return out;
    }();
    if (!platform::replaceFileAtomically(platform::resolvePath(lumo::kReverseLUTFilePath), bytes)) {
        throw std::runtime_error("no reverse-table file");
    }
}

// The production parts, each engine with its own copy of the W301 network.
class NetworkForEveryEngine : public lumo::LumoSolutionProviderDefaultFactory {
public:
    std::unique_ptr<lumo::LumoMeasurementEngineInterface>
    makeMeasurementEngine(std::function<void(const lumo::LumoMeasurementSet &)> callback, int deviceType) override {
        static const auto *params = lumo::builtin::takeNNParams(deviceType).release(); // kept for every engine
        if (params == nullptr) {
            throw std::runtime_error("no built-in field-of-view network");
        }
        return std::make_unique<lumo::LumoMeasurementEngine>(
            std::move(callback),
            std::make_unique<lumo::NeuralNetworkClassifier>(deviceType, std::make_unique<lumo::NNParams>(*params),
                                                            lumo::builtin::tapWeights(deviceType)));
    }
};

// The diagnostic log beside the path: none, present but switched off (its record builders
// still run), or writing.
enum class LogMode : int { None = 0, Disabled = 1, Enabled = 2 };

// The one debug setting the log reads.
class LogSwitch : public GVDebugSettingsReader {
public:
    explicit LogSwitch(bool on) : fOn(on) {}
    bool boolForKey(const std::string &key) const override {
        return fOn && key == lumo::protobuf::kProtobufLoggingEnabledKey;
    }
    int64_t integerForKey(const std::string &) const override { return 0; }
    std::optional<platform::Value> objectForKey(const std::string &, platform::Value::Kind) const override {
        return std::nullopt;
    }

private:
    const bool fOn;
};

// Where the cycle's solutions go.
enum class Delivery : int { Callback = 0, ClientRecords = 1 };

// The ranging manager's stack here: a registration goes into the database and to the solution
// provider; nothing else is driven.
class BenchStack : public GVRangingStack {
public:
    BenchStack(std::shared_ptr<lumo::ServiceRequestsDatabase> database, lumo::LumoSolutionProvider &provider)
        : fDatabase(std::move(database)), fProvider(provider) {}

    std::shared_ptr<platform::DispatchQueue> sensorQueue() override { return fQueue; }
    std::shared_ptr<GVConfigurationManager> configurationManager() override { return nullptr; }
    void start() override {}
    lumo::LumoServiceProviderState state() const override { return lumo::LumoServiceProviderState::Ready; }
    lumo::LumoServiceResult registerForService(const lumo::LumoServiceRequest &request) override {
        auto stored = fDatabase->insertServiceRequest(request);
        if (!stored || !fProvider.registerForComputationType(stored->ticket_id, request.computation_preference)) {
            return lumo::LumoServiceResult{false, lumo::LumoServiceError{1000, "not registered"}};
        }
        return lumo::LumoServiceResult{*stored, std::nullopt};
    }
    lumo::LumoServiceResult unregisterForService(lumo::serviceattributes::Ticket) override { return {true, {}}; }
    lumo::LumoServiceResult sendUserTriggerStart(lumo::serviceattributes::Ticket,
                                                 const lumo::LumoStartRangingOptions &) override {
        return {true, {}};
    }
    lumo::LumoServiceResult sendUserTriggerStop(lumo::serviceattributes::Ticket) override { return {true, {}}; }
    bool pushBeaconWhitelist(const std::vector<lumo::LumoDeviceDescriptor> &,
                             std::optional<platform::ErrorValue> *) override {
        return false;
    }
    bool getChipInfo(Lumo::LumoChipInfo &) override { return false; }
    std::unique_ptr<platform::Value> getPreflightInfo() override { return nullptr; }
    bool hasFailedLumoUpdate() override { return false; }
    std::optional<Lumo::HelloResponse> sendHelloSync(int64_t) override { return std::nullopt; }
    std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t) override { return std::nullopt; }
    bool triggerLogCollection(Lumo::LogDumpReason, const std::string &) override { return false; }
    void pushRangeTimestampEvent(const lumo::RangeTimestampEvent &) override {}

private:
    std::shared_ptr<lumo::ServiceRequestsDatabase> fDatabase;
    lumo::LumoSolutionProvider &fProvider;
    std::shared_ptr<platform::DispatchQueue> fQueue = platform::DispatchQueue::create("bench.sensor");
};

// A client object: its records go to the path's count.
class RecordCounter : public GVRangingClientProtocol {
public:
    using Records = std::function<void(const std::vector<GVLumoSolution> &)>;
    explicit RecordCounter(Records records) : fRecords(std::move(records)) {}
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackDidReceiveNewSolutions; }
    void didFailWithError(const platform::ErrorValue &) override {}
    void rangingServiceDidUpdateState(uint64_t) override {}
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &records) override { fRecords(records); }

private:
    const Records fRecords;
};

// One provider per preference, log mode, delivery and number of peers, under a state root of its
// own holding the engine switches. Each peer ranges under a ticket of its own.
class ReportPath {
public:
    ReportPath(lumo::serviceattributes::MeasurementType preference, LogMode log, Delivery delivery, size_t peers = 1,
               Timing timing = kFiveSamplesPerCycle)
        : fFused(preference != lumo::serviceattributes::MeasurementType::Raw), fPeers(peers), fTiming(timing),
          fCyclesPerBatch((kCyclesPerBatch + peers - 1) / peers) {
        virtualClock(); // before the provider takes its first time sample
        char root[] = "/tmp/report-path-bench-XXXXXX";
        if (!mkdtemp(root)) {
            throw std::runtime_error("no temporary folder");
        }
        setenv("OSTRAND_ROOT", root, 1);
        setenv("OSTRAND_LOG_STDERR", "1", 1);
        auto prefs = platform::Preferences::suite("com.quenta.ostrand");
        prefs->setValue("EnableAoaHypotheses", platform::Value(true));
        prefs->setValue("EnableMEChecks", platform::Value(true));
        placeReverseTableFile();

        lumo::LumoServiceRequest request(lumo::serviceattributes::Role::Initiator,
                                         lumo::serviceattributes::MacMode::PeerToPeer, std::nullopt, preference,
                                         lumo::serviceattributes::Priority::UserInitiatedForeground, {});
        request.range_enable_params.rf_channel = 1;
        std::shared_ptr<lumo::protobuf::LoggerInterface> logger;
        if (log != LogMode::None) {
            std::filesystem::create_directories(std::string(root) + "/var/db/ostrand");
            logger = std::make_shared<lumo::protobuf::Logger>("/var/db/ostrand/", "ostrand-new-",
                                                              std::make_shared<LogSwitch>(log == LogMode::Enabled));
        }
        fProvider = std::make_unique<lumo::LumoSolutionProvider>(
            [this](const lumo::LumoSolution &s) {
                if (fManager) {
                    lumo::LumoServiceResponse response;
                    response.ticket_id = s.ticket_id;
                    response.type = lumo::LumoServiceResponse::Type::Solution;
                    response.lumo_solution = s;
                    fManager->handleServiceResponse(response);
                } else {
                    solution(s);
                }
            },
            fDatabase, logger, std::make_shared<NetworkForEveryEngine>());
        if (delivery == Delivery::ClientRecords) {
            fManager = std::make_unique<GVRangingManager>([this](lumo::LumoServiceProviderClient &) {
                return std::make_unique<BenchStack>(fDatabase, *fProvider);
            });
            fClientObject = std::make_shared<RecordCounter>(
                [this](const std::vector<GVLumoSolution> &records) { clientRecords(records); });
            fAdapter = std::make_shared<GVRangingManagerClient>(fClientObject);
            fManager->connect(fAdapter);
        }
        std::vector<uint16_t> tickets;
        for (size_t p = 0; p < peers; ++p) {
            if (fManager) {
                const auto ticket = fManager->registerForService(fAdapter, request);
                if (!ticket) {
                    throw std::runtime_error("the manager registered nothing");
                }
                tickets.push_back(*ticket);
            } else {
                tickets.push_back(fDatabase->insertServiceRequest(request)->ticket_id);
                fProvider->registerForComputationType(tickets.back(), preference);
            }
        }
        for (size_t i = 0; i < fCyclesPerBatch; ++i) {
            for (size_t p = 0; p < peers; ++p) {
                fReports.push_back(aoaCirReport(tickets[p], static_cast<uint16_t>(i)));
                fReports.push_back(rangeResultReport(tickets[p], static_cast<uint16_t>(i), kPeer + p));
            }
        }
    }

    size_t cyclesPerBatch() const { return fCyclesPerBatch * fPeers; }
    size_t ticksPerBatch() const { return fCyclesPerBatch; }

    // Decodes and ingests the batch, with the motion samples before each cycle when fused, and
    // returns once every cycle's solution has arrived. Paced, each cycle's solution is awaited
    // before the next samples go: the engine hands its set to the queue's end, and on the device
    // the queue is idle between cycles, so nothing newer overtakes a measurement there.
    void runBatch(bool paced) {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fSolutions = 0;
            fFusedSolutions = 0;
        }
        VirtualClock &clock = virtualClock();
        for (size_t cycle = 0; cycle < fCyclesPerBatch; ++cycle) {
            for (int k = 0; k < fTiming.samples; ++k) {
                clock.advance(fTiming.spacing);
                if (fFused) {
                    lumo::LumoDeviceMotion motion;
                    motion.timestamp = GVCommonGetHostAbsoluteTimeSec();
                    motion.rotation_rate = {0.001, -0.002, 0.003};
                    motion.attitude = {1, 0, 0, 0};
                    fProvider->ingestMeasurement(motion);
                }
            }
            clock.advance(fTiming.lead); // the cycle falls between two samples
            const double hostAbs = GVCommonGetHostAbsoluteTimeSec();
            for (size_t r = 2 * fPeers * cycle; r < 2 * fPeers * (cycle + 1); ++r) {
                fProvider->ingestMeasurement(
                    *testsupport::rawMeasurement(fReports[r].data(), fReports[r].size(), hostAbs));
            }
            clock.advance(fTiming.trail);
            if (paced) {
                std::unique_lock<std::mutex> lock(fMutex);
                fDone.wait(lock, [&] { return fSolutions == (cycle + 1) * fPeers; });
            }
        }
        std::unique_lock<std::mutex> lock(fMutex);
        fDone.wait(lock, [this] { return fSolutions == cyclesPerBatch(); });
        if (!fLastHadEngineUncertainties) {
            throw std::runtime_error("solution without the engine's uncertainties or the calculator's hypotheses");
        }
        if (fFused && fFusedSolutions < cyclesPerBatch() / 2) {
            throw std::runtime_error("sensor fusion answered too few cycles");
        }
    }

private:
    // Cycles' solutions carry the raw measurement; the motion samples' fused ones do not.
    void solution(const lumo::LumoSolution &s) {
        if (!s.raw_lumo_measurement) {
            return;
        }
        // The engine's uncertainties, and the calculator's hypotheses in place of the chip's.
        const auto &event = s.raw_lumo_measurement->rangeResultEvent;
        const bool engine = event.rangeUncMeters.has_value() && !event.aoaHypotheses.empty() &&
                            event.aoaHypotheses[0].rawUncertaintyMetric == 0;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            ++fSolutions;
            fFusedSolutions += s.type == lumo::LumoSolutionType::SensorFusionWithRawMeasurement;
            fLastHadEngineUncertainties = engine;
        }
        fDone.notify_one();
    }

    // A cycle's records hold its raw variant; the motion samples' hold the fused one alone. The raw
    // variant carries the engine's uncertainty.
    void clientRecords(const std::vector<GVLumoSolution> &records) {
        bool cycle = false;
        bool fused = false;
        bool engine = false;
        for (const GVLumoSolution &r : records) {
            if (r.variant == GVLumoSolutionNotSensorFused) {
                cycle = true;
                engine = r.rangeUnc_m > 0;
            } else {
                fused = true;
            }
        }
        if (!cycle) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(fMutex);
            ++fSolutions;
            fFusedSolutions += fused;
            fLastHadEngineUncertainties = engine;
        }
        fDone.notify_one();
    }

    const bool fFused;
    const size_t fPeers;
    const Timing fTiming;
    const size_t fCyclesPerBatch; // of each peer
    std::shared_ptr<lumo::ServiceRequestsDatabase> fDatabase = std::make_shared<lumo::ServiceRequestsDatabase>();
    std::vector<Packet> fReports;
    std::mutex fMutex;
    std::condition_variable fDone;
    size_t fSolutions = 0;
    size_t fFusedSolutions = 0;
    bool fLastHadEngineUncertainties = false;
    std::shared_ptr<RecordCounter> fClientObject;
    std::shared_ptr<GVRangingManagerClient> fAdapter;
    std::unique_ptr<GVRangingManager> fManager;
    std::unique_ptr<lumo::LumoSolutionProvider> fProvider; // last: its queue goes first
};

// Made once per combination on first use and never destroyed: their queues may still run at exit.
// Peers 0: the cycle cases, one peer with five samples per cycle.
ReportPath &path(lumo::serviceattributes::MeasurementType preference, LogMode log, Delivery delivery,
                 size_t peers = 0) {
    static auto *paths = new std::map<std::tuple<int, int, int, size_t>, ReportPath *>();
    const std::tuple<int, int, int, size_t> key{static_cast<int>(preference), static_cast<int>(log),
                                                static_cast<int>(delivery), peers};
    auto &slot = (*paths)[key];
    if (slot == nullptr) {
        slot = peers == 0 ? new ReportPath(preference, log, delivery)
                          : new ReportPath(preference, log, delivery, peers, kOneSamplePerCycle);
    }
    return *slot;
}

// Runs batches while the state asks, then reports per cycle of one peer: CPU time of the whole
// process and allocations, beside the wall time the state itself measures.
void runBatches(benchmark::State &state, ReportPath &p, bool paced) {
    double cpu = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
        const uint64_t allocationsBefore = gAllocations.load();
        p.runBatch(paced);
        allocations += gAllocations.load() - allocationsBefore;
        cpu += processCpuSeconds() - cpuBefore;
    }
    const double cycles = static_cast<double>(state.iterations()) * static_cast<double>(p.cyclesPerBatch());
    // Seconds per cycle.
    state.counters["per_cycle"] =
        benchmark::Counter(static_cast<double>(p.cyclesPerBatch()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["cpu_per_cycle"] = benchmark::Counter(cpu / cycles);
    state.counters["allocs_per_cycle"] = benchmark::Counter(static_cast<double>(allocations) / cycles);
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

// Raw cycles back to back, as before; raw and fused cycles paced.
void BM_ReportPathCycle(benchmark::State &state) {
    const auto preference = static_cast<lumo::serviceattributes::MeasurementType>(state.range(0));
    const bool paced = state.range(1) != 0;
    const auto threshold = static_cast<platform::log::Level>(state.range(2));
    const auto log = static_cast<LogMode>(state.range(3));
    const auto delivery = static_cast<Delivery>(state.range(4));
    Silenced silenced;
    ReportPath &p = path(preference, log, delivery);
    platform::log::setThreshold(threshold);
    runBatches(state, p, paced);
    platform::log::setThreshold(platform::log::Level::Default);
}

// Many peers through the manager to the client's records, each with a cycle every 20 ms, and when
// fused the 50 Hz motion stream; paced per 20 ms. The share of one core is the CPU time of one
// such 20 ms over 20 ms.
void BM_ManyPeers(benchmark::State &state) {
    const auto peers = static_cast<size_t>(state.range(0));
    const auto preference = static_cast<lumo::serviceattributes::MeasurementType>(state.range(1));
    Silenced silenced;
    ReportPath &p = path(preference, LogMode::None, Delivery::ClientRecords, peers);
    platform::log::setThreshold(platform::log::Level::Error);
    runBatches(state, p, true);
    platform::log::setThreshold(platform::log::Level::Default);
    const double tick = static_cast<double>(kSampleTicks) * 1e-9;
    state.counters["core_share"] =
        benchmark::Counter(state.counters["cpu_per_cycle"].value * static_cast<double>(peers) / tick);
}

void cases(benchmark::internal::Benchmark *b) {
    const int raw = static_cast<int>(lumo::serviceattributes::MeasurementType::Raw);
    const int fused = static_cast<int>(lumo::serviceattributes::MeasurementType::SensorFusion);
    const int both = static_cast<int>(lumo::serviceattributes::MeasurementType::RawAndSensorFusion);
    for (int threshold :
         {static_cast<int>(platform::log::Level::Error), static_cast<int>(platform::log::Level::Default)}) {
        b->Args({raw, 0, threshold, 0, 0})->Args({raw, 1, threshold, 0, 0})->Args({fused, 1, threshold, 0, 0});
    }
    // The diagnostic log, switched off and writing, against the runs above without one.
    const int error = static_cast<int>(platform::log::Level::Error);
    for (int log : {static_cast<int>(LogMode::Disabled), static_cast<int>(LogMode::Enabled)}) {
        b->Args({raw, 1, error, log, 0})->Args({fused, 1, error, log, 0});
    }
    // On to a client object's records through the manager: raw, fused, and raw and fused; the last
    // also to the provider's callback, for what the manager and the adapter add.
    const int records = static_cast<int>(Delivery::ClientRecords);
    b->Args({raw, 0, error, 0, records})->Args({raw, 1, error, 0, records})->Args({fused, 1, error, 0, records});
    b->Args({both, 1, error, 0, records})->Args({both, 1, error, 0, 0});
}

// The measurement engine's seam: counts the range results that reach it.
class CountingEngine : public lumo::LumoMeasurementEngineInterface {
public:
    void setEngineDefaults(const lumo::MeasurementEngineDefaults &) override {}
    void addRangeResult(const lumo::RangeResult &) override {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            ++fRangeResults;
        }
        fArrived.notify_one();
    }
    void addRangeTimestampEvent(const lumo::RangeTimestampEvent &) override {}
    void addAOACIRDataEvent(const lumo::AOACIRDataEvent &) override {}
    void addTOACIRDataEvent(const lumo::TOACIRDataEvent &) override {}
    void addRangeResultDebugEvent(const lumo::RangeResultDebugEvent &) override {}
    void clearState(uint16_t) override {}
    void setAoaHypothesesCalculator(std::unique_ptr<lumo::AoaHypothesesCalculatorInterface>) override {}

    void waitFor(uint64_t count) {
        std::unique_lock<std::mutex> lock(fMutex);
        fArrived.wait(lock, [&] { return fRangeResults >= count; });
    }

private:
    std::mutex fMutex;
    std::condition_variable fArrived;
    uint64_t fRangeResults = 0;
};

struct CountingFactory : lumo::LumoSolutionProviderDefaultFactory {
    std::unique_ptr<lumo::LumoMeasurementEngineInterface>
    makeMeasurementEngine(std::function<void(const lumo::LumoMeasurementSet &)>, int) override {
        auto engine = std::make_unique<CountingEngine>();
        counting = engine.get();
        return engine;
    }
    CountingEngine *counting = nullptr;
};

// The chip provider (its chip never brought up) over the chip's proxy object, whose measurement
// consumer is the solution provider.
class ProviderPath {
public:
    ProviderPath() {
        virtualClock();
        char root[] = "/tmp/report-path-bench-XXXXXX";
        if (!mkdtemp(root)) {
            throw std::runtime_error("no temporary folder");
        }
        setenv("OSTRAND_ROOT", root, 1);
        lumo::LumoServiceRequest request(lumo::serviceattributes::Role::Initiator,
                                         lumo::serviceattributes::MacMode::PointToShare, std::nullopt,
                                         lumo::serviceattributes::MeasurementType::Raw,
                                         lumo::serviceattributes::Priority::UserInitiatedForeground, {});
        request.range_enable_params.rf_channel = 1;
        fTicket = fDatabase->insertServiceRequest(request)->ticket_id;
        fSolutions = std::make_unique<lumo::LumoSolutionProvider>([](const lumo::LumoSolution &) {}, fDatabase, nullptr,
                                                                  fFactory);
        fSolutions->registerForComputationType(fTicket, lumo::serviceattributes::MeasurementType::Raw);
        fProxy.setMeasurementConsumer(fSolutions.get());
        GVLumoProvider::Options options;
        options.recoveryFactory = gvlumotest::idleRecoveryFactory();
        options.debugSettings = std::make_shared<GVGlobalDebugSettings>();
        fProvider = std::make_unique<GVLumoProvider>(fQueue, std::make_shared<gvlumotest::NoConfig>(), &fProxy, nullptr,
                                                     std::move(options));
        fReport = rangeResultReport(fTicket, 1);
    }

    // One report from its bytes, on the calling thread as on the provider's queue, until the
    // engine has it.
    void oneReport() {
        const auto packet = LumoSupervisorReportPacket::decode(fReport.data(), fReport.size());
        fProvider->onLumoReport(LumoSupervisorReport{GVCommonGetHostAbsoluteTimeSec(), *packet});
        fFactory->counting->waitFor(++fSent);
    }
    const Packet &report() const { return fReport; }

private:
    std::shared_ptr<lumo::ServiceRequestsDatabase> fDatabase = std::make_shared<lumo::ServiceRequestsDatabase>();
    std::shared_ptr<CountingFactory> fFactory = std::make_shared<CountingFactory>();
    std::shared_ptr<platform::DispatchQueue> fQueue = platform::DispatchQueue::create("bench.sensor");
    lumo::proxyobjects::AOPLumoProxyObject fProxy{nullptr};
    uint16_t fTicket = 0;
    Packet fReport{};
    uint64_t fSent = 0;
    std::unique_ptr<lumo::LumoSolutionProvider> fSolutions;
    std::unique_ptr<GVLumoProvider> fProvider; // last: goes first
};

ProviderPath &providerPath() {
    static auto *p = new ProviderPath; // never destroyed: its queues may still run at exit
    return *p;
}

// A range-result report from its bytes to the engine's seam.
void BM_RangeReportToEngineSeam(benchmark::State &state) {
    Silenced silenced;
    ProviderPath &p = providerPath();
    platform::log::setThreshold(static_cast<platform::log::Level>(state.range(0)));
    for (auto _ : state) {
        p.oneReport();
    }
    platform::log::setThreshold(platform::log::Level::Default);
}

// The same report's decode alone: the packet, then its range result.
void BM_RangeReportDecode(benchmark::State &state) {
    Silenced silenced;
    const Packet &bytes = providerPath().report();
    platform::log::setThreshold(static_cast<platform::log::Level>(state.range(0)));
    for (auto _ : state) {
        const auto packet = LumoSupervisorReportPacket::decode(bytes.data(), bytes.size());
        const auto &m = std::get<AOPLumoMeasurement>(packet->body);
        lumo::RangeResult result(lumo::RangeResultSource::Firmware, m.ticketId, toByteVector(m.chipMessage), 1.0);
        benchmark::DoNotOptimize(result);
    }
    platform::log::setThreshold(platform::log::Level::Default);
}

} // namespace

BENCHMARK(BM_RangeReportToEngineSeam)
    ->ArgName("log_threshold")
    ->Arg(static_cast<int>(platform::log::Level::Error))
    ->Arg(static_cast<int>(platform::log::Level::Default))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_RangeReportDecode)
    ->ArgName("log_threshold")
    ->Arg(static_cast<int>(platform::log::Level::Error))
    ->Arg(static_cast<int>(platform::log::Level::Default))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK(BM_ReportPathCycle)
    ->ArgNames({"preference", "paced", "log_threshold", "protobuf_log", "delivery"})
    ->Apply(cases)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_ManyPeers)
    ->ArgNames({"peers", "preference"})
    ->ArgsProduct({{1, 8, 64},
                   {static_cast<int>(lumo::serviceattributes::MeasurementType::Raw),
                    static_cast<int>(lumo::serviceattributes::MeasurementType::SensorFusion)}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

OSTRAND_BENCHMARK_MAIN_WITH_BLAS_CONTEXT();
