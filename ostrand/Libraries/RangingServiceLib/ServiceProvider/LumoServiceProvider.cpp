/*
 * Takes ranging requests from a client, keeps them in a shared database and hands the work to a
 * scheduler, whose updates and the computed solutions come back as calls on the client. Client
 * operations run on the caller's thread, check the state and the ticket, and pass the request on.
 * Updates and solutions are first posted to an internal queue and from there to the client's own
 * queue. Registration is the one operation that waits: it blocks until the scheduler's answer has
 * travelled back through the internal queue or the wait runs out. A registration number beside
 * each ticket keeps a late answer to an earlier request from being taken for the answer to a newer
 * one with the same ticket. The service has to be Ready, which an infrastructure event reports,
 * before any client operation is taken.
 */
#include "ServiceProvider/LumoServiceProvider.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "LumoLog.h"
#include "ProxyObjects/Objects/AOPLumoProxyObject.h"
#include "ProxyObjects/Objects/BluetoothProxyObject.h"
#include "ProxyObjects/Objects/CoexProxyObject.h"
#include "ProxyObjects/Objects/MotionProxyObject.h"
#include "ProxyObjects/Objects/RegulatoryProxyObject.h"
#include "ProxyObjects/Objects/TransportProxyObject.h"
#include "platform/assert.h"

namespace lumo {

namespace {

using serviceattributes::Ticket;

// The first member of the result is false here and true in success(), while an accepted
// registration puts the stored request there. The error is filled in for failures alone.
LumoServiceResult failure(int64_t code, std::string message) {
    return LumoServiceResult{false, LumoServiceError{code, std::move(message)}};
}

LumoServiceResult success() { return LumoServiceResult{true, std::nullopt}; }

// The names serve log lines alone. A value without its own case, Unspecified among them, yields
// "Unspecified", so the result is never null.
const char *infrastructureEventName(LumoInfrastructureEvent event) {
    switch (event) {
    case LumoInfrastructureEvent::Boot:
        return "Boot";
    case LumoInfrastructureEvent::AOPJobsReset:
        return "AOPJobsReset";
    case LumoInfrastructureEvent::Ready:
        return "Ready";
    case LumoInfrastructureEvent::Error:
        return "Error";
    case LumoInfrastructureEvent::SystemOff:
        return "SystemOff";
    default:
        return "Unspecified";
    }
}

} // namespace

// The scheduler and the solution provider share the one requests database created here, so a
// change made through any of them is seen by the others. Both get callbacks that capture this and
// do nothing but post, which moves their results off the thread that produced them and onto
// fQueue.
LumoServiceProvider::LumoServiceProvider(const proxyobjects::ProxyObjects &proxies, const LumoProviders &providers,
                                         LumoServiceProviderClient *client,
                                         std::shared_ptr<platform::DispatchQueue> clientQueue,
                                         std::shared_ptr<protobuf::LoggerInterface> logger,
                                         std::shared_ptr<LumoSolutionProviderFactory> solutionFactory,
                                         std::chrono::nanoseconds registrationWait,
                                         std::chrono::nanoseconds readinessWait)
    : fQueue(platform::DispatchQueue::create("com.quenta.LumoServiceProviderQueue")),
      fClientQueue(std::move(clientQueue)), fServiceRequestsDatabase(std::make_shared<ServiceRequestsDatabase>()),
      fServiceClient(client), fScheduler(
                                  [this](const LumoSchedulerUpdate &update) {
                                      // The update is captured by value because the block runs
                                      // after the callback has returned, when the reference may no
                                      // longer be valid.
                                      post("scheduler update", [this, update] { _handleSchedulerUpdate(update); });
                                  },
                                  fServiceRequestsDatabase, readinessWait),
      fSolutionProvider(
          [this](const LumoSolution &solution) { post("solution", [this, solution] { _handleSolution(solution); }); },
          fServiceRequestsDatabase, std::move(logger), std::move(solutionFactory)),
      fProxyObjects(proxies), fProviders(providers), fRegistrationWait(registrationWait) {
    // Both are used later without a null check: postToClient() posts to the queue and its block
    // dereferences the client.
    OSTRAND_PARAMETER_ASSERT(fClientQueue, "client_dispatch_queue");
    OSTRAND_PARAMETER_ASSERT(fServiceClient, "service_client");
    ConfigureProxyObjects();
}

LumoServiceProvider::~LumoServiceProvider() {
    // The proxy objects outlive us and their sources keep delivering: once these return, none
    // is handing anything to the scheduler or the solution provider, and none will.
    std::apply([this](auto *...proxy) { ((proxy ? proxy->detachEventConsumer(&fScheduler) : void()), ...); },
               fProxyObjects);
    // Undoes the two setMeasurementConsumer() calls of ConfigureProxyObjects(); a consumer added
    // there needs its detach here, before the members go.
    std::get<0>(fProxyObjects)->detachMeasurementConsumer(&fSolutionProvider);
    std::get<1>(fProxyObjects)->detachMeasurementConsumer(&fSolutionProvider);
    // Then our queue: the scheduler and the solution provider may still post into it while they
    // are torn down, and those posts are dropped.
    std::shared_ptr<platform::DispatchQueue> queue;
    {
        // The pointer is moved out under the mutex and released after it. From then on post()
        // finds fQueue empty and drops its block. Releasing it with the mutex held could deadlock
        // if the release waits for a running block that itself calls post().
        std::lock_guard<std::mutex> lock(fQueueMutex);
        queue = std::move(fQueue);
    }
    queue.reset();
}

// Runs inside the constructor, so a throw here means that no provider object comes into being. The
// measurement consumers are attached after the scheduler's setup has succeeded, so a failed setup
// leaves no proxy pointing at the solution provider.
void LumoServiceProvider::ConfigureProxyObjects() {
    generalLog().notice("ConfigureProxyObjects called");
    if (!fScheduler.SetupProxyObjects(fProxyObjects)) {
        throw std::runtime_error("Failed to setup proxy objects");
    }
    std::get<0>(fProxyObjects)->setMeasurementConsumer(&fSolutionProvider);
    std::get<1>(fProxyObjects)->setMeasurementConsumer(&fSolutionProvider);
}

// Puts a block on fQueue and returns without waiting, so blocks already running there may call it
// too. The mutex covers the check and the enqueueing, which keeps the destructor from taking the
// queue away between them. The text in what is captured as a bare pointer and read when the block
// fails, so pass a string literal.
void LumoServiceProvider::post(const char *what, platform::Block block) {
    std::lock_guard<std::mutex> lock(fQueueMutex);
    if (!fQueue) {
        return;
    }
    // Exceptions end here and are logged. Handlers such as _handleSchedulerUpdate() throw on bad
    // input and rely on this, since nothing above the block would handle it.
    fQueue->async([what, block = std::move(block)] {
        try {
            block();
        } catch (const std::exception &e) {
            generalLog().error("[LumoServiceProvider] %s failed: %s", what, e.what());
        } catch (...) {
            generalLog().error("[LumoServiceProvider] %s failed", what);
        }
    });
}

// The block captures the client pointer and not this, so it can still run after the provider is
// gone, but the client itself must outlive every block posted here. As in post(), what has to be a
// string literal, and an exception from the client is logged and goes no further.
void LumoServiceProvider::postToClient(const char *what, std::function<void(LumoServiceProviderClient &)> call) {
    OSTRAND_ASSERT_COND(fServiceClient != nullptr);
    fClientQueue->async([client = fServiceClient, what, call = std::move(call)] {
        try {
            call(*client);
        } catch (const std::exception &e) {
            generalLog().error("[LumoServiceProvider] client %s failed: %s", what, e.what());
        } catch (...) {
            generalLog().error("[LumoServiceProvider] client %s failed", what);
        }
    });
}

// The probe blocks until the chip is ready or the readiness wait ends, so it is posted instead of
// holding up the caller. The providers are therefore started without knowing its outcome. A failed
// probe sets the state to Off and tells the client; a successful one changes nothing here, because
// Ready arrives as an infrastructure event.
void LumoServiceProvider::start() {
    post("probe", [this] {
        if (!fScheduler.probe()) {
            generalLog().error("Failed to probe proxy objects. Service considered OFF.");
            fState = LumoServiceProviderState::Off;
            postToClient("handleServiceStatusUpdate", [](LumoServiceProviderClient &client) {
                client.handleServiceStatusUpdate(LumoServiceStatusUpdate{LumoServiceProviderState::Off});
            });
        }
    });
    // Visits the tuple's providers in order and skips null ones. The casts to void give both
    // branches of the conditional the same type, whatever start() returns.
    std::apply([](auto *...provider) { ((provider ? (void)provider->start() : (void)0), ...); }, fProviders);
}

// Stops the providers alone. The proxies stay attached, the queue keeps running and fState is left
// as it was; detaching is the destructor's work.
void LumoServiceProvider::stop() {
    std::apply([](auto *...provider) { ((provider ? (void)provider->stop() : (void)0), ...); }, fProviders);
}

bool LumoServiceProvider::validateServiceRequest() {
    generalLog().notice("LumoServiceProvider::validateServiceRequest");
    return true;
}

// --- Client operations ---

LumoServiceResult LumoServiceProvider::registerForService(const LumoServiceRequest &request) {
    // An early refusal that spares the database an entry. The state can still change before the
    // posted block runs, so ingestServiceRequest() checks it again.
    if (fState != LumoServiceProviderState::Ready) {
        return failure(109, "Service is not ready.");
    }
    // Checked here, where the client's request enters: later steps take them as given.
    if (request.computation_preference == serviceattributes::MeasurementType::Unspecified) {
        generalLog().error("[LumoServiceProvider] request without computation preference refused");
        return failure(100, "Computation preference is unspecified.");
    }
    // An enum can carry a number that none of its enumerators has, so the raw value is checked as
    // well. Zero was refused above, which leaves 1 to 3: a request with 4 or -1 ends here with
    // code 100.
    if (const auto preference = static_cast<int32_t>(request.computation_preference);
        preference < 0 || preference > 3) {
        generalLog().error("[LumoServiceProvider] request with computation preference %d refused", preference);
        return failure(100, "Computation preference is not one of 1 to 3.");
    }
    // The regulatory check reads every stored request's channel.
    if (!request.range_enable_params.rf_channel) {
        generalLog().error("[LumoServiceProvider] request without RF channel refused");
        return failure(100, "RF channel is unspecified.");
    }
    // The ticket and its registration are recorded together, under the mutex that a denial takes
    // before it deletes the ticket's entry.
    std::unique_lock<std::mutex> lock(fMutex);
    const std::optional<LumoServiceRequestInternal> internal = fServiceRequestsDatabase->insertServiceRequest(request);
    if (!internal) {
        return failure(999, "fServiceRequestsDatabase->insertServiceRequest failed.");
    }
    const Ticket ticket = internal->ticket_id;
    // Tells apart two registrations that carry the same ticket. Say ticket 7 is registered as
    // number 4 and times out, and a later request gets ticket 7 as number 5. The map then holds 5
    // for ticket 7, so a late denial of number 4 neither deletes the new entry nor ends the new
    // wait.
    const Registration registration = fNextRegistration++;
    fTicketRegistrations[ticket] = registration;
    generalLog().notice("[LumoServiceProvider] will ignore any RequestInvalidated notifications for ticket ID: %d",
                        ticket);
    // While this registration is undecided, an invalidation for its ticket is taken to concern an
    // earlier holder of the number. The mark goes back to -1, meaning no ticket, on acceptance or
    // with the first matching invalidation, whichever comes first.
    fIgnoreInvalidationTicket = ticket;

    // The state and the number are set before the block is posted, and the mutex stays held until
    // wait_for() releases it. decide() and deny() need the same mutex, so even an immediate
    // outcome is stored after the wait has begun and its wake-up is not lost.
    fNewRequestSuccess = NewRequestState::Pending;
    fPendingRegistration = registration;
    post("ingestServiceRequest",
         [this, request = *internal, registration] { ingestServiceRequest(request, registration); });
    // The predicate guards against spurious wake-ups and is tested once more at the deadline, so
    // an outcome stored just in time still counts. The caller is blocked meanwhile and must not be
    // on the scheduler's serial queue, which has to process the request before an answer can come.
    const bool decided =
        fCondition.wait_for(lock, fRegistrationWait, [this] { return fNewRequestSuccess != NewRequestState::Pending; });
    // From here on an outcome for this registration no longer matches in decideLocked() and wakes
    // nobody. A late denial still removes the entry through deny(), as long as the ticket has no
    // newer holder.
    fPendingRegistration = 0;
    if (!decided) {
        generalLog().error("[LumoServiceProvider] Timed out while waiting for ingestServiceRequest to complete");
        return failure(110, "Timed out while waiting for ingestServiceRequest to complete");
    }
    // The mutex is held again after the wait, so the outcome cannot be replaced before it is read.
    // Denied has no case of its own and ends in the default as code 999.
    switch (fNewRequestSuccess.load()) {
    case NewRequestState::Accepted:
        // Once the request is accepted, an invalidation for this ticket concerns this very request
        // and must reach the client.
        fIgnoreInvalidationTicket = -1;
        generalLog().notice("registerForService: fNewRequestSuccess success is true.");
        return LumoServiceResult{*internal, std::nullopt};
    case NewRequestState::NotReady:
        return failure(109, "Service is not ready.");
    default:
        generalLog().error("[LumoServiceProvider] ingestServiceRequest failed.");
        return failure(999, "ingestServiceRequest failed");
    }
}

// Second half of registerForService(), run on fQueue while the caller waits. It either hands the
// request to the scheduler, whose answer decides the registration later, or decides it at once.
void LumoServiceProvider::ingestServiceRequest(const LumoServiceRequestInternal &request, Registration registration) {
    if (fState == LumoServiceProviderState::Ready) {
        validateServiceRequest();
        generalLog().notice(
            "[LumoServiceProvider] Service request passed prelimenary checks, passing to the scheduler.");
        // Recorded before the scheduler gets the request, so that its answer finds the pair. The
        // list has no lock of its own: it is used from blocks on fQueue and depends on that queue
        // running one block at a time.
        fUnansweredRegistrations.emplace_back(request.ticket_id, registration);
        fScheduler.handleServiceRequestAsync(request);
        return;
    }
    generalLog().error("[LumoServiceProvider] Cannot service this request. Service is not ready.");
    // The entry was inserted before the state was checked again, so it has to be taken out here.
    // The client gets a status update on its own queue besides the code 109 that
    // registerForService() returns, and the two may arrive in either order.
    fServiceRequestsDatabase->deleteServiceRequest(request.ticket_id);
    emitStatusResponse(
        LumoServiceRequestStatusUpdate{request.ticket_id, LumoServiceRequestStatus::ServiceDenied_Internal, 0});
    // The waiting registration learns it at once instead of timing out.
    decide(registration, NewRequestState::NotReady);
}

// Success means that the start was handed to the scheduler. Whether ranging began is reported
// later by a RangingDidStart status. Any state but Active is accepted, so a request that was
// stopped can be started again.
LumoServiceResult LumoServiceProvider::sendUserTriggerStart(Ticket ticket, const LumoStartRangingOptions &options) {
    if (fState != LumoServiceProviderState::Ready) {
        return failure(109, "Service is not ready.");
    }
    const auto entry = fServiceRequestsDatabase->getEntry(ticket);
    if (!entry) {
        generalLog().error("Could not find ticket id %d in fServiceRequestsDatabase", ticket);
        return failure(108, "Could not find ticket id in fServiceRequestsDatabase.");
    }
    if (entry->state == ServiceRequestState::Active) {
        generalLog().error("Got trigger start, but state is ServiceRequestState::Active");
        return failure(111, "Got trigger start, but state is ServiceRequestState::Active.");
    }
    // The options are stored before the scheduler is told, so work on its queue finds them in the
    // entry. The result is checked although the ticket was found above, because the entry can be
    // removed by another thread in between.
    if (!fServiceRequestsDatabase->applyToEntry(
            ticket, [&options](ServiceRequestsDatabase::Entry &e) { e.internal_request.start_options = options; })) {
        generalLog().error("Error updating fServiceRequestsDatabase entry");
        return failure(999, "Error updating fServiceRequestsDatabase entry.");
    }
    fScheduler.handleStartServiceAsync(ticket, options);
    return success();
}

// Mirrors the start: Inactive is the one state refused with code 111, and success means that the
// stop was handed over. The client hears of the actual stop through RangingStopped.
LumoServiceResult LumoServiceProvider::sendUserTriggerStop(Ticket ticket) {
    if (fState != LumoServiceProviderState::Ready) {
        return failure(109, "Service is not ready.");
    }
    const auto entry = fServiceRequestsDatabase->getEntry(ticket);
    if (!entry) {
        generalLog().error("Could not find ticket id %d in fServiceRequestsDatabase", ticket);
        return failure(108, "Could not find ticket id in fServiceRequestsDatabase.");
    }
    if (entry->state == ServiceRequestState::Inactive) {
        generalLog().error("Got trigger stop, but state is ServiceRequestState::Inactive");
        return failure(111, "Got trigger stop, but state is ServiceRequestState::Inactive.");
    }
    fScheduler.handleStopServiceAsync(ticket);
    return success();
}

// Leaves the database entry in place and asks the scheduler to cancel. This class deletes the
// entry when RequestInvalidated comes back, so until then the ticket can still be looked up here.
LumoServiceResult LumoServiceProvider::unregisterForService(Ticket ticket) {
    generalLog().notice("LumoServiceProvider::unregisterForService ticket: %d", ticket);
    if (fState != LumoServiceProviderState::Ready) {
        return failure(109, "Service is not ready.");
    }
    if (!fServiceRequestsDatabase->getEntry(ticket)) {
        generalLog().error("Ticket ID %d not found in requests database.", ticket);
        return failure(108, "Ticket ID not found in requests database.");
    }
    fScheduler.handleCancelServiceAsync(ticket);
    return success();
}

// --- Responses ---

void LumoServiceProvider::emitServiceResponse(const LumoServiceResponse &response) {
    // The response is copied into the call below because it is delivered later, on the client's
    // queue, when the caller's object may be gone.
    OSTRAND_ASSERT_COND(fServiceClient != nullptr);
    postToClient("handleServiceResponse",
                 [response](LumoServiceProviderClient &client) { client.handleServiceResponse(response); });
}

// Of the two payloads in a response one is filled and the other empty, and the type says which.
// Here it is the status; _handleSolution() fills the other.
void LumoServiceProvider::emitStatusResponse(const LumoServiceRequestStatusUpdate &update) {
    emitServiceResponse(
        LumoServiceResponse{update.ticket_id, LumoServiceResponse::Type::StatusUpdate, std::nullopt, update});
}

void LumoServiceProvider::_handleSolution(const LumoSolution &solution) {
    emitServiceResponse(
        LumoServiceResponse{solution.ticket_id, LumoServiceResponse::Type::Solution, solution, std::nullopt});
}

// --- Scheduler updates ---

void LumoServiceProvider::_handleSchedulerUpdate(const LumoSchedulerUpdate &update) {
    // Runs as a block on fQueue. A throw from here or from a handler below is caught and logged by
    // post(), so one bad update does not keep later ones from being handled.
    generalLog().notice("[LumoServiceProvider] _handleSchedulerUpdate");
    switch (update.type) {
    case LumoSchedulerUpdate::Type::ServiceRequestStatus:
        OSTRAND_ASSERT_COND(update.service_request_status_update.has_value());
        _handleServiceRequestStatus(*update.service_request_status_update);
        break;
    case LumoSchedulerUpdate::Type::InfrastructureStatus:
        OSTRAND_ASSERT_COND(update.infra_status_update.has_value());
        _handleInfrastructureEvent(update.infra_status_update->event);
        break;
    case LumoSchedulerUpdate::Type::RegulatoryConfigurationChanged:
        onRegulatoryConfigurationUpdate();
        break;
    case LumoSchedulerUpdate::Type::Unspecified:
        throw std::runtime_error("Unspecified scheduler update type");
    default:
        break;
    }
}

// Finds the oldest unanswered registration of the ticket and removes it, which pairs answers with
// requests in the order they were handed over. With (7, 4) and (7, 5) in the list, the first
// answer for ticket 7 takes 4 and the next takes 5. Without a match the result is empty, and
// decideLocked() then ignores the outcome.
std::optional<LumoServiceProvider::Registration> LumoServiceProvider::takeAnsweredRegistration(Ticket ticket) {
    const auto it = std::find_if(fUnansweredRegistrations.begin(), fUnansweredRegistrations.end(),
                                 [ticket](const auto &unanswered) { return unanswered.first == ticket; });
    if (it == fUnansweredRegistrations.end()) {
        return std::nullopt;
    }
    const Registration registration = it->second;
    fUnansweredRegistrations.erase(it);
    return registration;
}

// The caller must hold fMutex. A true result means that a waiting registration now has its outcome
// and the caller has to notify fCondition.
bool LumoServiceProvider::decideLocked(std::optional<Registration> registration, NewRequestState outcome) {
    // An outcome for an earlier, timed-out registration is not this registration's.
    if (!registration || *registration != fPendingRegistration) {
        return false;
    }
    fNewRequestSuccess = outcome;
    return true;
}

void LumoServiceProvider::decide(std::optional<Registration> registration, NewRequestState outcome) {
    bool decided = false;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        decided = decideLocked(registration, outcome);
    }
    // Notified after the mutex is released, so the woken thread does not run straight into a lock
    // that is still held.
    if (decided) {
        fCondition.notify_all();
    }
}

// Looks up the ticket's holder and deletes the entry under one lock. registerForService() inserts
// and records under the same mutex, so a new registration cannot take the ticket between the check
// and the deletion.
void LumoServiceProvider::deny(Ticket ticket, std::optional<Registration> registration) {
    bool decided = false;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        const auto holder = fTicketRegistrations.find(ticket);
        // The entry stays when the denial is known to belong to one registration and the ticket to
        // another, for example a denial of number 4 while the map holds 5. With no registration to
        // compare, or no holder on record, the entry is deleted.
        if (registration && holder != fTicketRegistrations.end() && holder->second != *registration) {
            generalLog().notice("[LumoServiceProvider] ticket ID %d belongs to a later registration now; its entry "
                                "stays",
                                ticket);
        } else {
            serviceCancelRoutine(ticket);
        }
        decided = decideLocked(registration, NewRequestState::Denied);
    }
    if (decided) {
        fCondition.notify_all();
    }
}

// Statuses fall into three groups. Start, stop and invalidation update this side first and then go
// to the client. Those marked _Internal answer a registration, and the client learns of them
// through the result of registerForService(). The job statuses are merely logged.
void LumoServiceProvider::_handleServiceRequestStatus(const LumoServiceRequestStatusUpdate &update) {
    const Ticket ticket = update.ticket_id;
    using Status = LumoServiceRequestStatus;
    switch (update.status) {
    case Status::RangingDidStart:
        generalLog().notice("[LumoServiceProvider] RangingDidStart");
        rangingStartRoutine(ticket);
        emitStatusResponse(update);
        break;
    case Status::RangingStopped:
        generalLog().notice("[LumoServiceProvider] RangingStopped");
        rangingStopRoutine(ticket);
        emitStatusResponse(update);
        break;
    case Status::RequestInvalidated:
        generalLog().notice("[LumoServiceProvider] RequestInvalidated");
        // Cleared only if it still names this ticket: a registration may put its own ticket in meanwhile.
        if (int32_t expected = ticket; fIgnoreInvalidationTicket.compare_exchange_strong(expected, -1)) {
            generalLog().notice("Ignoring RequestInvalidated notification for ticket ID: %d", ticket);
            generalLog().notice("It belongs to an earlier request that carried the same ticket ID");
            break;
        }
        // The entry is deleted before the client is told, so by the time its handler runs the
        // ticket no longer stands for the old request.
        serviceCancelRoutine(ticket);
        emitStatusResponse(update);
        break;
    case Status::JobStart:
        generalLog().notice("[LumoServiceProvider] JobStart");
        jobStartRoutine(ticket);
        break;
    case Status::JobStop:
        generalLog().notice("[LumoServiceProvider] JobStop");
        jobStopRoutine(ticket);
        break;
    case Status::InvalidServiceRequest_Internal:
    case Status::ServiceDenied_Internal:
    case Status::NewServiceRequestDenied_Internal:
        generalLog().error("[LumoServiceProvider] %s", toString(update.status));
        // The registration is taken off the list even if its caller has timed out. Left there, it
        // would be paired with the next answer for the same ticket.
        deny(ticket, takeAnsweredRegistration(ticket));
        break;
    case Status::ServiceRequestReceived_Internal:
        generalLog().notice("[LumoServiceProvider] ServiceRequestReceived_Internal");
        // Must come before decide(): once that wakes registerForService(), the client may start
        // ranging, and its preference should be known to the solution provider by then.
        serviceAcceptedRoutine(ticket);
        decide(takeAnsweredRegistration(ticket), NewRequestState::Accepted);
        break;
    default:
        // Statuses without a case change nothing. Those numbered 12 or lower are logged by name; a
        // 13 would pass without a trace.
        if (static_cast<int32_t>(update.status) <= 12) {
            generalLog().error("[LumoServiceProvider] %s", toString(update.status));
        }
        break;
    }
}

void LumoServiceProvider::serviceAcceptedRoutine(Ticket ticket) {
    generalLog().notice("[LumoServiceProvider] serviceAcceptedRoutine for ticket ID %d", ticket);
    // The entry may have been deleted before the acceptance arrived, in which case there is no
    // preference to register.
    if (const auto request = fServiceRequestsDatabase->getServiceRequest(ticket)) {
        if (!fSolutionProvider.registerForComputationType(ticket, request->request.computation_preference)) {
            generalLog().error("Failed to register computation type.");
        }
    }
}

// deny() calls this with fMutex held and the invalidation case without it, so nothing in here may
// lock fMutex, which is not recursive. Cancelled tells the solution provider that the ticket is
// finished, unlike the Stopped of rangingStopRoutine().
void LumoServiceProvider::serviceCancelRoutine(Ticket ticket) {
    generalLog().notice("[LumoServiceProvider] serviceCancelRoutine for ticket ID %d", ticket);
    fServiceRequestsDatabase->deleteServiceRequest(ticket);
    fSolutionProvider.notifyServiceCancelOrStop(ticket, LumoSolutionProvider::TicketEnd::Cancelled);
}

void LumoServiceProvider::rangingStartRoutine(Ticket ticket) {
    generalLog().notice("[LumoServiceProvider] rangingStartRoutine for ticket ID %d", ticket);
    // The regulatory provider is optional and may be null. The ticket plays no part in the
    // refresh; it appears in the log alone.
    if (auto *regulatory = std::get<3>(fProviders)) {
        regulatory->refreshCurrentGeoArea();
    }
}

void LumoServiceProvider::rangingStopRoutine(Ticket ticket) {
    generalLog().notice("[LumoServiceProvider] rangingStopRoutine for ticket ID %d", ticket);
    // The request stays registered and may start again: its preference stays.
    fSolutionProvider.notifyServiceCancelOrStop(ticket, LumoSolutionProvider::TicketEnd::Stopped);
}

void LumoServiceProvider::jobStartRoutine(Ticket ticket) {
    generalLog().notice("[LumoServiceProvider] jobStartRoutine for ticket ID %d", ticket);
}

void LumoServiceProvider::jobStopRoutine(Ticket ticket) {
    generalLog().notice("[LumoServiceProvider] jobStopRoutine for ticket ID %d", ticket);
}

// Boot and AOPJobsReset are passed on as resets and leave fState alone. Ready, Error and SystemOff
// set a new state and report it.
void LumoServiceProvider::_handleInfrastructureEvent(LumoInfrastructureEvent event) {
    if (event == LumoInfrastructureEvent::Unspecified) {
        generalLog().error("[LumoServiceProvider] LumoInfrastructureEvent::Unspecified");
        throw std::runtime_error("[LumoServiceProvider] LumoInfrastructureEvent::Unspecified");
    }
    std::optional<LumoServiceProviderState> newState;
    switch (event) {
    case LumoInfrastructureEvent::Boot:
    case LumoInfrastructureEvent::AOPJobsReset: {
        generalLog().notice("[LumoServiceProvider] LumoInfrastructureEvent::%s", infrastructureEventName(event));
        // Tells the client which reset it was: Boot gives 1 and AOPJobsReset gives 0.
        const int32_t booted = event == LumoInfrastructureEvent::Boot ? 1 : 0;
        postToClient("handleInfrastructureReset",
                     [booted](LumoServiceProviderClient &client) { client.handleInfrastructureReset(booted); });
        return;
    }
    case LumoInfrastructureEvent::Ready:
        newState = LumoServiceProviderState::Ready;
        break;
    case LumoInfrastructureEvent::Error:
        newState = LumoServiceProviderState::Error;
        break;
    case LumoInfrastructureEvent::SystemOff:
        newState = LumoServiceProviderState::Off;
        break;
    default:
        // A number without a case ends here, so newState always holds a value when it is read
        // below.
        return;
    }
    generalLog().notice("[LumoServiceProvider] LumoInfrastructureEvent::%s", infrastructureEventName(event));
    // Set before the client is told, so a client that registers from inside its Ready handler is
    // not refused because of the old state.
    fState = *newState;
    postToClient("handleServiceStatusUpdate", [state = *newState](LumoServiceProviderClient &client) {
        client.handleServiceStatusUpdate(LumoServiceStatusUpdate{state});
    });
}

// --- Regulatory changes ---

void LumoServiceProvider::onRegulatoryConfigurationUpdate() {
    generalLog().notice("LumoServiceProvider::onRegulatoryConfigurationUpdate.");
    auto *regulatory = std::get<3>(fProviders);
    // Without a regulatory provider the list stays empty, which counts as no channel being
    // allowed: the validation then selects every stored request for cancelling.
    std::vector<Lumo::LumoChannelConfig> allowed;
    if (regulatory) {
        allowed = regulatory->getDesignatedRfChannels();
    }
    post("regulatory validation", [this, allowed] { cancelRequestsOnDisallowedChannels(allowed); });
}

// Works in two passes, collecting tickets first and cancelling them afterwards, because
// unregisterForService() looks into the same database that forEachEntry() is still walking. With
// channels 5 and 9 allowed, ticket 3 on channel 9 stays, while ticket 4 on channel 6 is collected
// and cancelled.
void LumoServiceProvider::cancelRequestsOnDisallowedChannels(const std::vector<Lumo::LumoChannelConfig> &allowed) {
    std::vector<Ticket> cancelled;
    fServiceRequestsDatabase->forEachEntry([&](ServiceRequestsDatabase::Entry &entry) {
        const Ticket ticket = entry.internal_request.ticket_id;
        const std::optional<uint8_t> channel = entry.internal_request.request.range_enable_params.rf_channel;
        // Relies on registerForService(), which refuses a request without a channel before it is
        // stored. A new way of inserting requests has to keep that rule.
        OSTRAND_ASSERT_COND(channel.has_value());
        const bool isAllowed = std::any_of(allowed.begin(), allowed.end(), [&](Lumo::LumoChannelConfig c) {
            return static_cast<uint8_t>(c) == *channel;
        });
        if (isAllowed) {
            generalLog().notice(
                "LumoServiceProvider regulatory validation: ticket ID %d, current channel: %d is allowed", ticket,
                *channel);
        } else {
            generalLog().notice("LumoServiceProvider regulatory validation: ticket ID %d is cancled since channel %d "
                                "is no longer allowed.",
                                ticket, *channel);
            cancelled.push_back(ticket);
        }
    });
    for (Ticket ticket : cancelled) {
        // Takes the same path as a cancel by the client, so the entry is not deleted here but when
        // the scheduler's invalidation comes back.
        unregisterForService(ticket);
    }
}

} // namespace lumo
