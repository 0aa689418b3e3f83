/*
 * Serves diagnostics calls from clients that pass the entitlement check, each call going to the
 * chip interface or to the debug settings store and answered through its reply block. A connection
 * is configured, given one of a small ring of serial queues and only then resumed, with this one
 * service object exported to all of them. Chip results are converted to the client framework's
 * records before they are sent, and an absent result is answered as an empty optional. Client
 * input is narrowed first: timeouts are capped, log collection types are mapped through a fixed
 * table and the debug level is range checked.
 */
#include "GVDiagnosticsService.h"

#include <limits>

#include "GVErrors.h"
#include "GVRangingManager.h"
#include "GVServiceInterfaces.h"
#include "LumoLog.h"
#include "LumoParameterCache.h"
#include "platform/client/GVClientKeys.h"
#include "platform/preferences.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

constexpr const char *kDefaultsSuite = "com.quenta.ostrand";

struct LogCollectionType {
    const char *reason;
    Lumo::LogDumpReason dumpReason;
};

// Types 0 and 1 ask for the same dump and differ only in the reason text passed along with it. A
// number outside 0 to 4 gives an empty optional, which the caller must check before it reaches the
// chip.
std::optional<LogCollectionType> logCollectionType(int64_t type) {
    switch (type) {
    case 0:
        return LogCollectionType{"fulbrek-triggered", Lumo::LogDumpReason::DumpFirmwareLogsOnly};
    case 1:
        return LogCollectionType{"user-triggered-firmware-logs", Lumo::LogDumpReason::DumpFirmwareLogsOnly};
    case 2:
        return LogCollectionType{"user-triggered-non-fatal", Lumo::LogDumpReason::TriggerNonFatal};
    case 3:
        return LogCollectionType{"user-triggered-fatal", Lumo::LogDumpReason::TriggerFatal};
    case 4:
        return LogCollectionType{"user-triggered-dump-all-existing-logs",
                                 Lumo::LogDumpReason::DumpAllExistingLogsIfCrashlog};
    default:
        return std::nullopt;
    }
}

// A client cannot hold a connection's thread for longer than the cap.
int64_t clampedTimeout(uint64_t timeoutMs, const char *what) {
    // The comparison is made on the unsigned value, before the cast, so a huge request cannot turn
    // into a negative timeout. A request for 60000 ms passes unchanged, and one for 90000 ms is
    // logged and becomes 60000.
    if (timeoutMs <= GVDiagnosticsService::kMaxTimeoutMs) {
        return static_cast<int64_t>(timeoutMs);
    }
    log().notice("[Diagnostics] %s timeout of %llu ms taken as %llu ms", what,
                 static_cast<unsigned long long>(timeoutMs),
                 static_cast<unsigned long long>(GVDiagnosticsService::kMaxTimeoutMs));
    return static_cast<int64_t>(GVDiagnosticsService::kMaxTimeoutMs);
}

} // namespace

GVChipInfo GVMakeChipInfo(const Lumo::LumoChipInfo &info) {
    return GVChipInfo(info.UCID, info.chipID, info.boardID, info.bootMode, info.prodMode, info.secureMode,
                      info.securityDomain);
}

GVHelloResponse GVMakeHelloResponse(const Lumo::HelloResponse &hello) {
    GVHelloResponse out;
    out.firmwareVersion = hello.firmwareVersion;
    out.hsiMajor = hello.hsiMajor;
    out.hsiMinor = hello.hsiMinor;
    out.hardwareVersion = static_cast<uint16_t>(hello.hardwareVersion);
    // The extra block is optional in the chip's answer. When it is absent the record's own block
    // stays empty, so a client can tell "not reported" from zeros.
    if (const auto &more = hello.additionalInfo) {
        out.additionalInfo = GVHelloResponse::AdditionalInfo{
            more->length,          more->apFirmwareVersion,      more->dspFirmwareVersion,
            more->target,          more->calibrationDataVersion, more->moduleId,
            more->modemInitVersion};
    }
    return out;
}

// The values are handed over by position, not by name. A new or moved counter has to change place
// here as well, or durations and packet counts end up under the wrong names without any error.
GVGetPowerStatsResponse GVMakeGetPowerStatsResponse(const Lumo::GetPowerStatsResponse &s) {
    return GVGetPowerStatsResponse{s.sleepDuration,
                                   s.wakeDuration,
                                   s.singleAntennaSearchDuration,
                                   s.doubleAntennaSearchDuration,
                                   s.singleChainRxPacketDuration,
                                   s.doubleChainRxPacketDuration,
                                   s.tripleChainRxPacketDuration,
                                   s.dspProcessingDuration,
                                   s.txDuration,
                                   s.receivedPacketsCount,
                                   s.transmittedPacketsCount};
}

// The constructor is private so that the service is owned by a shared_ptr from the start;
// shouldAcceptNewConnection relies on that when it calls shared_from_this.
std::shared_ptr<GVDiagnosticsService> GVDiagnosticsService::create(Options options) {
    return std::shared_ptr<GVDiagnosticsService>(new GVDiagnosticsService(std::move(options)));
}

GVDiagnosticsService::GVDiagnosticsService(Options options) : fOptions(std::move(options)) {
    // The default is a function and not a reference taken now, so building the service does not
    // touch the ranging manager; the singleton is looked up at each call of chip().
    if (!fOptions.chip) {
        fOptions.chip = []() -> GVChipDiagnostics & { return GVRangingManager::instance(); };
    }
    if (!fOptions.settings) {
        fOptions.settings = GVGlobalDebugSettings::sharedSettings();
    }
    // Each queue is serial, so the number of queues bounds how many calls run side by side. The
    // names end in 0 to 3. The vector is not changed after this loop, which lets nextDeliveryQueue
    // read it without a lock.
    for (size_t i = 0; i < kDeliveryThreads; ++i) {
        fDeliveryQueues.push_back(
            platform::DispatchQueue::create("com.quenta.ostrand.diagnostics." + std::to_string(i)));
    }
}

bool GVDiagnosticsService::validateClientEntitlements(const platform::ipc::Connection &connection) const {
    return GVValidateClientEntitlement(connection, kEntitlement);
}

bool GVDiagnosticsService::shouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection) {
    log().debug("[GVDiagnosticsService] shouldAcceptNewConnection");
    const int32_t pid = connection->processIdentifier();
    // The check comes before any setup, so a refused connection gets no exported object, no queue
    // and no resume.
    if (!validateClientEntitlements(*connection)) {
        log().error("Entitlement check failed! - rejecting unentitled client with pid %d", pid);
        return false;
    }
    log().debug("Accepting connection from an entitled client with pid %d", pid);
    connection->setRemoteObjectInterface(nullptr);
    connection->setExportedInterface(GVMakeDiagnosticsServerInterface());
    // Interface, object, queue and handlers are all set before resume(), because messages may be
    // delivered from that call on and must find the connection complete.
    connection->setExportedObject(shared_from_this());
    connection->setQueue(nextDeliveryQueue());
    // The handlers hold the service weakly, so they do not extend its life. If it is gone when a
    // connection ends, only the log line is written. The pid is captured by value, which spares
    // the handlers a reference to the connection.
    const std::weak_ptr<GVDiagnosticsService> weak = weak_from_this();
    const auto handler = [pid, weak](const char *what) -> platform::Block {
        return [pid, weak, what] {
            log().notice("connection %s for pid: %d", what, pid);
            if (auto service = weak.lock()) {
                service->handleRQMDisconnection();
            }
        };
    };
    connection->setInterruptionHandler(handler("interrupted"));
    connection->setInvalidationHandler(handler("invalidated"));
    connection->resume();
    return true;
}

std::shared_ptr<platform::DispatchQueue> GVDiagnosticsService::nextDeliveryQueue() {
    // fetch_add returns the count before the increment, so successive connections get queues 0, 1,
    // 2, 3 and then 0 again. The fifth connection therefore shares a queue with the first, and a
    // slow call on one delays the other. The atomic counter allows concurrent calls.
    return fDeliveryQueues[fNextDelivery.fetch_add(1) % fDeliveryQueues.size()];
}

void GVDiagnosticsService::getChipInfo(std::function<void(const std::optional<GVChipInfo> &)> reply) {
    Lumo::LumoChipInfo info;
    // `info` is an output parameter and is read only when the call reports success.
    if (chip().getChipInfo(info)) {
        reply(GVMakeChipInfo(info));
    } else {
        reply(std::nullopt);
    }
}

void GVDiagnosticsService::getPreflightInfo(std::function<void(const std::optional<platform::Dictionary> &)> reply) {
    const std::unique_ptr<platform::Value> info = chip().getPreflightInfo();
    // Both a missing result and a value that is not a dictionary are answered as empty. `info`
    // owns the dictionary and lives until the reply has returned.
    if (info && info->dictionary()) {
        reply(*info->dictionary());
    } else {
        reply(std::nullopt);
    }
}

void GVDiagnosticsService::hasFailedLumoUpdate(GVBoolReplyBlock reply) { reply(chip().hasFailedLumoUpdate()); }

void GVDiagnosticsService::sendHelloSync(uint64_t timeoutMs,
                                         std::function<void(const std::optional<GVHelloResponse> &)> reply) {
    // The call blocks this connection's delivery queue until the chip answers or the capped time
    // runs out.
    if (const auto hello = chip().sendHelloSync(clampedTimeout(timeoutMs, "hello"))) {
        reply(GVMakeHelloResponse(*hello));
    } else {
        reply(std::nullopt);
    }
}

void GVDiagnosticsService::getPowerStatsSync(
    uint64_t timeoutMs, std::function<void(const std::optional<GVGetPowerStatsResponse> &)> reply) {
    if (const auto stats = chip().getPowerStats(clampedTimeout(timeoutMs, "power statistics"))) {
        reply(GVMakeGetPowerStatsResponse(*stats));
    } else {
        reply(std::nullopt);
    }
}

// The cached hello and the current defaults are logged before the type is looked up, so this
// context is in the log even for a request that is then refused. The answer is false for an
// unknown type and otherwise whatever the chip interface returns.
void GVDiagnosticsService::triggerLogCollection(int64_t type, GVBoolReplyBlock reply) {
    if (const auto hello = LumoParameterCache::instance().helloResponse()) {
        log().notice("Cached Hello Response: %s", Lumo::helloResponseToString(*hello));
    }
    platform::Dictionary defaults;
    // If the suite cannot be opened, `defaults` stays empty and an empty dictionary is logged; the
    // collection goes on.
    if (const auto suite = platform::Preferences::suite(kDefaultsSuite)) {
        defaults = suite->allValues();
    }
    log().notice("Current defaults: %@", platform::Value(std::move(defaults)));
    const auto known = logCollectionType(type);
    if (!known) {
        // Nothing downstream knows what such a type would ask for.
        log().error("[Diagnostics] Unsupported log collection type: %lld", static_cast<long long>(type));
        reply(false);
        return;
    }
    reply(chip().triggerLogCollection(known->dumpReason, known->reason));
}

// Shared by the regulatory setters. A missing value leaves the settings untouched and gives false,
// so these setters cannot be used to clear an override. True means the value was handed to the
// settings, not that the chip has applied it.
bool GVDiagnosticsService::store(const std::optional<platform::Value> &value, const char *key) {
    if (!value) {
        return false;
    }
    fOptions.settings->setObject(*value, key);
    return true;
}

void GVDiagnosticsService::setRegulatoryMcc(const std::optional<std::string> &mcc, GVBoolReplyBlock reply) {
    reply(store(mcc ? std::optional<platform::Value>(*mcc) : std::nullopt, GVDebugConfigArgMcc));
}

void GVDiagnosticsService::setRegulatoryIsoCountry(const std::optional<std::string> &isoCountry,
                                                   GVBoolReplyBlock reply) {
    reply(store(isoCountry ? std::optional<platform::Value>(*isoCountry) : std::nullopt, GVDebugConfigArgIsoCountry));
}

void GVDiagnosticsService::setRegulatoryAccessoryState(const std::optional<platform::Value> &state,
                                                       GVBoolReplyBlock reply) {
    reply(store(state, GVDebugConfigArgAccessoryState));
}

// Only the debug level is taken from the dictionary. No dictionary at all gives false; one without
// a numeric level gives true and stores nothing, since there is nothing to refuse.
void GVDiagnosticsService::setLumoGlobalConfigParams(const std::optional<platform::Dictionary> &params,
                                                     GVBoolReplyBlock reply) {
    if (!params) {
        reply(false);
        return;
    }
    const auto it = params->find(GVDebugConfigArgDebugLevel);
    if (it == params->end() || !it->second.isNumber()) {
        reply(true);
        return;
    }
    const platform::Value &level = it->second;
    log().notice("[Debug Options] got debugLevel: %@", level);
    // A number with no 64-bit integer value counts as 0 and so fails the range check below. Level
    // 2 is stored, while 0 and 4 are refused.
    const int64_t value = level.int64Value().value_or(0);
    if (value < 1 || value > 3) {
        const platform::ErrorValue error =
            GVCreateError(100, platform::Dictionary{{kGVLocalizedDescriptionKey,
                                                     platform::Value("Invalid debug level. Only 1-3 allowed.")}});
        // The error object serves the log only; the client learns just that the reply is false.
        log().error("Failed to accept user provided global debug configuration. Error: %@", platform::Value(error));
        reply(false);
        return;
    }
    fOptions.settings->setObject(level, GVDebugConfigArgDebugLevel);
    reply(true);
}

// Reached from both the interruption and the invalidation handler, so it may run more than once
// for one connection. The service keeps no state per connection, hence nothing is released here.
void GVDiagnosticsService::handleRQMDisconnection() { log().notice("[GVDiagnosticsService] rqm disconnection"); }
