/*
 * Runs one client's part in a ranging session shared by up to three devices, whose index decides
 * role, preamble, peer address and start delay. Configuring only registers a request and keeps its
 * ticket and start options; ranging begins later, when a Start packet arrives from a peer or when
 * the coordinating device is resumed. Packets for the peers are handed to the client, and those
 * from the peers come in through receivedData. The ticket and the session flag tell the steps
 * apart: a zero ticket means nothing is registered, and the flag is set only while ranging has
 * been started. Results, state changes and errors are forwarded to the client over its connection.
 */
#include "GVAidedRangingClientProxy.h"

#include <chrono>
#include <thread>

#include "GVClientProxySupport.h"
#include "GVConfigurationManager.h"
#include "GVRangeEnableParameters.h"
#include "LumoTimeBase.h"
#include "platform/assert.h"

using lumo::generalLog;
using lumo::serviceattributes::Role;

namespace {

constexpr const char *kSendFailedLine = "GVAidedRanging: actOnRemoteObjectWithBarrierBlock failed. Error: %@";
constexpr const char *kAcceptFailed = "Failed to accept ranging configuration.";
constexpr const char *kDeviceIndexRecovery = "Use GVDebugConfigMultiSessionDevIndex and consult the documentation.";
constexpr int32_t kPeerDescriptorType = 1;

// What each device index ranges with.
struct DeviceParameters {
    Role role;
    // Used for both sending and receiving.
    uint8_t preamble;
    uint8_t peerAddressByte; // the peer's Lumo MAC address is this byte eight times
    // Waited out by startRanging before it asks for ranging; the request to the manager itself
    // then carries 0.
    uint64_t startOffsetTicks;
};

// Devices 1 and 2 share preamble 1 and address byte 0x0a and take opposite roles. The default
// branch is the third device, with its own preamble and address and a start 15 ticks later. It
// also catches any other number, so the index must have passed tryAcceptingConfiguration first.
DeviceParameters deviceParameters(uint16_t deviceIndex) {
    switch (deviceIndex) {
    case 1:
        return {Role::Responder, 1, 0x0a, 0};
    case 2:
        return {Role::Initiator, 1, 0x0a, 0};
    default:
        return {Role::Responder, 3, 0x0b, 15};
    }
}

// Three bytes, the longest packet GVClassifyAidedPeerPacket accepts; only the first carries
// meaning there.
platform::Data packet(GVAidedPeerMessageOpcode opcode) { return {static_cast<uint8_t>(opcode), 0, 0}; }

// The table starts at opcode 1, so 1 reads entry 0 and 4 reads entry 3. Anything else would read
// outside it, which is why receivedData calls this only for accepted packets. A new opcode needs
// an entry here and a wider range in the classifier.
const char *opcodeName(uint8_t opcode) {
    static const char *const kNames[] = {"Greetings", "Start", "Leaving", "Stop"};
    return kNames[opcode - 1];
}

// The session options every device uses; the parser sets them into the request's parameters.
platform::Dictionary fixedSessionOptions() {
    // The two preambles are not final: runWithConfiguration writes the device's own value into
    // both preamble fields before it builds the request.
    return platform::Dictionary{
        {GVP2PArgsRxPreamble, platform::Value(2)},
        {GVP2PArgsTxPreamble, platform::Value(2)},
        {GVP2PArgsRxAntennaMask, platform::Value(4)},
        {GVP2PArgsRxSyncSearchAntennaMask, platform::Value(4)},
        {GVP2PArgsTxAntennaMask, platform::Value(4)},
        {GVDebugConfigArgTxAntennaMask2, platform::Value(0)},
        {GVDebugConfigArgRxAntennaMask2, platform::Value(0)},
        {GVDebugConfigArgRxSyncSearchAntennaMask2, platform::Value(0)},
        {GVDebugConfigArgSOIRSSIThreshold2, platform::Value(0)},
        {GVP2PArgsDualRangingMode, platform::Value(1)},
        {GVP2PArgsLumoDebugFlags, platform::Value(0)},
        {GVP2PArgsRxPacketType, platform::Value(0)},
        {GVP2PArgsTxPacketType, platform::Value(0)},
        {GVDebugConfigArgRxMiniSlotSize, platform::Value(0)},
        {GVDebugConfigArgTxMiniSlotSize, platform::Value(0)},
        {GVP2PArgsRangingInterval, platform::Value(200)},
        {GVDebugConfigArgSolutionVariant, platform::Value(0)},
    };
}

} // namespace

// The size is tested first, because the opcode is read from byte 0. One to three bytes are
// allowed, and bytes after the first are ignored. A single byte 5 gives IllegalOpcode with the
// opcode kept for the caller's log line, while four bytes give IllegalSize whatever they hold.
GVAidedPeerPacket GVClassifyAidedPeerPacket(const platform::Data &data) {
    GVAidedPeerPacket result;
    if (data.empty() || data.size() > 3) {
        result.verdict = GVAidedPeerPacket::Verdict::IllegalSize;
        return result;
    }
    result.opcode = data[0];
    result.verdict = result.opcode >= 1 && result.opcode <= 4 ? GVAidedPeerPacket::Verdict::Accepted
                                                              : GVAidedPeerPacket::Verdict::IllegalOpcode;
    return result;
}

// Built in two steps because the manager's client object needs a weak pointer to the proxy, and
// that exists only once a shared_ptr owns it. The link back is weak since the proxy owns the
// client object; a strong one would form a cycle and keep both alive.
std::shared_ptr<GVAidedRangingClientProxy>
GVAidedRangingClientProxy::create(std::shared_ptr<platform::ipc::Connection> connection,
                                  std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &rangingManager) {
    OSTRAND_PARAMETER_ASSERT(connection, "connection");
    OSTRAND_PARAMETER_ASSERT(queue, "queue");
    generalLog().notice("GVAidedRangingClientProxy init");
    std::shared_ptr<GVAidedRangingClientProxy> proxy(
        new GVAidedRangingClientProxy(std::move(connection), std::move(queue), rangingManager));
    proxy->fRangingManagerClient =
        std::make_shared<GVRangingManagerClient>(std::weak_ptr<GVRangingClientProtocol>(proxy));
    return proxy;
}

GVAidedRangingClientProxy::GVAidedRangingClientProxy(std::shared_ptr<platform::ipc::Connection> connection,
                                                     std::shared_ptr<platform::DispatchQueue> queue,
                                                     GVRangingManager &rangingManager)
    : fRangingManager(rangingManager), fConnWrapper(std::make_unique<GVOBRQMConnection>(std::move(connection))),
      fQueue(std::move(queue)) {}

GVAidedRangingClientProxy::~GVAidedRangingClientProxy() { generalLog().notice("GVAidedRangingClientProxy dealloc"); }

// The client object is connected first, so that the manager knows it when the probe is made.
void GVAidedRangingClientProxy::activate() {
    fRangingManager.connect(fRangingManagerClient);
    fRangingManager.probe(fRangingManagerClient);
}

// The order matters: the session is torn down while the manager still has this client and the
// connection is still open, so the leaving packet and any error can reach the client. Invalidating
// the connection comes last for that reason.
void GVAidedRangingClientProxy::terminate() {
    teardownLocalSession();
    fRangingManager.disconnect(fRangingManagerClient);
    fTerminated = true;
    fConnWrapper->invalidate();
}

// Returns a copy made under the lock, so callers can use it without holding anything.
std::optional<platform::Dictionary> GVAidedRangingClientProxy::clientInfo() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fClientInfo;
}

// Zero stands for "no request registered", which startRanging and stopRanging test before they
// turn to the manager.
uint16_t GVAidedRangingClientProxy::serviceTicketId() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fServiceTicketId;
}

void GVAidedRangingClientProxy::logCommand(const char *command) const {
    const std::optional<platform::Dictionary> info = clientInfo();
    generalLog().notice("GVAidedRanging: RQM command - %s. Process name: %@, pid: %d", command,
                        GVClientProcessName(info), GVClientProcessIdentifier(info));
}

void GVAidedRangingClientProxy::connectWithClientInfo(const platform::Dictionary &clientInfo) {
    generalLog().notice("GVAidedRanging: RQM connection created. Process name: %@, pid: %d",
                        GVClientProcessName(clientInfo), GVClientProcessIdentifier(clientInfo));
    GVLogConnectionCredentials("GVAidedRanging", fConnWrapper->connection());
    {
        // The lock is confined to this block. The mutex is not recursive, so holding it through
        // activate() would deadlock if a call made from there asked for clientInfo().
        std::lock_guard<std::mutex> lock(fLock);
        fClientInfo = clientInfo;
    }
    activate();
}

// Sets the fixed options into fDebugOptions, then takes the device index from the configuration,
// the only key read here. `error` may be null; on false it is filled in when given.
bool GVAidedRangingClientProxy::tryAcceptingConfiguration(const platform::Dictionary &configuration,
                                                          platform::ErrorValue *error) {
    generalLog().notice("tryAcceptingConfiguration called. Configuration: %@", platform::Value(configuration));
    const platform::Dictionary options = fixedSessionOptions();
    if (!GVParseRangeEnableParameters(&options, fDebugOptions, error)) {
        return false;
    }
    // Always returns false, so a refusal is a single return statement. A missing index is passed
    // back without a log line, while an index out of range is logged too.
    const auto refuse = [error](platform::ErrorValue e, bool log) {
        if (log) {
            generalLog().error("%@", e);
        }
        if (error) {
            *error = std::move(e);
        }
        return false;
    };
    const auto it = configuration.find(GVDebugConfigMultiSessionDevIndex);
    if (it == configuration.end() || !it->second.isNumber()) {
        return refuse(GVProxyError(100, kAcceptFailed, "No MultiSessionDevIndex provided."), false);
    }
    fDeviceIndex = static_cast<uint16_t>(it->second.int64Value().value_or(0));
    // A number with no 64-bit integer value also lands here, as it was read as 0.
    if (fDeviceIndex == 0) {
        return refuse(
            GVProxyError(100, kAcceptFailed, "Device index is less than minimum device index.", kDeviceIndexRecovery),
            true);
    }
    // No parameter set exists past the third device.
    if (fDeviceIndex > kGVMaximumDeviceIndex) {
        return refuse(GVProxyError(100, kAcceptFailed, "Device index is greater than maximum device index.",
                                   kDeviceIndexRecovery),
                      true);
    }
    return true;
}

// Registers the ranging request and stores what startRanging needs later. A true reply means that
// a ticket was issued, not that ranging has begun. Each path replies once, and a failure carries
// code 100 for the configuration or a running session, 101 for the request and 999 for a missing
// configuration manager.
void GVAidedRangingClientProxy::runWithConfiguration(const platform::Dictionary &configuration, GVReplyBlock reply) {
    logCommand("runWithConfiguration");
    // Reconfiguring under a running session would replace the ticket and start options that
    // stopRanging and startRanging work with, so it is refused.
    if (fSessionOngoing) {
        reply(false, GVProxyError(100, "Failed to run session with configuration.", "Session is ongoing."));
        return;
    }
    generalLog().notice("runWithConfiguration called.");
    platform::ErrorValue error;
    if (!tryAcceptingConfiguration(configuration, &error)) {
        reply(false, error);
        return;
    }
    const DeviceParameters device = deviceParameters(fDeviceIndex);
    lumo::LumoDeviceDescriptor peer;
    peer.type = kPeerDescriptorType;
    std::array<uint8_t, 8> peerAddress{};
    // Device 3, for example, addresses its peer as eight bytes of 0x0b.
    peerAddress.fill(device.peerAddressByte);
    peer.lumo_mac_address = peerAddress;

    lumo::LumoStartRangingOptions startOptions;
    startOptions.peer = peer;
    startOptions.start_time_ticks = device.startOffsetTicks;
    startOptions.start_param = 0;
    startOptions.start_time_base = 1;
    // Kept for startRanging, which has no other source for the peer and the start delay.
    fStartOptions = startOptions;
    // These three come after the fixed options have been parsed, so that the device's values win,
    // and before the request is built from fDebugOptions.
    fDebugOptions.tx_preamble = device.preamble;
    fDebugOptions.rx_preamble = device.preamble;
    fDebugOptions.ses_role = static_cast<uint8_t>(device.role);

    const std::shared_ptr<GVConfigurationManager> configurationManager = fRangingManager.configurationManager();
    if (!configurationManager) {
        reply(false, GVProxyError(999, "Configuration Manager Error."));
        return;
    }
    // The daisy chain stays empty: the session ranges with its one peer.
    lumo::LumoServiceRequest request(device.role, lumo::serviceattributes::MacMode::MultiSession, peer,
                                     lumo::serviceattributes::MeasurementType::Raw,
                                     lumo::serviceattributes::Priority::UserInitiatedForeground, {}, fDebugOptions);
    // Done on the request before it is registered; if it fails, no registration is attempted.
    if (!configurationManager->assignRfChannel(request)) {
        reply(false, GVProxyError(101, "Failed to prepare service request."));
        return;
    }
    const std::optional<uint16_t> ticket = fRangingManager.registerForService(fRangingManagerClient, request);
    if (!ticket) {
        reply(false, GVProxyError(101, "Failed to place ranging service request.", "Internal Error."));
        return;
    }
    {
        // The ticket is stored before the success reply, so a client that resumes on hearing the
        // reply finds it in place.
        std::lock_guard<std::mutex> lock(fLock);
        fServiceTicketId = *ticket;
    }
    reply(true, std::nullopt);
}

// Hands the greeting to the caller and sends nothing itself. An empty completion is accepted and
// simply not called.
void GVAidedRangingClientProxy::requestInitialCollaborationDataWithCompletionHandler(
    std::function<void(const platform::Data &)> completion) {
    logCommand("requestInitialCollaborationDataWithCompletionHandler");
    if (completion) {
        completion(packet(GVAidedPeerMessageOpcode::Greetings));
    }
}

// Wraps its arguments so that both overloads go through the same checks.
void GVAidedRangingClientProxy::receivedData(const platform::Data &data, const GVRemoteDevice &peer) {
    receivedData(std::optional<platform::Data>(data), std::optional<GVRemoteDevice>(peer));
}

// Drops a packet with a log line if the data, the peer, the size or the opcode is not acceptable;
// the client is not told. Start and Stop drive the local session, whereas Greetings and Leaving
// are only logged.
void GVAidedRangingClientProxy::receivedData(const std::optional<platform::Data> &data,
                                             const std::optional<GVRemoteDevice> &peer) {
    if (!data) {
        generalLog().error("GVAidedRangingClientProxy: Data is nil.");
        return;
    }
    if (!peer) {
        generalLog().error("GVAidedRangingClientProxy: peer is nil.");
        return;
    }
    const GVAidedPeerPacket received = GVClassifyAidedPeerPacket(*data);
    if (received.verdict == GVAidedPeerPacket::Verdict::IllegalSize) {
        generalLog().error("Illegal packet size received: %lu from peer: %@", data->size(), *peer);
        return;
    }
    generalLog().notice("receivedData %@ from peer %@", platform::Value(*data), *peer);
    if (received.verdict == GVAidedPeerPacket::Verdict::IllegalOpcode) {
        generalLog().error("Illegal opcode received: %d from peer: %@", received.opcode, *peer);
        return;
    }
    // The cast relies on the classifier having limited the opcode to 1 to 4.
    switch (static_cast<GVAidedPeerMessageOpcode>(received.opcode)) {
    case GVAidedPeerMessageOpcode::Start:
        startRanging();
        break;
    case GVAidedPeerMessageOpcode::Stop:
        stopRanging();
        break;
    case GVAidedPeerMessageOpcode::Greetings:
    case GVAidedPeerMessageOpcode::Leaving:
        break;
    }
    generalLog().notice("++++ @@@@@ received <%s> from: %@ @@@@@ ++++ ", opcodeName(received.opcode), *peer);
}

// Needs the start options and a non-zero ticket, both left by runWithConfiguration. Each failure
// is reported to the client through didFailWithError as well as by the false result, because a
// start caused by a peer's packet has no reply block to answer.
bool GVAidedRangingClientProxy::startRanging() {
    generalLog().notice("_startRanging called");
    if (!fStartOptions) {
        didFailWithError(GVProxyError(102, "Failed to start ranging.", "No StartRangingOptions found."));
        return false;
    }
    // Works on a copy, so the stored delay survives and a later start waits again. For the third
    // device the 15 ticks are slept here and 0 is passed on; devices 1 and 2 have no delay and go
    // straight on.
    lumo::LumoStartRangingOptions options = *fStartOptions;
    options.start_time_ticks = 0;
    // The device's start offset is waited out here, on the command queue.
    if (fStartOptions->start_time_ticks > 0) {
        std::this_thread::sleep_for(
            std::chrono::duration<double>(Lumo::ticksToSeconds(fStartOptions->start_time_ticks)));
    }
    // Read after the wait, so the start uses the ticket that is current at that moment.
    const uint16_t ticket = serviceTicketId();
    if (ticket == 0) {
        didFailWithError(
            GVProxyError(102, "Failed to start ranging.", "Invalid ticket ID. Has ranging been configured?"));
        return false;
    }
    if (!fRangingManager.startUserTriggeredRanging(fRangingManagerClient, ticket, options)) {
        didFailWithError(GVProxyError(102, "Failed to start ranging.", "Internal Error"));
        return false;
    }
    // Set only once the manager has accepted the start, so a failed attempt leaves the client free
    // to configure again.
    fSessionOngoing = true;
    return true;
}

// The ticket is kept after a stop, so the same registration can be started again. If the manager
// refuses, the session still counts as ongoing and the client gets an error.
void GVAidedRangingClientProxy::stopRanging() {
    generalLog().notice("_stopRanging called");
    const uint16_t ticket = serviceTicketId();
    if (ticket == 0) {
        didFailWithError(
            GVProxyError(103, "Failed to stop ranging.", "Invalid ticket ID. Has ranging been configured?"));
        return;
    }
    if (fRangingManager.stopRanging(fRangingManagerClient, ticket)) {
        fSessionOngoing = false;
    } else {
        didFailWithError(GVProxyError(103, "Failed to stop ranging.", "Internal Error"));
    }
}

// Acts only on the coordinating device with no session running; the others wait for its Start
// packet. The start is queued because it may sleep and so must not hold up the caller. The block
// holds the proxy weakly and does nothing if the proxy is gone by then.
void GVAidedRangingClientProxy::resume() {
    logCommand("resume");
    if (!fSessionOngoing && fDeviceIndex == kGVSessionCoordinatorDeviceIndex) {
        std::weak_ptr<GVAidedRangingClientProxy> weak = weak_from_this();
        fQueue->async([weak] {
            if (auto self = weak.lock()) {
                self->startSessionAsCoordinator();
            }
        });
    }
}

// The counterpart of resume, acting only on the coordinator of a running session and going through
// the same queue, so that a stop runs behind a start queued earlier.
void GVAidedRangingClientProxy::suspend() {
    logCommand("suspend");
    if (fSessionOngoing && fDeviceIndex == kGVSessionCoordinatorDeviceIndex) {
        std::weak_ptr<GVAidedRangingClientProxy> weak = weak_from_this();
        fQueue->async([weak] {
            if (auto self = weak.lock()) {
                self->stopSessionAsCoordinator();
            }
        });
    }
}

void GVAidedRangingClientProxy::startSessionAsCoordinator() {
    generalLog().notice("startSessionAsCoordinator called");
    // Checked again although resume has done so, because the index may have been changed by a new
    // configuration while the block was queued.
    if (!isSessionCoordinator()) {
        generalLog().error("_deviceIndex (%d) != kGVSessionCoordinatorDeviceIndex (%d)", fDeviceIndex,
                           kGVSessionCoordinatorDeviceIndex);
        return;
    }
    // The peers are told first, then this device starts, so that the packet is not held back by
    // the local start.
    announceStartSession();
    startRanging();
}

void GVAidedRangingClientProxy::stopSessionAsCoordinator() {
    generalLog().notice("stopSessionAsCoordinator called");
    if (!isSessionCoordinator()) {
        generalLog().error("_deviceIndex (%d) != kGVSessionCoordinatorDeviceIndex (%d)", fDeviceIndex,
                           kGVSessionCoordinatorDeviceIndex);
        return;
    }
    // The reverse of the start: local ranging is stopped before the peers are told to stop.
    stopRanging();
    announceStopSession();
}

// Used on termination by every device, coordinator or not. The peers hear of the departure only if
// a session was running.
void GVAidedRangingClientProxy::teardownLocalSession() {
    generalLog().notice("teardownLocalSession called");
    if (fSessionOngoing) {
        announceLeavingSession();
    }
    stopRanging();
    // Cleared even if stopRanging failed, because that method leaves the flag set when the manager
    // refuses.
    fSessionOngoing = false;
}

// A device that is not the coordinator gets a log line, but the packet is sent all the same; the
// callers are the ones that enforce the role.
void GVAidedRangingClientProxy::announceStartSession() {
    generalLog().notice("announceStartSession called");
    if (!isSessionCoordinator()) {
        generalLog().error("Warning: called -announceStartSession but not session coordinator.");
    }
    sendDataToPeers(packet(GVAidedPeerMessageOpcode::Start));
}

void GVAidedRangingClientProxy::announceStopSession() {
    generalLog().notice("announceStopSession called");
    if (!isSessionCoordinator()) {
        generalLog().error("Warning: called -announceStopSession but not session coordinator.");
    }
    sendDataToPeers(packet(GVAidedPeerMessageOpcode::Stop));
}

// Any device may leave, so there is no coordinator check here.
void GVAidedRangingClientProxy::announceLeavingSession() {
    generalLog().notice("announceLeavingSession called");
    sendDataToPeers(packet(GVAidedPeerMessageOpcode::Leaving));
}

// The path for failures that have no reply block, such as those of a queued or peer-driven start.
// The block captures `error` by reference, so it must have run by the time GVSendToClient returns;
// the senders below depend on the same.
void GVAidedRangingClientProxy::didFailWithError(const platform::ErrorValue &error) {
    GVSendToClient<GVAidedRangingClientProtocol>(
        *fConnWrapper, kSendFailedLine, [&](GVAidedRangingClientProtocol &client) { client.didFailWithError(error); });
}

void GVAidedRangingClientProxy::didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) {
    GVSendToClient<GVAidedRangingClientProtocol>(
        *fConnWrapper, kSendFailedLine,
        [&](GVAidedRangingClientProtocol &client) { client.didReceiveNewSolutions(solutions); });
}

// The number is passed on unchanged, and no session state here depends on it.
void GVAidedRangingClientProxy::rangingServiceDidUpdateState(uint64_t state) {
    GVSendToClient<GVAidedRangingClientProtocol>(
        *fConnWrapper, kSendFailedLine,
        [&](GVAidedRangingClientProtocol &client) { client.rangingServiceDidUpdateState(state); });
}

void GVAidedRangingClientProxy::rangingRequestDidUpdateStatus(uint64_t status) {
    GVSendToClient<GVAidedRangingClientProtocol>(
        *fConnWrapper, kSendFailedLine,
        [&](GVAidedRangingClientProtocol &client) { client.rangingRequestDidUpdateStatus(status); });
}

// The proxy has no channel of its own to the other devices. It gives the packet to the client for
// delivery, so nothing reaches the peers once the connection has been invalidated.
void GVAidedRangingClientProxy::sendDataToPeers(const platform::Data &data) {
    GVSendToClient<GVAidedRangingClientProtocol>(
        *fConnWrapper, kSendFailedLine, [&](GVAidedRangingClientProtocol &client) { client.sendDataToPeers(data); });
}
