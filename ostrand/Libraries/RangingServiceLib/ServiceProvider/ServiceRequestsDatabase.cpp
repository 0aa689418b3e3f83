/*
 * Keeps registered requests in a table keyed by ticket, hands out the tickets and answers
 * questions about which requests are active. An entry starts Inactive, changes state through its
 * ticket and stays until it is deleted. One mutex guards the table and is taken anew for each
 * operation, so a result describes the moment of the call and may be outdated once it returns.
 * Lookups return copies, while callbacks work on the entries themselves with the mutex held.
 */
#include "ServiceProvider/ServiceRequestsDatabase.h"

#include <limits>

#include "LumoLog.h"

namespace lumo {

using serviceattributes::MacMode;
using serviceattributes::Role;
using serviceattributes::Ticket;

ServiceRequestsDatabase::ServiceRequestsDatabase() { fEntries.max_load_factor(1.0f); }

std::optional<LumoServiceRequestInternal>
ServiceRequestsDatabase::insertServiceRequest(const LumoServiceRequest &request) {
    std::lock_guard<std::mutex> lock(fMutex);
    // Ticket 0 stands for system commands, and the low 16 bits of the counter come round to
    // tickets still registered; move on to the next free value, at most one full round.
    for (uint32_t attempt = 0; attempt <= std::numeric_limits<Ticket>::max(); ++attempt) {
        // The cast keeps the low 16 bits: counter value 65536 gives ticket 0 and is skipped, and
        // 65537 gives ticket 1, used if it is free. The attempt counter is wider than a ticket so
        // that the loop's bound can be passed and the loop can end.
        const auto ticket = static_cast<Ticket>(fTicketCounter.fetch_add(1));
        if (ticket == 0 || fEntries.count(ticket) != 0) {
            continue;
        }
        generalLog().notice("Generated ticket_id for request. ID: %d", ticket);
        LumoServiceRequestInternal internal{ticket, request, std::nullopt};
        // The table gets its own copy, so later changes to the entry do not show in the request
        // returned here.
        fEntries.emplace(ticket, Entry{ServiceRequestState::Inactive, internal});
        return internal;
    }
    // Reached only after a full round without a free value, that is with all 65535 nonzero tickets
    // registered.
    generalLog().error("No free ticket_id for request: %zu requests registered", fEntries.size());
    return std::nullopt;
}

bool ServiceRequestsDatabase::deleteServiceRequest(Ticket ticket) {
    generalLog().notice("deleteServiceRequest for ticket id %d", ticket);
    std::lock_guard<std::mutex> lock(fMutex);
    if (fEntries.erase(ticket) == 0) {
        generalLog().error("Asked to delete service request, but no request found %d", ticket);
        return false;
    }
    // Restarting makes tickets repeat soon: after the last entry is deleted, the next insertion
    // gets ticket 1 again. A ticket kept from before the deletion may then name a different
    // request.
    if (fEntries.empty()) {
        generalLog().notice("Zeroing out ticket_id counter. Last value: %lld", fTicketCounter.load());
        fTicketCounter.store(1);
    }
    return true;
}

// False means only that the ticket is unknown. Setting the state an entry already has returns
// true, just like a real change, and no transition is refused.
bool ServiceRequestsDatabase::updateServiceRequestState(Ticket ticket, ServiceRequestState state) {
    generalLog().notice("updateServiceRequestState for ticket id %d", ticket);
    std::lock_guard<std::mutex> lock(fMutex);
    const auto it = fEntries.find(ticket);
    if (it == fEntries.end()) {
        generalLog().error("Asked to update service request, but no request found %d", ticket);
        return false;
    }
    if (it->second.state == state) {
        generalLog().notice("Asked to update service request to same as current state");
        return true;
    }
    it->second.state = state;
    return true;
}

// State and request are copied under one lock, so they belong together, which two separate lookups
// could not promise.
std::optional<ServiceRequestsDatabase::Entry> ServiceRequestsDatabase::getEntry(Ticket ticket) const {
    std::lock_guard<std::mutex> lock(fMutex);
    const auto it = fEntries.find(ticket);
    if (it == fEntries.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<LumoServiceRequestInternal> ServiceRequestsDatabase::getServiceRequest(Ticket ticket) const {
    std::lock_guard<std::mutex> lock(fMutex);
    const auto it = fEntries.find(ticket);
    if (it == fEntries.end()) {
        return std::nullopt;
    }
    return it->second.internal_request;
}

// The function must not call back into this database, because the mutex is already held and is not
// recursive. It may change the entry in place, but should leave the ticket_id alone, as the
// table's key would not follow, and should not keep the reference after it returns.
bool ServiceRequestsDatabase::applyToEntry(Ticket ticket, const std::function<void(Entry &)> &function) {
    std::lock_guard<std::mutex> lock(fMutex);
    const auto it = fEntries.find(ticket);
    if (it == fEntries.end()) {
        return false;
    }
    function(it->second);
    return true;
}

// The callback runs under the same lock as in applyToEntry, so it cannot delete entries through
// deleteServiceRequest; tickets to be removed have to be collected and deleted after this returns.
void ServiceRequestsDatabase::forEachEntry(const std::function<void(Entry &)> &function) {
    std::lock_guard<std::mutex> lock(fMutex);
    for (auto &[ticket, entry] : fEntries) {
        function(entry);
    }
}

// The predicate also runs with the mutex held and must not call other functions of the database.
uint32_t ServiceRequestsDatabase::countEntries(const std::function<bool(const Entry &)> &predicate) const {
    std::lock_guard<std::mutex> lock(fMutex);
    uint32_t count = 0;
    for (const auto &[ticket, entry] : fEntries) {
        if (predicate(entry)) {
            ++count;
        }
    }
    return count;
}

uint32_t ServiceRequestsDatabase::countActiveServiceRequests() const {
    return countEntries([](const Entry &entry) { return entry.state == ServiceRequestState::Active; });
}

// Only the request's own role counts; the roles of its chained requests are not looked at.
uint32_t ServiceRequestsDatabase::countActiveResponderRoleRequests() const {
    return countEntries([](const Entry &entry) {
        return entry.state == ServiceRequestState::Active && entry.internal_request.request.role == Role::Responder;
    });
}

uint32_t ServiceRequestsDatabase::countActiveInitiatorRoleRequests() const {
    return countEntries([](const Entry &entry) {
        return entry.state == ServiceRequestState::Active && entry.internal_request.request.role == Role::Initiator;
    });
}

uint32_t ServiceRequestsDatabase::countActiveSensorFusionRequests() const {
    generalLog().notice("countActiveSensorFusionRequests called");
    return countEntries([](const Entry &entry) {
        // Both values are worked out before they are combined, so the log line also shows the
        // fusion wish of inactive entries.
        const bool active = entry.state == ServiceRequestState::Active;
        const bool fusion = serviceattributes::wantsSensorFusion(entry.internal_request.request.computation_preference);
        generalLog().notice("Ticket ID %d active: %s, wants sensor fusion: %s", entry.internal_request.ticket_id,
                            active ? "true" : "false", fusion ? "true" : "false");
        return active && fusion;
    });
}

// This count and the active one are taken under separate locks, so a state change in between can
// make their sum differ from the table's size.
uint32_t ServiceRequestsDatabase::countInactiveServiceRequests() const {
    return countEntries([](const Entry &entry) { return entry.state == ServiceRequestState::Inactive; });
}

// The order is that of the table, not of registration.
std::vector<LumoServiceRequestInternal> ServiceRequestsDatabase::getActiveServiceRequests() const {
    std::lock_guard<std::mutex> lock(fMutex);
    std::vector<LumoServiceRequestInternal> active;
    for (const auto &[ticket, entry] : fEntries) {
        if (entry.state == ServiceRequestState::Active) {
            active.push_back(entry.internal_request);
        }
    }
    return active;
}

// Starts from fixed values, which come back unchanged when nothing is Active, and adds a share for
// each Active request. One point-to-share initiator and two peer-to-peer requests add 20 + 3 + 3 =
// 26 cycles with use case 1; a point-to-share responder on top makes that 28 and the use case 1 |
// 2 = 3.
LumoRadioActivity ServiceRequestsDatabase::computeRadioActivity() const {
    std::lock_guard<std::mutex> lock(fMutex);
    LumoRadioActivity activity{200, 3, 0, 0, 0};
    const auto add = [&activity](uint16_t cycles, uint16_t frameFormat, uint16_t useCase) {
        // Cycles add up per request, while the two fields below collect bits, so several requests
        // of one kind set the same bit once. The sum is computed as int and cut back to 16 bits.
        activity.numberOfCycles = static_cast<uint16_t>(activity.numberOfCycles + cycles);
        activity.frameFormat |= frameFormat;
        activity.useCaseNum |= useCase;
    };
    for (const auto &[ticket, entry] : fEntries) {
        if (entry.state != ServiceRequestState::Active) {
            continue;
        }
        const LumoServiceRequest &request = entry.internal_request.request;
        // The role matters only for PointToShare, where any role but these two adds nothing. Modes
        // without a case add nothing either.
        switch (request.mac_mode) {
        case MacMode::PointToShare:
            if (request.role == Role::Initiator) {
                add(20, 1, 1);
            } else if (request.role == Role::Responder) {
                add(2, 1, 2);
            }
            break;
        case MacMode::IB2:
            add(3, 1, 4);
            break;
        case MacMode::PeerToPeer:
            add(3, 1, 1);
            break;
        case MacMode::Jask:
            add(9, 1, 2);
            break;
        default:
            break;
        }
    }
    return activity;
}

} // namespace lumo
