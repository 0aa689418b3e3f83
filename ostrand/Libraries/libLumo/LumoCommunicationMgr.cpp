/*
 * Sends command packets to the chip through the driver interface, matches each with its response,
 * and passes responses and events to their handlers. A command method builds a packet and
 * typically calls exchange, which holds fCommandMutex across send and wait so that one command is
 * outstanding at a time. packetReceived is the other end: it queues responses for waitForResponse
 * and gives events to preHandleEvent, which may wake a waiter instead of calling the event
 * handler. Time sync shares the command mutex but asks the driver directly. connect must succeed
 * before a command can be sent.
 */
#include "LumoCommunicationMgr.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "InterfaceToLumo/LumoByteUtils.h"
#include "LumoLogging.h"
#include "MessageHandlers/LumoPacketReader.h"
#include "platform/format.h"

namespace Lumo {
namespace {

// Upper bound that sendLumoCommand puts on a whole packet, header included.
constexpr size_t kMaxCommandLength = 48;
constexpr int kPacketDumpLevel = 5;
// These four IDs repeat the RangeComplete, UWBInitDone, CommandComplete and CalibrationPush enum
// values of LumoHeader.h and have to change with them.
constexpr uint16_t kRangeCompleteId = 515;
constexpr uint16_t kUWBInitDoneId = 525;
constexpr uint16_t kCommandCompleteId = 128;
constexpr uint16_t kCalibrationPushId = 32;
// The 4-byte header and a 16-bit status.
constexpr size_t kSleepEnableResponseSize = 6;

constexpr uint8_t group(GroupId id) { return static_cast<uint8_t>(id); }

template <class Id> constexpr uint16_t id(Id value) { return static_cast<uint16_t>(value); }

} // namespace

// The packet and time-sync callbacks capture this, so the object must stay in place while the
// driver or the scheduler can still call them. Listeners are passed on as weak pointers, so
// someone else has to keep them alive. Connecting is a separate step.
LumoCommunicationMgr::LumoCommunicationMgr(std::weak_ptr<LumoResponseInterface> responseListener,
                                           std::weak_ptr<LumoEventInterface> eventListener, bool rawMode, int logLevel,
                                           DebugEventCallback debugEventCallback, MetricCallback metricCallback,
                                           bool ignorePacketsUntilFirmwareDownloaded, Waits waits)
    : fResponseHandler(std::move(responseListener), &fWorker, logLevel),
      fEventHandler(std::move(eventListener), &fWorker, logLevel),
      fControllerInterface(
          [this](std::vector<uint8_t> &packet, bool isResponse) { packetReceived(packet, isResponse); }),
      fTimeSyncScheduler(
          this, [this](const TimeSync &sample) { timeSyncReceived(sample); }, logLevel),
      fDebugManager(&fControllerInterface, std::move(debugEventCallback), std::move(metricCallback),
                    waits.crashLogTimer),
      fRawMode(rawMode), fIgnorePacketsUntilFirmwareDownloaded(ignorePacketsUntilFirmwareDownloaded),
      fLogLevel(logLevel), fWaits(waits) {}

// Starts with no listeners, which can be set later, and does not hold packets back for a firmware
// download.
LumoCommunicationMgr::LumoCommunicationMgr(bool rawMode, int logLevel, DebugEventCallback debugEventCallback,
                                           MetricCallback metricCallback, Waits waits)
    : LumoCommunicationMgr({}, {}, rawMode, logLevel, std::move(debugEventCallback), std::move(metricCallback), false,
                           waits) {}

LumoCommunicationMgr::~LumoCommunicationMgr() {
    // The scheduler's thread must not sample a driver that is going away.
    fTimeSyncScheduler.setInterval(0);
    // The debug manager was given a pointer to the driver interface, so it disconnects while that
    // interface is still connected. The queue handed to both is released after them.
    fDebugManager.disconnect();
    fControllerInterface.disconnect();
    fQueue.reset();
    fConnected = false;
}

// Once connected, a further call returns true and ignores its arguments. fConnected turns true
// only after both connections succeed, so a failed attempt leaves sendLumoCommand refusing packets
// and can be repeated.
bool LumoCommunicationMgr::connect(bool firmwareLogging, bool saveCrashLogs) {
    if (fConnected) {
        return true;
    }
    // Made once: a retry keeps it, so the debug manager and the driver share one queue.
    if (!fQueue) {
        fQueue = platform::DispatchQueue::create("LumoQueue");
        if (!fQueue) {
            logError("failed to create dispatch queue");
            return false;
        }
    }
    if (!fDebugManager.connect(fQueue, firmwareLogging, saveCrashLogs)) {
        logError("Failed to connect to lumo debug manager");
        return false;
    }
    if (!fControllerInterface.connect(fQueue)) {
        logError("Failed to connect to lumo service");
        return false;
    }
    // The result is ignored, so a cache that could not be released does not fail the connection.
    if (!firmwareLogging) {
        (void)fControllerInterface.deallocateFirmwareLogCache();
    }
    fConnected = true;
    return true;
}

bool LumoCommunicationMgr::setResponseListener(std::weak_ptr<LumoResponseInterface> listener) {
    return fResponseHandler.setResponseListener(std::move(listener));
}

bool LumoCommunicationMgr::setEventListener(std::weak_ptr<LumoEventInterface> listener) {
    return fEventHandler.setEventListener(std::move(listener));
}

// The flag is read for each arriving packet, so a switch affects the next one; packets already
// queued stay in their queue.
void LumoCommunicationMgr::setRawMode(bool rawMode) { fRawMode = rawMode; }

// Zero is the value the destructor uses to stop the sampling.
void LumoCommunicationMgr::setTimeSyncInterval(int64_t milliseconds) { fTimeSyncScheduler.setInterval(milliseconds); }

// ---- send, receive, wait

int LumoCommunicationMgr::sendLumoCommand(const uint8_t *bytes, size_t length) {
    // The result is 0 when the driver took the packet and 1 otherwise, the reverse of the bool
    // methods. No lock is taken here: exchange and sendRangeConfigCommand hold fCommandMutex
    // around the call.
    if (!fConnected) {
        logError("connect to Lumo before sending commands");
        return 1;
    }
    // Four bytes is a bare header, so packets of 4 to 48 bytes pass.
    if (bytes == nullptr || length < 4 || length > kMaxCommandLength) {
        logError("%s: Invalid payload %zu", "sendLumoCommand", length);
        return 1;
    }
    if (fLogLevel >= kPacketDumpLevel) {
        logBytesAsHex("===========\nTX Packet:\n", bytes, length, 4, "===========");
    }
    return fControllerInterface.send(bytes, length) ? 0 : 1;
}

// Sorts a packet by the type in its header; isResponse affects only the raw queue order and the
// mismatch log lines. The order of the tests matters: the firmware gate drops packets in raw mode
// too, and raw mode keeps even packets too short for a header.
void LumoCommunicationMgr::packetReceived(std::vector<uint8_t> &packet, bool isResponse) {
    if (fIgnorePacketsUntilFirmwareDownloaded) {
        logDefault("packetReceived: ignoring packet because fIgnorePacketsUntilFirmwareDownloaded == true");
        return;
    }
    // This branch adds nothing to fResponseQueue, so while raw mode is on waitForResponse can find
    // only what was queued earlier.
    if (fRawMode) {
        std::lock_guard<std::mutex> lock(fRawReceiveMutex);
        // A response goes ahead of everything queued and an event goes behind it, so taking from
        // the front yields responses before waiting events. Two queued responses therefore lie
        // newest first.
        if (isResponse) {
            fRawReceiveQueue.push_front(packet);
        } else {
            fRawReceiveQueue.push_back(packet);
        }
        return;
    }
    if (packet.size() < 4) {
        logError("packetReceived: packet of %zu bytes has no header", packet.size());
        return;
    }
    const ApplicationHeaderIntParams header = decodeHeaderWord(readHeaderWord(packet));
    if (fLogLevel >= kPacketDumpLevel) {
        logBytesAsHex(platform::format("===========\nRX Packet:\nMessage Type: %02x Group ID: %02x Message ID: %02x\n",
                                       header.messageType, header.groupId, header.messageId),
                      packet.data(), packet.size(), 4, "===========\n");
    }
    // Tested first because toMessageType throws on type 0 and nothing in this method catches it.
    if (!isValidMessageType(header)) {
        logError("Packet received with unknown message type 0x%02x, groupId 0x%02x, messageId 0x%02x",
                 header.messageType, header.groupId, header.messageId);
        return;
    }
    switch (toMessageType(header)) {
    case MessageType::Event:
        // A mismatch is logged but does not drop the packet; the header type decides where it
        // goes.
        if (isResponse) {
            logError("Unexpected event received");
        }
        preHandleEvent(header, packet);
        break;
    case MessageType::Response: {
        if (!isResponse) {
            logError("Unexpected response received");
        }
        // The queue gets its own copy of the packet, so the waiting thread does not depend on the
        // buffer passed in. The mutex pairs with the one taken in waitForResponse.
        std::lock_guard<std::mutex> lock(fResponseMutex);
        fResponseQueue.push({header, packet});
        break;
    }
    case MessageType::Command:
        logError("Packet received with unexpected message type 0x%02x (command), groupId 0x%02x, messageId 0x%02x",
                 header.messageType, header.groupId, header.messageId);
        break;
    }
}

// Looks at an event before the event handler does. A calibration or UWB init completion with
// status 0 stops here when it is being awaited; all other events, including failed completions and
// ones too short to read, go on to the handler.
void LumoCommunicationMgr::preHandleEvent(const ApplicationHeaderIntParams &header, std::vector<uint8_t> &packet) {
    if (fLogLevel >= kPacketDumpLevel) {
        logDefault("got event packet with groupID 0x%02x, message ID 0x%02x", header.groupId, header.messageId);
    }
    // The fields read below lie within these sizes; a shorter event is passed on unread.
    size_t needed = 0;
    if (header.messageId == kRangeCompleteId) {
        needed = 10;
    } else if (header.groupId == group(GroupId::FactoryTest) && header.messageId == kCommandCompleteId) {
        needed = 8;
    } else if (header.groupId == group(GroupId::Ranging) && header.messageId == kUWBInitDoneId) {
        needed = 6;
    }
    if (packet.size() < needed) {
        logError("packetReceived: event 0x%03x too short (%zu bytes)", header.messageId, packet.size());
    } else if (header.messageId == kRangeCompleteId) {
        // The fields follow the 4-byte header at two bytes each, so the last one ends at byte 10,
        // the size required above.
        const uint16_t status = packet::u16(packet, 4);
        const uint16_t session = packet::u16(packet, 6);
        const uint16_t reason = packet::u16(packet, 8);
        logDefault("Range Complete Event: status (0x%04x), session (%d), reason (0x%04x)", status, session, reason);
        static constexpr const char *kReasons[] = {"LOCAL_SESSION_REMOVAL_SUCCESS", "LOCAL_SESSION_DISABLE_SUCCESS",
                                                   "SESSION_COMPLETED", "SESSION_ALREADY_ACTIVE",
                                                   "SESSION_ALREADY_DISABLED"};
        // Reason 15 is index 0, so reason 17 logs SESSION_COMPLETED. The range test keeps the
        // index within the five names.
        if (reason >= 15 && reason <= 19) {
            logDefault(std::string("Range Complete Event occurred for reason ") + kReasons[reason - 15]);
        } else {
            logError("Range Complete Event occurred for reason (0x%04x)", reason);
        }
    } else if (needed == 8) {
        const uint16_t status = packet::u16(packet, 4);
        const uint16_t completed = packet::u16(packet, 6);
        logDefault("Factory Command Complete Event: status (0x%04x), completed command OID (0x%x)", status, completed);
        // signalIfAwaited has to stay last in this condition because it signals as it tests. With
        // a nonzero status the waiter gets no signal and the event goes to the handler.
        if (status == 0 && completed == kCalibrationPushId && signalIfAwaited(AwaitedEvent::Calibration)) {
            return;
        }
    } else if (needed == 6) {
        const uint16_t status = packet::u16(packet, 4);
        logDefault("UWB Init Done Event: status (0x%04x)", status);
        // As with calibration, a failed init is left to the handler and does not wake the waiter.
        if (status == 0 && signalIfAwaited(AwaitedEvent::UWBInitDone)) {
            return;
        }
    }
    // A decoder's complaint about one event must not reach the driver's queue.
    try {
        fEventHandler.handleEvent(header, packet);
    } catch (const std::exception &e) {
        logError("packetReceived: event dropped: %s", e.what());
    }
}

// Returns true when the event was consumed. The registration stays until stopAwaiting or another
// await, so a repeated event is signalled and consumed as well. fEventMutex keeps the semaphore
// and the awaited kind a consistent pair.
bool LumoCommunicationMgr::signalIfAwaited(AwaitedEvent event) {
    std::lock_guard<std::mutex> lock(fEventMutex);
    if (!fEventSemaphore || fAwaitedEvent != event) {
        return false;
    }
    fEventSemaphore->signal();
    return true;
}

// Registers a single wait; a second call replaces the first. It has to run before the command that
// triggers the event is sent, since an event arriving earlier goes to the handler instead. Returns
// null when no semaphore could be created, and then nothing is registered.
std::shared_ptr<platform::Semaphore> LumoCommunicationMgr::await(AwaitedEvent event) {
    // A fresh count for each wait: a signal meant for one never satisfies another.
    auto semaphore = platform::Semaphore::create(0);
    std::lock_guard<std::mutex> lock(fEventMutex);
    fEventSemaphore = semaphore;
    fAwaitedEvent = semaphore ? event : AwaitedEvent::None;
    return semaphore;
}

// Drops only the manager's reference; a caller still holding the shared pointer can go on using
// the semaphore.
void LumoCommunicationMgr::stopAwaiting() {
    std::lock_guard<std::mutex> lock(fEventMutex);
    fEventSemaphore.reset();
    fAwaitedEvent = AwaitedEvent::None;
}

// Polls the queue and sleeps between looks. With a 25 ms timeout and a 10 ms step it sleeps 10, 10
// and 5 ms and looks four times; a timeout of zero still looks once. Only the requested sleeps are
// counted, so the real wait can be longer. Callers hold fCommandMutex, which keeps two waits from
// taking each other's responses.
std::optional<LumoCommunicationMgr::ResponsePacketAndHeader>
LumoCommunicationMgr::waitForResponse(uint16_t messageId, uint8_t groupId, std::chrono::milliseconds timeout) {
    // A step below 1 ms is raised to 1 ms: with a step of 0, remaining would never shrink and an
    // unanswered wait would not end.
    const std::chrono::milliseconds step = std::max(fWaits.responseStep, std::chrono::milliseconds(1));
    std::chrono::milliseconds remaining = timeout;
    for (;;) {
        std::optional<ResponsePacketAndHeader> front;
        {
            // Held only for the pop, so packetReceived can add a response while this thread
            // sleeps.
            std::lock_guard<std::mutex> lock(fResponseMutex);
            if (!fResponseQueue.empty()) {
                front = std::move(fResponseQueue.front());
                fResponseQueue.pop();
            }
        }
        if (front) {
            // Both fields are compared because IDs repeat across groups: 0 is Hello in ranging and
            // FactoryTest0 in factory test. A response that does not match, such as a late answer
            // to a different command that timed out, is discarded.
            if (front->header.messageId == messageId && front->header.groupId == groupId) {
                return front;
            }
            logError("waitForResponse: unexpected response at front of responseQueue: expected groupID %02x "
                     "messageID %02x, got groupID %02x messageID %02x",
                     groupId, messageId, front->header.groupId, front->header.messageId);
        }
        // Reached after a discard as well, so an unmatched response costs one sleep before the
        // next look, and with no time left the wait ends even if more responses are queued.
        if (remaining < std::chrono::milliseconds(1)) {
            logError("Timed out waiting for response: groupID %02x messageId %02x", groupId, messageId);
            return std::nullopt;
        }
        const auto sleep = std::min(remaining, step);
        std::this_thread::sleep_for(sleep);
        remaining -= sleep;
    }
}

// Samples from the scheduler leave through the event handler, the same exit that chip events use.
void LumoCommunicationMgr::timeSyncReceived(const TimeSync &sample) {
    fEventHandler.handleTimeSync(TimeSyncEvent{sample.lumoTimeSec, sample.hostContinuousTimeSec});
}

// The mutex covers both send and wait, because a second command in between could take or discard
// this one's response. When given, sent is set before the wait and separates a command that was
// not accepted from one that got no answer.
std::optional<LumoCommunicationMgr::ResponsePacketAndHeader>
LumoCommunicationMgr::exchange(const uint8_t *bytes, size_t length, uint8_t groupId, uint16_t messageId,
                               std::chrono::milliseconds timeout, bool *sent) {
    std::lock_guard<std::mutex> lock(fCommandMutex);
    const bool accepted = sendLumoCommand(bytes, length) == 0;
    if (sent != nullptr) {
        *sent = accepted;
    }
    if (!accepted) {
        return std::nullopt;
    }
    return waitForResponse(messageId, groupId, timeout);
}

// True means that a response arrived, not that the chip reported success; the content is left to
// the handler. exchange has released fCommandMutex by the time the handler is called, so the
// handler does not run under that lock.
bool LumoCommunicationMgr::exchangeAndHandle(const uint8_t *bytes, size_t length, uint8_t groupId, uint16_t messageId,
                                             std::chrono::milliseconds timeout, bool *sent) {
    const auto response = exchange(bytes, length, groupId, messageId, timeout, sent);
    if (!response) {
        return false;
    }
    fResponseHandler.handleResponse(response->header, response->packet);
    return true;
}

// ---- commands

std::optional<LumoCommunicationMgr::ResponsePacketAndHeader>
LumoCommunicationMgr::helloExchange(const std::string &hostSoftwareVersion) {
    // The text must be shorter than the field, which leaves at least one zero byte after it in the
    // zero-filled array. A longer version string is refused, not truncated.
    if (hostSoftwareVersion.size() >= kHelloVersionSize) {
        return std::nullopt;
    }
    std::array<uint8_t, kHelloVersionSize> version{};
    std::memcpy(version.data(), hostSoftwareVersion.data(), hostSoftwareVersion.size());
    std::array<uint8_t, kHelloCommandSize> packet{};
    if (buildHelloCommandPacket(version, packet) != 0) {
        return std::nullopt;
    }
    return exchange(packet.data(), packet.size(), group(GroupId::Ranging), id(RangingMessageId::Hello),
                    fWaits.response);
}

bool LumoCommunicationMgr::sendHelloCommand(const std::string &hostSoftwareVersion) {
    const auto response = helloExchange(hostSoftwareVersion);
    if (!response) {
        return false;
    }
    fResponseHandler.handleResponse(response->header, response->packet);
    return true;
}

// Returns the decoded answer to the caller and leaves the response handler out. Exceptions thrown
// while decoding are not caught here.
std::optional<HelloResponse> LumoCommunicationMgr::sendHelloAndDecode(const std::string &hostSoftwareVersion) {
    const auto response = helloExchange(hostSoftwareVersion);
    if (!response) {
        return std::nullopt;
    }
    (void)toRangingMessageId(response->header);
    return decodeHelloResponse(response->packet);
}

bool LumoCommunicationMgr::sendRangeConfigCommand(const RangingConfigCommand &command) {
    logDefault("%s", "sendRangeConfigCommand");
    logDefault("%s", "sendRangingConfigCommandPacket");
    std::vector<uint8_t> packet;
    if (buildRangingConfigCommandPacket(command, packet) != 0) {
        return false;
    }
    logDefault("Sending RangingConfig command, session ID %hu", command.session_id);
    std::optional<ResponsePacketAndHeader> response;
    {
        // Takes the same steps as exchange, with a log line between send and wait. The enclosing
        // block releases the lock before the handler is called.
        std::lock_guard<std::mutex> lock(fCommandMutex);
        if (sendLumoCommand(packet.data(), packet.size()) != 0) {
            logError("RangingConfig response failed");
            return false;
        }
        logDefault("Ranging configured, session ID %hu", command.session_id);
        response = waitForResponse(id(RangingMessageId::RangingConfig), group(GroupId::Ranging), fWaits.response);
    }
    if (!response) {
        return false;
    }
    fResponseHandler.handleResponse(response->header, response->packet);
    return true;
}

// Shared by enable and disable. name and done become part of format strings, so they must not
// contain a percent sign.
bool LumoCommunicationMgr::sendSessionCommand(const uint8_t *bytes, size_t length, RangingMessageId messageId,
                                              uint16_t sessionId, const char *name, const char *done) {
    logDefault(std::string("Sending ") + name + " command, sessionID %hu", sessionId);
    bool sent = false;
    const auto response = exchange(bytes, length, group(GroupId::Ranging), id(messageId), fWaits.response, &sent);
    // Without this test a command that was not accepted would also be logged as a failed response.
    if (!sent) {
        return false;
    }
    if (!response) {
        logError(std::string(name) + " response failed");
        return false;
    }
    logDefault(std::string("Ranging session ") + done + ", sessionID %hu", sessionId);
    fResponseHandler.handleResponse(response->header, response->packet);
    return true;
}

bool LumoCommunicationMgr::sendRangingEnableCommand(const RangingEnableCommand &command) {
    std::array<uint8_t, kRangingEnableCommandSize> packet{};
    if (buildRangingEnableCommandPacket(command, packet) != 0) {
        return false;
    }
    return sendSessionCommand(packet.data(), packet.size(), RangingMessageId::RangingEnable, command.session_id,
                              "RangingEnable", "enabled");
}

bool LumoCommunicationMgr::sendRangingDisableCommand(const RangingDisableCommand &command) {
    std::array<uint8_t, kRangingDisableCommandSize> packet{};
    if (buildRangingDisableCommandPacket(command, packet) != 0) {
        return false;
    }
    return sendSessionCommand(packet.data(), packet.size(), RangingMessageId::RangingDisable, command.session_id,
                              "RangingDisable", "disabled");
}

bool LumoCommunicationMgr::getConfig(const std::vector<ConfigParamId> &ids) {
    std::vector<uint8_t> packet;
    if (buildGetConfigCommandPacket(ids, packet) != 0) {
        return false;
    }
    return exchangeAndHandle(packet.data(), packet.size(), group(GroupId::Ranging), id(RangingMessageId::GetConfig),
                             fWaits.response);
}

// Gives back the whole packet, header included, and leaves the response handler out. The timeout
// is the caller's choice instead of fWaits.response.
std::optional<std::vector<uint8_t>> LumoCommunicationMgr::getConfigRaw(const std::vector<ConfigParamId> &ids,
                                                                       std::chrono::milliseconds timeout) {
    std::vector<uint8_t> packet;
    if (buildGetConfigCommandPacket(ids, packet) != 0) {
        return std::nullopt;
    }
    auto response =
        exchange(packet.data(), packet.size(), group(GroupId::Ranging), id(RangingMessageId::GetConfig), timeout);
    if (!response) {
        return std::nullopt;
    }
    // response is not const, so the bytes can be moved out instead of copied.
    return std::move(response->packet);
}

bool LumoCommunicationMgr::setLumoConfigParameters(const std::vector<ConfigItem> &items) {
    std::vector<uint8_t> packet;
    if (buildSetConfigCommandPacket(items, packet) != 0) {
        return false;
    }
    const auto response = exchange(packet.data(), packet.size(), group(GroupId::Ranging),
                                   id(RangingMessageId::SetConfig), fWaits.response);
    if (!response) {
        return false;
    }
    // The handler gets the response even when it is a refusal; the decoding below only settles the
    // return value.
    fResponseHandler.handleResponse(response->header, response->packet);
    // A refused configuration must not be reported as applied.
    try {
        const SetConfigResponse answer = decodeSetConfigResponse(response->packet);
        if (answer.status != LumoErrorCode::SUCCESS) {
            logError("setLumoConfigParameters: chip refused the configuration: %s", errorCodeToString(answer.status));
            return false;
        }
    } catch (const std::exception &e) {
        logError("setLumoConfigParameters: %s", e.what());
        return false;
    }
    return true;
}

// Sends one SetConfig command per row, each taking the command lock anew, so other commands may
// run between rows. The first failure stops the loop without undoing the rows already accepted. An
// empty table sends nothing and returns true.
bool LumoCommunicationMgr::setTxPowerTable(const std::vector<std::vector<uint8_t>> &rows, bool readBack) {
    LumoCommandInterface &commands = *this;
    for (const auto &row : rows) {
        if (!commands.setLumoConfigParameters({ConfigItem{ConfigParamId::TxPowerTableEntry, row}})) {
            logError("GVLumo::setConfigParameters: failed to set power table");
            return false;
        }
        // The values read back go to the response handler, and a failed read does not change the
        // return value.
        if (readBack) {
            (void)commands.getConfig({ConfigParamId::TxPowerTableEntry});
        }
    }
    return true;
}

// Logs noResponse only for a command that was sent but not answered. The text is passed as the
// format string, so it must not contain a percent sign.
bool LumoCommunicationMgr::exchangeAndHandleOrLog(const uint8_t *bytes, size_t length, uint8_t groupId,
                                                  uint16_t messageId, std::chrono::milliseconds timeout,
                                                  const char *noResponse) {
    bool sent = false;
    if (exchangeAndHandle(bytes, length, groupId, messageId, timeout, &sent)) {
        return true;
    }
    if (sent) {
        logError(noResponse);
    }
    return false;
}

bool LumoCommunicationMgr::sendLogRequest(uint8_t request) {
    std::array<uint8_t, kLogRequestCommandSize> packet{};
    if (buildLogRequestCommandPacket(request, packet) != 0) {
        return false;
    }
    return exchangeAndHandleOrLog(packet.data(), packet.size(), group(GroupId::Debug), id(DebugMessageId::LogRequest),
                                  fWaits.response, "no response from Lumo for log request");
}

bool LumoCommunicationMgr::sendLogConfig(uint16_t setting) {
    std::array<uint8_t, kLogConfigCommandSize> packet{};
    if (buildLogConfigCommandPacket(setting, packet) != 0) {
        return false;
    }
    return exchangeAndHandleOrLog(packet.data(), packet.size(), group(GroupId::Debug), id(DebugMessageId::LogConfig),
                                  fWaits.response, "no response from Lumo for log config");
}

// Can block while a command waits for its response, since both hold fCommandMutex. The times come
// from the driver as a dictionary, not from a response packet, and each entry is checked for
// presence and for being a number before its value is dereferenced.
std::optional<TimeSyncTicks> LumoCommunicationMgr::performTimeSync() {
    if (!fConnected) {
        logError("connect to Lumo before timesync");
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(fCommandMutex);
    platform::Dictionary times;
    if (!fControllerInterface.performTimeSync(&times)) {
        logError("timesync failed");
        return std::nullopt;
    }
    const auto lumo = times.find("lumo_time");
    if (lumo == times.end()) {
        logError("failed to get lumo time entry");
        return std::nullopt;
    }
    if (!lumo->second.isNumber()) {
        logError("invalid type for lumo time");
        return std::nullopt;
    }
    const auto continuous = times.find("continuous_time");
    if (continuous == times.end()) {
        logError("unable to get continuous time entry");
        return std::nullopt;
    }
    if (!continuous->second.isNumber()) {
        logError("invalid type for host time");
        return std::nullopt;
    }
    // The host's continuous time goes first and the chip's time second, the reverse of the lookups
    // above.
    return TimeSyncTicks{*continuous->second.int64Value(), *lumo->second.int64Value()};
}

// Judges the status itself and does not call the response handler. The command's ID is 6, which
// toRangingMessageId rejects.
bool LumoCommunicationMgr::sendSleepEnable(uint8_t sleepEnable, uint8_t secondFlag, uint8_t parameter) {
    std::array<uint8_t, kSleepEnableCommandSize> packet{};
    if (buildSleepEnableCommandPacket(SleepEnableCommand{sleepEnable, secondFlag, parameter}, packet) != 0) {
        return false;
    }
    logDefault("Sending SleepEnable command");
    bool sent = false;
    const auto response = exchange(packet.data(), packet.size(), group(GroupId::Ranging),
                                   id(RangingMessageId::SleepEnable), fWaits.response, &sent);
    if (!sent) {
        return false;
    }
    if (!response) {
        logError("Sleep Enable response failed");
        return false;
    }
    // Must come before the status read, which needs the two bytes at offset 4. The match is exact,
    // so a longer response is refused too.
    if (response->packet.size() != kSleepEnableResponseSize) {
        logError("Size of response: %zu for sleep enable command is different from the expected size: %zu",
                 response->packet.size(), kSleepEnableResponseSize);
        logError("Sleep Enable response failed");
        return false;
    }
    const uint16_t status = packet::u16(response->packet, 4);
    if (status != 0) {
        logError("Error response for the sleep enable command: %d", status);
        return false;
    }
    logDefault("Sleep enable command completed successfully.");
    return true;
}

bool LumoCommunicationMgr::sendTxPowerBackoffCommandPacket(const TxPowerBackoffCommand &command) {
    logDefault("send out tx power backoff command: temperatureHi(%d) backoffHi(%d) temperatureLo(%d), backoffLo(%d)",
               command.temperatureHi, command.backoffHi, command.temperatureLo, command.backoffLo);
    std::array<uint8_t, kTxPowerBackoffCommandSize> packet{};
    if (buildTxPowerBackoffCommandPacket(command, packet) != 0) {
        return false;
    }
    // As with the temperature command below, true says only that the chip answered; what it
    // answered goes to the response handler.
    return exchangeAndHandle(packet.data(), packet.size(), group(GroupId::Ranging),
                             id(RangingMessageId::TxPowerBackoff), fWaits.response);
}

bool LumoCommunicationMgr::measureTemperature() {
    std::array<uint8_t, kMeasureTemperatureCommandSize> packet{};
    if (buildMeasureTemperatureCommandPacket(packet) != 0) {
        return false;
    }
    logDefault("send out measure temperature command");
    return exchangeAndHandle(packet.data(), packet.size(), group(GroupId::Ranging),
                             id(RangingMessageId::MeasureTemperature), fWaits.response);
}

} // namespace Lumo
