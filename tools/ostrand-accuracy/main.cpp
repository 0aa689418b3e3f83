// Measures the daemon's range and angle of arrival against the simulated world's truth. One
// process: the simulated device runs the default scenario; the calibration is read from the
// chip's file 1 through the booter and handed to the parameter cache, so that the solution
// provider, with the production factory's engine and AoA hypotheses calculator, builds its
// reverse tables as on a device; then every cycle of a peer-to-peer job, measured by the world
// at its scenario time, goes as the supervisor's 146-byte reports through the supervisor-report
// decoder into the provider (range results, local timestamps and AoA CIR windows), and each raw
// solution's range and first hypothesis are compared
// with the world's truth for that cycle. Once with "EnableAoaHypotheses" on, once off (the
// chip's own hypotheses), "EnableMEChecks" on both times. With --manager, the client-ready records
// of the daemon's whole ranging stack instead, in real time (manager_run.h). See README.md.
//
//   ostrand-accuracy [--json] [--check] [--cycles N] [--channel 5|9]
//   ostrand-accuracy --manager [--json] [--check] [--seconds S]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "GVCommon.h"
#include "LittleEndian.h"
#include "LumoCalFile.h"
#include "LumoSupervisorReport.h"
#include "SolutionProviderFakes.h"
#include "libLumoIO/LumoControllerInterface.h"
#include "manager_run.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "sim/device.h"

namespace {

constexpr double kRangeGoalM = 0.05;
constexpr double kAzimuthGoalDeg = 3;
constexpr double kElevationGoalDeg = 4;
constexpr double kIntervalS = 0.2;
constexpr auto kConstructionTimeout = std::chrono::minutes(3);
constexpr auto kQuiet = std::chrono::seconds(2);
constexpr uint16_t kFirstProbeCycle = 65000;
constexpr uint16_t kProbes = 200;

struct Options {
    bool json = false;
    bool check = false;
    int cycles = 600; // two laps of the default scenario's 60 s loop
    uint8_t channel = 1;
    bool manager = false;
    double seconds = 60; // one lap
};

// A peer-to-peer initiator job as the host's packet builder lays it out: the fields the
// supervisor reads (job kind, role, antennas, slots, channel, interval) and the start trigger.
sim::Supervisor::Job peerToPeerJob(uint16_t ticket, uint64_t peer, uint8_t channel) {
    auto put16 = [](std::vector<uint8_t> &b, size_t at, uint16_t v) { lumo::bytes::writeLE(b.data() + at, v); };
    auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) { lumo::bytes::writeLE(b.data() + at, v); };
    sim::Supervisor::Job job;
    job.ticketId = ticket;
    job.createPacket.assign(sim::Supervisor::kCreatePacketSize, 0);
    auto &p = job.createPacket;
    put16(p, 0, ticket);
    put32(p, 2, 17);
    p[7] = 4;
    put32(p, 215, 0x4010);
    constexpr size_t c = 219; // range-enable parameters
    p[c + 3] = 0x02;          // tx antennas
    p[c + 4] = 0x0b;          // rx antennas: the angle antennas, so the cycles carry the AoA window
    p[c + 10] = 4;
    p[c + 11] = 5;
    p[c + 12] = channel;
    put16(p, c + 20, 2);
    put16(p, c + 34, static_cast<uint16_t>(kIntervalS * 1000));
    job.intervalMs = static_cast<uint32_t>(kIntervalS * 1000);
    job.trigger.assign(sim::Supervisor::kTriggerSize, 0);
    put16(job.trigger, 0, ticket);
    job.trigger[14] = 1;
    lumo::bytes::writeLE(job.trigger.data() + 16, peer);
    job.ranging = true;
    return job;
}

struct Errors {
    int cycles = 0;
    int solutions = 0;
    int withHypotheses = 0;
    int fromTables = 0; // first hypothesis from the reverse tables (raw uncertainty metric 0)
    int withZones = 0;  // the field-of-view classifier's six probabilities
    double range = 0;   // sums of squares
    double azimuth = 0;
    double elevation = 0;

    double rms(double sum, int n) const { return n > 0 ? std::sqrt(sum / n) : NAN; }
    double rangeRmse() const { return rms(range, solutions); }
    double azimuthRmse() const { return rms(azimuth, withHypotheses); }
    double elevationRmse() const { return rms(elevation, withHypotheses); }
};

class Run {
public:
    Run() {
        controller.setCrashCallback([](Lumo::_lumoCrashlogDescriptor *) {});
        controller.setFwStateChangeCallback([](Lumo::FirmwareState) {});
        controller.setErrorReportCallback([](Lumo::LumoControllerError, const void *, size_t) {});
        device = sim::Device::start();
        if (!controller.connect(queue)) {
            throw std::runtime_error("the chip's driver could not be reached");
        }
        Lumo::LumoBootReport report;
        if (!controller.bootChip(report)) {
            throw std::runtime_error("the simulated chip did not boot");
        }
        // The supervisor owns the chip, as after the daemon's hand-over.
        std::vector<uint8_t> out;
        device->supervisor()->callMethod(sim::Supervisor::kSetProperty, sim::World::kOwnershipProperty, {1}, out);
    }
    ~Run() {
        provider.reset();
        queue->sync([this] { controller.disconnect(); });
    }

    // The provider with the switches written first; it reads them, and the reverse tables, as it
    // starts. Every run serves the same ticket, so the world draws the same noise for each cycle.
    uint16_t startProvider(uint8_t channel, bool aoaHypotheses) {
        auto prefs = platform::Preferences::suite("com.quenta.ostrand");
        prefs->setValue("EnableAoaHypotheses", platform::Value(aoaHypotheses));
        prefs->setValue("EnableMEChecks", platform::Value(true));
        provider.reset();
        if (fTicket == 0) {
            lumo::LumoServiceRequest request(lumo::serviceattributes::Role::Initiator,
                                             lumo::serviceattributes::MacMode::PeerToPeer, std::nullopt,
                                             lumo::serviceattributes::MeasurementType::Raw,
                                             lumo::serviceattributes::Priority::UserInitiatedForeground, {});
            request.range_enable_params.rf_channel = channel;
            fTicket = database->insertServiceRequest(request)->ticket_id;
        }
        provider = std::make_unique<lumo::LumoSolutionProvider>([this](const lumo::LumoSolution &s) { solution(s); },
                                                                database, nullptr, factory);
        provider->registerForComputationType(fTicket, lumo::serviceattributes::MeasurementType::Raw);
        return fTicket;
    }

    // What the chip controller does after bring-up: file 1, parsed, into the parameter cache.
    void readCalibration() {
        auto parser = Lumo::parseLumoCalFile(controller.getCalibration(Lumo::kLumoCalFileBooterFile).get());
        if (!parser) {
            throw std::runtime_error("the chip's calibration was refused");
        }
        LumoParameterCache::instance().cacheLumoCalFileParser(std::move(*parser));
    }

    // The provider logs that the tables are read back just before it hands the calculator to the
    // engine: probe cycles, past the measured ones, until one comes back with the calculator's
    // hypothesis (its raw uncertainty metric 0; the chip's are not).
    void waitForTheCalculator(uint16_t ticket, uint8_t channel) {
        const auto job = peerToPeerJob(ticket, device->world()->scenario().peers.at(0).mac, channel);
        for (uint16_t probe = kFirstProbeCycle; probe < kFirstProbeCycle + kProbes; ++probe) {
            const uint64_t ticks = device->world()->continuousTicksAt(kIntervalS);
            for (const auto &bytes : device->world()->cycleAt(job, probe, {ticks, ticks})) {
                ingest(bytes, GVCommonGetHostAbsoluteTimeSec());
            }
            std::unique_lock<std::mutex> lock(fMutex);
            fArrived.wait_for(lock, kQuiet, [&] { return fSolutions.count(probe) > 0; });
            const auto s = fSolutions.find(probe);
            if (s != fSolutions.end() && !s->second.rangeResultEvent.aoaHypotheses.empty() &&
                s->second.rangeResultEvent.aoaHypotheses[0].rawUncertaintyMetric == 0) {
                return;
            }
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the engine never answered with the reverse tables' hypotheses");
    }

    Errors measure(uint16_t ticket, uint8_t channel, int cycles) {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fSolutions.clear();
        }
        const sim::World &world = *device->world();
        const uint64_t peer = world.scenario().peers.at(0).mac;
        const auto job = peerToPeerJob(ticket, peer, channel);
        uint64_t sequence = world.truthSince(0).empty() ? 0 : world.truthSince(0).back().sequence;
        std::map<uint16_t, sim::TruthRecord> truth;
        for (int i = 0; i < cycles; ++i) {
            const uint64_t ticks = world.continuousTicksAt(kIntervalS * (i + 1));
            const auto reports = device->world()->cycleAt(job, static_cast<uint64_t>(i), {ticks, ticks});
            for (const sim::TruthRecord &t : world.truthSince(sequence)) {
                truth[static_cast<uint16_t>(t.cycle)] = t;
                sequence = t.sequence;
            }
            // The world measures at scenario time, ahead of the clock; the host stamps reports on arrival.
            const double hostAbs = GVCommonGetHostAbsoluteTimeSec();
            for (const auto &bytes : reports) {
                ingest(bytes, hostAbs);
            }
        }
        waitUntilQuiet(cycles);
        Errors e;
        e.cycles = cycles;
        std::lock_guard<std::mutex> lock(fMutex);
        for (const auto &[cycle, r] : fSolutions) {
            const auto t = truth.find(cycle);
            if (t == truth.end()) {
                continue;
            }
            ++e.solutions;
            const auto &event = r.rangeResultEvent;
            e.range += std::pow(event.rangeMeters - t->second.rangeM, 2);
            e.withZones += r.zoneProbabilities.size() == 6 ? 1 : 0;
            if (!event.aoaHypotheses.empty()) {
                ++e.withHypotheses;
                e.fromTables += event.aoaHypotheses[0].rawUncertaintyMetric == 0 ? 1 : 0;
                e.azimuth += std::pow(event.aoaHypotheses[0].azimuthDeg - t->second.azimuthDeg, 2);
                e.elevation += std::pow(event.aoaHypotheses[0].elevationDeg - t->second.elevationDeg, 2);
            }
        }
        return e;
    }

    platform::log::CaptureSink log;
    int refusedReports = 0;
    std::shared_ptr<sim::Device> device;
    std::unique_ptr<lumo::LumoSolutionProvider> provider;

private:
    void ingest(const std::vector<uint8_t> &bytes, double hostAbs) {
        const auto packet = LumoSupervisorReportPacket::decode(bytes.data(), bytes.size());
        if (!packet) {
            return;
        }
        try {
            if (const auto *m = std::get_if<AOPLumoMeasurement>(&packet->body)) {
                if (m->kind == 0) {
                    provider->ingestMeasurement(lumo::LumoRawMeasurement(lumo::RangeResult(
                        lumo::RangeResultSource::Firmware, m->ticketId, toByteVector(m->chipMessage), hostAbs)));
                } else {
                    provider->ingestRangeTimestampEvent(
                        lumo::RangeTimestampEvent(m->ticketId, toByteVector(m->chipMessage), hostAbs));
                }
            } else if (const auto *aoa = std::get_if<AOPLumoAOACIRDataEvent>(&packet->body)) {
                provider->ingestMeasurement(lumo::LumoRawMeasurement(
                    lumo::AOACIRDataEvent(aoa->ticketId, toByteVector(aoa->chipMessage), hostAbs)));
            } else if (const auto *toa = std::get_if<AOPLumoTOACIRDataEvent>(&packet->body)) {
                provider->ingestMeasurement(lumo::LumoRawMeasurement(
                    lumo::TOACIRDataEvent(toa->ticketId, toByteVector(toa->chipMessage), hostAbs)));
            }
        } catch (const std::exception &) {
            ++refusedReports; // a record the daemon's decoders refuse
        }
    }
    void solution(const lumo::LumoSolution &s) {
        if (s.type != lumo::LumoSolutionType::RawMeasurement || !s.raw_lumo_measurement) {
            return;
        }
        std::lock_guard<std::mutex> lock(fMutex);
        fSolutions.insert_or_assign(s.raw_lumo_measurement->rangeResultEvent.cycleIndex, *s.raw_lumo_measurement);
        fLastSolution = std::chrono::steady_clock::now();
        fArrived.notify_all();
    }
    // Every cycle's solution, or none for a while: some sets are not published.
    void waitUntilQuiet(int cycles) {
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard<std::mutex> lock(fMutex);
            const auto last = std::max(fLastSolution, started);
            if (static_cast<int>(fSolutions.size()) >= cycles || std::chrono::steady_clock::now() - last > kQuiet) {
                return;
            }
        }
    }

    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("LumoQueue");
    Lumo::LumoControllerInterface controller{[](std::vector<uint8_t> &, bool) {}};
    std::shared_ptr<lumo::testing::ProductionFactoryWithFakeFusion> factory =
        std::make_shared<lumo::testing::ProductionFactoryWithFakeFusion>();
    std::shared_ptr<lumo::ServiceRequestsDatabase> database = std::make_shared<lumo::ServiceRequestsDatabase>();
    std::mutex fMutex;
    std::condition_variable fArrived;
    std::map<uint16_t, lumo::RangeResult> fSolutions;
    std::chrono::steady_clock::time_point fLastSolution;
    uint16_t fTicket = 0;
};

// The chip library mirrors its lines to standard output and error: they go to /dev/null while the
// run lasts, so that the figures (and --json's one object) are all that is printed.
class Silenced {
public:
    Silenced() : fOut(dup(STDOUT_FILENO)), fErr(dup(STDERR_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~Silenced() {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(fOut, STDOUT_FILENO);
        dup2(fErr, STDERR_FILENO);
        close(fOut);
        close(fErr);
    }
    Silenced(const Silenced &) = delete;
    Silenced &operator=(const Silenced &) = delete;

private:
    int fOut;
    int fErr;
};

int usage() {
    std::fprintf(stderr, "usage: ostrand-accuracy [--json] [--check] [--cycles N] [--channel 5|9]\n"
                         "       ostrand-accuracy --manager [--json] [--check] [--seconds S]\n");
    return 2;
}

// The client-ready records: range from the raw ones, range and angles from the fused ones.
int reportThroughTheManager(const Options &options) {
    accuracy::ManagerErrors e;
    {
        Silenced silenced;
        platform::log::setThreshold(platform::log::Level::Fault);
        e = accuracy::measureThroughTheManager(options.seconds);
    }
    if (options.json) {
        std::printf("{\"seconds\": %.1f, \"raw_records\": %d, \"fused_records\": %d, \"raw_range_rmse_m\": %.6f, "
                    "\"fused_range_rmse_m\": %.6f, \"azimuth_rmse_deg\": %.6f, \"elevation_rmse_deg\": %.6f}\n",
                    e.seconds, e.rawMatched, e.fusedMatched, e.rawRangeRmse(), e.fusedRangeRmse(), e.fusedAzimuthRmse(),
                    e.fusedElevationRmse());
    } else {
        std::printf("default scenario through the ranging manager, channel 9, %.0f s\n", e.seconds);
        std::printf("raw records: %d (%d with their cycle's truth); RMSE range %.4f m\n", e.rawRecords, e.rawMatched,
                    e.rawRangeRmse());
        std::printf("fused records of a cycle: %d (%d with their cycle's truth); RMSE range %.4f m, azimuth %.3f deg, "
                    "elevation %.3f deg\n",
                    e.fusedRecords, e.fusedMatched, e.fusedRangeRmse(), e.fusedAzimuthRmse(), e.fusedElevationRmse());
        std::printf("goals: range %.2f m, azimuth %.0f deg, elevation %.0f deg\n", kRangeGoalM, kAzimuthGoalDeg,
                    kElevationGoalDeg);
    }
    const bool met = e.rawMatched > 0 && e.fusedMatched > 0 && e.rawRangeRmse() <= kRangeGoalM &&
                     e.fusedAzimuthRmse() <= kAzimuthGoalDeg && e.fusedElevationRmse() <= kElevationGoalDeg;
    return options.check && !met ? 1 : 0;
}

void print(const char *what, const Errors &e) {
    std::printf("%s: %d cycles, %d solutions, %d with hypotheses (%d from the reverse tables), %d with zones; RMSE "
                "range %.4f m, azimuth %.3f deg, elevation %.3f deg\n",
                what, e.cycles, e.solutions, e.withHypotheses, e.fromTables, e.withZones, e.rangeRmse(),
                e.azimuthRmse(), e.elevationRmse());
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            options.json = true;
        } else if (a == "--check") {
            options.check = true;
        } else if (a == "--cycles" && i + 1 < argc) {
            options.cycles = std::atoi(argv[++i]);
        } else if (a == "--channel" && i + 1 < argc) {
            const std::string c = argv[++i];
            if (c != "5" && c != "9") {
                return usage();
            }
            options.channel = c == "5" ? 0 : 1;
        } else if (a == "--manager") {
            options.manager = true;
        } else if (a == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
        } else {
            return usage();
        }
    }
    if (options.cycles < 1 || options.cycles > 60000 || !(options.seconds >= 1 && options.seconds <= 3600)) {
        return usage();
    }
    char root[] = "/tmp/ostrand-accuracy-XXXXXX";
    if (mkdtemp(root) == nullptr) {
        std::perror("ostrand-accuracy: temporary state root");
        return 1;
    }
    setenv("OSTRAND_ROOT", root, 1);
    if (options.manager) {
        try {
            const int status = reportThroughTheManager(options);
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
            return status;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ostrand-accuracy: %s\n", e.what());
            return 1;
        }
    }
    try {
        Errors on;
        Errors off;
        int refused = 0;
        {
            Silenced silenced;
            Run run;
            platform::log::setThreshold(platform::log::Level::Fault); // lines still reach the capture
            const uint16_t ticket = run.startProvider(options.channel, true);
            run.readCalibration();
            if (!run.log.waitFor("LumoSolutionProvider: Initializing reverse LUTs: DispatchQueueCal: initialized",
                                 kConstructionTimeout)) {
                throw std::runtime_error("the reverse tables were not built from the calibration");
            }
            run.waitForTheCalculator(ticket, options.channel);
            run.log.clear();
            on = run.measure(ticket, options.channel, options.cycles);
            run.startProvider(options.channel, false); // the tables come from the file now
            run.log.clear();
            off = run.measure(ticket, options.channel, options.cycles);
            refused = run.refusedReports;
        }
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        if (options.json) {
            std::printf("{\"cycles\": %d, \"range_rmse_m\": %.6f, \"azimuth_rmse_deg\": %.6f, "
                        "\"elevation_rmse_deg\": %.6f}\n",
                        on.cycles, on.rangeRmse(), on.azimuthRmse(), on.elevationRmse());
        } else {
            std::printf("default scenario, channel %d, every %.1f s\n", options.channel == 0 ? 5 : 9, kIntervalS);
            print("EnableAoaHypotheses on ", on);
            print("EnableAoaHypotheses off", off);
            std::printf("goals: range %.2f m, azimuth %.0f deg, elevation %.0f deg\n", kRangeGoalM, kAzimuthGoalDeg,
                        kElevationGoalDeg);
            if (refused > 0) {
                std::printf("%d reports refused by the daemon's decoders\n", refused);
            }
        }
        const bool met = on.fromTables == on.cycles && on.rangeRmse() <= kRangeGoalM &&
                         on.azimuthRmse() <= kAzimuthGoalDeg && on.elevationRmse() <= kElevationGoalDeg;
        return options.check && !met ? 1 : 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ostrand-accuracy: %s\n", e.what());
        return 1;
    }
}
