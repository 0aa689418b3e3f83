// A scripted chip driver for tests, and the "lumo" registry service that carries it. Answers
// come from public fields; any operation can be made to fail; what the driver is asked is
// recorded. The post* calls deliver callbacks on the queue the driver was given, as the real
// driver does.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/lumo_driver.h"
#include "platform/registry.h"

namespace platform::testing {

class FakeLumoDriver : public LumoDriver {
public:
    enum class Op {
        SetDispatchQueue,
        ResetChip,
        GetChipId,
        GetBoardId,
        GetUCID,
        GetBootMode,
        TimeSync,
        GetProductionMode,
        GetSecureMode,
        GetSecurityDomain,
        PerformCommand,
        PauseFirmwareLogs,
        DequeueFirmwareLogs,
        ResumeFirmwareLogs,
        GetFirmwareState,
        RegisterEventCallback,
        TriggerCrashLog,
        DequeueCrashLog,
        GetCoreDumpInfo,
        ReadCoreDump,
        RegisterCrashCallback,
        RegisterFirmwareStateCallback,
        RegisterErrorReportCallback,
    };

    struct CrashLog {
        std::array<uint8_t, kLogHeaderSize> header{};
        std::vector<uint8_t> bytes;
    };

    // Every operation of `op` returns `status` from now on (kSuccess clears it).
    void fail(Op op, Status status);
    // How many times an operation was called.
    size_t calls(Op op) const;

    // Scripted answers (set before use; read under the driver's lock).
    uint16_t chipId = 0x4c55;
    uint16_t boardId = 7;
    uint64_t ucid = 0x1122334455667788ULL;
    uint32_t bootMode = 2;
    uint8_t prodMode = 1;
    uint8_t secureMode = 1;
    uint8_t securityDomain = 3;
    uint8_t firmwareState = 1;
    uint64_t lumoTime = 1000;
    uint64_t continuousTime = 2000;
    // Reply to the next commands (the whole reply; the caller's capacity bounds what is copied).
    std::vector<uint8_t> commandReply{0x01, 0x02, 0x03, 0x04};
    std::vector<uint8_t> firmwareLogs;
    std::map<uint8_t, std::deque<CrashLog>> crashLogs;
    std::map<uint8_t, CrashLog> coreDumps;

    // Recorded.
    std::vector<std::vector<uint8_t>> commands;
    std::vector<bool> crashTriggers;

    // The driver's callbacks, posted on its queue. Null context: the registered one.
    void postEvent(std::vector<uint8_t> bytes);
    void postEventRaw(const uint8_t *bytes, size_t count);
    void postCrash(std::array<uint8_t, kCrashlogDescriptorSize> descriptor);
    void postCrashRaw(const uint8_t *descriptor);
    void postFirmwareState(uint32_t state);
    void postErrorReport(uint32_t code, std::vector<uint8_t> payload);
    // Delivers a callback with a null context, as a broken driver would.
    void postFirmwareStateWithNullContext(uint32_t state);
    // Waits until everything posted so far has run.
    void drain();

    bool hasQueue() const;

    // LumoDriver
    Status setDispatchQueue(std::shared_ptr<DispatchQueue> queue) override;
    Status resetChip() override;
    Status getChipId(uint16_t &value) override;
    Status getBoardId(uint16_t &value) override;
    Status getUCID(uint64_t &value) override;
    Status getBootMode(uint32_t &value) override;
    Status timeSync(Dictionary &times) override;
    Status getProductionMode(uint8_t &value) override;
    Status getSecureMode(uint8_t &value) override;
    Status getSecurityDomain(uint8_t &value) override;
    Status performCommand(const uint8_t *command, size_t commandLength, uint8_t *response, size_t responseCapacity,
                          uint64_t *responseLength) override;
    Status pauseFirmwareLogs() override;
    Status dequeueFirmwareLogs(uint8_t *buffer, size_t capacity, uint64_t *count) override;
    Status resumeFirmwareLogs() override;
    Status getFirmwareState(uint8_t &value) override;
    Status registerEventCallback(EventCallback callback, void *context) override;
    Status triggerCrashLog(bool fatal) override;
    Status dequeueCrashLog(uint8_t core, uint8_t *header, uint8_t *buffer, size_t capacity, uint64_t *size) override;
    Status getCoreDumpInfo(uint8_t core, uint8_t *header) override;
    Status readCoreDump(uint8_t core, uint32_t offset, size_t capacity, uint8_t *buffer, uint64_t *count) override;
    Status registerCrashCallback(CrashCallback callback, void *context) override;
    Status registerFirmwareStateCallback(StateCallback callback, void *context) override;
    Status registerErrorReportCallback(ErrorCallback callback, void *context) override;

private:
    // Counts the call and returns the injected status.
    Status enter(Op op);
    void post(Block block);

    mutable std::mutex fMutex;
    std::map<Op, Status> fFailures;
    std::map<Op, size_t> fCalls;
    std::shared_ptr<DispatchQueue> fQueue;
    EventCallback fEventCallback = nullptr;
    void *fEventContext = nullptr;
    CrashCallback fCrashCallback = nullptr;
    void *fCrashContext = nullptr;
    StateCallback fStateCallback = nullptr;
    void *fStateContext = nullptr;
    ErrorCallback fErrorCallback = nullptr;
    void *fErrorContext = nullptr;
};

// Registers a "lumo" service carrying the driver while it lives.
class FakeLumoService {
public:
    struct Options {
        bool withUCID = true;
        bool withChild = true;
        std::string plugInType = kLumoDriverPlugInType;
        std::string interfaceId = kLumoDriverInterfaceID;
    };
    explicit FakeLumoService(std::shared_ptr<FakeLumoDriver> driver);
    FakeLumoService(std::shared_ptr<FakeLumoDriver> driver, Options options);

    const std::shared_ptr<FakeLumoDriver> &driver() const { return fDriver; }

private:
    std::shared_ptr<FakeLumoDriver> fDriver;
    registry::Registration fRegistration;
};

} // namespace platform::testing
