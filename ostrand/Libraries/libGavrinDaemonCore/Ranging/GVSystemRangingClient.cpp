/*
 * Runs the system's responder job through the same adapter path as other clients. create()
 * connects the object, createSystemJobs() prepares a request and registers it, and the returned
 * ticket is kept to check the statistics that arrive later. Callbacks only check and log; none of
 * them changes the job.
 */
#include "GVSystemRangingClient.h"

#include <string>

#include "GVConfigurationManager.h"
#include "GVP2SConfig.h"
#include "LumoLog.h"
#include "platform/assert.h"

using lumo::generalLog;

namespace {
// Values of lists, as the client library describes them.
template <class T> std::string listDescription(const std::vector<T> &items) {
    // Two items give "(a, b)" and an empty list gives "()".
    std::string text = "(";
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i ? ", " : "") + items[i].description();
    }
    return text + ")";
}
} // namespace

std::shared_ptr<GVSystemRangingClient> GVSystemRangingClient::create(GVRangingManager &rangingManager) {
    // The adapter needs a weak pointer to this object, which exists only once a shared_ptr owns
    // it, so the adapter is made here and not in the constructor. The constructor is private,
    // which rules out make_shared.
    std::shared_ptr<GVSystemRangingClient> client(new GVSystemRangingClient(rangingManager));
    client->fRangingManagerClient =
        std::make_shared<GVRangingManagerClient>(std::weak_ptr<GVRangingClientProtocol>(client));
    rangingManager.connect(client->fRangingManagerClient);
    return client;
}

GVSystemRangingClient::GVSystemRangingClient(GVRangingManager &rangingManager) : fRangingManager(rangingManager) {}

// By now the adapter's weak pointer has expired, so nothing the manager reports while
// disconnecting can reach this half-destroyed object.
GVSystemRangingClient::~GVSystemRangingClient() { fRangingManager.disconnect(fRangingManagerClient); }

void GVSystemRangingClient::createSystemJobs() {
    generalLog().notice("GVSystemRangingClient::createSystemJobs()");
    lumo::LumoServiceRequest request = lumo::defaultPointToShareResponderRequest();
    const std::shared_ptr<GVConfigurationManager> configurationManager = fRangingManager.configurationManager();
    if (!configurationManager) {
        generalLog().error("GVSystemRangingClient: Configuration Manager is nullptr.");
        platform::assertFail("configurationManager", __FILE__, __LINE__, __func__);
    }
    // Without a channel no job is registered and the ticket keeps its value, 0 on a first call.
    if (!configurationManager->assignRfChannel(request)) {
        generalLog().error("GVSystemRangingClient: Failed to prepare Service Request");
        return;
    }
    platform::ErrorValue error;
    if (!GVApplyP2SConfigOptions(request.range_enable_params, "GVSystemRangingClient responder options dict:\n%@",
                                 &error)) {
        // The job still runs, with what the parser wrote.
        generalLog().error("GVSystemRangingClient failed to parse range enable parameters. Error: %@", error);
    }
    if (const auto ticket = fRangingManager.registerForService(fRangingManagerClient, request)) {
        // didReceiveSuperframeStats compares against this ticket. A second registration would
        // overwrite it, and statistics of the first job would then fail that check.
        fP2SResponderTicket = *ticket;
    } else {
        generalLog().error("Failed to register for system job: Point to share responder");
    }
}

void GVSystemRangingClient::didReceiveSuperframeStats(const std::shared_ptr<GVSuperframeStats> &stats) {
    if (!stats) {
        return;
    }
    // The strong reference keeps the record alive for the checks below, whatever happens to the
    // wrapper.
    const std::shared_ptr<const lumo::ResponderSuperframeStats> sharedStats = stats->stats().lock();
    if (!sharedStats) {
        return;
    }
    // The manager routes statistics to the owner of their ticket.
    if (sharedStats->ticketId != fP2SResponderTicket.load()) {
        platform::assertFail("sharedStats->ticket_id == _P2SResponderTicket", __FILE__, __LINE__, __func__);
    }
    // Statuses other than these two pass without a log line.
    switch (sharedStats->event.status) {
    case 0:
        generalLog().notice("P2S Responder: successful cycle.");
        break;
    case 14:
        generalLog().error("P2S Responder MISSED RANGING CYCLE");
        break;
    default:
        break;
    }
}

void GVSystemRangingClient::didFailWithError(const platform::ErrorValue &error) {
    generalLog().error("GVSystemRangingClient error: %@", error);
}

// Empty but required: the adapter makes this call without consulting implementedCallbacks().
void GVSystemRangingClient::rangingServiceDidUpdateState(uint64_t) {}

void GVSystemRangingClient::didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) {
    generalLog().notice("GVSystemRangingClient didReceiveNewSolutions: %s", listDescription(solutions));
}

void GVSystemRangingClient::rangingRequestDidUpdateStatus(uint64_t status) {
    static const char *const kNames[] = {"GVRangingRequestStatusUnknown", "GVRangingRequestStatusDidStart",
                                         "GVRangingRequestStatusStopped", "GVRangingRequestStatusInvalidated"};
    // Keeps the index inside the four names: 2 logs GVRangingRequestStatusStopped, 4 and above log
    // nothing.
    if (status < 4) {
        generalLog().notice("GVSystemRangingClient %s", kNames[status]);
    }
}
