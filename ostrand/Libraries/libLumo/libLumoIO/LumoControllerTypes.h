// Records and codes exchanged with the chip's kernel driver and the booter library.
#pragma once

#include <cstdint>

namespace Lumo {

enum class FirmwareState : uint32_t {
    BootROM = 0,
    FirmwareRunning = 1,
    FirmwareLogCollectionInProgress = 2,
    FirmwareCrashed = 3,
    Error = 4,
};

enum class LumoControllerError : uint32_t {
    FWPktSeqMismatch = 0,
    FWPktDroppedMagicMismatch = 1,
    FWPktDroppedTooLarge = 2,
    FWPktDroppedFWFailure = 3,
    FWPktDroppedCRCMismatch = 4,
    FWPktDroppedRespSeqMismatch = 5,
    FWPktDroppedUnhandledType = 6,
    FWPktDroppedUnhandledInterface = 7,
    FWPktDroppedUnknownError = 8,
    DriverCrashlogPktError = 9,
    TULVPktError = 10,
    InvalidEventParameter = 11,
    UnknownError = 12,
};

#pragma pack(push, 1)
struct _lumoLogHeader {
    uint64_t log_id;
    uint32_t size;
    uint8_t is_corrupted;
    uint8_t core; // 0 AP, 1 DSP
    uint8_t log_type;
};
static_assert(sizeof(_lumoLogHeader) == 15);

// One core's entry: its crash log, then the matching core dump. A size of 0: no such log.
struct _lumoCrashlogEntry {
    _lumoLogHeader crashlog;
    _lumoLogHeader coredump;
};

struct _lumoCrashlogDescriptor {
    _lumoCrashlogEntry ap;
    _lumoCrashlogEntry dsp;
};
static_assert(sizeof(_lumoCrashlogDescriptor) == 60);
#pragma pack(pop)

struct LumoChipInfo {
    uint64_t UCID = 0;
    uint16_t chipID = 0;
    uint16_t boardID = 0;
    uint32_t bootMode = 0;
    uint8_t prodMode = 0;
    uint8_t secureMode = 0;
    uint8_t securityDomain = 0;
};

// What went wrong during a firmware load; the booter operations fill their fields.
struct LumoBootReport {
    int32_t bootReturnValue = 0;
    uint32_t driverState = 0;
    uint32_t bootStatusRegister = 0;
    int32_t calibrationReturnValue = 0;
    uint8_t sendCalibrationTimeout = 0;
    uint8_t uwbInitDoneTimeout = 0;
    uint8_t setCalDataPushedFalseFailure = 0;
    uint8_t setCalDataPushedTrueFailure = 0;
};

} // namespace Lumo
