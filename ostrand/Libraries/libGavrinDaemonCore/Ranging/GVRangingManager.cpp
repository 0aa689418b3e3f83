#include "GVRangingManager.h"

#include <stdexcept>

#include "GVErrors.h"
#include "GVUtilities.h"
#include "LumoLog.h"
#include "platform/analytics.h"
#include "platform/assert.h"

using lumo::generalLog;
using lumo::LumoServiceRequestStatus;

namespace {

struct OperationTexts {
    const char *expired;
    const char *noRequests;
    const char *invalidTicketLog;
    const char *invalidTicketError;
    const char *failure;
};

std::string errorMessage(const lumo::LumoServiceResult &result) {
    return result.error ? result.error->message : std::string();
}

int64_t errorCode(const lumo::LumoServiceResult &result) { return result.error ? result.error->code : 1000; }

bool succeeded(const lumo::LumoServiceResult &result) {
    const bool *value = std::get_if<bool>(&result.value);
    return value != nullptr && *value;
}

} // namespace

GVRangingManager::GVRangingManager(const GVRangingStackFactory &makeStack)
    : fErrorHandler([this](const std::optional<platform::ErrorValue> &error) { defaultErrorHandler(error); }) {
    fStack = makeStack(*this);
    OSTRAND_ASSERT_COND(fStack != nullptr);
    generalLog().notice("GVRangingManager construction");
    if (GVIsSupportedPlatform()) {
        fStack->start();
    } else {
        generalLog().notice("GVRangingManager: Not a supported platform.");
    }
}

GVRangingManager::~GVRangingManager() {
    generalLog().notice("~GVRangingManager");
    // The stack goes first: nothing it still has queued can reach the registry after that.
    fStack.reset();
}

void GVRangingManager::defaultErrorHandler(const std::optional<platform::ErrorValue> &error) {
    if (error) {
        generalLog().error("GVRangingManager::defaultErrorHandler %s", error->localizedDescription().value_or(""));
    }
    throw std::runtime_error("GVRangingManager::defaultErrorHandler");
}

void GVRangingManager::setSystemErrorHandler(ErrorHandler handler) {
    OSTRAND_ASSERT_COND(handler != nullptr);
    fErrorHandler = std::move(handler);
}

void GVRangingManager::connect(const ClientPtr &client) {
    generalLog().debug("connect called");
    if (!client) {
        generalLog().error("Caller to connect() has expired");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fConnectedClients.insert(client);
}

void GVRangingManager::disconnect(const ClientPtr &client) {
    generalLog().debug("disconnect called");
    if (!client) {
        generalLog().error("Caller to disconnect() has expired");
        return;
    }
    cleanupAfterClientDisconnection(ClientPtr(client));
}

void GVRangingManager::probe(const WeakClient &weak) {
    const ClientPtr client = weak.lock();
    if (!client) {
        generalLog().error("Caller to probe has expired");
        return;
    }
    client->rangingServiceDidUpdateState(lumo::LumoServiceStatusUpdate{fStack->state()});
}

void GVRangingManager::cleanupAfterClientDisconnection(const ClientPtr &client) {
    generalLog().debug("cleanupAfterClientDisconnection called");
    if (!client) {
        generalLog().error("cleanupAfterClientDisconnection but client is nullptr");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (fConnectedClients.erase(client) > 0) {
        generalLog().notice("Cleanup: removed from client record");
    }
    const auto entry = fClientToRequestsMap.find(client);
    if (entry == fClientToRequestsMap.end()) {
        generalLog().notice("Cleanup: no requests found for client %p", static_cast<const void *>(client.get()));
        return;
    }
    const std::set<Ticket> tickets = entry->second;
    for (const Ticket ticket : tickets) {
        const lumo::LumoServiceResult result = fStack->unregisterForService(ticket);
        if (!succeeded(result)) {
            generalLog().error("Cleanup: Failed to unregister for service with ticket: %d. Error: %s", ticket,
                               errorMessage(result));
            speculativeCleanup(ticket);
        }
    }
    fClientToRequestsMap.erase(client);
}

std::optional<GVRangingManager::Ticket> GVRangingManager::registerForService(const WeakClient &weak,
                                                                             const lumo::LumoServiceRequest &request) {
    const ClientPtr client = weak.lock();
    if (!client) {
        generalLog().error("Caller to registerForService has expired");
        return std::nullopt;
    }
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const lumo::LumoServiceResult result = fStack->registerForService(request);
    const auto *stored = std::get_if<lumo::LumoServiceRequestInternal>(&result.value);
    if (stored == nullptr) {
        const std::string message = errorMessage(result);
        generalLog().error("Failed to place service request: %s", message);
        client->didFailWithError(errorCode(result), message);
        return std::nullopt;
    }
    const Ticket ticket = stored->ticket_id;
    fClientToRequestsMap[client].insert(ticket);
    const auto held = fRequestToClientMap.find(ticket);
    if (held != fRequestToClientMap.end()) {
        generalLog().error("fRequestToClientMap.find(ticketId (%d)) != fRequestToClientMap.end()", ticket);
        for (const auto &[t, owner] : fRequestToClientMap) {
            generalLog().error("fRequestToClientMap contains ticket Id: %d", t);
        }
        // The service provider handed the ticket out again before its earlier holder's
        // invalidation arrived: the ticket is the new client's, and that invalidation, when it
        // comes, must take nothing from it.
        if (held->second != client) {
            const auto earlier = fClientToRequestsMap.find(held->second);
            if (earlier != fClientToRequestsMap.end()) {
                earlier->second.erase(ticket);
            }
            ++fStaleInvalidations[ticket];
        }
    }
    fRequestToClientMap[ticket] = client;
    return ticket;
}

bool GVRangingManager::unregisterForService(const WeakClient &client, Ticket ticket) {
    generalLog().notice("unregisterForService with ticket id: %d", ticket);
    return ticketOperation(Operation::Unregister, client, ticket, nullptr);
}

bool GVRangingManager::startUserTriggeredRanging(const WeakClient &client, Ticket ticket,
                                                 const lumo::LumoStartRangingOptions &options) {
    return ticketOperation(Operation::Start, client, ticket, &options);
}

bool GVRangingManager::stopRanging(const WeakClient &client, Ticket ticket) {
    return ticketOperation(Operation::Stop, client, ticket, nullptr);
}

bool GVRangingManager::ticketOperation(Operation operation, const WeakClient &weak, Ticket ticket,
                                       const lumo::LumoStartRangingOptions *options) {
    static constexpr OperationTexts kUnregister{"Caller to unregisterForService has expired",
                                                "Client asked to cancel service, but has no registered requests.",
                                                "Client asked to cancel service with invalid ticket id.",
                                                "Client asked to cancel service with invalid ticket id.",
                                                "Failed to unregister for service. Ticket ID: %d. Error: %s"};
    static constexpr OperationTexts kStart{"Caller to startUserTriggeredRanging has expired",
                                           "Client asked to trigger service, but has no registered requests.",
                                           "Client asked to trigger service with invalid ticket id %d.",
                                           "Client asked to trigger service with invalid ticket id.",
                                           "Failed to trigger ranging. Ticket ID: %d. Error: %s"};
    static constexpr OperationTexts kStop{
        "Caller to stopRanging has expired", "Client asked to stop service, but has no registered requests.",
        "Client asked to stop service with invalid ticket id.", "Client asked to stop service with invalid ticket id.",
        "Failed to stop ranging. Ticket ID: %d. Error: %s"};
    const OperationTexts &texts = operation == Operation::Unregister ? kUnregister
                                  : operation == Operation::Start    ? kStart
                                                                     : kStop;

    const ClientPtr client = weak.lock();
    if (!client) {
        generalLog().error("%s", texts.expired);
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const auto entry = fClientToRequestsMap.find(client);
    if (entry == fClientToRequestsMap.end()) {
        generalLog().error("%s", texts.noRequests);
        client->didFailWithError(113, texts.noRequests);
        return false;
    }
    if (entry->second.count(ticket) == 0) {
        if (operation == Operation::Start) {
            generalLog().error(texts.invalidTicketLog, ticket);
        } else {
            generalLog().error("%s", texts.invalidTicketLog);
        }
        client->didFailWithError(108, texts.invalidTicketError);
        return false;
    }
    const lumo::LumoServiceResult result = operation == Operation::Unregister ? fStack->unregisterForService(ticket)
                                           : operation == Operation::Start
                                               ? fStack->sendUserTriggerStart(ticket, *options)
                                               : fStack->sendUserTriggerStop(ticket);
    if (succeeded(result)) {
        return true;
    }
    const std::string message = errorMessage(result);
    generalLog().error(texts.failure, ticket, message);
    client->didFailWithError(errorCode(result), message);
    return false;
}

void GVRangingManager::handleServiceResponse(const lumo::LumoServiceResponse &response) {
    using Type = lumo::LumoServiceResponse::Type;
    switch (response.type) {
    case Type::Solution:
        OSTRAND_ASSERT_COND(response.lumo_solution.has_value());
        forwardSolutionToClient(*response.lumo_solution);
        return;
    case Type::StatusUpdate:
        OSTRAND_ASSERT_COND(response.status_update.has_value());
        if (takeStaleInvalidation(*response.status_update)) {
            return;
        }
        handlePossibleRequestInvalidation(*response.status_update);
        forwardStatusUpdateToClient(*response.status_update);
        return;
    case Type::Unspecified:
        throw std::runtime_error("GVRangingService got unspecified service response");
    }
}

namespace {

bool isInvalidation(LumoServiceRequestStatus status) {
    return status == LumoServiceRequestStatus::RequestInvalidated ||
           status == LumoServiceRequestStatus::InvalidServiceRequest_Internal ||
           status == LumoServiceRequestStatus::ServiceDenied_Internal ||
           status == LumoServiceRequestStatus::NewServiceRequestDenied_Internal;
}

} // namespace

bool GVRangingManager::takeStaleInvalidation(const lumo::LumoServiceRequestStatusUpdate &update) {
    if (!isInvalidation(update.status)) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const auto stale = fStaleInvalidations.find(update.ticket_id);
    if (stale == fStaleInvalidations.end()) {
        return false;
    }
    if (--stale->second == 0) {
        fStaleInvalidations.erase(stale);
    }
    generalLog().notice("GVRangingManager: %s of ticket %d was its earlier holder's; the ticket stays registered",
                        lumo::toString(update.status), update.ticket_id);
    return true;
}

void GVRangingManager::handlePossibleRequestInvalidation(const lumo::LumoServiceRequestStatusUpdate &update) {
    if (!isInvalidation(update.status)) {
        return;
    }
    generalLog().notice("GVRangingManager::handlePossibleRequestInvalidation - %s", lumo::toString(update.status));
    speculativeCleanup(update.ticket_id);
}

void GVRangingManager::speculativeCleanup(Ticket ticket) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const auto held = fRequestToClientMap.find(ticket);
    if (held == fRequestToClientMap.end()) {
        generalLog().notice("Speculative Cleanup: no request found with ticket: %d", ticket);
        return;
    }
    const ClientPtr owner = held->second;
    if (!owner) {
        generalLog().error("Speculative Cleanup: nullptr client for ticket: %d", ticket);
    } else {
        const auto entry = fClientToRequestsMap.find(owner);
        if (entry == fClientToRequestsMap.end()) {
            generalLog().debug("Speculative Cleanup: no requests for client %p.",
                               static_cast<const void *>(owner.get()));
        } else if (entry->second.count(ticket) > 0) {
            entry->second.erase(ticket);
        } else {
            fClientToRequestsMap.erase(entry);
        }
    }
    generalLog().notice("GVRangingManager: Speculative Cleanup - erasing ticketId (%d) from fRequestToClientMap",
                        ticket);
    fRequestToClientMap.erase(ticket);
}

void GVRangingManager::forwardStatusUpdateToClient(const lumo::LumoServiceRequestStatusUpdate &update) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const auto held = fRequestToClientMap.find(update.ticket_id);
    if (held == fRequestToClientMap.end()) {
        generalLog().notice("Received service request status update, but no client registered for ticket_id %d",
                            update.ticket_id);
        return;
    }
    if (!held->second) {
        generalLog().error("Received service request status update, but nullptr client. Ticket_id %d",
                           update.ticket_id);
        return;
    }
    held->second->rangingRequestDidUpdateStatus(update);
}

void GVRangingManager::forwardSolutionToClient(const lumo::LumoSolution &solution) {
    platform::trace(kTraceSolutionStart);
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const auto held = fRequestToClientMap.find(solution.ticket_id);
    if (held == fRequestToClientMap.end()) {
        generalLog().notice("Received solution, but no client registered for ticket_id %d", solution.ticket_id);
        return;
    }
    if (!held->second) {
        generalLog().error("Received solution, but nullptr client. Ticket_id %d", solution.ticket_id);
        return;
    }
    held->second->toRQMCompatibleType(solution);
    platform::trace(kTraceSolutionDelivered);
}

void GVRangingManager::handleServiceStatusUpdate(const lumo::LumoServiceStatusUpdate &update) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    for (const ClientPtr &connected : fConnectedClients) {
        const ClientPtr client = connected;
        if (client) {
            client->rangingServiceDidUpdateState(update);
        }
    }
}

void GVRangingManager::handleInfrastructureReset(int32_t) {}

void GVRangingManager::pushRangeTimestampEvent(const lumo::RangeTimestampEvent &event) {
    fStack->pushRangeTimestampEvent(event);
}

void GVRangingManager::pushBeaconWhitelist(const std::vector<lumo::LumoDeviceDescriptor> &beacons,
                                           const Completion &completion) {
    OSTRAND_ASSERT_COND(completion != nullptr);
    generalLog().notice("GVRangingManager::pushBeaconWhitelist ++");
    if (beacons.empty()) {
        completion(GVCreateError(
            107, platform::Dictionary{
                     {kGVLocalizedDescriptionKey, platform::Value(std::string("Failed to push beacon whitelist."))},
                     {kGVLocalizedFailureReasonKey,
                      platform::Value(std::string("To whitelist, must specify at least one beacon."))}}));
        return;
    }
    std::optional<platform::ErrorValue> error;
    if (fStack->pushBeaconWhitelist(beacons, &error)) {
        completion(std::nullopt);
        return;
    }
    generalLog().error("GVRangingManager: Failed to push beacon whitelist.");
    completion(error);
}

void GVRangingManager::clearBeaconWhitelist(const Completion &completion) {
    OSTRAND_ASSERT_COND(completion != nullptr);
    std::optional<platform::ErrorValue> error;
    if (fStack->pushBeaconWhitelist({}, &error)) {
        completion(std::nullopt);
        return;
    }
    generalLog().error("GVRangingManager: Failed to clear beacon whitelist.");
    completion(error);
}

bool GVRangingManager::getChipInfo(Lumo::LumoChipInfo &info) { return fStack->getChipInfo(info); }

std::unique_ptr<platform::Value> GVRangingManager::getPreflightInfo() { return fStack->getPreflightInfo(); }

bool GVRangingManager::hasFailedLumoUpdate() { return fStack->hasFailedLumoUpdate(); }

std::optional<Lumo::HelloResponse> GVRangingManager::sendHelloSync(int64_t timeoutMs) {
    return fStack->sendHelloSync(timeoutMs);
}

std::optional<Lumo::GetPowerStatsResponse> GVRangingManager::getPowerStats(int64_t timeoutMs) {
    return fStack->getPowerStats(timeoutMs);
}

bool GVRangingManager::triggerLogCollection(Lumo::LogDumpReason reason, const std::string &text) {
    generalLog().notice("[Diagnostics] Client triggered log collection. Type: %s, Reason: %s",
                        Lumo::logDumpReasonToString(reason), text);
    return fStack->triggerLogCollection(reason, text);
}

std::shared_ptr<GVConfigurationManager> GVRangingManager::configurationManager() {
    return fStack->configurationManager();
}
