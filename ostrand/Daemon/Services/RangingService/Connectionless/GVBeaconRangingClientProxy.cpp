/*
 * Runs up to two kinds of point-to-share job for one client through a single manager client.
 * startBeaconing registers the initiator job, while the responder job is created when a whitelist
 * is first pushed; each has its own ticket, with 0 meaning none. connectWithClientInfo must come
 * first because it connects the manager client. Solutions coming back are forwarded to the client
 * and also feed a table of first-seen latencies, which stopBeaconing logs and sends to analytics.
 * fSessionLock covers the client info, the start time and that table, and fLock covers the
 * responder ticket.
 */
#include "GVBeaconRangingClientProxy.h"

#include <algorithm>

#include "GVClientProxySupport.h"
#include "GVCommon.h"
#include "GVConfigurationManager.h"
#include "GVP2SConfig.h"
#include "platform/analytics.h"
#include "platform/assert.h"

using lumo::generalLog;

namespace {
constexpr const char *kSendFailedLine = "GVBeaconRanging: actOnRemoteObjectWithBarrierBlock failed. Error: %@";
constexpr const char *kSessionEvent = "com.quenta.ostrand.PointToShareSession";
constexpr const char *kResponderLatencyEvent = "com.quenta.ostrand.PointToShareResponderLatency";
constexpr int32_t kBeaconDescriptorType = 2; // identified by its Bluetooth advertising address
} // namespace

std::shared_ptr<GVBeaconRangingClientProxy>
GVBeaconRangingClientProxy::create(std::shared_ptr<platform::ipc::Connection> connection,
                                   const std::shared_ptr<platform::DispatchQueue> &, GVRangingManager &rangingManager) {
    OSTRAND_PARAMETER_ASSERT(connection, "connection");
    // A private constructor rules out make_shared. The manager client gets a weak pointer to the
    // finished proxy, so the two do not keep each other alive, and that pointer can only be made
    // once the shared_ptr exists.
    std::shared_ptr<GVBeaconRangingClientProxy> proxy(
        new GVBeaconRangingClientProxy(std::move(connection), rangingManager));
    proxy->fRangingManagerClient =
        std::make_shared<GVRangingManagerClient>(std::weak_ptr<GVRangingClientProtocol>(proxy));
    generalLog().notice("GVBeaconRangingClientProxy init");
    return proxy;
}

GVBeaconRangingClientProxy::GVBeaconRangingClientProxy(std::shared_ptr<platform::ipc::Connection> connection,
                                                       GVRangingManager &rangingManager)
    : fRangingManager(rangingManager), fConnWrapper(std::make_unique<GVOBRQMConnection>(std::move(connection))) {}

GVBeaconRangingClientProxy::~GVBeaconRangingClientProxy() {
    // Covers a proxy released without terminate() having been called, so the manager client is
    // disconnected once either way. In a destructor the call resolves to this class's own
    // terminate(), never to an override further down. Weak pointers to the proxy have already
    // expired here.
    if (!fTerminated) {
        terminate();
    }
    fConnWrapper->invalidate();
    generalLog().notice("GVBeaconRangingClientProxy dealloc");
}

void GVBeaconRangingClientProxy::activate() {
    fRangingManager.connect(fRangingManagerClient);
    fRangingManager.probe(fRangingManagerClient);
}

// Leaves the connection open; the destructor invalidates it. Setting fTerminated keeps the
// destructor from disconnecting a second time.
void GVBeaconRangingClientProxy::terminate() {
    fRangingManager.disconnect(fRangingManagerClient);
    fTerminated = true;
}

std::optional<platform::Dictionary> GVBeaconRangingClientProxy::clientInfo() const {
    std::lock_guard<std::mutex> lock(fSessionLock);
    return fClientInfo;
}

// Takes fLock, so it must not be called from createBeaconListenerJob, which runs with that lock
// held.
uint16_t GVBeaconRangingClientProxy::responderTicketId() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fResponderTicketId;
}

// Reads the info through clientInfo(), which takes fSessionLock, so callers must not hold that
// lock.
void GVBeaconRangingClientProxy::logCommand(const char *command) const {
    const std::optional<platform::Dictionary> info = clientInfo();
    generalLog().notice("GVBeaconRanging: RQM command - %s. Process name: %@, pid: %d", command,
                        GVClientProcessName(info), GVClientProcessIdentifier(info));
}

void GVBeaconRangingClientProxy::connectWithClientInfo(const platform::Dictionary &clientInfo) {
    generalLog().notice("GVBeaconRanging: RQM connection created. Process name: %@, pid: %d",
                        GVClientProcessName(clientInfo), GVClientProcessIdentifier(clientInfo));
    GVLogConnectionCredentials("GVBeaconRanging", fConnWrapper->connection());
    {
        std::lock_guard<std::mutex> lock(fSessionLock);
        fClientInfo = clientInfo;
    }
    // Runs after the info is stored and the lock released, so callbacks that follow can take
    // fSessionLock themselves.
    activate();
}

void GVBeaconRangingClientProxy::startBeaconing(int64_t subtype, const platform::Dictionary &options,
                                                GVReplyBlock reply) {
    logCommand("startBeaconing");
    // Point to share is the one subtype supported; another value is answered with 100 and changes
    // nothing. stopBeaconing follows the same rule.
    if (subtype == GVBeaconRangingSubtypePointToShare) {
        enablePTSInitiating(options, reply);
        return;
    }
    reply(false, GVProxyError(100, "Asked to enable unsupported ranging subtype."));
}

void GVBeaconRangingClientProxy::stopBeaconing(int64_t subtype, GVReplyBlock reply) {
    logCommand("stopBeaconing");
    if (subtype == GVBeaconRangingSubtypePointToShare) {
        disablePTSInitiating(reply);
        return;
    }
    reply(false, GVProxyError(100, "Asked to disable unsupported ranging subtype."));
}

void GVBeaconRangingClientProxy::enablePTSInitiating(const platform::Dictionary &, const GVReplyBlock &reply) {
    // The client's options are not read: only the option file tunes the request.
    lumo::LumoServiceRequest request = lumo::defaultPointToShareInitiatorRequest();
    const std::shared_ptr<GVConfigurationManager> configurationManager = fRangingManager.configurationManager();
    if (!configurationManager) {
        reply(false, GVProxyError(999, "Configuration Manager Error."));
        return;
    }
    // The channel and the option file's parameters must both be settled before registerForService
    // below, which receives the finished request. A failure in either step replies with an error
    // and registers nothing.
    if (!configurationManager->assignRfChannel(request)) {
        reply(false, GVProxyError(101, "Failed to prepare service request."));
        return;
    }
    platform::ErrorValue parseError;
    if (!GVApplyP2SConfigOptions(request.range_enable_params, "GVBeaconRangingClientProxy options dict:\n%@",
                                 &parseError)) {
        generalLog().notice("GVBeaconRangingClientProxy failed to parse range enable parameters. Error: %@",
                            parseError);
        reply(false, parseError);
        return;
    }
    const std::optional<uint16_t> ticket = fRangingManager.registerForService(fRangingManagerClient, request);
    if (!ticket) {
        reply(false, GVProxyError(101, "Register for service failed"));
        return;
    }
    fInitiatorTicketId = *ticket;
    reply(true, std::nullopt);
    {
        // A new session restarts the clock and empties the table, so latencies are measured from
        // this start and responders seen in an earlier session count as new.
        std::lock_guard<std::mutex> lock(fSessionLock);
        fInitiationTime = GVCommonGetHostContinuousTimeSec();
        fResponders.clear();
    }
    generalLog().notice("PtsSession, start");
}

void GVBeaconRangingClientProxy::disablePTSInitiating(const GVReplyBlock &reply) {
    std::map<uint64_t, double> responders;
    double duration = 0;
    {
        std::lock_guard<std::mutex> lock(fSessionLock);
        duration = GVCommonGetHostContinuousTimeSec() - fInitiationTime;
        // Swapping moves the entries out and leaves the shared table empty. Logging and analytics
        // then work on the local copy without the lock, and a second stop does not report the same
        // responders again.
        responders.swap(fResponders);
    }
    const int32_t count = static_cast<int32_t>(responders.size());
    generalLog().notice("PtsMetric, session, numOfResponders, %d, sessionDuration, %0.3f", count, duration);
    const std::shared_ptr<platform::Analytics> analytics = platform::analytics();
    analytics->send(kSessionEvent, [&] {
        return platform::Dictionary{{"numOfResponders", platform::Value(count)},
                                    {"sessionDuration", platform::Value(duration)}};
    });
    // One event goes out per responder, each repeating the total. Three responders therefore give
    // one session event and three latency events, all with numOfResponders 3.
    for (const auto &[address, latency] : responders) {
        generalLog().notice("PtsMetric, responderLatency, %0.3f, numOfResponders, %d", latency, count);
        // The capture with an initializer copies latency into the lambda, because C++17 does not
        // allow a structured binding to be captured by name.
        analytics->send(kResponderLatencyEvent, [&, latency = latency] {
            return platform::Dictionary{{"responderLatency", platform::Value(latency)},
                                        {"numOfResponders", platform::Value(count)}};
        });
    }

    const uint16_t ticket = fInitiatorTicketId;
    if (ticket == 0) {
        generalLog().error("No point to share initiator job defined");
        reply(false, GVProxyError(999, "Asked to cancel, but no point to share initiator job defined"));
        return;
    }
    // The ticket is cleared only on success. After a failed unregister it is still there, so the
    // client can call stopBeaconing again.
    if (fRangingManager.unregisterForService(fRangingManagerClient, ticket)) {
        fInitiatorTicketId = 0;
        reply(true, std::nullopt);
        return;
    }
    reply(false, GVProxyError(999, "Unregistering for service failed"));
}

// The caller holds fLock, as this writes fResponderTicketId. The ticket is assigned in the last
// step, so a failure on the way leaves it at 0 and the next whitelist push tries again from the
// start.
bool GVBeaconRangingClientProxy::createBeaconListenerJob(platform::ErrorValue *error) {
    generalLog().notice("GVBeaconRangingClientProxy::createBeaconListenerJob");
    lumo::LumoServiceRequest request = lumo::defaultPointToShareResponderRequest();
    // The error pointer may be null. Returning false from here lets each failing step report and
    // leave in one statement.
    const auto fail = [error](platform::ErrorValue e) {
        if (error) {
            *error = std::move(e);
        }
        return false;
    };
    const std::shared_ptr<GVConfigurationManager> configurationManager = fRangingManager.configurationManager();
    if (!configurationManager) {
        generalLog().error("createBeaconListenerJob: Configuration Manager Error.");
        return fail(GVProxyError(999, "Configuration Manager Error."));
    }
    if (!configurationManager->assignRfChannel(request)) {
        return fail(GVProxyError(101, "Failed to prepare service request."));
    }
    platform::ErrorValue parseError;
    if (!GVApplyP2SConfigOptions(request.range_enable_params, "GVBeaconRangingClientProxy responder options dict:\n%@",
                                 &parseError)) {
        generalLog().notice("GVBeaconRangingClientProxy failed to parse range enable parameters.");
        return fail(parseError);
    }
    const std::optional<uint16_t> ticket = fRangingManager.registerForService(fRangingManagerClient, request);
    if (!ticket) {
        generalLog().notice("GVBeaconRangingClientProxy: Failed to register for job: point to share responder");
        return fail(GVProxyError(101, "Failed to register for job: point to share responder"));
    }
    fResponderTicketId = *ticket;
    return true;
}

std::optional<lumo::LumoDeviceDescriptor> GVBeaconRangingClientProxy::whitelistEntry(const GVRemoteDevice &beacon) {
    // The exact length matters: the array below has this size, and reverse_copy writes as many
    // bytes as the input holds.
    if (!beacon.btAdvAddress || beacon.btAdvAddress->size() != lumo::kBtAdvAddressByteLength) {
        return std::nullopt;
    }
    lumo::LumoDeviceDescriptor entry;
    entry.type = kBeaconDescriptorType;
    std::array<uint8_t, lumo::kBtAdvAddressByteLength> address{};
    // The descriptor takes the address in the opposite byte order from the client's. An input that
    // begins A1 B2 produces an array that ends B2 A1.
    std::reverse_copy(beacon.btAdvAddress->begin(), beacon.btAdvAddress->end(), address.begin());
    entry.bt_adv_address = address;
    return entry;
}

void GVBeaconRangingClientProxy::pushBeaconWhitelist(const std::vector<GVRemoteDevice> &beacons, GVReplyBlock reply) {
    logCommand("pushBeaconWhitelist");
    if (beacons.empty()) {
        reply(false, GVProxyError(106, "Must provide at least one beacon to whitelist."));
        return;
    }
    {
        // The lock spans both the test and the creation, so two pushes at once cannot each
        // register a listener job. Later pushes find the ticket set and reuse the job.
        std::lock_guard<std::mutex> lock(fLock);
        if (fResponderTicketId == 0) {
            generalLog().notice("No beacon listener job defined. Creating.");
            platform::ErrorValue error;
            if (!createBeaconListenerJob(&error)) {
                generalLog().error("Failed to create a beacon listener job.");
                reply(false, error);
                return;
            }
        }
    }
    generalLog().notice("GVBeaconClient: whitelist the following devices: %s", GVListDescription(beacons));
    std::vector<lumo::LumoDeviceDescriptor> entries;
    entries.reserve(beacons.size());
    // Entries are collected in full before the manager sees any. If the second of three beacons
    // has a bad address, the reply is 106 and the first is not pushed either. The listener job
    // made above stays registered for the next push.
    for (const GVRemoteDevice &beacon : beacons) {
        std::optional<lumo::LumoDeviceDescriptor> entry = whitelistEntry(beacon);
        if (!entry) {
            reply(false, GVProxyError(106, "Beacon has invalid BT Adv Address."));
            return;
        }
        entries.push_back(*entry);
    }
    // An absent error means success, so the client gets true with no error, or false with the
    // manager's error passed on unchanged.
    fRangingManager.pushBeaconWhitelist(
        entries, [&reply](const std::optional<platform::ErrorValue> &error) { reply(!error, error); });
}

// Clears the entries only. The listener job and its ticket stay, so a later push does not have to
// create them again.
void GVBeaconRangingClientProxy::clearBeaconWhitelist(GVReplyBlock reply) {
    logCommand("clearBeaconWhitelist");
    fRangingManager.clearBeaconWhitelist(
        [&reply](const std::optional<platform::ErrorValue> &error) { reply(!error, error); });
}

void GVBeaconRangingClientProxy::didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) {
    {
        std::lock_guard<std::mutex> lock(fSessionLock);
        // Read once, so all solutions of one batch are given the same latency.
        const double now = GVCommonGetHostContinuousTimeSec();
        for (const GVLumoSolution &solution : solutions) {
            const double latency = now - fInitiationTime;
            // emplace does not overwrite, so a responder keeps the latency of its first solution.
            // With a start at 100.0 s and solutions from one address at 100.35 s and 101.0 s,
            // 0.350 is logged and stored, and the second solution changes nothing.
            if (fResponders.emplace(solution.macAddr, latency).second) {
                generalLog().notice("PtsSession, responder, %llx, latency, %0.3f", solution.macAddr, latency);
            }
        }
    }
    // Sent after the lock's scope has ended, so a slow client connection does not hold up commands
    // that need fSessionLock.
    GVSendToClient<GVRangingClientProtocol>(*fConnWrapper, kSendFailedLine, [&](GVRangingClientProtocol &client) {
        client.didReceiveNewSolutions(solutions);
    });
}

void GVBeaconRangingClientProxy::didFailWithError(const platform::ErrorValue &error) {
    GVSendToClient<GVRangingClientProtocol>(*fConnWrapper, kSendFailedLine,
                                            [&](GVRangingClientProtocol &client) { client.didFailWithError(error); });
}

void GVBeaconRangingClientProxy::rangingServiceDidUpdateState(uint64_t state) {
    GVSendToClient<GVRangingClientProtocol>(*fConnWrapper, kSendFailedLine, [&](GVRangingClientProtocol &client) {
        client.rangingServiceDidUpdateState(state);
    });
}

// Only forwards the status. Neither ticket changes here, even when the status says a request has
// ended; the initiator's is cleared by stopBeaconing alone.
void GVBeaconRangingClientProxy::rangingRequestDidUpdateStatus(uint64_t status) {
    GVSendToClient<GVRangingClientProtocol>(*fConnWrapper, kSendFailedLine, [&](GVRangingClientProtocol &client) {
        client.rangingRequestDidUpdateStatus(status);
    });
}
