/*
 * Carries one client's commands to the ranging manager for a peer-to-peer session with a single
 * companion, and passes the manager's callbacks back over the connection. connectWithClientInfo
 * has to come first, since it connects the manager client that the later calls name. Configuring
 * then stores the companion and gains a ticket, starting uses both, and stopping ends the ranging
 * but keeps the ticket. fLock covers the client info, the companion and its descriptor, and is
 * released before the manager is called. The ticket and the request flag are used without it, and
 * the started flag is atomic and follows the manager's status reports.
 */
#include "GVCompanionRangingClientProxy.h"

#include <algorithm>

#include "GVClientProxySupport.h"
#include "GVConfigurationManager.h"
#include "GVRangeEnableParameters.h"
#include "platform/assert.h"

using lumo::generalLog;

namespace {
constexpr const char *kSendFailedLine = "GVCompanionRanging: actOnRemoteObjectWithBarrierBlock failed. Error: %@";
constexpr const char *kBadDevice = "Remote device must be GVDeviceTypeCompanion and have a valid UUID.";
constexpr int32_t kCompanionDescriptorType = 3;
constexpr size_t kUUIDLength = 16;

// Passing this check is what allows callers to dereference device.UUID, as start and stop do. A
// UUID of any length but 16 bytes is refused, so peerDescriptorFor never has to cut or pad one
// that came through here.
bool isCompanion(const GVRemoteDevice &device) {
    return device.deviceType == GVDeviceTypeCompanion && device.UUID && device.UUID->size() == kUUIDLength;
}
} // namespace

std::shared_ptr<GVCompanionRangingClientProxy>
GVCompanionRangingClientProxy::create(std::shared_ptr<platform::ipc::Connection> connection,
                                      const std::shared_ptr<platform::DispatchQueue> &queue,
                                      GVRangingManager &rangingManager) {
    OSTRAND_PARAMETER_ASSERT(connection, "connection");
    OSTRAND_PARAMETER_ASSERT(queue, "queue");
    // The constructor is private, so make_shared cannot reach it. The manager client is made in a
    // second step because it needs a weak pointer to the proxy, which exists only once a
    // shared_ptr owns it. A strong pointer there would form a cycle, as the proxy owns the manager
    // client.
    std::shared_ptr<GVCompanionRangingClientProxy> proxy(
        new GVCompanionRangingClientProxy(std::move(connection), rangingManager));
    proxy->fRangingManagerClient =
        std::make_shared<GVRangingManagerClient>(std::weak_ptr<GVRangingClientProtocol>(proxy));
    generalLog().notice("GVCompanionRangingClientProxy init");
    return proxy;
}

GVCompanionRangingClientProxy::GVCompanionRangingClientProxy(std::shared_ptr<platform::ipc::Connection> connection,
                                                             GVRangingManager &rangingManager)
    : fRangingManager(rangingManager), fConnWrapper(std::make_unique<GVOBRQMConnection>(std::move(connection))) {}

GVCompanionRangingClientProxy::~GVCompanionRangingClientProxy() {
    generalLog().notice("GVCompanionRangingClientProxy dealloc");
}

void GVCompanionRangingClientProxy::activate() {
    fRangingManager.connect(fRangingManagerClient);
    fRangingManager.probe(fRangingManagerClient);
}

void GVCompanionRangingClientProxy::terminate() {
    teardownCompanionRangingSession();
    fRangingManager.disconnect(fRangingManagerClient);
    fConnWrapper->invalidate();
}

// Logs the companion if one was ever configured. The stored fields and the ticket are left as they
// are.
void GVCompanionRangingClientProxy::teardownCompanionRangingSession() {
    std::lock_guard<std::mutex> lock(fLock);
    if (fCompanion) {
        generalLog().notice("Tearing down companion ranging session. Companion: %@", *fCompanion);
    }
}

std::optional<platform::Dictionary> GVCompanionRangingClientProxy::clientInfo() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fClientInfo;
}

std::optional<lumo::LumoDeviceDescriptor> GVCompanionRangingClientProxy::peerDescriptor() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fPeerDescriptor;
}

// Goes through clientInfo(), which takes fLock. The mutex is not recursive, so this must not be
// called with fLock held.
void GVCompanionRangingClientProxy::logCommand(const char *command) const {
    const std::optional<platform::Dictionary> info = clientInfo();
    generalLog().notice("GVCompanionRanging: RQM command - %s. Process name: %@, pid: %d", command,
                        GVClientProcessName(info), GVClientProcessIdentifier(info));
}

void GVCompanionRangingClientProxy::connectWithClientInfo(const platform::Dictionary &clientInfo) {
    generalLog().notice("GVCompanionRanging: RQM connection created. Process name: %@, pid: %d",
                        GVClientProcessName(clientInfo), GVClientProcessIdentifier(clientInfo));
    // The info is stored in its own scope before activate() runs, so it is in place for any
    // callback that follows, and the manager is entered without fLock.
    GVLogConnectionCredentials("GVCompanionRanging", fConnWrapper->connection());
    {
        std::lock_guard<std::mutex> lock(fLock);
        fClientInfo = clientInfo;
    }
    activate();
}

// Both arrays start zeroed and the copies are bounded by the shorter side, so any input length is
// accepted. A 6-byte MAC address leaves the last two of the 8 bytes zero, and a 10-byte one loses
// its last two. A missing UUID or address still yields a descriptor, with zeros in that field.
lumo::LumoDeviceDescriptor GVCompanionRangingClientProxy::peerDescriptorFor(const GVRemoteDevice &companion) {
    lumo::LumoDeviceDescriptor descriptor;
    descriptor.type = kCompanionDescriptorType;
    std::array<uint8_t, 16> uuid{};
    if (companion.UUID) {
        std::copy_n(companion.UUID->begin(), std::min(companion.UUID->size(), uuid.size()), uuid.begin());
    }
    descriptor.uuid = uuid;
    std::array<uint8_t, 8> address{};
    if (companion.lumoMACAddress) {
        std::copy_n(companion.lumoMACAddress->begin(), std::min(companion.lumoMACAddress->size(), address.size()),
                    address.begin());
    }
    descriptor.lumo_mac_address = address;
    return descriptor;
}

void GVCompanionRangingClientProxy::configureForCompanionRanging(const GVRemoteDevice &remoteDevice,
                                                                 const platform::Dictionary &options,
                                                                 GVReplyBlock reply) {
    // Empty options become null, so the overload below skips parsing and the request keeps its
    // default range parameters.
    configureForCompanionRanging(remoteDevice, options.empty() ? nullptr : &options, reply);
}

void GVCompanionRangingClientProxy::configureForCompanionRanging(const GVRemoteDevice &remoteDevice,
                                                                 const platform::Dictionary *options,
                                                                 const GVReplyBlock &reply) {
    logCommand("configureForCompanionRanging");
    // One proxy holds one job at a time, so configuring again replaces the earlier one. This
    // happens before the new device is checked: a call refused further down has still ended the
    // old job. If unregistering itself fails, the ticket is kept and a later configure tries
    // again.
    if (fP2pServiceId != 0) {
        if (!fRangingManager.unregisterForService(fRangingManagerClient, fP2pServiceId)) {
            reply(false, GVProxyError(999, "Failed to override P2P job."));
            return;
        }
        // The old job is gone: a failure below must not leave its ticket to be unregistered again.
        fP2pServiceId = 0;
    }
    if (!isCompanion(remoteDevice)) {
        reply(false, GVProxyError(100, kBadDevice));
        return;
    }
    const lumo::LumoDeviceDescriptor descriptor = peerDescriptorFor(remoteDevice);
    {
        // Stored before the request is registered, so they stay set if a later step fails. A start
        // for the same device then passes the UUID checks and is refused with 102 because the
        // ticket is still 0.
        std::lock_guard<std::mutex> lock(fLock);
        fCompanion = remoteDevice;
        fPeerDescriptor = descriptor;
    }
    lumo::LumoServiceRequest request = lumo::defaultCompanionRequest(descriptor);
    const std::shared_ptr<GVConfigurationManager> configurationManager = fRangingManager.configurationManager();
    if (!configurationManager) {
        reply(false, GVProxyError(999, "Configuration Manager Error."));
        return;
    }
    if (!configurationManager->assignRfChannel(request)) {
        reply(false, GVProxyError(101, "Failed to prepare service request."));
        return;
    }
    if (options) {
        platform::ErrorValue error;
        // Parsed into the parameters the default request already carries. This must come before
        // registerForService, which is handed the finished request.
        if (!GVParseRangeEnableParameters(options, request.range_enable_params, &error)) {
            generalLog().error("GVCompanionRangingClientProxy failed to parse range enable parameters. Error: %@",
                               error);
            reply(false, error);
            return;
        }
    }
    const std::optional<uint16_t> ticket = fRangingManager.registerForService(fRangingManagerClient, request);
    if (!ticket) {
        reply(false, GVProxyError(999, "Register for service failed"));
        return;
    }
    // Zero stands for no job throughout this class, so the ticket is stored only once the manager
    // has granted one.
    fP2pServiceId = *ticket;
    reply(true, std::nullopt);
}

// The options dictionary is ignored here; tuning belongs to configuring. Three checks run in
// order: a malformed device or no stored descriptor gives 100, a UUID other than the configured
// one gives 100, and a missing ticket gives 102.
void GVCompanionRangingClientProxy::startCompanionRanging(const GVRemoteDevice &remoteDevice,
                                                          const platform::Dictionary &, GVReplyBlock reply) {
    logCommand("startCompanionRanging");
    std::optional<GVRemoteDevice> companion;
    std::optional<lumo::LumoDeviceDescriptor> descriptor;
    {
        // Copies are taken so that the replies and the manager call below run without the lock.
        std::lock_guard<std::mutex> lock(fLock);
        companion = fCompanion;
        descriptor = fPeerDescriptor;
    }
    if (!isCompanion(remoteDevice) || !descriptor) {
        reply(false, GVProxyError(100, kBadDevice));
        return;
    }
    // Only the UUID is compared. A device with the same UUID but another MAC address is accepted,
    // and ranging uses the descriptor stored at configuration.
    if (!companion || remoteDevice.UUID != companion->UUID) {
        reply(false, GVProxyError(100, "Asked to start ranging with a companion with a different UUID than the one "
                                       "configured for ranging."));
        return;
    }
    if (fP2pServiceId == 0) {
        reply(false, GVProxyError(102, "Asked to start ranging with invalid ticket id. Was ranging configured first?"));
        return;
    }
    lumo::LumoStartRangingOptions options;
    options.peer = descriptor;
    options.start_time_ticks = 0;
    options.start_param = 0;
    options.start_time_base = 1;
    if (!fRangingManager.startUserTriggeredRanging(fRangingManagerClient, fP2pServiceId, options)) {
        reply(false, GVProxyError(102, "Initate user triggered ranging failed"));
        return;
    }
    // Set only after the manager accepts the start. It records that the client asked;
    // fRangingStarted changes later, when the status callback reports that ranging runs.
    fRangingRequested = true;
    commandCompanionToStartRanging(*remoteDevice.UUID);
    reply(true, std::nullopt);
}

void GVCompanionRangingClientProxy::stopCompanionRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) {
    logCommand("stopCompanionRanging");
    if (!isCompanion(remoteDevice) || !peerDescriptor()) {
        reply(false, GVProxyError(100, kBadDevice));
        return;
    }
    if (!fRangingRequested) {
        reply(false, GVProxyError(999, "Stop ranging command before a start ranging command."));
        return;
    }
    // Cleared before the local stop and not restored if that fails, so another stop is answered
    // with 999 until a new start succeeds.
    fRangingRequested = false;
    commandCompanionToStopRanging(*remoteDevice.UUID);
    platform::ErrorValue error;
    if (stopLocalRanging(&error)) {
        reply(true, std::nullopt);
    } else {
        reply(false, error);
    }
}

// Returns true when nothing is left running, which includes the case where ranging was never
// reported as started. The ticket survives a stop, so the client can start again without
// configuring. Having no ticket at all counts as a failure and gives 103 with the reason attached.
bool GVCompanionRangingClientProxy::stopLocalRanging(platform::ErrorValue *error) {
    // The error pointer may be null, in which case only the false result tells of the failure.
    const auto fail = [error](const char *reason) {
        if (error) {
            *error = GVProxyError(103, "Failed to stop ranging", std::string(reason));
        }
        return false;
    };
    if (fP2pServiceId == 0) {
        return fail("No service request.");
    }
    if (!fRangingStarted) {
        return true; // nothing runs
    }
    if (fRangingManager.stopRanging(fRangingManagerClient, fP2pServiceId)) {
        return true;
    }
    return fail("Stop ranging failed.");
}

void GVCompanionRangingClientProxy::commandCompanionToStartRanging(const platform::Data &) {}

void GVCompanionRangingClientProxy::commandCompanionToStopRanging(const platform::Data &) {}

void GVCompanionRangingClientProxy::didFailWithError(const platform::ErrorValue &error) {
    GVSendToClient<GVRangingClientProtocol>(*fConnWrapper, kSendFailedLine,
                                            [&](GVRangingClientProtocol &client) { client.didFailWithError(error); });
}

void GVCompanionRangingClientProxy::didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) {
    GVSendToClient<GVRangingClientProtocol>(*fConnWrapper, kSendFailedLine, [&](GVRangingClientProtocol &client) {
        client.didReceiveNewSolutions(solutions);
    });
}

void GVCompanionRangingClientProxy::rangingServiceDidUpdateState(uint64_t state) {
    GVSendToClient<GVRangingClientProtocol>(*fConnWrapper, kSendFailedLine, [&](GVRangingClientProtocol &client) {
        client.rangingServiceDidUpdateState(state);
    });
}

void GVCompanionRangingClientProxy::rangingRequestDidUpdateStatus(uint64_t status) {
    // Only these four statuses move the flag, which stopLocalRanging reads to decide whether the
    // manager must be called. Any other status leaves it alone. The status is sent to the client
    // in every case.
    if (status == GVRangingRequestStatusRangingDidStart) {
        fRangingStarted = true;
    } else if (status == GVRangingRequestStatusUnknown || status == GVRangingRequestStatusRangingStopped ||
               status == GVRangingRequestStatusRequestInvalidated) {
        fRangingStarted = false;
    }
    GVSendToClient<GVRangingClientProtocol>(*fConnWrapper, kSendFailedLine, [&](GVRangingClientProtocol &client) {
        client.rangingRequestDidUpdateStatus(status);
    });
}

void GVCompanionRangingClientProxy::remoteDevice(const GVRemoteDevice &device, int64_t state) {
    GVSendToClient<GVRangingClientProtocol>(
        *fConnWrapper, kSendFailedLine, [&](GVRangingClientProtocol &client) { client.remoteDevice(device, state); });
}
