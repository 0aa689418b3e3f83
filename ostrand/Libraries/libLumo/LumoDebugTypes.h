// What the debug manager tells its client: collection outcomes and driver happenings as events,
// crash metrics with their payloads, and the requests and answers of a log collection.
#pragma once

#include <cstdint>
#include <string>

namespace Lumo {

enum class DebugManagerEvent : uint32_t {
    Dead = 0,
    LogCollectionFatalFailed = 1,
    LogCollectionFatalSucceeded = 2,
    LogCollectionNonFatalFailed = 3,
    LogCollectionNonFatalSucceeded = 4,
    InterfaceError = 5,
    FilesystemError = 6,
    LumoBootROM = 7,
    // The driver's error reports, in the order of LumoControllerError (event = error + 8).
    FWPktSeqMismatchError = 8,
    FWPktDroppedMagicMismatchError = 9,
    FWPktDroppedTooLargeError = 10,
    FWPktDroppedFWFailure = 11,
    FWPktDroppedCRCMismatchError = 12,
    FWPktDroppedRespSeqMismatchError = 13,
    FWPktDroppedUnhandledTypeError = 14,
    FWPktDroppedUnhandledInterfaceError = 15,
    FWPktDroppedUnknownError = 16,
    DriverCrashlogPktError = 17,
    TULVPktError = 18,
    InvalidEventParameterError = 19,
    UnknownError = 20,
};

// The metric callback's payload pointer points at the record of its type, valid during the call.
enum class MetricType : uint32_t {
    FirmwareCrash = 0,           // FirmwareCrashMetric
    CrashReasonNotExtracted = 1, // CrashReasonNotExtractedMetric
    CrashLogCorrupted = 2,       // one uint8_t: the core (0 AP, 1 DSP)
};

struct FirmwareCrashMetric {
    std::string crashLogReason;
    uint32_t crashCode = 0;
    bool isFatal = false;
    uint8_t core = 0;
};

struct CrashReasonNotExtractedMetric {
    bool crashStringSectionFound = false;
    bool crashStringSectionVersionFound = false;
    uint32_t crashCode = 0;
    bool isFatal = false;
    uint8_t core = 0;
};

enum class LogDumpReason : uint32_t {
    TriggerFatal = 0,
    TriggerNonFatal = 1,
    DumpFirmwareLogsOnly = 2,
    DumpAllExistingLogsIfCrashlog = 3,
};

// Every value other than 0, 1 and 2 is named "DumpAllExistingLogsIfCrashlog".
std::string logDumpReasonToString(LogDumpReason reason);

enum class LogCollectionStatus : uint32_t {
    Success = 0,
    TriggerFailed = 1,
    BusyNonFatalInProgress = 2,
    BusyFatalInProgress = 3,
    EmptyReason = 4,
    NotConnected = 5,
};

} // namespace Lumo
