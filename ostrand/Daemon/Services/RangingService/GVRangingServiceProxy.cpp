/*
 * Serves one client connection of the peer-to-peer ranging service, turning its commands into
 * calls on the ranging manager and relaying callbacks to the client. connectWithClientInfo
 * attaches the proxy to the manager, configure registers a job and stores its ticket, and start
 * and stop act on that ticket, failing while it is 0. The ticket and the client information share
 * one mutex, which is released before any manager call. Configure, start and stop each reply
 * exactly once on every path.
 */
#include "GVRangingServiceProxy.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "GVErrors.h"
#include "GVRangeEnableParameters.h"
#include "LumoLog.h"
#include "Regulatory/GVConfigurationManager.h"
#include "platform/assert.h"
#include "platform/client/GVClientKeys.h"

namespace {

using lumo::serviceattributes::MeasurementType;

const platform::log::Channel &log() { return lumo::generalLog(); }

platform::ErrorValue error(int64_t code, const char *description) {
    return GVCreateError(code, platform::Dictionary{{kGVLocalizedDescriptionKey, platform::Value(description)}});
}

// The first 8 bytes of the device's Lumo MAC address, a shorter one zero-filled; none without one.
std::optional<lumo::LumoDeviceDescriptor> peerDescriptor(const GVRemoteDevice &device) {
    if (!device.lumoMACAddress) {
        return std::nullopt;
    }
    // The array starts zeroed and at most 8 bytes are copied. An address of AB CD becomes AB CD 00
    // 00 00 00 00 00, and a 10-byte address loses its last two bytes. An address that is present
    // but empty still yields a descriptor, with all bytes zero.
    std::array<uint8_t, 8> address{};
    std::copy_n(device.lumoMACAddress->begin(), std::min(address.size(), device.lumoMACAddress->size()),
                address.begin());
    lumo::LumoDeviceDescriptor peer;
    peer.type = 1;
    peer.lumo_mac_address = address;
    return peer;
}

// A command without a usable peer touches no job.
bool refuseAbsentDevice(const std::optional<lumo::LumoDeviceDescriptor> &peer, const GVReplyBlock &reply) {
    // A true result means the reply has already been sent, so the caller must return at once or
    // the client would be answered twice.
    if (peer) {
        return false;
    }
    log().error("GVGenericRanging: the remote device has no Lumo MAC address");
    reply(false, GVCreateError(106));
    return true;
}

} // namespace

std::shared_ptr<GVRangingServiceProxy>
GVRangingServiceProxy::create(std::shared_ptr<platform::ipc::Connection> connection,
                              std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager) {
    OSTRAND_PARAMETER_ASSERT(connection, "connection");
    OSTRAND_PARAMETER_ASSERT(queue, "queue");
    // The constructor is private, which rules out make_shared; create is the way to get a proxy,
    // and it finishes the set-up that the constructor cannot do.
    std::shared_ptr<GVRangingServiceProxy> proxy(
        new GVRangingServiceProxy(std::move(connection), std::move(queue), manager));
    // A weak pointer to the proxy can be made only once a shared pointer owns it, so this step has
    // to follow construction. The proxy owns the manager client and hands it just a weak pointer
    // back, which avoids an ownership cycle.
    proxy->fRangingManagerClient =
        std::make_shared<GVRangingManagerClient>(std::weak_ptr<GVRangingClientProtocol>(proxy));
    log().notice("GVRangingServiceProxy init");
    return proxy;
}

GVRangingServiceProxy::GVRangingServiceProxy(std::shared_ptr<platform::ipc::Connection> connection,
                                             std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager)
    : fConnWrapper(std::make_unique<GVOBRQMConnection>(std::move(connection))), fQueue(std::move(queue)),
      fManager(manager) {}

GVRangingServiceProxy::~GVRangingServiceProxy() {
    // Covers a proxy that is dropped without a teardown: its connection is still invalidated and
    // the manager is still told. After an earlier terminate the flag keeps this from happening a
    // second time.
    if (!fTerminated) {
        terminate();
    }
    log().notice("GVRangingServiceProxy dealloc");
}

// Returns a copy made under the lock, so the caller can go on reading it while another thread
// stores new information.
std::optional<platform::Dictionary> GVRangingServiceProxy::clientInfo() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fClientInfo;
}

uint16_t GVRangingServiceProxy::p2pServiceId() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fP2PServiceId;
}

void GVRangingServiceProxy::setP2PServiceId(uint16_t ticket) {
    std::lock_guard<std::mutex> lock(fMutex);
    fP2PServiceId = ticket;
}

namespace {

// The process name and pid the client sent, as the command lines print them.
struct Caller {
    platform::Value name;
    int32_t pid = 0;
};

// Tolerates whatever the client sent. Absent information or a missing key leaves the default name
// and pid 0, and a pid without a 32-bit integer value also becomes 0. The result goes into log
// lines and decides nothing.
Caller callerOf(const std::optional<platform::Dictionary> &info) {
    Caller caller;
    if (info) {
        if (auto it = info->find(GVProcessNameKey); it != info->end()) {
            caller.name = it->second;
        }
        if (auto it = info->find(GVProcessIdentifierKey); it != info->end()) {
            caller.pid = it->second.int32Value().value_or(0);
        }
    }
    return caller;
}

} // namespace

void GVRangingServiceProxy::connectWithClientInfo(const platform::Dictionary &clientInfo) {
    const Caller caller = callerOf(clientInfo);
    log().notice("GVGenericRanging: RQM connection created. Process name: %@, pid: %d", caller.name, caller.pid);
    // What the client says of itself is not what identifies it: the transport's view follows.
    GVLogConnectionCredentials("GVGenericRanging", fConnWrapper->connection());
    {
        // Stored before activate, so clientInfo already has an answer when the manager first hears
        // of this client. The inner scope ends the lock before the manager is called.
        std::lock_guard<std::mutex> lock(fMutex);
        fClientInfo = clientInfo;
    }
    activate();
}

void GVRangingServiceProxy::activate() {
    // The client is connected before it is probed, and both calls pass the same manager client
    // object, which later identifies this connection in register, start, stop and disconnect.
    fManager.connect(fRangingManagerClient);
    fManager.probe(fRangingManagerClient);
}

void GVRangingServiceProxy::terminate() {
    // The connection is cut before the manager is left. The flag set at the end is read only by
    // the destructor, so a second direct call runs both steps again.
    fConnWrapper->invalidate();
    fManager.disconnect(fRangingManagerClient);
    fTerminated = true;
}

// The order of the checks decides what a failure costs. A device without an address leaves the
// earlier job untouched, while a failure after the unregister step leaves the connection with no
// job, so the client must configure again before starting. With ticket 7 stored, a call without a
// role unregisters 7, stores 0 and replies with code 100.
void GVRangingServiceProxy::configureForP2PRanging(const GVRemoteDevice &remoteDevice,
                                                   const platform::Dictionary &options, GVReplyBlock reply) {
    const Caller caller = callerOf(clientInfo());
    log().notice("GVGenericRanging: RQM command - configureForP2PRanging. Process name: %@, pid: %d", caller.name,
                 caller.pid);
    const std::optional<lumo::LumoDeviceDescriptor> peer = peerDescriptor(remoteDevice);
    if (refuseAbsentDevice(peer, reply)) {
        return;
    }

    // A connection has at most one job, so the old one goes before the new one is registered. If
    // the manager refuses, the old ticket stays stored, and start and stop still address that job.
    if (const uint16_t old = p2pServiceId(); old != 0) {
        if (!fManager.unregisterForService(fRangingManagerClient, old)) {
            reply(false, error(105, "Failed to override P2P job."));
            return;
        }
        // The old job is gone: a failure below must not leave its ticket behind.
        setP2PServiceId(0);
    }

    const auto role = options.find(GVP2PArgsRangingRole);
    if (role == options.end() || !role->second.isNumber()) {
        reply(false, error(100, "No session role provided."));
        return;
    }
    // A number without a 32-bit integer value turns into -1, which the next check refuses along
    // with everything except 0 and 1.
    const int32_t roleValue = role->second.int32Value().value_or(-1);
    if (roleValue != 0 && roleValue != 1) {
        reply(false, error(100, "Invalid session role provided."));
        return;
    }

    // Role 0 builds an initiator request and role 1 a responder request. Dereferencing the peer
    // relies on the early return above for a device without an address.
    lumo::LumoServiceRequest request = roleValue == 0 ? lumo::defaultPeerToPeerInitiatorRequest(*peer)
                                                      : lumo::defaultPeerToPeerResponderRequest(*peer);
    const std::shared_ptr<GVConfigurationManager> configuration = fManager.configurationManager();
    if (!configuration) {
        reply(false, error(999, "Configuration Manager Error."));
        return;
    }
    if (!configuration->assignRfChannel(request)) {
        reply(false, error(101, "Failed to prepare service request."));
        return;
    }
    // The parser writes straight into the request, and its own error goes to the client unchanged
    // instead of one of the fixed codes used for the other refusals.
    platform::ErrorValue parseError;
    if (!GVParseRangeEnableParameters(&options, request.range_enable_params, &parseError)) {
        log().error("GVRangingServiceProxy failed to parse range enable parameters. Error: %@", parseError);
        reply(false, parseError);
        return;
    }
    // The variant is optional and lenient: if it is absent, not a number or unknown, the request
    // keeps the computation preference it already has and configuration goes on.
    if (const auto variant = options.find(GVDebugConfigArgSolutionVariant);
        variant != options.end() && variant->second.isNumber()) {
        log().notice("P2P Ranging: GVDebugConfigArgSolutionVariant passed as an option.");
        switch (variant->second.int64Value().value_or(-1)) {
        case GVLumoSolutionNotSensorFused:
            log().notice("   GVLumoSolutionNotSensorFused");
            request.computation_preference = MeasurementType::Raw;
            break;
        case GVLumoSolutionSensorFused:
            log().notice("   GVLumoSolutionSensorFused");
            request.computation_preference = MeasurementType::SensorFusion;
            break;
        default:
            break;
        }
    }

    // Registration comes after all the checks, so a request that fails one of them never reaches
    // the manager.
    const std::optional<GVRangingManager::Ticket> ticket = fManager.registerForService(fRangingManagerClient, request);
    if (!ticket) {
        reply(false, error(101, "Register for service failed"));
        return;
    }
    // The ticket is stored before the reply, so a client that sends start as soon as it hears of
    // success finds the job.
    setP2PServiceId(*ticket);
    reply(true, std::nullopt);
    // The proxy calls its own callback here, so the client learns of the device's state along the
    // same path that the manager's callbacks take, and after the reply has been issued.
    this->remoteDevice(remoteDevice, 1);
}

void GVRangingServiceProxy::startP2PRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) {
    const Caller caller = callerOf(clientInfo());
    log().notice("GVGenericRanging: RQM command - startP2PRanging. Process name: %@, pid: %d", caller.name, caller.pid);
    const std::optional<lumo::LumoDeviceDescriptor> peer = peerDescriptor(remoteDevice);
    if (refuseAbsentDevice(peer, reply)) {
        return;
    }
    lumo::LumoStartRangingOptions options;
    // The peer comes from the device in this call, while the job is the one that configure
    // registered.
    options.peer = peer;
    options.start_time_ticks = 0;
    options.start_param = 0;
    options.start_time_base = 1;
    // Read once into a local, so the test for 0 and the manager call use the same ticket even if
    // another thread changes the stored one in between.
    const uint16_t ticket = p2pServiceId();
    if (ticket == 0) {
        reply(false, error(102, "Must configure for ranging before calling start ranging."));
        return;
    }
    if (fManager.startUserTriggeredRanging(fRangingManagerClient, ticket, options)) {
        reply(true, std::nullopt);
    } else {
        reply(false, error(102, "Initate user triggered ranging failed"));
    }
}

void GVRangingServiceProxy::stopP2PRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) {
    const Caller caller = callerOf(clientInfo());
    log().notice("GVGenericRanging: RQM command - stopP2PRanging. Process name: %@, pid: %d", caller.name, caller.pid);
    if (refuseAbsentDevice(peerDescriptor(remoteDevice), reply)) {
        return;
    }
    // The job is picked by the stored ticket; the device was needed only to pass the address
    // check. A successful stop leaves the ticket stored, so a later start passes its ticket test
    // without a new configure.
    const uint16_t ticket = p2pServiceId();
    if (ticket == 0) {
        reply(false, error(103, "This remote device is unknown"));
        return;
    }
    if (fManager.stopRanging(fRangingManagerClient, ticket)) {
        reply(true, std::nullopt);
    } else {
        reply(false, error(103, "Stop ranging failed"));
    }
}

// The callbacks below all go through here. An error from the wrapper is logged and the call
// dropped, and a remote object that is null or lacks the client protocol is skipped without a log
// line. This function does not retry.
void GVRangingServiceProxy::sendToClient(std::function<void(GVRangingClientProtocol &)> call) {
    fConnWrapper->actOnRemoteObjectAndScheduleBarrierBlock(
        [&call](const std::shared_ptr<platform::ipc::Object> &remote, const std::optional<platform::ErrorValue> &err) {
            if (err) {
                log().error("GVGenericRanging: actOnRemoteObjectWithBarrierBlock failed. Error: %@", *err);
                return;
            }
            if (auto client = std::dynamic_pointer_cast<GVRangingClientProtocol>(remote)) {
                call(*client);
            }
        });
}

void GVRangingServiceProxy::didFailWithError(const platform::ErrorValue &err) {
    sendToClient([err](GVRangingClientProtocol &client) { client.didFailWithError(err); });
}

void GVRangingServiceProxy::rangingServiceDidUpdateState(uint64_t state) {
    sendToClient([state](GVRangingClientProtocol &client) { client.rangingServiceDidUpdateState(state); });
}

void GVRangingServiceProxy::didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) {
    // Borrowing the vector saves copying a batch of solutions. It relies on the call being made
    // before sendToClient returns, just as the lambda in sendToClient relies on it for its own
    // reference to the call.
    sendToClient([&solutions](GVRangingClientProtocol &client) { client.didReceiveNewSolutions(solutions); });
}

void GVRangingServiceProxy::rangingRequestDidUpdateStatus(uint64_t status) {
    sendToClient([status](GVRangingClientProtocol &client) { client.rangingRequestDidUpdateStatus(status); });
}

void GVRangingServiceProxy::remoteDevice(const GVRemoteDevice &device, int64_t state) {
    sendToClient([&device, state](GVRangingClientProtocol &client) { client.remoteDevice(device, state); });
}
