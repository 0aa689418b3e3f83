/*
 * Turns service requests and proxy events into commands for the chip, coexistence and motion
 * proxies, and reports outcomes through one callback. Service calls and the events it handles are
 * copied into blocks on fQueue, where the Internal handlers do the work; start, stop and cancel
 * look their ticket up in the shared request database first. Messages leave through sendTo, which
 * refuses them until SetupProxyObjects has stored the proxies. Peer-to-peer and multi-session
 * requests pass through fRemotePeerScheduler and come back to the same chip proxy. probe blocks
 * its caller until a Ready event has been handled on the queue.
 */
#include "Scheduler/LumoScheduler.h"

#include <exception>
#include <stdexcept>

#include "LumoLog.h"
#include "LumoSupervisorReport.h"
#include "ProxyObjects/Objects/AOPLumoProxyObject.h"
#include "ProxyObjects/Objects/BluetoothProxyObject.h"
#include "ProxyObjects/Objects/CoexProxyObject.h"
#include "ProxyObjects/Objects/MotionProxyObject.h"
#include "ProxyObjects/Objects/RegulatoryProxyObject.h"
#include "ProxyObjects/Objects/TransportProxyObject.h"
#include "platform/assert.h"

namespace lumo {

namespace {

using serviceattributes::MacMode;
using serviceattributes::Ticket;
using Status = LumoServiceRequestStatus;

// These indices must follow the order of the ProxyObjects tuple. In probe a wrong index would
// still compile, because every proxy converts to ProxyObjectBase, and the wrong proxy would be
// probed under another's name.
constexpr std::size_t kAOPLumo = 0;
constexpr std::size_t kMotion = 1;
constexpr std::size_t kCoex = 2;
constexpr std::size_t kBluetooth = 3;
constexpr std::size_t kTransport = 4;
constexpr std::size_t kRegulatory = 5;

// Requests in these modes are sent by way of fRemotePeerScheduler; the handlers for create, stop
// and cancel ask here before they build a chip message of their own.
bool isRemotePeerMode(MacMode mode) { return mode == MacMode::PeerToPeer || mode == MacMode::MultiSession; }

// Used for logging only. A value outside the enum prints as UWBDisallowed, though
// handleEventInternal takes no action for it.
const char *regulatoryTypeName(RegulatoryEventType type) {
    switch (type) {
    case RegulatoryEventType::UWBAllowed:
        return "UWBAllowed";
    case RegulatoryEventType::ConfigurationChanged:
        return "ConfigurationChanged";
    default:
        return "UWBDisallowed";
    }
}

// A system command concerns the whole chip, so it carries ticket 0 and neither request nor start
// options.
AOPLumoCommandMessage systemCommand(AOPLumoCommandMessage::Type type) {
    AOPLumoCommandMessage message;
    message.type = type;
    message.ticket_id = 0;
    return message;
}

} // namespace

// The queue and the database must be initialised before fRemotePeerScheduler, which takes both
// from the members; the database parameter has already been moved from by then.
LumoScheduler::LumoScheduler(UpdateCallback callback, std::shared_ptr<ServiceRequestsDatabase> database,
                             std::chrono::nanoseconds readinessWait)
    : fQueue(platform::DispatchQueue::create("com.quenta.LumoServiceProvider.LumoScheduler")),
      fRequestsDatabase(std::move(database)), fCallback(std::move(callback)),
      fRemotePeerScheduler(fRequestsDatabase, fQueue), fReadinessWait(readinessWait) {
    // The checks read the members, since the moved-from parameters would be empty even for valid
    // arguments. Throwing here means that no handler has to cope with an empty callback.
    if (!fRequestsDatabase) {
        throw std::runtime_error("[LumoScheduler] database is nullptr. Normal opreation is not possible.");
    }
    if (!fCallback) {
        throw std::runtime_error("[LumoScheduler] Scheduler callback is nullptr. Normal opreation is not possible.");
    }
}

// The queue goes first: pending work is dropped and the running block finishes while the
// members it uses still exist.
LumoScheduler::~LumoScheduler() { fQueue.reset(); }

// Every block runs guarded: an error ends that block's handling only, never the queue.
template <class Work> void LumoScheduler::post(Work work) {
    // The wrapper lambda is not mutable, so the work it holds must be callable as const; a mutable
    // lambda passed to post would not compile. Among the errors caught here is
    // std::bad_optional_access, which the event handlers raise through value() when an event lacks
    // the payload its type calls for.
    fQueue->async([work = std::move(work)]() {
        try {
            work();
        } catch (const std::exception &error) {
            generalLog().error("[AP Scheduler] Work item ended with an error: %s", error.what());
        }
    });
}

bool LumoScheduler::SetupProxyObjects(const proxyobjects::ProxyObjects &proxies) {
    { std::lock_guard<std::mutex> lock(fMutex); }
    // The tuple is filled before fProxiesReady is raised, because sendTo reads it as soon as it
    // sees the flag. Events may already arrive while the consumers are being attached; a command
    // that such an event leads to is refused until the flag is set.
    fProxyObjects = proxies;
    const bool ready = ProxyObjectConsumerBase::SetupProxyObjects(proxies);
    fProxiesReady = ready;
    return ready;
}

// A proxy that fails its probe is only logged; the result depends on readiness alone. The chip
// comes first, and if it does not become ready in time the motion, regulatory, coexistence and
// Bluetooth proxies are not probed at all. The transport proxy is never probed.
bool LumoScheduler::probe() {
    const auto &proxies = fProxyObjects;
    auto probeProxy = [](proxyobjects::ProxyObjectBase *proxy) { return proxy != nullptr && proxy->probe(); };
    if (!probeProxy(std::get<kAOPLumo>(proxies))) {
        generalLog().error("Failed to probe lumo proxy object.");
    }
    {
        std::unique_lock<std::mutex> lock(fMutex);
        // The predicate is tested before sleeping, so a Ready event handled earlier lets this pass
        // at once, and a spurious wake-up does not end the wait. The flag is raised by a block on
        // fQueue, so probe must be called from outside that queue or the block could not run while
        // this waits.
        if (!fReadyCondition.wait_for(lock, fReadinessWait, [this] { return fInfrastructureReady.load(); })) {
            lock.unlock();
            generalLog().error("Lumo did not become ready in time.");
            return false;
        }
    }
    if (!probeProxy(std::get<kMotion>(proxies))) {
        generalLog().error("Failed to probe motion proxy object.");
    }
    if (!probeProxy(std::get<kRegulatory>(proxies))) {
        generalLog().error("Failed to probe regulatory proxy object.");
    }
    if (!probeProxy(std::get<kCoex>(proxies))) {
        generalLog().error("Failed to probe coex proxy object.");
    }
    if (!probeProxy(std::get<kBluetooth>(proxies))) {
        generalLog().error("Failed to probe bluetooth proxy object.");
    }
    return true;
}

void LumoScheduler::handleServiceRequestAsync(const LumoServiceRequestInternal &request) {
    generalLog().notice("[AP Scheduler] Scheduler handleServiceRequestAsync");
    // The request is captured by value, as the caller's object may be gone by the time the block
    // runs.
    post([this, request] { handleNewServiceRequestInternal(request); });
}

void LumoScheduler::handleStartServiceAsync(Ticket ticket, const LumoStartRangingOptions &options) {
    // Only the ticket and the options travel with the block. The request itself is read from the
    // database when the block runs, so a ticket deleted in the meantime is noticed there.
    post([this, ticket, options] { handleStartServiceInternal(ticket, options); });
}

void LumoScheduler::handleStopServiceAsync(Ticket ticket) {
    post([this, ticket] { handleStopServiceInternal(ticket); });
}

void LumoScheduler::handleCancelServiceAsync(Ticket ticket) {
    post([this, ticket] { handleCancelServiceInternal(ticket); });
}

void LumoScheduler::handleEvent(const AOPLumoEvent &event) {
    generalLog().notice("[AP Scheduler] Scheduler handleEvent");
    // The proxy calls this with its mutex held, and handling the event may relay a command through
    // that same proxy. Posting lets the delivery return and release the mutex first; handling the
    // event right here would lock it a second time on the same thread.
    post([this, event] { handleEventInternal(event); });
}

void LumoScheduler::handleEvent(const LumoBluetoothEvent &event) {
    generalLog().notice("[AP Scheduler] Scheduler handleEvent");
    post([this, event] { handleEventInternal(event); });
}

void LumoScheduler::handleEvent(const LumoCoexEvent &event) {
    generalLog().notice("[AP Scheduler] Scheduler handleEvent");
    post([this, event] { handleEventInternal(event); });
}

void LumoScheduler::handleEvent(const LumoSecureElementEvent &event) {
    generalLog().notice("[AP Scheduler] Scheduler handleEvent");
    post([this, event] { handleEventInternal(event); });
}

void LumoScheduler::handleEvent(const RegulatoryEvent &event) {
    generalLog().notice("[AP Scheduler] Scheduler handleEvent");
    post([this, event] { handleEventInternal(event); });
}

void LumoScheduler::handleEvent(const LumoPeerMessage &) {}

bool LumoScheduler::validateServiceRequest(const LumoServiceRequestInternal &) {
    generalLog().notice("LumoScheduler::validateServiceRequest -- NOT IMPLEMENTED");
    return true;
}

void LumoScheduler::handleNewServiceRequestInternal(const LumoServiceRequestInternal &request) {
    generalLog().notice("LumoScheduler::handleNewServiceRequestInternal");
    validateServiceRequest(request);
    generalLog().notice("[AP Scheduler] Servicing dequeued service request. Passing message to AOP scheduler.");
    generalLog().notice("Request: %s", request.request.description());

    // Both branches end at the chip proxy. The remote-peer branch lets fRemotePeerScheduler build
    // the message, the other builds it here from the same ticket and request.
    bool sent = false;
    if (isRemotePeerMode(request.request.mac_mode)) {
        sent = scheduleRemotePeer(RemoteScheduling::Command::Create, request);
    } else {
        AOPLumoCommandMessage message;
        message.type = AOPLumoCommandMessage::Type::CreateRequest;
        message.ticket_id = request.ticket_id;
        message.request = request.request;
        sent = sendMessageToAOPLumoProxy(message);
    }
    if (!sent) {
        generalLog().error("[AP Scheduler] Cannot send scheduling message to AOP.");
        // The entry is removed before the denial is reported, so a callback that looks the ticket
        // up no longer finds it. On success the entry stays, since start, stop, cancel and status
        // updates depend on it.
        fRequestsDatabase->deleteServiceRequest(request.ticket_id);
        reportStatus(request.ticket_id, Status::NewServiceRequestDenied_Internal);
        return;
    }
    // This says only that the proxy accepted the message; Active is set later, when the chip
    // reports RangingDidStart or JobStart.
    reportStatus(request.ticket_id, Status::ServiceRequestReceived_Internal);
}

void LumoScheduler::handleStartServiceInternal(Ticket ticket, const LumoStartRangingOptions &options) {
    generalLog().notice("LumoScheduler::handleStartServiceInternal");
    const auto entry = fRequestsDatabase->getEntry(ticket);
    if (!entry) {
        generalLog().error("fRequestsDatabase does not have an entry with ticket_id %d", ticket);
        return;
    }
    // The mode stored with the request decides the path, so a start cannot change the mode that
    // the request was created with.
    const auto &internal = entry->internal_request;
    switch (internal.request.mac_mode) {
    case MacMode::Unspecified:
    case MacMode::IB2:
    case MacMode::Jask:
        generalLog().error("Unsupported or unspecified mac mode.");
        return;
    case MacMode::PeerToPeer:
    case MacMode::MultiSession:
        // This path sends the start options stored in the database entry, not the ones passed to
        // this method. Without stored options schedule returns false and nothing is sent.
        if (!scheduleRemotePeer(RemoteScheduling::Command::Start, internal)) {
            generalLog().notice("Failed to schedule P2P ranging start for ticket ID: %d", ticket);
        }
        return;
    case MacMode::PointToShare: {
        AOPLumoCommandMessage message;
        message.type = AOPLumoCommandMessage::Type::StartRequest;
        message.ticket_id = ticket;
        message.request = internal.request;
        // Here the options given with this call are sent, whatever the database entry holds.
        message.start_options = options;
        if (!sendMessageToAOPLumoProxy(message)) {
            generalLog().notice("Failed to send RangingStart to AOPLumoProxy");
            reportStatus(ticket, Status::TriggerRangingStartDenied_Internal);
        }
        return;
    }
    default:
        return;
    }
}

void LumoScheduler::handleStopServiceInternal(Ticket ticket) {
    generalLog().notice("LumoScheduler::handleStopServiceInternal");
    const auto entry = fRequestsDatabase->getEntry(ticket);
    if (!entry) {
        generalLog().notice("Stop Service: No service request matches ticket id %d", ticket);
        return;
    }
    // Unlike start, stop does not turn modes away: whatever is not a remote-peer mode goes
    // straight to the chip proxy.
    const auto &internal = entry->internal_request;
    if (isRemotePeerMode(internal.request.mac_mode)) {
        if (!scheduleRemotePeer(RemoteScheduling::Command::Stop, internal)) {
            generalLog().notice("Failed to schedule P2P ranging stop for ticket ID: %d", ticket);
        }
        return;
    }
    AOPLumoCommandMessage message;
    message.type = AOPLumoCommandMessage::Type::StopRequest;
    message.ticket_id = ticket;
    message.request = internal.request;
    if (!sendMessageToAOPLumoProxy(message)) {
        generalLog().notice("Failed to send RangingStop to AOPLumoProxy");
        // A denied stop leaves the stored state untouched. The state changes only when the chip
        // reports it, through handleServiceRequestStatusUpdate.
        reportStatus(ticket, Status::TriggerRangingStopDenied_Internal);
    }
}

void LumoScheduler::handleCancelServiceInternal(Ticket ticket) {
    generalLog().notice("[AP Scheduler] Canceling enqueued service request. Passing message to AOP scheduler.");
    // The entry is needed for its mode and for the request that goes into the message, so a second
    // cancel of a ticket already deleted ends here without a report.
    const auto entry = fRequestsDatabase->getEntry(ticket);
    if (!entry) {
        generalLog().notice("[AP Scheduler] Cancel Service: No service request matches ticket id %d", ticket);
        return;
    }
    const auto &internal = entry->internal_request;
    if (isRemotePeerMode(internal.request.mac_mode)) {
        if (!scheduleRemotePeer(RemoteScheduling::Command::Cancel, internal)) {
            generalLog().notice(
                "[AP Scheduler] Cancel Service: Failed to schedule P2P ranging cancel for ticket ID: %d", ticket);
        }
        return;
    }
    AOPLumoCommandMessage message;
    message.type = AOPLumoCommandMessage::Type::CancelRequest;
    message.ticket_id = ticket;
    message.request = internal.request;
    if (!sendMessageToAOPLumoProxy(message)) {
        generalLog().notice(
            "[AP Scheduler] Cancel Service: Failed to send CancelServiceRequest to AOPLumoProxy, ticket ID: %d",
            ticket);
        reportStatus(ticket, Status::CancelServiceRequestDenied_Internal);
        return;
    }
    // Success means that the command was relayed. No status is reported and the entry is not
    // deleted here.
    generalLog().notice("[AP Scheduler] Cancel Service: Success canceling service request, ticket ID: %d", ticket);
}

bool LumoScheduler::scheduleRemotePeer(RemoteScheduling::Command command, const LumoServiceRequestInternal &request) {
    // The senders lead back into sendTo, so remote-peer commands meet the same readiness check as
    // the others. Capturing this is sound because schedule keeps the senders in locals and drops
    // them when it returns.
    return fRemotePeerScheduler.schedule(
        request, command, [this](const AOPLumoCommandMessage &message) { return sendMessageToAOPLumoProxy(message); },
        [this](const LumoPeerMessage &message) { return sendMessageToTransportProxy(message); });
}

void LumoScheduler::handleEventInternal(const AOPLumoEvent &event) {
    generalLog().notice("[AP Scheduler] handleEventInternal AOPLumoEvent");
    switch (event.type) {
    case AOPLumoEvent::Type::SchedulingTaskStatusUpdate:
        generalLog().notice("[AP Scheduler] received SchedulingTaskStatusUpdate event");
        // The type promises which optional is filled. If it is empty, value() throws and the guard
        // in post logs it, so this event is lost but the next block still runs.
        handleServiceRequestStatusUpdate(event.task_status_update.value());
        break;
    case AOPLumoEvent::Type::SchedulerError:
        generalLog().notice("[AP Scheduler] received SchedulerError event");
        handleSchedulerError(event.error.value());
        break;
    case AOPLumoEvent::Type::InfrastructureStatusUpdate:
        generalLog().notice("[AP Scheduler] received InfrastructureStatusUpdate event");
        handleLumoInfrastructureStatusUpdate(event.lumo_infra_status_update.value());
        break;
    case AOPLumoEvent::Type::Unspecified:
        generalLog().error("[AP Scheduler] handleEventInternal AOPLumoEvent unspecified type");
        throw std::runtime_error("[AP Scheduler] handleEventInternal AOPLumoEvent unspecified type");
    default:
        break;
    }
}

// Statuses come from the chip's reports: one the scheduler cannot place, or one for a ticket
// that a cancel has already deleted, is logged and dropped, never raised.
void LumoScheduler::handleServiceRequestStatusUpdate(const LumoServiceRequestStatusUpdate &update) {
    const Ticket ticket = update.ticket_id;
    generalLog().notice("++ LumoScheduler::handleServiceRequestStatusUpdate (%s), ticket id: %d ++",
                        toString(update.status), ticket);

    // Inactive is the starting value, so the stopped, invalidated and job-stop cases below need to
    // set only their failure text.
    ServiceRequestState state = ServiceRequestState::Inactive;
    // The chosen text is later used as the format string with the ticket as its one argument, so
    // each text must contain exactly one %d.
    const char *failure = nullptr;
    switch (update.status) {
    case Status::RangingDidStart:
        state = ServiceRequestState::Active;
        failure = "RangingDidStart: Failed to update service request state to Active. Ticket ID: %d";
        break;
    case Status::JobStart:
        state = ServiceRequestState::Active;
        failure = "JobStart: Failed to update service request state to Active. Ticket ID: %d";
        break;
    case Status::RangingStopped:
        failure = "RangingStopped: Failed to update service request state to Inactive. Ticket ID: %d";
        break;
    case Status::RequestInvalidated:
        failure = "RequestInvalidated: Failed to update service request state to Inactive. Ticket ID: %d. Returning.";
        break;
    case Status::JobStop:
        failure = "JobStop: Failed to update service request state to Inactive. Ticket ID: %d";
        break;
    default:
        // Statuses that the scheduler issues itself, such as ServiceRequestReceived_Internal,
        // would also end here if they came in as an event.
        generalLog().error("LumoScheduler::handleServiceRequestStatusUpdate got unexpected status update %s",
                           toString(update.status));
        return;
    }
    generalLog().notice("[LumoScheduler] %s", toString(update.status));
    // The new state must be stored before anything below runs, because the radio activity and the
    // sensor-fusion count are both taken from the database. When the update fails nothing goes to
    // the other proxies or to the callback.
    if (!fRequestsDatabase->updateServiceRequestState(ticket, state)) {
        // Invalidation of a ticket that is no longer stored is logged as a notice rather than an
        // error.
        if (update.status == Status::RequestInvalidated) {
            generalLog().notice(failure, ticket);
        } else {
            generalLog().error(failure, ticket);
        }
        return;
    }

    // A stored channel of 0 gives false, which the message defines as channel 5, and 1 gives true
    // for channel 9. A value of 2 or more, or none at all, leaves it empty, so the message does
    // not state a channel.
    std::optional<bool> channel9;
    if (const auto entry = fRequestsDatabase->getEntry(ticket)) {
        const auto &channel = entry->internal_request.request.range_enable_params.rf_channel;
        if (channel && *channel <= 1) {
            channel9 = *channel == 1;
        }
    }
    // The radio state goes out after each stored change, whether the request became active or
    // inactive. Its result is not used, so a refusal does not hold back the motion command or the
    // report.
    sendMessageToCoexProxy(LumoCoexMessage::Type::RadioState, channel9);

    // Motion runs as long as one request needs it. With two such requests active, the first to
    // stop leaves a count of 1 and sends nothing; the second leaves 0 and sends Stop. A request
    // going active while the count is 0 sends nothing either. Start may be sent again while motion
    // is already running, for instance when the count rises from 1 to 2.
    const uint32_t sensorFusionRequests = fRequestsDatabase->countActiveSensorFusionRequests();
    std::optional<LumoMotionMessageType> motion;
    if (state == ServiceRequestState::Active && sensorFusionRequests >= 1) {
        motion = LumoMotionMessageType::Start;
    } else if (state == ServiceRequestState::Inactive && sensorFusionRequests == 0) {
        motion = LumoMotionMessageType::Stop;
    }
    if (motion && !sendMessageToMotionProxy(LumoMotionMessage{*motion, std::nullopt})) {
        generalLog().error("Failed to communicate with MotionProxyObject!");
    }

    LumoSchedulerUpdate report;
    report.type = LumoSchedulerUpdate::Type::ServiceRequestStatus;
    // The chip's update is passed on unchanged, and only after the database holds the new state,
    // so the callback sees both in agreement.
    report.service_request_status_update = update;
    this->report(report);
}

void LumoScheduler::handleSchedulerError(const AOPLumoError &error) {
    generalLog().error("LumoScheduler - AOPLumoError. Status: %s (%d), Subtype: %s (%d), Arg1: %lld, Arg2: %lld",
                       aopLumoErrorStatusToString(error.status), error.status,
                       aopLumoErrorSubtypeToString(error.subtype), error.subtype, error.arg1, error.arg2);
    // The status arrives as a plain number; a value that matches no case falls through to default
    // and has only been logged. Errors handled here do not reach the callback.
    switch (static_cast<AOPLumoErrorStatus>(error.status)) {
    case AOPLumoErrorStatus::LumoNotResponding:
    case AOPLumoErrorStatus::LumoTimesyncNotResponding:
    case AOPLumoErrorStatus::LumoServiceNotResponding:
        // The three not-responding errors share one answer: the chip provider is told to start its
        // fatal error handling. If that cannot be sent it is logged, not retried.
        if (!sendMessageToAOPLumoProxy(systemCommand(AOPLumoCommandMessage::Type::TriggerFatalErrorHandling))) {
            generalLog().notice("Failed to send Fatal Log Collection message to AOPLumoProxy");
        }
        break;
    case AOPLumoErrorStatus::BtTimeSyncEventTimeout:
        generalLog().error("LumoSupervisor reported BT_TIME_SYNC_EVENT_TIMEOUT.");
        break;
    default:
        break;
    }
}

// Readiness follows these events: Ready raises the flag that probe waits for; Boot, Error and
// SystemOff clear it. Other events, such as AOPJobsReset, leave it as it was but are still
// reported.
void LumoScheduler::handleLumoInfrastructureStatusUpdate(const LumoInfraStatusUpdate &update) {
    generalLog().notice("LumoScheduler::handleLumoInfrastructureStatusUpdate");
    switch (update.event) {
    case LumoInfrastructureEvent::Boot:
    case LumoInfrastructureEvent::Error:
    case LumoInfrastructureEvent::SystemOff:
        fInfrastructureReady = false;
        break;
    case LumoInfrastructureEvent::Ready: {
        // The flag is raised under fMutex so that probe cannot test it, find it false and then
        // miss the notification before it sleeps. The lock ends with this block, so the callback
        // below runs without it.
        std::lock_guard<std::mutex> lock(fMutex);
        fInfrastructureReady = true;
        fReadyCondition.notify_one();
        break;
    }
    case LumoInfrastructureEvent::Unspecified:
        // The condition is false whenever this case is reached, so the assertion marks an
        // unspecified event as a programming error.
        OSTRAND_ASSERT_COND(update.event != LumoInfrastructureEvent::Unspecified);
        break;
    default:
        break;
    }
    LumoSchedulerUpdate report;
    report.type = LumoSchedulerUpdate::Type::InfrastructureStatus;
    report.infra_status_update = update;
    this->report(report);
}

void LumoScheduler::handleEventInternal(const LumoBluetoothEvent &event) {
    generalLog().notice("[AP Scheduler] handleEventInternal LumoBluetoothEvent");
    switch (event.type) {
    case LumoBluetoothEvent::Type::Unspecified:
        generalLog().error("Got LumoBluetoothEvent::Type::Unspecified.");
        break;
    case LumoBluetoothEvent::Type::AddressRoll:
        // An address roll without an address makes value() throw, which ends only this block.
        if (!setNewLumoMacAddress(event.roll_evt.value())) {
            generalLog().error("Failed to handle BT adv roll. setNewLumoMacAddress returned false.");
        }
        break;
    default:
        break;
    }
}

bool LumoScheduler::setNewLumoMacAddress(const std::array<uint8_t, 6> &address) {
    AOPLumoPropertyMessage message;
    message.type = AOPLumoPropertyMessage::Type::SetLumoConnectionlessMacAddress;
    // The chip takes eight bytes but a Bluetooth address has six. They fill the front and the
    // zeroed rest stays, so 01 02 03 04 05 06 becomes 01 02 03 04 05 06 00 00.
    std::array<uint8_t, 8> mac{};
    std::copy(address.begin(), address.end(), mac.begin());
    message.mac_address = mac;
    return sendMessageToAOPLumoProxy(message);
}

void LumoScheduler::handleEventInternal(const LumoCoexEvent &) {
    generalLog().notice("[AP Scheduler] handleEventInternal LumoCoexEvent");
}

void LumoScheduler::handleEventInternal(const LumoSecureElementEvent &) {
    generalLog().notice("[AP Scheduler] handleEventInternal LumoSecureElementEvent");
}

void LumoScheduler::handleEventInternal(const RegulatoryEvent &event) {
    generalLog().notice("[RegulatoryEvent] type: %s, reason: %s", regulatoryTypeName(event.type),
                        regulatoryReasonName(event.reason));
    switch (event.type) {
    case RegulatoryEventType::UWBDisallowed:
        sendMessageToAOPLumoProxy(systemCommand(AOPLumoCommandMessage::Type::SystemOff));
        break;
    case RegulatoryEventType::UWBAllowed:
        sendMessageToAOPLumoProxy(systemCommand(AOPLumoCommandMessage::Type::SystemOn));
        break;
    case RegulatoryEventType::ConfigurationChanged: {
        LumoSchedulerUpdate update;
        update.type = LumoSchedulerUpdate::Type::RegulatoryConfigurationChanged;
        // The callback runs to its end here, before the chip is told to refresh its configuration.
        report(update);
        sendMessageToAOPLumoProxy(systemCommand(AOPLumoCommandMessage::Type::RefreshConfiguration));
        break;
    }
    default:
        break;
    }
}

// The index picks the proxy at compile time, and the call builds only if that proxy has a
// relayMessage for the message type. The result is the proxy's own; false can also mean that the
// proxies are not set up yet.
template <std::size_t Index, class Message> bool LumoScheduler::sendTo(const Message &message) {
    if (!fProxiesReady) {
        generalLog().error("Proxy objects are not ready");
        return false;
    }
    { std::lock_guard<std::mutex> lock(fMutex); }
    auto *proxyObjRef = std::get<Index>(fProxyObjects);
    if (proxyObjRef == nullptr) {
        generalLog().error("proxyObjRef is nullptr");
        return false;
    }
    return proxyObjRef->relayMessage(message);
}

bool LumoScheduler::sendMessageToAOPLumoProxy(const AOPLumoCommandMessage &message) {
    return sendTo<kAOPLumo>(message);
}

bool LumoScheduler::sendMessageToAOPLumoProxy(const AOPLumoPropertyMessage &message) {
    return sendTo<kAOPLumo>(message);
}

bool LumoScheduler::sendMessageToMotionProxy(const LumoMotionMessage &message) { return sendTo<kMotion>(message); }

// RadioState may go out without a channel, while SetChannel is refused without one, since the
// channel is all that message has to say.
bool LumoScheduler::sendMessageToCoexProxy(LumoCoexMessage::Type kind, std::optional<bool> channel9) {
    LumoCoexMessage message;
    switch (kind) {
    case LumoCoexMessage::Type::RadioState:
        if (!fRequestsDatabase) {
            return false;
        }
        message.type = LumoCoexMessage::Type::RadioState;
        // The activity is computed at the moment of sending, so callers must have stored their
        // state change already.
        message.radio_activity = fRequestsDatabase->computeRadioActivity();
        message.channel9 = channel9;
        break;
    case LumoCoexMessage::Type::SetChannel:
        if (!channel9) {
            return false;
        }
        message.type = LumoCoexMessage::Type::SetChannel;
        message.channel9 = channel9;
        break;
    default:
        OSTRAND_ASSERT_COND(kind == LumoCoexMessage::Type::RadioState || kind == LumoCoexMessage::Type::SetChannel);
    }
    return sendTo<kCoex>(message);
}

bool LumoScheduler::sendMessageToTransportProxy(const LumoPeerMessage &message) { return sendTo<kTransport>(message); }

// The callback runs synchronously on the scheduler's queue, so the current handler does not go on
// until it returns.
void LumoScheduler::report(const LumoSchedulerUpdate &update) { fCallback(update); }

// For statuses that the scheduler decides itself. They go straight to the callback and, unlike the
// chip's reports, change no state in the database.
void LumoScheduler::reportStatus(Ticket ticket, LumoServiceRequestStatus status) {
    LumoSchedulerUpdate update;
    update.type = LumoSchedulerUpdate::Type::ServiceRequestStatus;
    update.service_request_status_update = LumoServiceRequestStatusUpdate{ticket, status, 0};
    report(update);
}

} // namespace lumo
