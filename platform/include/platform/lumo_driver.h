// The chip's kernel driver as the chip library sees it: the operations of the driver's
// interface table, each returning a status (0 success). The driver below the "lumo" registry
// service implements it (the simulator; tests use scripted fakes). Callbacks are delivered on the
// queue given to setDispatchQueue, never from inside one of these calls. Once the last reference
// to a driver object is gone it delivers no callback any more, not even one already posted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/dispatch.h"
#include "platform/registry.h"
#include "platform/value.h"

namespace platform {

// The registry service the driver sits below, and the identifiers its plug-in answers to.
inline constexpr const char *kLumoServiceName = "lumo";
inline constexpr const char *kLumoDriverPlugInType = "5C0D7E52-41B9-4F6A-9D27-8E3A6B1F0C94";
inline constexpr const char *kLumoDriverInterfaceID = "A7E4C2D1-93F0-4B58-8C6E-2D19F5B7A3E0";

class LumoDriver {
public:
    using Status = registry::Status;

    // Bytes of a log header and of a crash-log descriptor as the driver exchanges them.
    static constexpr size_t kLogHeaderSize = 15;
    static constexpr size_t kCrashlogDescriptorSize = 60;

    // The context given at registration comes back first.
    using EventCallback = void (*)(void *context, const uint8_t *bytes, size_t count);
    using CrashCallback = void (*)(void *context, const uint8_t *descriptor);
    using StateCallback = void (*)(void *context, uint32_t state);
    using ErrorCallback = void (*)(void *context, uint32_t code, const void *payload, size_t size);

    virtual ~LumoDriver() = default;

    virtual Status setDispatchQueue(std::shared_ptr<DispatchQueue> queue) = 0;
    virtual Status resetChip() = 0;
    virtual Status getChipId(uint16_t &chipId) = 0;
    virtual Status getBoardId(uint16_t &boardId) = 0;
    virtual Status getUCID(uint64_t &ucid) = 0;
    virtual Status getBootMode(uint32_t &bootMode) = 0;
    // Fills "lumo_time" (chip clock) and "continuous_time" (host continuous clock).
    virtual Status timeSync(Dictionary &times) = 0;
    virtual Status getProductionMode(uint8_t &prodMode) = 0;
    virtual Status getSecureMode(uint8_t &secureMode) = 0;
    virtual Status getSecurityDomain(uint8_t &domain) = 0;
    // Writes at most responseCapacity bytes; responseLength says how many the reply has.
    virtual Status performCommand(const uint8_t *command, size_t commandLength, uint8_t *response,
                                  size_t responseCapacity, uint64_t *responseLength) = 0;
    virtual Status pauseFirmwareLogs() = 0;
    virtual Status dequeueFirmwareLogs(uint8_t *buffer, size_t capacity, uint64_t *count) = 0;
    virtual Status resumeFirmwareLogs() = 0;
    virtual Status getFirmwareState(uint8_t &state) = 0;
    virtual Status registerEventCallback(EventCallback callback, void *context) = 0;
    virtual Status triggerCrashLog(bool fatal) = 0;
    // header: kLogHeaderSize bytes or null; buffer may be null with capacity 0 (size query).
    virtual Status dequeueCrashLog(uint8_t core, uint8_t *header, uint8_t *buffer, size_t capacity, uint64_t *size) = 0;
    virtual Status getCoreDumpInfo(uint8_t core, uint8_t *header) = 0;
    virtual Status readCoreDump(uint8_t core, uint32_t offset, size_t capacity, uint8_t *buffer, uint64_t *count) = 0;
    virtual Status registerCrashCallback(CrashCallback callback, void *context) = 0;
    virtual Status registerFirmwareStateCallback(StateCallback callback, void *context) = 0;
    virtual Status registerErrorReportCallback(ErrorCallback callback, void *context) = 0;
};

} // namespace platform
