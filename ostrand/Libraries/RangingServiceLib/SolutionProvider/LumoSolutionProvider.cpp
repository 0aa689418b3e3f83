/*
 * Turns raw ranging measurements and device motion samples into solutions for one client callback.
 * Range data is checked and stamped with channel and time on the caller's thread, then queued to
 * the measurement engine. The engine hands back measurement sets, and the ticket's computation
 * preference decides whether a raw or a fused solution goes out. Motion samples go to the sensor
 * fusion manager, which can yield solutions for several targets at once. Preferences, the time
 * converter and the queue pointers each have their own mutex. Angle tables are prepared at
 * construction, from a file, forward tables or built-in ones.
 */
#include "LumoSolutionProvider.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "GVCommon.h"
#include "GVUtilities.h"
#include "LumoLog.h"
#include "LumoSystemAssertion.h"
#include "LumoTypes.h"
#include "platform/analytics.h"
#include "platform/assert.h"
#include "platform/paths.h"
#include "platform/preferences.h"

namespace lumo {

namespace {

using serviceattributes::MeasurementType;
using serviceattributes::Ticket;

// Markers for the trace stream. Two of them carry an argument: the ingest start marker passes the
// measurement type, and the motion solution count marker passes how many solutions the filter
// returned.
constexpr uint32_t kTraceIngestStart = 0x2B730010;
constexpr uint32_t kTraceIngestEnd = 0x2B730014;
constexpr uint32_t kTraceMotionStart = 0x2B730018;
constexpr uint32_t kTraceMotionAccepted = 0x2B73001C;
constexpr uint32_t kTraceMotionSolutionCount = 0x2B730020;
constexpr uint32_t kTraceMotionEnd = 0x2B730024;
constexpr uint32_t kTracePolicyStart = 0x2B730048;
constexpr uint32_t kTracePolicyEnd = 0x2B73004C;

const char *boolText(bool value) { return value ? "true" : "false"; }

// If the preference suite cannot be opened, the struct keeps its own member defaults. If the suite
// opens but a key is absent, that switch is set to false, whatever the struct's default is.
MeasurementEngineDefaults readEngineDefaults() {
    MeasurementEngineDefaults defaults;
    if (auto prefs = platform::Preferences::suite("com.quenta.ostrand")) {
        defaults.enableMEChecks = prefs->boolValue("EnableMEChecks").value_or(false);
        defaults.enableAoaHypotheses = prefs->boolValue("EnableAoaHypotheses").value_or(false);
    }
    return defaults;
}

} // namespace

// Supplies the reason text when a raw solution replaces a fused one. The default branch covers
// Success and also a value outside the listed ones, so a new outcome without its own case would be
// logged as "Success".
std::string toString(SensorFusionOutcome outcome) {
    switch (outcome) {
    case SensorFusionOutcome::NotOKForSensorFusion:
        return "NotOKForSensorFusion";
    case SensorFusionOutcome::NoAoAHypotheses:
        return "NoAoAHypotheses";
    case SensorFusionOutcome::FailedToConvertHostContinuousTime:
        return "FailedToConvertHostContinuousTime";
    case SensorFusionOutcome::FailedToAddToTrackingTargetSet:
        return "FailedToAddToTrackingTargetSet";
    case SensorFusionOutcome::FailedToGetFilterSolution:
        return "FailedToGetFilterSolution";
    default:
        return "Success";
    }
}

// The order in the body matters. The callback is checked before the engine is built, the engine
// exists before its defaults are set, and the tables come last because installing them needs both
// the factory and the engine.
LumoSolutionProvider::LumoSolutionProvider(SolutionCallback callback,
                                           std::shared_ptr<const ReadOnlyServiceRequestDatabase> database,
                                           std::shared_ptr<protobuf::LoggerInterface> logger,
                                           std::shared_ptr<LumoSolutionProviderFactory> factory)
    : fSolutionCallback(std::move(callback)), fFactory(std::move(factory)),
      fDeviceType(LumoParameterCache::instance().deviceType()),
      fSolutionQueue(platform::DispatchQueue::create("com.quenta.ostrand.Lumo.SolutionEngine")),
      fCalQueue(platform::DispatchQueue::create("com.quenta.ostrand.Lumo.SolutionEngine.Cal")),
      fLogger(std::move(logger)), fDatabase(std::move(database)) {
    fPreferences.max_load_factor(1.0f);
    OSTRAND_ASSERT_COND(fDatabase != nullptr);
    OSTRAND_ASSERT_COND(fFactory != nullptr);
    // The emission paths call the callback without testing it, so an empty one is refused here
    // with an exception and no provider comes into being.
    if (!fSolutionCallback) {
        throw std::runtime_error("[Solution Provider] ClientCallback is nullptr. Normal operation is not possible.");
    }
    // The lambda keeps a plain pointer to this provider, so the engine must not deliver a set
    // after the provider is gone. Delivery leads to a method that queues the set again instead of
    // handling it inside the engine's call.
    fEngine = fFactory->makeMeasurementEngine(
        [this](const LumoMeasurementSet &set) { ingestMeasEngineLumoMeasurementSet(set); }, fDeviceType);
    fSensorFusionManager = fFactory->makeSensorFusionManager(fDeviceType, LumoSensorFusion::SensorLeverArms{});
    OSTRAND_ASSERT_COND(fEngine != nullptr);
    OSTRAND_ASSERT_COND(fSensorFusionManager != nullptr);

    if (fLogger) {
        fLogger->logDeviceType(fDeviceType);
    }
    const MeasurementEngineDefaults defaults = readEngineDefaults();
    fEngine->setEngineDefaults(defaults);
    if (fLogger) {
        fLogger->logMeasurementEngineDefaultsWrites(defaults);
    }
    // With a usable file the calculator is installed before the constructor returns. Otherwise
    // this call leaves a callback registered with the parameter cache, and the tables arrive when
    // that callback fires.
    initReverseLUTs();
}

LumoSolutionProvider::~LumoSolutionProvider() {
    // The chip library outlives us; it must not call back into a destroyed provider.
    if (fRegisteredCalFileCallback) {
        // An empty function replaces the one that captured this provider. It is done before the
        // queues are taken away, because that callback uses the factory and the engine and may
        // post calibration work.
        LumoParameterCache::instance().registerCalFileParsingDoneCallback({});
    }
    std::shared_ptr<platform::DispatchQueue> cal, solution;
    {
        // Moving the pointers out under the mutex leaves both members null. From then on post
        // finds no queue and drops its block, so work that is still running cannot add more.
        std::lock_guard<std::mutex> lock(fQueueMutex);
        cal = std::move(fCalQueue);
        solution = std::move(fSolutionQueue);
    }
    // The queues are released with the mutex free. A block that is still running and calls post
    // must be able to take that mutex. If it were held here while a release waited for the block,
    // neither could go on.
    cal.reset();
    solution.reset();
}

// Runs a block on one of the two queues, or drops it silently once teardown has taken the queue.
// The text in what is captured as a bare pointer and read later if the block fails, so it must
// outlive the block. The callers here pass string literals.
void LumoSolutionProvider::post(Queue which, const char *what, platform::Block block) {
    std::lock_guard<std::mutex> lock(fQueueMutex);
    const auto &queue = which == Queue::Solution ? fSolutionQueue : fCalQueue;
    if (!queue) {
        return;
    }
    // The handlers sit inside the queued block because the caller's own try block has usually been
    // left by the time it runs. A throw from the engine, the logger or the client callback ends
    // that one block with a log line and does not escape into the queue.
    queue->async([what, block = std::move(block)] {
        try {
            block();
        } catch (const std::exception &e) {
            generalLog().error("LumoSolutionProvider: %s failed: %s", what, e.what());
        } catch (...) {
            generalLog().error("LumoSolutionProvider: %s failed", what);
        }
    });
}

// --- Reverse look-up tables ---

void LumoSolutionProvider::initReverseLUTs() {
    const std::string path = platform::resolvePath(kReverseLUTFilePath);
    const std::optional<int64_t> size = getFileSize(path);
    // The exact size serves as the test for a complete file. A file that is one byte short is not
    // opened as a table source and takes the same path as a missing one, except that its existence
    // is remembered for the log.
    if (size && *size == kReverseLUTFileSize) {
        generalLog().notice("LumoSolutionProvider: initializing reverse LUTs from file %s", kReverseLUTFilePath);
        auto calculator = fFactory->makeAoaHypothesesCalculator(fDeviceType);
        if (calculator && calculator->initWithFile()) {
            generalLog().notice("LumoSolutionProvider: initialized reverse LUTs from file %s", kReverseLUTFilePath);
            if (fLogger) {
                fLogger->logCalReverseLUTs(*calculator);
            }
            // The calculator is logged before this line because the move empties the local
            // pointer. The same order holds in the other two places that install one.
            installCalculator(std::move(calculator));
            generalLog().notice("LumoSolutionProvider: Initializing reverse LUTs by loading data from file is done");
            return;
        }
        // A file that does not load is treated like a missing one: the forward or built-in tables follow.
        generalLog().error("LumoSolutionProvider: failed to initialize reverse LUTs from file %s", kReverseLUTFilePath);
    }
    generalLog().notice("LumoSolutionProvider: initializing reverse LUTs from forward LUT");
    // True for a file of the wrong size and also for one of the right size that failed to load. It
    // does not change which tables are used, only which message onCalFileParsed writes.
    const bool fileExists = size.has_value();
    // Tells the destructor that a callback holding this pointer has to be cleared. When the file
    // loaded, the method has returned earlier, the flag is not set here and the destructor leaves
    // the cache alone.
    fRegisteredCalFileCallback = true;
    LumoParameterCache::instance().registerCalFileParsingDoneCallback([this, fileExists](bool fwdAvailable) {
        // This callback is run by the parameter cache and not through post, so it needs its own
        // handler to keep standard exceptions from reaching the cache's code.
        try {
            onCalFileParsed(fwdAvailable, fileExists);
        } catch (const std::exception &e) {
            generalLog().error("LumoSolutionProvider: reverse LUT initialization failed: %s", e.what());
        }
    });
}

// Chooses the source once calibration parsing has finished. Without forward tables the built-in
// ones are installed at once, on the calling thread. With them, the reverse tables are computed on
// the calibration queue, provided the cache still holds the parser. If it does not, this call
// installs nothing.
void LumoSolutionProvider::onCalFileParsed(bool forwardTablesAvailable, bool reverseLUTFileExists) {
    generalLog().notice(
        "LumoSolutionProvider: initializing reverse LUTs from forward LUT, callback, fwd_lut_available: %s",
        boolText(forwardTablesAvailable));
    if (!forwardTablesAvailable) {
        generalLog().notice("LumoSolutionProvider: forward LUT is not there, use golden reverse LUTs instead");
        auto calculator = fFactory->makeAoaHypothesesCalculator(fDeviceType);
        if (!calculator) {
            return;
        }
        calculator->initWithBuiltInLUTs();
        if (fLogger) {
            fLogger->logCalReverseLUTs(*calculator);
        }
        installCalculator(std::move(calculator));
        return;
    }
    if (reverseLUTFileExists) {
        generalLog().notice("LumoSolutionProvider: Reverse LUTs generation is incomplete, re-generate reverse LUTs "
                            "using forward LUT file");
    } else {
        generalLog().notice("LumoSolutionProvider: Initializing reverse LUTs by calculating forward LUT file");
    }
    const bool hasParser = LumoParameterCache::instance().hasLumoCalFileParser();
    generalLog().notice(
        "LumoSolutionProvider: Initializing reverse LUTs by calculating forward LUT file: parser.has_value() == %s",
        boolText(hasParser));
    if (hasParser) {
        post(Queue::Calibration, "reverse LUT calculation", [this] { calculateReverseLUTsOnCalQueue(); });
    }
}

// Computes the reverse tables from the forward ones, then loads the result back from file, with
// the built-in tables as fallback. The calculator is a local object until the end, so a failure on
// the way leaves the engine as it was.
void LumoSolutionProvider::calculateReverseLUTsOnCalQueue() {
    generalLog().notice("LumoSolutionProvider: Initializing reverse LUTs: DispatchQueueCal");
    auto calculator = fFactory->makeAoaHypothesesCalculator(fDeviceType);
    // A scoped object: it lives until the function returns, by whichever exit, and so spans the
    // calculation, the reload and the installation.
    Lumo::LumoSystemAssertion assertion("ReverseLookUpTableAssertion", true, true);
    LumoParameterCache &cache = LumoParameterCache::instance();
    bool calculated = false;
    if (calculator) {
        // The slot stays locked while the tables are read, so they cannot be freed under us.
        cache.readLumoCalFileParser([&](const LumoCalFileParser *parser) {
            // The parser may be gone by the time this block runs, even though hasLumoCalFileParser
            // said yes when it was queued. Null therefore counts as not calculated.
            calculated = parser != nullptr && calculator->calculateReverseLUTs(*parser);
        });
    }
    if (!calculated) {
        return;
    }
    generalLog().notice("LumoSolutionProvider: Initializing reverse LUTs: DispatchQueueCal: calculated reverse LUT");
    // The forward tables are dropped once the reverse ones have been computed. This must stay
    // after the read call has returned, since the slot is locked during it. If the calculation
    // failed, the method has already returned and the parser stays in the cache.
    cache.deleteLumoCalFileParser();
    if (calculator->initWithFile()) {
        generalLog().notice("LumoSolutionProvider: Initializing reverse LUTs: DispatchQueueCal: initialized");
    } else {
        // The written file does not load: the built-in tables are the remaining source.
        generalLog().error("LumoSolutionProvider: Initializing reverse LUTs: DispatchQueueCal: initialization failed");
        if (!calculator->initWithBuiltInLUTs()) {
            return;
        }
    }
    if (fLogger) {
        fLogger->logCalReverseLUTs(*calculator);
    }
    installCalculator(std::move(calculator));
}

// Ownership passes to the engine and the provider keeps no pointer. The calculator must therefore
// be initialized before this call, as it cannot be adjusted from here afterwards.
void LumoSolutionProvider::installCalculator(std::unique_ptr<AoaHypothesesCalculatorInterface> calculator) {
    fEngine->setAoaHypothesesCalculator(std::move(calculator));
}

// --- Preferences ---

bool LumoSolutionProvider::registerForComputationType(Ticket ticket, MeasurementType type) {
    // Refusing this value keeps it out of the map, so a missing entry is the one way to express
    // that no preference exists.
    if (type == MeasurementType::Unspecified) {
        generalLog().error("LumoSolutionProvider: unspecified computation preference for ticket id %d refused", ticket);
        return false;
    }
    std::lock_guard<std::mutex> lock(fMutex);
    fPreferences[ticket] = type;
    return true;
}

// Returns a copy, so the mutex is free again before the caller logs, posts or calls the client. It
// is looked up twice for a range result, at ingestion and at emission, and a cancellation between
// the two makes the second lookup come back empty.
std::optional<MeasurementType> LumoSolutionProvider::preferenceFor(Ticket ticket) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fPreferences.find(ticket);
    if (it == fPreferences.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Empty if the ticket is not in the database. Callers treat that as a reason to ignore the event,
// which also filters out results for requests that have been deleted.
std::optional<uint8_t> LumoSolutionProvider::rfChannelFor(Ticket ticket) const {
    auto request = fDatabase->getServiceRequest(ticket);
    if (!request) {
        return std::nullopt;
    }
    return request->request.range_enable_params.rf_channel;
}

// The converter is shared between the caller's thread, which stamps range data, and the solution
// queue, which stamps motion samples and converts solution times back. Both directions take the
// same mutex. An empty result means the conversion failed, and each caller decides what that
// costs.
std::optional<double> LumoSolutionProvider::toHostContinuous(double hostAbsTime) {
    std::lock_guard<std::mutex> lock(fTimeConverterMutex);
    return fTimeConverter.getHostContinuousTimeSec(hostAbsTime);
}

std::optional<double> LumoSolutionProvider::toHostAbsolute(double hostContTime) {
    std::lock_guard<std::mutex> lock(fTimeConverterMutex);
    return fTimeConverter.getHostAbsoluteTimeSec(hostContTime);
}

// Ends a ticket in two parts: the preference at once, the engine and fusion state later on the
// solution queue. A stopped ticket keeps its preference, so it can produce solutions again without
// registering anew. A cancelled one loses it, and a set still waiting for emission is then dropped
// unless the ticket has been registered again.
void LumoSolutionProvider::notifyServiceCancelOrStop(Ticket ticket, TicketEnd end) {
    generalLog().notice("LumoSolutionProvider::notifyServiceCancelOrStop: ticketId %hu", ticket);
    // The preference goes at once, not on the solution queue: registrations do not pass through
    // that queue, so a later request handed the same ticket would lose its preference to a
    // queued erase.
    if (end == TicketEnd::Cancelled) {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fPreferences.erase(ticket) == 0) {
            generalLog().error("No computation preference found for ticket id %d", ticket);
        }
    }
    // The per-ticket state in the engine and the fusion manager is cleared on the queue where
    // measurements are fed to them. The time that is logged is taken when this block runs, not
    // when the notification came in.
    post(Queue::Solution, "notifyServiceCancelOrStop", [this, ticket] {
        if (fLogger) {
            fLogger->logNotifyServiceCancelOrStop(ticket, GVCommonGetHostContinuousTimeSec());
        }
        fSensorFusionManager->removeService(ticket);
        fEngine->clearState(ticket);
    });
}

// --- Raw measurements (caller's thread) ---

void LumoSolutionProvider::ingestMeasurement(const LumoRawMeasurement &measurement) {
    generalLog().debug("LumoSolutionProvider::ingestMeasurement(LumoRawMeasurement)");
    using Type = LumoRawMeasurement::Type;
    const auto typeArg = static_cast<uint64_t>(measurement.type);
    auto traceStart = [typeArg] { platform::trace(kTraceIngestStart, 0, 0, 0, typeArg); };
    try {
        switch (measurement.type) {
        case Type::Unspecified:
            generalLog().error("LumoSolutionProvider got LumoRawMeasurement::Type::Unspecified");
            break;
        case Type::RangeResult:
            generalLog().debug("         LumoRawMeasurement::Type::RangeResult");
            OSTRAND_ASSERT_COND(measurement.range_result.has_value());
            traceStart();
            ingestRangeResult(*measurement.range_result);
            break;
        case Type::TimestampEvent:
            generalLog().debug("         LumoRawMeasurement::Type::TimestampEvent");
            OSTRAND_ASSERT_COND(measurement.timestamp_event.has_value());
            traceStart();
            ingestRangeTimestampEvent(*measurement.timestamp_event);
            break;
        case Type::CIRData:
            generalLog().debug("         LumoRawMeasurement::Type::CIRData");
            OSTRAND_ASSERT_COND(measurement.cir_data.has_value());
            traceStart();
            ingestCIRData(*measurement.cir_data);
            break;
        case Type::AOACIRDataEvent:
            generalLog().debug("         LumoRawMeasurement::Type::AOACIRDataEvent");
            OSTRAND_ASSERT_COND(measurement.aoa_cir_data_event.has_value());
            traceStart();
            ingestAOACIRDataEvent(*measurement.aoa_cir_data_event);
            break;
        case Type::TOACIRDataEvent:
            generalLog().debug("         LumoRawMeasurement::Type::TOACIRDataEvent");
            OSTRAND_ASSERT_COND(measurement.toa_cir_data_event.has_value());
            traceStart();
            ingestTOACIRDataEvent(*measurement.toa_cir_data_event);
            break;
        case Type::ResponderSuperframeStats:
            generalLog().debug("         LumoRawMeasurement::Type::ResponderSuperframeStats");
            OSTRAND_ASSERT_COND(measurement.resp_sf_stats.has_value());
            traceStart();
            ingestSuperframeStats(*measurement.resp_sf_stats);
            break;
        case Type::RangeResultDebugEvent:
            generalLog().debug("         LumoRawMeasurement::Type::RangeResultDebugEvent");
            OSTRAND_ASSERT_COND(measurement.range_result_debug_event.has_value());
            traceStart();
            ingestRangeResultDebugEvent(*measurement.range_result_debug_event);
            break;
        default:
            break;
        }
    } catch (const std::exception &e) {
        // Chip data or a neighbour threw: the measurement is dropped, the caller's queue goes on.
        generalLog().error("LumoSolutionProvider::ingestMeasurement: dropped measurement of type %d: %s",
                           static_cast<int>(measurement.type), e.what());
    }
    platform::trace(kTraceIngestEnd);
}

// Prepares a range result for the engine. Ticket data is looked up first, since a result without
// channel or preference is ignored before it is copied or logged to the protobuf logger. The
// engine gets a copy carrying the channel, the outlier check setting and the continuous time.
void LumoSolutionProvider::ingestRangeResult(const RangeResult &range_rslt) {
    generalLog().debug("LumoSolutionProvider::ingestRangeResult");
    OSTRAND_ASSERT_COND(range_rslt.source() == RangeResultSource::Firmware);
    const std::optional<uint8_t> channel = rfChannelFor(range_rslt.ticketId);
    if (!channel) {
        generalLog().error("LumoSolutionProvider::ingestRangeResult: service request database entry has no "
                           "rf_channel for ticket ID %d; ignoring event",
                           range_rslt.ticketId);
        return;
    }
    const std::optional<MeasurementType> preference = preferenceFor(range_rslt.ticketId);
    if (!preference) {
        generalLog().error("LumoSolutionProvider::ingestRangeResult: service request database entry has no "
                           "computation preference for ticket ID: %d; ignoring event",
                           range_rslt.ticketId);
        return;
    }
    RangeResult copy = range_rslt;
    copy.rfChannel = channel;
    // Fixed from the preference at this moment. If the preference changes while the result waits
    // in the queue, the outlier setting stays as it is, while the emission step goes by the new
    // preference.
    copy.rangeOutlierCheckEnabled = serviceattributes::wantsRawAndSensorFusion(*preference);
    // A failed conversion does not drop the result. The field stays empty and the result still
    // goes to the engine. Fusion later refuses a set without this time, but a raw solution does
    // not need it.
    copy.hostContinuousTime = toHostContinuous(copy.hostAbsoluteTime);
    const uint16_t status = copy.rangeResultEvent.sessionStatus;
    // A failed cycle is logged with both flags false, meaning neither fit for fusion nor for
    // publishing, and ends here. The engine therefore sees results with status 0 from this path.
    if (status != 0) {
        if (fLogger) {
            fLogger->logRangeResult(copy, false, false);
        }
        generalLog().notice("[UNSUCCESSFUL RANGING CYCLE] Ticket: %d, ErrorCode: %s", copy.ticketId,
                            Lumo::errorCodeToString(static_cast<Lumo::LumoErrorCode>(status)));
        return;
    }
    post(Queue::Solution, "addRangeResult", [this, copy = std::move(copy)] { fEngine->addRangeResult(copy); });
}

// The event is logged before the channel lookup, so one with an unknown ticket still appears in
// the log. The logged form is the event as received, without the channel and continuous time that
// are added to the engine's copy.
void LumoSolutionProvider::ingestRangeTimestampEvent(const RangeTimestampEvent &event) {
    generalLog().notice("=== P2P timestamp event ===");
    printTimestampEvent(event);
    if (fLogger) {
        if (event.eventSource() == RangeTimestampEvent::Source::Local) {
            fLogger->logLocalP2PTimestampEvent(event);
        } else if (event.eventSource() == RangeTimestampEvent::Source::Remote) {
            fLogger->logRemoteP2PTimestampEvent(event);
        }
    }
    const std::optional<uint8_t> channel = rfChannelFor(event.ticketId);
    if (!channel) {
        generalLog().error("LumoSolutionProvider::ingestRangeTimestampEvent: service request database entry has no "
                           "rf_channel for ticket ID %d; ignoring event",
                           event.ticketId);
        return;
    }
    RangeTimestampEvent copy = event;
    copy.rfChannel = channel;
    // The host time is optional in this type, unlike in a range result. Without it there is
    // nothing to convert, and the event goes on with its continuous time as received.
    if (copy.hostAbsoluteTime) {
        copy.hostContinuousTime = toHostContinuous(*copy.hostAbsoluteTime);
    }
    post(Queue::Solution, "addRangeTimestampEvent",
         [this, copy = std::move(copy)] { fEngine->addRangeTimestampEvent(copy); });
}

// This data goes to the logger and nowhere else. Nothing is queued and no solution results from
// it.
void LumoSolutionProvider::ingestCIRData(const CIRData &data) {
    generalLog().debug("LumoSolutionProvider::ingestCIRData: no longer supported by ME, ignoring!");
    if (fLogger) {
        fLogger->logRangeCIRData(data);
    }
}

// Queued as received, with no database or preference lookup, so an unknown ticket is not filtered
// out here. The lambda owns a copy because the reference may be dead when the block runs. The two
// handlers that follow work the same way.
void LumoSolutionProvider::ingestAOACIRDataEvent(const AOACIRDataEvent &event) {
    generalLog().debug("LumoSolutionProvider::ingestAOACIRDataEvent");
    post(Queue::Solution, "addAOACIRDataEvent", [this, copy = event] { fEngine->addAOACIRDataEvent(copy); });
}

void LumoSolutionProvider::ingestTOACIRDataEvent(const TOACIRDataEvent &event) {
    generalLog().debug("LumoSolutionProvider::ingestTOACIRDataEvent");
    post(Queue::Solution, "addTOACIRDataEvent", [this, copy = event] { fEngine->addTOACIRDataEvent(copy); });
}

void LumoSolutionProvider::ingestRangeResultDebugEvent(const RangeResultDebugEvent &event) {
    generalLog().debug("LumoSolutionProvider::ingestRangeResultDebugEvent");
    post(Queue::Solution, "addRangeResultDebugEvent",
         [this, copy = event] { fEngine->addRangeResultDebugEvent(copy); });
}

// These statistics need no computation, so they skip the engine and both queues and reach the
// client directly. An unsuccessful cycle is passed on too, with its status inside.
void LumoSolutionProvider::ingestSuperframeStats(const ResponderSuperframeStats &stats) {
    generalLog().debug("LumoSolutionProvider::ingestSuperframeStats");
    printSuperframeStats(stats);
    if (stats.event.status != 0) {
        generalLog().notice("[Solution Provider] P2S Responder: UNSUCCESSFUL CYCLE (%s). Poll Rx Status: (0x%x), "
                            "Initiator address: 0x%llx",
                            Lumo::errorCodeToString(static_cast<Lumo::LumoErrorCode>(stats.event.status)),
                            stats.event.pollRxStatus, stats.event.macAddress);
    } else {
        generalLog().notice("[Solution Provider] P2S Responder: successful cycle. Initiator address: 0x%llx",
                            stats.event.macAddress);
    }
    ResponderSuperframeStats copy = stats;
    copy.hostContinuousTime = toHostContinuous(copy.hostAbsoluteTime);
    // This callback runs on the caller's thread, while the other solutions are emitted from the
    // solution queue. The client function must therefore cope with calls from both.
    fSolutionCallback(LumoSolution(copy));
}

// --- Emission (solution queue) ---

void LumoSolutionProvider::ingestMeasEngineLumoMeasurementSet(const LumoMeasurementSet &set) {
    generalLog().debug("LumoSolutionProvider::ingestMeasEngineLumoMeasurementSet");
    post(Queue::Solution, "measurement set emission", [this, copy = set] { emitForMeasurementSet(copy); });
}

// Logs the set, then applies the ticket's preference. A set leads to at most one callback, either
// fused or raw. Logging comes first, so a set that is not emitted still leaves a record along with
// its two flags.
void LumoSolutionProvider::emitForMeasurementSet(const LumoMeasurementSet &set) {
    const RangeResult &r = set.rangeResult;
    printRangeResult(r);
    platform::trace(kTracePolicyStart);
    if (fLogger) {
        constexpr const char *kPrefix = "LumoSolutionProvider::ingestMeasEngineLumoMeasurementSet: ";
        if (set.aoaCirDataEvent) {
            generalLog().debug("%slogging aoaCirDataEvent", kPrefix);
            fLogger->logAOACIRDataEvent(*set.aoaCirDataEvent);
        } else {
            generalLog().debug("%sno aoaCirDataEvent", kPrefix);
        }
        if (set.toaCirDataEvent) {
            generalLog().debug("%slogging toaCirDataEvent", kPrefix);
            fLogger->logTOACIRDataEvent(*set.toaCirDataEvent);
        } else {
            generalLog().debug("%sno toaCirDataEvent", kPrefix);
        }
        if (set.rangeResultDebugEvent) {
            generalLog().debug("%slogging rangeResultDebugEvent", kPrefix);
            fLogger->logRangeResultDebugEvent(*set.rangeResultDebugEvent);
        } else {
            generalLog().debug("%sno rangeResultDebugEvent", kPrefix);
        }
        generalLog().debug("%slogging rangeResult", kPrefix);
        fLogger->logRangeResult(r, set.okForSensorFusion, set.okToPublishToClient);
    }

    const std::optional<MeasurementType> preference = preferenceFor(r.ticketId);
    if (!preference) {
        generalLog().error("No computation preference found for ticket ID: %d. Peer: 0x%llx", r.ticketId, r.macAddress);
        return;
    }
    switch (*preference) {
    case MeasurementType::Unspecified:
        generalLog().error("Ticket id %d has unspecified solution type preference. Peer: 0x%llx", r.ticketId,
                           r.macAddress);
        break;
    case MeasurementType::Raw:
        if (set.okToPublishToClient) {
            fSolutionCallback(LumoSolution(r));
        } else {
            generalLog().notice("Raw solution not OK to publish to client, not emitting! Peer: 0x%llx", r.macAddress);
        }
        break;
    case MeasurementType::SensorFusion:
    // Both preferences try fusion first and fall back to the raw result. Example: with
    // okForSensorFusion false and okToPublishToClient true, the outcome stays NotOKForSensorFusion
    // and the raw solution goes out. With both true and fusion succeeding, the client gets the
    // fused solution alone, even for RawAndSensorFusion.
    case MeasurementType::RawAndSensorFusion: {
        SensorFusionOutcome outcome = SensorFusionOutcome::NotOKForSensorFusion;
        if (set.okForSensorFusion) {
            outcome = computeAndEmitSensorFusionSolution(set);
        } else {
            generalLog().notice("Got one lumo measurement not ok for sensor fusion, ticket_id %d, measurement time "
                                "stamp %f (host_absolute_time), cycle index %d, Peer: 0x%llx",
                                r.ticketId, r.hostAbsoluteTime, r.rangeResultEvent.cycleIndex, r.macAddress);
        }
        // The fused solution has already been emitted inside the call, so leaving here is what
        // prevents a second, raw solution for the same measurement.
        if (outcome == SensorFusionOutcome::Success) {
            break;
        }
        if (set.okToPublishToClient) {
            generalLog().notice(
                "Sensor fusion did not accept measurement, emitting raw solution instead. Reason: %s, Peer: 0x%llx",
                toString(outcome), r.macAddress);
            fSolutionCallback(LumoSolution(r));
        } else {
            generalLog().notice("Sensor fusion did not accept measurement (%s) and raw solution not OK to publish to "
                                "client, not emitting! Peer: 0x%llx",
                                toString(outcome), r.macAddress);
        }
        break;
    }
    default:
        break;
    }
    platform::trace(kTracePolicyEnd);
}

// Feeds one range measurement to the filter and emits that target's solution. Each failure returns
// before the callback is reached, which is what lets the caller send the raw result instead
// without a duplicate.
SensorFusionOutcome LumoSolutionProvider::computeAndEmitSensorFusionSolution(const LumoMeasurementSet &set) {
    const RangeResult &r = set.rangeResult;
    const uint64_t mac = r.macAddress;
    generalLog().notice("computeAndEmitSensorFusionSolution(lumo_data): mac_addr 0x%llx, cycle_index %d, ticket_id %d",
                        mac, r.rangeResultEvent.cycleIndex, r.ticketId);
    if (!r.hostContinuousTime) {
        generalLog().error("computeAndEmitSensorFusionSolution(lumo_data): failed to convert host abs time %.9f to "
                           "host continuous; ignoring. Peer: 0x%llx",
                           r.hostAbsoluteTime, mac);
        return SensorFusionOutcome::FailedToConvertHostContinuousTime;
    }
    const auto inputs = fSensorFusionManager->toRangeAndAoaMeasurements(set, *r.hostContinuousTime);
    if (inputs.empty()) {
        generalLog().error(
            "computeAndEmitSensorFusionSolution(lumo_data): RangeResult with no hypotheses, ignoring. Peer: 0x%llx",
            mac);
        return SensorFusionOutcome::NoAoAHypotheses;
    }
    // From here on the filter has taken the measurement. If reading the solution fails below, the
    // raw result may go out while the measurement stays in the tracking set.
    if (!fSensorFusionManager->addLumoMeasurementsToTrackingTargetSet(inputs, r.ticketId)) {
        generalLog().error(
            "computeAndEmitSensorFusionSolution(lumo_data): Failed to add lumo data to filter. Ticket ID: %d, Peer: "
            "0x%llx",
            r.ticketId, mac);
        return SensorFusionOutcome::FailedToAddToTrackingTargetSet;
    }
    LumoSensorFusion::SensorFusionSolution solution;
    // Targets are identified by the peer's MAC address, not by ticket. The status starts as a
    // failure value so that a solution the filter has not filled in does not look valid.
    solution.targetId = mac;
    solution.status = LumoSensorFusion::SensorFusionStatus::FailUninitialized;
    if (!fSensorFusionManager->getSolutionFromTrackingTargetSet(mac, solution)) {
        generalLog().error("[Solution Provider] computeAndEmitSensorFusionSolution(lumo_data): Failed to get filter "
                           "solution for target ID %llu, Peer: 0x%llx",
                           mac, mac);
        return SensorFusionOutcome::FailedToGetFilterSolution;
    }
    generalLog().notice(
        "LumoSolutionProvider: got sensor fusion solution of ID: %llu Timestamp: %f Range: %f El: %f Az: %f, Peer: "
        "0x%llx",
        solution.targetId, solution.time, solution.range, solution.elevation, solution.azimuth, mac);
    // The client is served before the filter's internal state is fetched. That state is needed for
    // logging only and is not requested when there is no logger.
    fSolutionCallback(LumoSolution(r, solution));
    if (fLogger) {
        if (auto states = fSensorFusionManager->getTrackingTargetStates(mac)) {
            generalLog().debug("computeAndEmitSensorFusionSolution(lumo_data): targetId %llu - got tracking target set "
                               "internal state, logging to protobuf",
                               mac);
            fLogger->logSensorFusionInputAndOutputWithRangeAndAoA(inputs, solution, *states);
        } else {
            generalLog().debug("computeAndEmitSensorFusionSolution(lumo_data): targetId %llu - failed to get tracking "
                               "target set internal state, logging to protobuf without internal state",
                               mac);
            fLogger->logSensorFusionInputAndOutputWithRangeAndAoA_NoInternalState(inputs, solution);
        }
    }
    return SensorFusionOutcome::Success;
}

// Queued so that the filter and the reused sample record are touched on the solution queue, which
// is why that record needs no mutex.
void LumoSolutionProvider::ingestMeasurement(const LumoDeviceMotion &motion) {
    generalLog().debug("LumoSolutionProvider::ingestMeasurement(LumoDeviceMotion)");
    post(Queue::Solution, "motion sample", [this, copy = motion] { computeAndEmitSensorFusionSolution(copy); });
}

// Feeds one motion sample to the filter, then emits the current solution of each target to each of
// its tickets. Returns true if at least one callback was made. For two solutions, one with tickets
// 3 and 7 and one with none, that is two callbacks and true, given that the time converts.
bool LumoSolutionProvider::computeAndEmitSensorFusionSolution(const LumoDeviceMotion &motion) {
    const double hostAbsTime = motion.timestamp;
    platform::trace(kTraceMotionStart);
    generalLog().debug("computeAndEmitSensorFusionSolution(imu_data)");
    const std::optional<double> contTime = toHostContinuous(hostAbsTime);
    if (!contTime) {
        generalLog().notice("computeAndEmitSensorFusionSolution(imu_data): failed to convert host abs time %.9f to "
                            "host continuous; ignoring",
                            hostAbsTime);
        return false;
    }
    // The provider's one sample record, refilled in place: its vectors keep their memory.
    LumoSensorFusion::IMUData &imu = fMotionSample;
    // The six values are in a fixed order: acceleration x, y, z, then rotation rate x, y, z.
    imu.setAccelerationAndRotationRate({motion.user_acceleration[0], motion.user_acceleration[1],
                                        motion.user_acceleration[2], motion.rotation_rate[0], motion.rotation_rate[1],
                                        motion.rotation_rate[2]});
    imu.setQuaternion(motion.attitude);
    // The filter works in continuous time, the same clock that range measurements are given. The
    // solutions come back in it and are converted to absolute time before they reach the client.
    imu.setTime(*contTime);
    if (fLogger) {
        fLogger->logMotionData(imu);
    }
    if (!fSensorFusionManager->addIMUdata(imu)) {
        generalLog().error("computeAndEmitSensorFusionSolution(imu_data): Failed to add IMU data to filter");
        return false;
    }
    const auto solutions = fSensorFusionManager->getAllSolutionsFromTrackingTargetSets();
    platform::trace(kTraceMotionAccepted);
    generalLog().debug("computeAndEmitSensorFusionSolution(imu_data): got %zu solutions", solutions.size());
    platform::trace(kTraceMotionSolutionCount, 0, 0, 0, solutions.size());

    bool emitted = false;
    int number = 0;
    for (const auto &solution : solutions) {
        ++number;
        generalLog().debug("computeAndEmitSensorFusionSolution(imu_data): processing solution %d", number);
        if (solution.ticketIds.empty()) {
            // One target without tickets does not hold back the others' solutions.
            generalLog().error("[Solution Provider] computeAndEmitSensorFusionSolution(imu_data): No ticket IDs is "
                               "associated with given mac address (0x%llx)",
                               solution.targetId);
            continue;
        }
        generalLog().debug("computeAndEmitSensorFusionSolution(imu_data): solution %d: processing %zu tickets", number,
                           solution.ticketIds.size());
        for (uint16_t ticket : solution.ticketIds) { // a std::set: ascending
            generalLog().debug("computeAndEmitSensorFusionSolution(imu_data): emitting solution for ticketId %hu",
                               ticket);
            const std::optional<double> absTime = toHostAbsolute(solution.time);
            if (!absTime) {
                generalLog().error("computeAndEmitSensorFusionSolution(imu_data): could not convert host cont time "
                                   "%.9f to host abs time, NOT emitting solution for ticketId %hu, Peer: 0x%llx",
                                   solution.time, ticket, solution.targetId);
                // Skips this ticket's callback but not the logging below, which runs once per
                // solution and not once per ticket.
                continue;
            }
            fSolutionCallback(LumoSolution(solution, ticket, *absTime));
            emitted = true;
        }
        if (fLogger) {
            LumoSensorFusion::EKFStateAndCovariance state;
            // Prepares a 3 by 3 identity matrix as the starting covariance handed to the fusion
            // manager. The whole matrix is zeroed before the diagonal is set, so the off-diagonal
            // values do not depend on what the resize leaves behind.
            state.covariance.FastResize(3, 3);
            state.covariance.WriteValue(0.0);
            for (int i = 0; i < 3; ++i) {
                state.covariance(i, i) = 1.0;
            }
            if (fSensorFusionManager->getEKFStateAndCovariance(solution.targetId, state)) {
                generalLog().debug("computeAndEmitSensorFusionSolution(imu_data): got EKF internal state for targetId "
                                   "0x%llx, logging to protobuf",
                                   solution.targetId);
                fLogger->logSensorFusionInputAndOutputWithMotion(imu, solution, state);
            } else {
                generalLog().debug("computeAndEmitSensorFusionSolution(imu_data): failed to get EKF internal state for "
                                   "targetId 0x%llx, logging to protobuf without internal state",
                                   solution.targetId);
                fLogger->logSensorFusionInputAndOutputWithMotion_NoInternalState(imu, solution);
            }
        }
    }
    platform::trace(kTraceMotionEnd);
    return emitted;
}

} // namespace lumo
