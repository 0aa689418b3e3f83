// The host end of the chip's packet protocol. It owns the controller interface, the debug
// manager, the worker, the time-sync scheduler and the response and event handlers; sends each
// command synchronously through the driver and waits for its response by polling; recognises the
// few events the host itself waits for and passes every event on to the event handler. It also
// loads the firmware and pushes the calibration, and offers the factory-test and raw-mode
// operations of test tools.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "DispatchQueue.h"
#include "InterfaceToLumo/LumoCommandPackets.h"
#include "InterfaceToLumo/LumoHeader.h"
#include "LumoCommandInterface.h"
#include "LumoDebugManager.h"
#include "LumoDebugTypes.h"
#include "MessageHandlers/LumoEventHandler.h"
#include "MessageHandlers/LumoResponseHandler.h"
#include "MessageHandlers/LumoResponses.h"
#include "TimeSyncScheduler.h"
#include "libLumoIO/LumoControllerInterface.h"
#include "platform/dispatch.h"
#include "platform/value.h"

namespace Lumo {

// Every wait the communication manager makes; the defaults are the chip's.
struct LumoCommunicationWaits {
    std::chrono::milliseconds response{2000};
    std::chrono::milliseconds responseStep{10};
    std::chrono::milliseconds uwbInitDone{2000};
    std::chrono::milliseconds calibrationEvent{5000};
    std::chrono::milliseconds crashLogTimer = LumoDebugManager::kCrashLogTimeout;
};

class LumoCommunicationMgr : public LumoCommandInterface {
public:
    using DebugEventCallback = std::function<void(DebugManagerEvent)>;
    using MetricCallback = std::function<void(MetricType, void *)>;

    using Waits = LumoCommunicationWaits;

    struct ResponsePacketAndHeader {
        ApplicationHeaderIntParams header;
        std::vector<uint8_t> packet; // the whole message, header word included
    };

    LumoCommunicationMgr(std::weak_ptr<LumoResponseInterface> responseListener,
                         std::weak_ptr<LumoEventInterface> eventListener, bool rawMode, int logLevel,
                         DebugEventCallback debugEventCallback, MetricCallback metricCallback,
                         bool ignorePacketsUntilFirmwareDownloaded, Waits waits = {});
    LumoCommunicationMgr(bool rawMode, int logLevel, DebugEventCallback debugEventCallback,
                         MetricCallback metricCallback, Waits waits = {});
    ~LumoCommunicationMgr() override;
    LumoCommunicationMgr(const LumoCommunicationMgr &) = delete;
    LumoCommunicationMgr &operator=(const LumoCommunicationMgr &) = delete;

    bool connect(bool firmwareLogging, bool saveCrashLogs);
    bool setResponseListener(std::weak_ptr<LumoResponseInterface> listener);
    bool setEventListener(std::weak_ptr<LumoEventInterface> listener);
    void setRawMode(bool rawMode);
    void setTimeSyncInterval(int64_t milliseconds);

    // Commands. True when the response came, whatever its status, unless said otherwise.
    bool sendHelloCommand(const std::string &hostSoftwareVersion) override;
    // Lets the hello decoder's std::range_error through.
    std::optional<HelloResponse> sendHelloAndDecode(const std::string &hostSoftwareVersion);
    bool sendRangeConfigCommand(const RangingConfigCommand &command) override;
    bool sendRangingEnableCommand(const RangingEnableCommand &command) override;
    bool sendRangingDisableCommand(const RangingDisableCommand &command) override;
    bool getConfig(const std::vector<ConfigParamId> &ids) override;
    std::optional<std::vector<uint8_t>> getConfigRaw(const std::vector<ConfigParamId> &ids,
                                                     std::chrono::milliseconds timeout);
    // False also when the chip answers with a status other than success.
    bool setLumoConfigParameters(const std::vector<ConfigItem> &items) override;
    bool setTxPowerTable(const std::vector<std::vector<uint8_t>> &rows, bool readBack) override;
    bool sendLogRequest(uint8_t request) override;
    bool sendLogConfig(uint16_t setting) override;
    std::optional<TimeSyncTicks> performTimeSync() override;
    // True only for a 6-byte response of status 0.
    bool sendSleepEnable(uint8_t sleepEnable, uint8_t secondFlag, uint8_t parameter);
    bool sendTxPowerBackoffCommandPacket(const TxPowerBackoffCommand &command);
    bool measureTemperature();

    // Send, receive and wait.
    int sendLumoCommand(const uint8_t *bytes, size_t length);
    void packetReceived(std::vector<uint8_t> &packet, bool isResponse);
    std::optional<ResponsePacketAndHeader> waitForResponse(uint16_t messageId, uint8_t groupId,
                                                           std::chrono::milliseconds timeout);
    void timeSyncReceived(const TimeSync &sample);

    // Firmware load and bring-up. The load and the push block for up to the UWB-init wait plus
    // one calibration wait per expected event; they must not overlap.
    bool loadFirmware(bool pushCalibration, LumoBootReport &report);
    bool loadFirmware(bool pushCalibration);
    int pushCalibration(int selection, uint64_t passThrough, uint64_t further);
    std::vector<uint8_t> getCalibrationFile(int file);
    bool setCalDataPushedProperty(bool value);
    bool getCalDataPushedProperty(uint8_t &value);
    bool setRoutingProperty(bool value);
    bool getRoutingProperty(uint8_t &value);
    std::unique_ptr<platform::Value> getPreflightInfo();
    bool getChipInfo(LumoChipInfo *info);
    bool resetChip();
    bool isChipPresent();
    FirmwareState getFirmwareState();
    bool getFailForwardState(bool &failedForward);
    LogCollectionStatus dumpLogs(LogDumpReason reason, const std::string &text);

    // Factory-test and raw-mode operations for test tools. sendHexCommand and sendRawCommand pass
    // the caller's bytes to the chip as they are: no bus service may offer them.
    bool sendTxCw(const TxCwCommand &command, std::chrono::milliseconds timeout);
    bool sendStopTest(std::chrono::milliseconds timeout);
    bool sendTestTX2(const TestTX2Command &command);
    bool sendHexCommand(const std::string &hex, std::chrono::milliseconds timeout);
    bool sendRawCommand(const uint8_t *bytes, size_t length, std::chrono::milliseconds timeout);
    // 0 on success, 1 on failure; outLength receives the bytes written.
    int receiveRawBinary(uint8_t *buffer, size_t capacity, size_t *outLength, uint32_t timeoutMs);

private:
    enum class AwaitedEvent { None, UWBInitDone, Calibration };

    void preHandleEvent(const ApplicationHeaderIntParams &header, std::vector<uint8_t> &packet);
    // True when the event was the one awaited and has been counted.
    bool signalIfAwaited(AwaitedEvent event);
    std::shared_ptr<platform::Semaphore> await(AwaitedEvent event);
    void stopAwaiting();
    // The exchange of one command: send under the command mutex and wait for the response.
    // `sent` tells a refused send from a missing response.
    std::optional<ResponsePacketAndHeader> exchange(const uint8_t *bytes, size_t length, uint8_t group,
                                                    uint16_t messageId, std::chrono::milliseconds timeout,
                                                    bool *sent = nullptr);
    // The exchange, with the response handed to the response handler.
    bool exchangeAndHandle(const uint8_t *bytes, size_t length, uint8_t group, uint16_t messageId,
                           std::chrono::milliseconds timeout, bool *sent = nullptr);
    // The exchange and its handled response; a response that never came is logged with the text.
    bool exchangeAndHandleOrLog(const uint8_t *bytes, size_t length, uint8_t group, uint16_t messageId,
                                std::chrono::milliseconds timeout, const char *noResponse);
    std::optional<ResponsePacketAndHeader> helloExchange(const std::string &hostSoftwareVersion);
    // Ranging enable and disable: their messages name the command and what it did.
    bool sendSessionCommand(const uint8_t *bytes, size_t length, RangingMessageId messageId, uint16_t sessionId,
                            const char *name, const char *done);
    // One wait per expected calibration event; false when one of them ran out.
    bool waitForCalibration(platform::Semaphore &semaphore, uint8_t expectedEvents);
    bool pollRawQueue(std::chrono::milliseconds timeout);

    std::mutex fRawReceiveMutex;
    std::deque<std::vector<uint8_t>> fRawReceiveQueue;
    std::mutex fResponseMutex;
    std::queue<ResponsePacketAndHeader> fResponseQueue;
    std::mutex fCommandMutex;
    std::atomic<bool> fConnected{false};
    DispatchQueue fWorker;
    LumoResponseHandler fResponseHandler;
    LumoEventHandler fEventHandler;
    LumoControllerInterface fControllerInterface;
    TimeSyncScheduler fTimeSyncScheduler;
    LumoDebugManager fDebugManager;
    std::atomic<bool> fRawMode;
    std::atomic<bool> fIgnorePacketsUntilFirmwareDownloaded;
    int fLogLevel;
    std::mutex fEventMutex; // guards the semaphore and what it awaits
    std::shared_ptr<platform::Semaphore> fEventSemaphore;
    AwaitedEvent fAwaitedEvent = AwaitedEvent::None;
    std::shared_ptr<platform::DispatchQueue> fQueue;
    const Waits fWaits;
};

} // namespace Lumo
