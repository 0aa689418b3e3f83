// The chip library's connection to the chip's kernel driver (the "lumo" registry service) and
// to the booter library loaded at run time. A thin adapter: it checks what crosses the
// boundary, converts the driver's codes and logs every failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libLumoIO/LumoControllerTypes.h"
#include "platform/dispatch.h"
#include "platform/lumo_booter.h"
#include "platform/lumo_driver.h"
#include "platform/value.h"

namespace Lumo {

class LumoControllerInterface {
public:
    using PacketCallback = std::function<void(std::vector<uint8_t> &, bool)>;
    using CrashCallback = std::function<void(_lumoCrashlogDescriptor *)>;
    using StateChangeCallback = std::function<void(FirmwareState)>;
    using ErrorReportCallback = std::function<void(LumoControllerError, const void *, size_t)>;

    static constexpr const char *kBooterLibraryPath = "/usr/lib/libLumoBooter.so";
    static constexpr size_t kMinPacketLength = 4;
    static constexpr size_t kMaxPacketLength = 112;

    explicit LumoControllerInterface(PacketCallback packetCallback);
    ~LumoControllerInterface();
    LumoControllerInterface(const LumoControllerInterface &) = delete;
    LumoControllerInterface &operator=(const LumoControllerInterface &) = delete;

    void setCrashCallback(CrashCallback callback);
    void setFwStateChangeCallback(StateChangeCallback callback);
    void setErrorReportCallback(ErrorReportCallback callback);

    bool connect(std::shared_ptr<platform::DispatchQueue> queue);
    // Safe from any thread: a driver callback already running ends first, none starts after.
    void disconnect();
    bool isConnected() const { return fDriver != nullptr; }

    bool send(const uint8_t *command, size_t length);
    bool reset();
    bool getChipInfo(LumoChipInfo *info);
    bool performTimeSync(platform::Dictionary *times);
    FirmwareState getFirmwareState();
    bool isChipPresent() const { return fChipPresent; }

    std::unique_ptr<platform::Value> preflight();
    bool bootChip(LumoBootReport &report);
    bool sendCalibration(int selection, uint8_t &expectedEvents, uint64_t passThrough, uint64_t further,
                         LumoBootReport &report);
    std::unique_ptr<platform::Value> getCalibration(int file);
    bool hasFailedForward(bool &failedForward);

    bool pauseFirmwareLogs();
    bool resumeFirmwareLogs();
    bool dequeueFirmwareLogs(uint8_t *buffer, size_t capacity, uint64_t *count);
    bool triggerCrashLog(bool fatal);
    bool DequeueCrashLog(uint8_t core, _lumoLogHeader *header, uint8_t *buffer, size_t capacity, uint64_t *size);
    bool getCoreDumpInfo(uint8_t core, _lumoLogHeader *header);
    bool readCoreDump(uint8_t core, uint32_t offset, size_t capacity, uint8_t *buffer, uint64_t *count);
    bool deallocateFirmwareLogCache();

    // The driver's callbacks; the context is this object.
    static void eventCallback(void *context, const uint8_t *bytes, size_t count);
    static void crashHandlerCallback(void *context, const uint8_t *descriptor);
    static void fwStateChangeCallback(void *context, uint32_t state);
    static void errorReportCallback(void *context, uint32_t code, const void *payload, size_t size);

private:
    bool loadBooterLibrary();
    void unloadBooterLibrary();
    // A booter handle for one call; false (logged) when it cannot be allocated.
    bool allocateBooter(LumoBooterRef &booter);
    bool destroyBooter(LumoBooterRef booter);

    std::shared_ptr<platform::LumoDriver> fDriver;
    std::shared_ptr<platform::DispatchQueue> fQueue; // where the driver calls back
    PacketCallback fPacketReceivedCb;
    void *lumoBooterLibHandle = nullptr;
    LumoBooterHasFailedForwardFn fHasFailedForward = nullptr;
    LumoBooterAllocateFn fAllocate = nullptr;
    LumoBooterPreflightFn fPreflight = nullptr;
    LumoBooterBootChipFn fBootChip = nullptr;
    LumoBooterSendCalFn fSendCal = nullptr;
    LumoBooterGetCalFn fGetCal = nullptr;
    LumoBooterDestroyFn fDestroy = nullptr;
    CrashCallback fCrashCallback;
    StateChangeCallback fStateChangeCb;
    ErrorReportCallback fErrorReportCb;
    bool fChipPresent = false;
};

} // namespace Lumo
