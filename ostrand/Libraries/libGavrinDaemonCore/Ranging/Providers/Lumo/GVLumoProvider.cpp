/*
 * Carries commands from the proxy object down to the GVLumo controller and the controller's state
 * changes and reports back up as events and measurements. A command is checked, packed into bytes
 * and sent at once, while a report is decoded by kind and then ingested by the proxy, logged, or
 * kept as an answer. Hello and power stats requests block their caller: the report handler stores
 * the answer, raises a counter under fMutex and signals fCondition, which the shared exchange
 * routine waits on. Those answers are delivered on the dispatch queue, so the blocking calls have
 * to come from elsewhere. The controller's handlers hold a bare pointer to the provider, which is
 * why the destructor ends them before the members go.
 */
#include "GVLumoProvider.h"

#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "GVErrors.h"
#include "GVSupervisorPacketBuilder.h"
#include "InterfaceToLumo/LumoByteUtils.h"
#include "InterfaceToLumo/LumoHeader.h"
#include "LumoLog.h"
#include "MessageHandlers/LumoEvents.h"
#include "platform/assert.h"
#include "platform/client/GVClientKeys.h"

namespace {

using CommandType = lumo::AOPLumoCommandMessage::Type;
using ReportType = LumoSupervisorReportType;

constexpr int64_t kBeaconErrorCode = 107;
constexpr uint16_t kCoexCriticalEventId = 521;

const platform::log::Channel &log() { return lumo::generalLog(); }

// Steady-clock time in nanoseconds, held in a double. Whole nanoseconds are exact up to 2^53,
// about 104 days on the clock; beyond that the value is rounded.
double steadyNow() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Names just the four kinds that relayCommandMessage logs through it; the other kinds log fixed
// text there.
const char *commandName(CommandType type) {
    switch (type) {
    case CommandType::CreateRequest:
        return "CreateRequest";
    case CommandType::StartRequest:
        return "StartRequest";
    case CommandType::StopRequest:
        return "StopRequest";
    case CommandType::CancelRequest:
        return "CancelRequest";
    default:
        return "Unspecified";
    }
}

// The switch has no default, so a compiler can warn when a new report type lacks a name; a value
// outside the enumeration ends up as "Unknown".
const char *reportName(ReportType type) {
    switch (type) {
    case ReportType::NewMeasurement:
        return "NewMeasurement";
    case ReportType::Error:
        return "Error";
    case ReportType::RequestStatus:
        return "RequestStatus";
    case ReportType::RangeResultDebugEvent:
        return "RangeResultDebugEvent";
    case ReportType::CIRDataEvent:
        return "CIRDataEvent";
    case ReportType::HelloResponse:
        return "HelloResponse";
    case ReportType::CoexEventData:
        return "CoexEventData";
    case ReportType::SuperframeComplete:
        return "SuperframeComplete";
    case ReportType::SPMIMessage:
        return "SPMIMessage";
    case ReportType::PowerStatsResponse:
        return "PowerStatsResponse";
    case ReportType::AOACIRDataEvent:
        return "AOACIRDataEvent";
    case ReportType::TOACIRDataEvent:
        return "TOACIRDataEvent";
    }
    return "Unknown";
}

// Stamps the event with the moment it is built here, not with the report's own timestamp, so
// scheduler errors and status updates carry the handling time while measurements carry the
// report's.
lumo::AOPLumoEvent eventOf(lumo::AOPLumoEvent::Type type) {
    lumo::AOPLumoEvent event;
    event.time = steadyNow();
    event.type = type;
    return event;
}

platform::ErrorValue beaconError(const std::string &text) {
    platform::Dictionary info;
    info[kGVLocalizedDescriptionKey] = platform::Value(text);
    return GVCreateError(kBeaconErrorCode, info);
}

} // namespace

// Options arrive by value so that the factory and controller settings can be moved out of them.
// fConfigManager is initialised from configManager before the body moves that argument into the
// controller. Without debug settings in the options, the shared ones are used.
GVLumoProvider::GVLumoProvider(std::shared_ptr<platform::DispatchQueue> dispatchQueue,
                               std::shared_ptr<GVLumoConfigProducer> configManager,
                               lumo::proxyobjects::AOPLumoProxyObject *lumoProxyObject,
                               std::shared_ptr<lumo::protobuf::LoggerInterface> logger, Options options)
    : fDispatchQueue(std::move(dispatchQueue)), fLumoProxyObject(lumoProxyObject), fLogger(std::move(logger)),
      fDebugSettings(options.debugSettings ? std::move(options.debugSettings)
                                           : GVGlobalDebugSettings::sharedSettings()),
      fConfigManager(configManager) {
    OSTRAND_PARAMETER_ASSERT(fDispatchQueue, "dispatchQueue");
    OSTRAND_PARAMETER_ASSERT(fLumoProxyObject, "lumoProxyObject");
    // The controller has to exist before the settings observer is started, since
    // onDebugLevelChanged calls it without a null check.
    fLumo = std::make_unique<GVLumo>(fDispatchQueue, std::move(configManager), std::move(options.recoveryFactory),
                                     std::move(options.lumo));
    fSettingsObserver = GVSettingsObserver::create(fDebugSettings, fDispatchQueue);
    // Both handlers capture this, so they must not outlive the provider; the destructor sees to
    // that by destroying the controller first.
    fLumo->setLumoStateEventsHandler([this](const LumoState &state) { onLumoStateEvent(state); });
    fLumo->setLumoReportHandler([this](const LumoSupervisorReport &report) { onLumoReport(report); });
    fSettingsObserver->startObserving(GVDebugConfigArgDebugLevel, false,
                                      [this](const std::string &) { onDebugLevelChanged(); });
}

GVLumoProvider::~GVLumoProvider() {
    log().debug("~GVLumoProvider()");
    // No settings change and no controller handler may reach a provider on its way out.
    fSettingsObserver->stopObserving(GVDebugConfigArgDebugLevel);
    // Reset here and not left to member destruction, so the mutex, condition and decoder that a
    // running handler uses are still alive. The observer is stopped before this because its
    // callback uses the controller.
    fLumo.reset();
}

void GVLumoProvider::onDebugLevelChanged() {
    const int64_t level = fDebugSettings->integerForKey(GVDebugConfigArgDebugLevel);
    // Other values leave the controller's level as it is. The check also makes the narrowing to
    // uint8_t lossless.
    if (level >= 1 && level <= 3) {
        log().notice("logging level set via debug settings: %ld", static_cast<long>(level));
        fLumo->setLumoDebugLevel(static_cast<uint8_t>(level));
    }
}

// True says only that activation was asked for; how the boot went is reported later through
// onLumoStateEvent.
bool GVLumoProvider::start() {
    fLumo->activate();
    return true;
}

bool GVLumoProvider::stop() {
    fLumo->deactivate();
    return true;
}

// Gives a timestamp event from outside the same path to the proxy as one the firmware reports as a
// measurement of kind 1.
void GVLumoProvider::pushRangeTimestampEvent(const lumo::RangeTimestampEvent &event) {
    ingest(lumo::LumoRawMeasurement(event));
}

bool GVLumoProvider::relayToProvider(const lumo::AOPLumoCommandMessage &message) {
    log().debug("GVLumoProvider::relayToProvider -- Command");
    return relayCommandMessage(message);
}

bool GVLumoProvider::relayToProvider(const lumo::AOPLumoPropertyMessage &message) {
    log().debug("GVLumoProvider::relayToProvider -- Property");
    return relayPropertyMessage(message);
}

// Each case either fills command and payload and breaks to the common send at the end, or deals
// with the message itself and returns. A message that lacks the optional part its type needs is
// refused with false before anything is sent.
bool GVLumoProvider::relayCommandMessage(const lumo::AOPLumoCommandMessage &message) {
    LumoSupervisorCommandType command{};
    std::vector<uint8_t> payload;
    switch (message.type) {
    case CommandType::Unspecified:
        log().debug("GVLumoProvider::relayCommandMessage -- Unspecified");
        // Callers must expect an exception for this type, whereas a type the switch does not know
        // is answered with false.
        throw std::runtime_error("relayCommandMessage of unspecified type.");
    case CommandType::CreateRequest: {
        log().debug("GVLumoProvider::relayCommandMessage -- %s", commandName(message.type));
        if (!message.request) {
            log().error("GVLumoProvider::relayCommandMessage -- CreateRequest without its request");
            return false;
        }
        const auto packet = GVSupervisorPacketBuilder::newServiceRequestPacket(*message.request, message.ticket_id);
        if (!packet) {
            log().error("Error building new service request packet");
            return false;
        }
        command = LumoSupervisorCommandType::CreateRequest;
        payload = toByteVector(*packet);
        break;
    }
    case CommandType::StartRequest: {
        log().debug("GVLumoProvider::relayCommandMessage -- %s", commandName(message.type));
        if (!message.request || !message.start_options) {
            log().error("GVLumoProvider::relayCommandMessage -- StartRequest without its request or start options");
            return false;
        }
        const auto trigger =
            GVSupervisorPacketBuilder::clientStartService(message.ticket_id, *message.request, *message.start_options);
        if (!trigger) {
            log().error("Error building user trigger start packet");
            return false;
        }
        command = LumoSupervisorCommandType::StartRequest;
        payload = toByteVector(*trigger);
        break;
    }
    // Both kinds need nothing but the ticket, so they share the payload and differ only in the
    // command type.
    case CommandType::StopRequest:
    case CommandType::CancelRequest:
        log().debug("GVLumoProvider::relayCommandMessage -- %s", commandName(message.type));
        command = message.type == CommandType::StopRequest ? LumoSupervisorCommandType::StopRequest
                                                           : LumoSupervisorCommandType::CancelRequest;
        payload = ticketPayload(message.ticket_id);
        break;
    case CommandType::RawBytesCommand:
        log().notice("GVLumoProvider::relayCommandMessage -- RawBytesCommand");
        if (!message.raw_bytes_cmd) {
            log().error("GVLumoProvider::relayCommandMessage -- RawBytesCommand without its command");
            return false;
        }
        // The pair holds the command type and its payload, and both are forwarded as given,
        // without a packet builder in between.
        command = message.raw_bytes_cmd->first;
        payload = message.raw_bytes_cmd->second;
        break;
    case CommandType::SystemOn:
        log().notice("GVLumoProvider::relayCommandMessage -- SystemOn");
        // Returns straight away: switching on or off is a call on the controller, not a command
        // packet, so the common send is not reached.
        return start();
    case CommandType::SystemOff:
        log().notice("GVLumoProvider::relayCommandMessage -- SystemOff");
        return stop();
    case CommandType::RefreshConfiguration:
        log().notice("GVLumoProvider::relayCommandMessage -- RefreshConfiguration");
        fLumo->refreshConfiguration();
        return true;
    case CommandType::TriggerFatalErrorHandling:
        log().notice("GVLumoProvider::relayCommandMessage -- TriggerFatalErrorHandling");
        fLumo->triggerLogCollection(Lumo::LogDumpReason::TriggerFatal, "AOPLumoFatalError");
        return true;
    default:
        log().error("GVLumoProvider::relayCommandMessage -- unknown command type %d", static_cast<int>(message.type));
        return false;
    }
    // Has a use only when the send fails: it then holds the error bytes that are passed on to be
    // read out.
    std::vector<uint8_t> out;
    if (!fLumo->sendCommand(command, payload, out)) {
        log().error("Lumo returned error while sending command. Command type: %d", static_cast<int>(command));
        readAOPLumoErrorOutputBuffer(out.data(), out.size());
        return false;
    }
    return true;
}

// Knows a single property. Any other type, the unspecified one included, is logged and refused
// with false, where the command relay throws for its unspecified type.
bool GVLumoProvider::relayPropertyMessage(const lumo::AOPLumoPropertyMessage &message) {
    if (message.type == lumo::AOPLumoPropertyMessage::Type::SetLumoConnectionlessMacAddress) {
        log().notice("GVLumoProvider::relayPropertyMessage -- SetLumoConnectionlessMacAddress");
        if (!message.mac_address) {
            log().error("GVLumoProvider::relayPropertyMessage -- SetLumoConnectionlessMacAddress without its address");
            return false;
        }
        return fLumo->setLumoConnectionlessMacAddress(*message.mac_address);
    }
    log().error("Got unspecified AOPLumoPropertyMessageType");
    return false;
}

std::unique_ptr<platform::Value> GVLumoProvider::getPreflightInfo() { return fLumo->getPreflightInfo(); }

bool GVLumoProvider::hasFailedLumoUpdate() { return fLumo->hasFailedLumoUpdate(); }

bool GVLumoProvider::getChipInfo(Lumo::LumoChipInfo &info) { return fLumo->getChipInfo(info); }

bool GVLumoProvider::triggerLogCollection(Lumo::LogDumpReason type, const std::string &reason) {
    return fLumo->triggerLogCollection(type, reason);
}

void GVLumoProvider::ingest(const lumo::LumoRawMeasurement &measurement) { fLumoProxyObject->ingestEvent(measurement); }

void GVLumoProvider::ingest(const lumo::AOPLumoEvent &event) { fLumoProxyObject->ingestEvent(event); }

// Reduces controller states to the coarser infrastructure events. BootError, RuntimeError and
// FirmwareCrash all become Error, so a consumer cannot tell them apart and only the log keeps the
// difference. BootStarted is logged but not passed on.
void GVLumoProvider::onLumoStateEvent(LumoState state) {
    using Infra = lumo::LumoInfrastructureEvent;
    Infra infra = Infra::Unspecified;
    switch (state) {
    case LumoState::BootStarted:
        log().notice("Got LumoState Event: BootStarted");
        return;
    case LumoState::BootError:
        log().notice("Got LumoState Event: BootError");
        infra = Infra::Error;
        break;
    case LumoState::BootSuccessful:
        log().notice("Got LumoState Event: BootSuccessful");
        infra = Infra::Boot;
        break;
    case LumoState::AOPJobsReset:
        log().notice("Got LumoState Event: AOPJobsReset");
        infra = Infra::AOPJobsReset;
        break;
    case LumoState::Ready:
        log().notice("Got LumoState Event: Ready");
        infra = Infra::Ready;
        break;
    case LumoState::RuntimeError:
        log().notice("Got LumoState Event: RuntimeError");
        infra = Infra::Error;
        break;
    case LumoState::FirmwareCrash:
        log().notice("Got LumoState Event: FirmwareCrash");
        infra = Infra::Error;
        break;
    case LumoState::Off:
        log().notice("Got LumoState Event: Off");
        infra = Infra::SystemOff;
        break;
    // A state without a mapping is dropped without a log line, so an event never leaves here with
    // infra still Unspecified.
    default:
        return;
    }
    auto event = eventOf(lumo::AOPLumoEvent::Type::InfrastructureStatusUpdate);
    event.lumo_infra_status_update = lumo::LumoInfraStatusUpdate{infra};
    ingest(event);
}

// The catch covers more than decoder errors: std::get throws std::bad_variant_access when the body
// does not hold the type the packet claims, and an exception raised while the proxy ingests the
// result ends here too.
void GVLumoProvider::onLumoReport(const LumoSupervisorReport &report) {
    // A report the decoders refuse is lost alone; nothing it carries may end the daemon.
    try {
        handleReport(report);
    } catch (const std::exception &e) {
        log().error("GVLumoProvider::onLumoReport: dropped %s report: %s", reportName(report.packet.type()), e.what());
    }
}

void GVLumoProvider::handleReport(const LumoSupervisorReport &report) {
    const ReportType type = report.packet.type();
    // SPMI messages are left out because their own case logs the arrival.
    if (type != ReportType::SPMIMessage) {
        log().debug("GVLumoProvider::onLumoReport - LumoSupervisorReportType::%s", reportName(type));
    }
    const double time = report.timestamp;
    const auto &body = report.packet.body;
    switch (type) {
    case ReportType::NewMeasurement: {
        const auto &m = std::get<AOPLumoMeasurement>(body);
        log().notice("Got measurement ticket id: %d", int(m.ticketId));
        // Kind 0 carries a range result and kind 1 a range timestamp. Any other kind leaves just
        // the ticket line in the log and is not ingested.
        if (m.kind == 0) {
            ingest(lumo::LumoRawMeasurement(
                lumo::RangeResult(lumo::RangeResultSource::Firmware, m.ticketId, toByteVector(m.chipMessage), time)));
        } else if (m.kind == 1) {
            ingest(lumo::LumoRawMeasurement(lumo::RangeTimestampEvent(m.ticketId, toByteVector(m.chipMessage), time)));
        }
        break;
    }
    case ReportType::Error: {
        auto event = eventOf(lumo::AOPLumoEvent::Type::SchedulerError);
        event.error = std::get<AOPLumoError>(body);
        ingest(event);
        break;
    }
    case ReportType::RequestStatus: {
        const auto &status = std::get<AOPLumoStatusUpdate>(body);
        log().notice("Got request status ticket id: %d", int(status.ticketId));
        auto event = eventOf(lumo::AOPLumoEvent::Type::SchedulingTaskStatusUpdate);
        // The status is converted by number, so the values behind requestStatus() and those of
        // LumoServiceRequestStatus must stay in step.
        event.task_status_update = lumo::LumoServiceRequestStatusUpdate{
            status.ticketId, static_cast<lumo::LumoServiceRequestStatus>(status.requestStatus()),
            static_cast<uint32_t>(status.detailCode())};
        ingest(event);
        break;
    }
    case ReportType::RangeResultDebugEvent: {
        const auto &debug = std::get<AOPLumoRangeResultDebugEvent>(body);
        lumo::RangeResultDebugEvent event;
        event.hostAbsoluteTime = time;
        event.ticketId = debug.ticketId;
        event.rangeDebugEvent = Lumo::decodeRangeDebugEvent(debug.chipMessageFromHeader());
        ingest(lumo::LumoRawMeasurement(event));
        const auto &d = event.rangeDebugEvent;
        const std::string rule(70, '=');
        log().notice("%s", rule);
        log().notice("RangeDebugEvent:");
        log().notice("Session ID: %d", int(d.sessionId));
        log().notice("Cycle Index: %d", int(d.cycleIndex));
        // For chain n, the Rx1 value is read at index 2n - 1 and the Rx2 value six places further
        // on: chain 2 uses 3 and 9. The highest index is 11, so the array needs at least twelve
        // entries.
        log().notice("Rx1SOI_RSSIChain1_dBm: %f", d.rssiDbm[1]);
        log().notice("Rx2SOI_RSSIChain1_dBm: %f", d.rssiDbm[7]);
        log().notice("Rx1SOI_RSSIChain2_dBm: %f", d.rssiDbm[3]);
        log().notice("Rx2SOI_RSSIChain2_dBm: %f", d.rssiDbm[9]);
        log().notice("Rx1SOI_RSSIChain3_dBm: %f", d.rssiDbm[5]);
        log().notice("Rx2SOI_RSSIChain3_dBm: %f", d.rssiDbm[11]);
        log().notice("%s", rule);
        break;
    }
    case ReportType::CIRDataEvent: {
        const auto &segment = std::get<AOPLumoCIRDataEvent>(body);
        // A segment may yield no event, and then nothing is ingested. The decoder is a member, so
        // what it has buffered outlasts the single report.
        if (auto cir = fCIRDecoder.getBufferedCIREvent(segment.validBytes())) {
            ingest(lumo::LumoRawMeasurement(*cir));
        }
        break;
    }
    case ReportType::HelloResponse: {
        // Decoded before the lock is taken: if the decoder throws, the cached answer and the
        // counter stay as they were, and a waiting caller goes on waiting until its timeout.
        auto hello = Lumo::decodeHelloResponse(std::get<AOPLumoHelloResponse>(body).chipMessageFromHeader());
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fHelloResponse = std::move(hello);
            // Raised under the same lock as the answer is stored, so a waiter that sees the new
            // count also finds the new answer.
            ++fHelloResponses;
        }
        // Callers waiting for hello and for power stats share one condition. Waking a single
        // thread could pick the wrong kind, which would go back to sleep and leave the right one
        // waiting.
        fCondition.notify_all();
        break;
    }
    // Coexistence events end in the log; nothing is ingested. The id from the header word decides
    // whether the bytes are decoded, as the decoder used here fits one event only.
    case ReportType::CoexEventData: {
        const auto &segment = std::get<AOPLumoCoexEventData>(body);
        const uint16_t id = Lumo::decodeHeaderWord(segment.headerWord()).messageId;
        if (id == kCoexCriticalEventId) {
            const auto event = decodeCoexCriticalEvent(segment.validBytes());
            log().notice("Coex Critical Event: %s", Lumo::coexCriticalEventToString(event));
        } else {
            log().error("Lumo event of unknown opcode : %d", int(id));
        }
        break;
    }
    case ReportType::SuperframeComplete: {
        const auto &superframe = std::get<AOPLumoSuperframeCompleteEvent>(body);
        // Only kind 1 is turned into responder statistics; other kinds are dropped without a trace
        // beyond the debug line.
        if (superframe.kind == 1) {
            lumo::ResponderSuperframeStats stats;
            stats.hostAbsoluteTime = time;
            stats.ticketId = superframe.ticketId;
            stats.event = Lumo::decodeSuperframeCompleteEvent(superframe.validBytes());
            ingest(lumo::LumoRawMeasurement(stats));
        }
        break;
    }
    case ReportType::SPMIMessage: {
        const auto bytes = std::get<AOPLumoSPMIMessage>(body).validBytes();
        log().notice("Received SPMI Message. Host absolute time: %f", time);
        log().notice(
            "%s", Lumo::bytesToHexString("SPMI Message raw bytes:\n", bytes.data(), bytes.size(), 4, "===========\n"));
        break;
    }
    case ReportType::PowerStatsResponse: {
        // Works as for the hello response: decode first, then store and count under the lock, then
        // wake all waiters.
        auto stats =
            Lumo::decodeGetPowerStatsResponse(std::get<AOPLumoPowerStatsResponse>(body).chipMessageFromHeader());
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fPowerStats = std::move(stats);
            ++fPowerStatsResponses;
        }
        fCondition.notify_all();
        break;
    }
    // The chip message is handed on as raw bytes with the report's timestamp, not decoded here;
    // the TOA case below does the same.
    case ReportType::AOACIRDataEvent: {
        const auto &cir = std::get<AOPLumoAOACIRDataEvent>(body);
        log().notice("Got AOACIRDataEvent ticket id: %d", int(cir.ticketId));
        ingest(lumo::LumoRawMeasurement(lumo::AOACIRDataEvent(cir.ticketId, toByteVector(cir.chipMessage), time)));
        break;
    }
    case ReportType::TOACIRDataEvent: {
        const auto &cir = std::get<AOPLumoTOACIRDataEvent>(body);
        log().notice("Got TOACIRDataEvent ticket id: %d", int(cir.ticketId));
        ingest(lumo::LumoRawMeasurement(lumo::TOACIRDataEvent(cir.ticketId, toByteVector(cir.chipMessage), time)));
        break;
    }
    }
}

// Sends a command without payload and blocks until the matching report has been handled. serial
// and cache are references to the members that handleReport updates, so each wake-up looks at
// current values; passing serial by value would make the wait endless or always time out. Returns
// nothing if the call is refused, the send fails or the time runs out.
template <class T>
std::optional<T> GVLumoProvider::exchange(LumoSupervisorCommandType command, int64_t timeoutMs, const uint64_t &serial,
                                          const std::optional<T> &cache, const char *timeoutText) {
    // The answer arrives on the dispatch queue: waiting there would only ever time out.
    if (fDispatchQueue->isCurrent()) {
        log().error("GVLumoProvider: exchange %d called on the dispatch queue; not sent", static_cast<int>(command));
        return std::nullopt;
    }
    // Held from reading the counter until the wait releases it. A report handled in between blocks
    // at fMutex, so its wake-up cannot fall into the gap before the wait begins.
    std::unique_lock<std::mutex> lock(fMutex);
    // An answer that was counted earlier does not satisfy this call: if the counter stands at 5
    // now, the wait ends once it has moved on from 5, whatever the cache already holds.
    const uint64_t before = serial;
    std::vector<uint8_t> out;
    if (!fLumo->sendCommand(command, {}, out)) {
        log().error("Lumo returned error. Command type: %d", static_cast<int>(command));
        readAOPLumoErrorOutputBuffer(out.data(), out.size());
        return std::nullopt;
    }
    // The command has already gone out, so a zero or negative timeout means send without waiting.
    // The answer still reaches the cache when its report comes, but this caller gets nothing.
    if (timeoutMs <= 0) {
        log().error("%s", timeoutText);
        return std::nullopt;
    }
    // Only a report of this kind decoded after the command answers it.
    const auto answered = [&] { return serial != before; };
    const auto now = std::chrono::steady_clock::now();
    // The milliseconds left before the steady clock's largest time point. With 64-bit nanoseconds
    // that is about 292 years, or 9.2e12 ms, so adding a timeout such as INT64_MAX milliseconds to
    // now would overflow.
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
    bool inTime = false;
    // A timeout that does not fit is treated as no limit. room is rounded down, so every smaller
    // timeout can be added to now without overflow.
    if (timeoutMs >= room.count()) {
        fCondition.wait(lock, answered);
        inTime = true;
    } else {
        // The predicate is checked again after each wake-up, so spurious ones and those meant for
        // the other kind of answer do not end the wait. The deadline is fixed once and does not
        // move with them.
        inTime = fCondition.wait_until(lock, now + std::chrono::milliseconds(timeoutMs), answered);
    }
    if (!inTime) {
        log().error("%s", timeoutText);
        return std::nullopt;
    }
    // The copy is made before the lock is released, so a report arriving now cannot change the
    // answer halfway.
    return cache;
}

// Not for use on the dispatch queue, where it returns nothing at once without sending; the same
// holds for getPowerStats.
std::optional<Lumo::HelloResponse> GVLumoProvider::sendHelloSync(int64_t timeoutMs) {
    return exchange(LumoSupervisorCommandType::Hello, timeoutMs, fHelloResponses, fHelloResponse,
                    "Timed out while waiting for hello response.");
}

std::optional<Lumo::GetPowerStatsResponse> GVLumoProvider::getPowerStats(int64_t timeoutMs) {
    return exchange(LumoSupervisorCommandType::GetPowerStats, timeoutMs, fPowerStatsResponses, fPowerStats,
                    "Timed out while waiting for power stats response.");
}

// Checks the whole list before it sends anything, so a refused call leaves the list in the
// controller as it was. An empty vector is valid and sends an empty list, which purges the current
// one.
bool GVLumoProvider::pushBeaconWhitelist(const std::vector<lumo::LumoDeviceDescriptor> &beacons,
                                         std::optional<platform::ErrorValue> *error) {
    // Logs the text, stores it in the caller's error if a pointer was given, and returns false so
    // that each check can return its result directly. On success the caller's error is left
    // untouched.
    const auto fail = [&](const std::string &text) {
        log().error("%s", text);
        if (error) {
            *error = beaconError(text);
        }
        return false;
    };
    if (beacons.size() > BeaconAllowListPacket::kMaxBeacons) {
        return fail(platform::format("pushBeaconWhitelist: %lu beacons specified, but max allowed is: %d",
                                     static_cast<unsigned long>(beacons.size()),
                                     static_cast<int>(BeaconAllowListPacket::kMaxBeacons)));
    }
    log().notice("pushBeaconWhitelist - passed size check. Given %lu beacons ++",
                 static_cast<unsigned long>(beacons.size()));
    BeaconAllowListPacket list;
    if (beacons.empty()) {
        log().notice("pushBeaconWhitelist: 0 beacons specified. Purging whitelist.");
    } else {
        // The packet has one identifierKind for all its addresses, so the first beacon sets the
        // type and any that differs makes the whole list fail. Reading the front element is
        // allowed because this branch has ruled out an empty vector.
        const int32_t type = beacons.front().type;
        if (type != 2 && type != 3) {
            return fail("pushBeaconWhitelist: may only push BLE or UUID identified beacons.");
        }
        for (size_t i = 0; i < beacons.size(); ++i) {
            if (beacons[i].type != type) {
                return fail("Given vector of different types beacons. All beacons must be of the same identifer type.");
            }
            // The address is optional and is dereferenced just below, so one beacon without it
            // fails the call, and its index goes into the message.
            if (!beacons[i].bt_adv_address) {
                return fail(platform::format("pushBeaconWhitelist: beacon %lu has no Bluetooth advertising address.",
                                             static_cast<unsigned long>(i)));
            }
            list.addresses.push_back(*beacons[i].bt_adv_address);
        }
        // Descriptor type 2 becomes kind 0 and type 3 becomes kind 1; the check above has excluded
        // other values.
        list.identifierKind = type == 2 ? 0 : 1;
    }
    const auto packet = list.encode();
    if (!beacons.empty()) {
        // Serves the log alone: the addresses are separate arrays, and the hex dump needs them in
        // one run of bytes. What is sent is the encoded packet.
        std::vector<uint8_t> contiguous;
        for (const auto &address : list.addresses) {
            contiguous.insert(contiguous.end(), address.begin(), address.end());
        }
        log().notice("%s", Lumo::bytesToHexString("Beacon addresses: contiguously:\n", contiguous.data(),
                                                  contiguous.size(), 4, "===== + = + =====\n"));
        log().debug("%s",
                    Lumo::bytesToHexString("Whitelist Beacons:\n", packet->data(), packet->size(), 4, "===========\n"));
    }
    // Reached for an empty list too, since sending the empty packet is what clears the old
    // entries.
    if (!fLumo->setProperty(LumoSupervisorPropertyType::BeaconAllowList, toByteVector(*packet))) {
        return fail("Failed to push beacon whitelist to AOP.");
    }
    return true;
}
