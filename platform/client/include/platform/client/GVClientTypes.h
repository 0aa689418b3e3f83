// The records that cross a client connection, and the names of the plain integers handed to
// clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value.h"

// Class names of the records in allowed-class lists.
inline constexpr const char *GVRemoteDeviceClass = "GVRemoteDevice";
inline constexpr const char *GVLumoSolutionClass = "GVLumoSolution";
inline constexpr const char *GVChipInfoClass = "GVChipInfo";
inline constexpr const char *GVHelloResponseClass = "GVHelloResponse";
inline constexpr const char *GVGetPowerStatsResponseClass = "GVGetPowerStatsResponse";

inline constexpr int64_t GVDeviceTypeCompanion = 3;

// A peer device. The daemon reads the first 8 bytes of lumoMACAddress, the 6-byte btAdvAddress,
// and for companion ranging the device type and the 16-byte UUID.
struct GVRemoteDevice {
    std::optional<platform::Data> lumoMACAddress;
    std::optional<platform::Data> btAdvAddress;
    int64_t deviceType = 0;
    std::optional<platform::Data> UUID;

    std::string description() const;
    bool operator==(const GVRemoteDevice &) const = default;
};

// Which solution an object carries.
enum GVLumoSolutionVariant : int32_t {
    GVLumoSolutionNotSensorFused = 0,
    GVLumoSolutionSensorFused = 1,
};

// One solution as a client receives it.
struct GVLumoSolution {
    GVLumoSolution() = default;
    GVLumoSolution(int32_t variant, uint64_t macAddr, double hostAbsTime_sec, bool hostContTimeValid,
                   double hostContTime_sec, double range_m, double rangeUnc_m, bool azValid, bool elValid,
                   double az_deg, double el_deg, double azUnc_deg, double elUnc_deg, double fovConfidence,
                   bool soiRssiValid, double soiRssi_dBm, int32_t antennaType);

    int32_t variant = 0;
    uint64_t macAddr = 0;
    double hostAbsTime_sec = 0;
    bool hostContTimeValid = false;
    double hostContTime_sec = 0;
    double range_m = 0;
    double rangeUnc_m = 0;
    bool azValid = false;
    bool elValid = false;
    double az_deg = 0;
    double el_deg = 0;
    double azUnc_deg = 0;
    double elUnc_deg = 0;
    double fovConfidence = 0;
    bool soiRssiValid = false;
    double soiRssi_dBm = 0;
    int32_t antennaType = 0;

    std::string description() const;
    bool operator==(const GVLumoSolution &) const = default;
};

struct GVChipInfo {
    GVChipInfo() = default;
    GVChipInfo(uint64_t UCID, uint16_t chipID, uint16_t boardID, uint32_t bootMode, uint8_t prodMode,
               uint8_t secureMode, uint8_t securityDomain);

    uint64_t UCID = 0;
    uint16_t chipID = 0;
    uint16_t boardID = 0;
    uint32_t bootMode = 0;
    uint8_t prodMode = 0;
    uint8_t secureMode = 0;
    uint8_t securityDomain = 0;

    bool operator==(const GVChipInfo &) const = default;
};

// The chip's hello response. The firmware version and the target are the chip's bytes as
// they came, padding included.
struct GVHelloResponse {
    struct AdditionalInfo {
        uint8_t length = 0;
        uint16_t apFirmwareVersion = 0;
        uint16_t dspFirmwareVersion = 0;
        std::string target;
        uint16_t calibrationDataVersion = 0;
        uint8_t moduleId = 0;
        uint32_t modemInitVersion = 0;
        bool operator==(const AdditionalInfo &) const = default;
    };

    std::string firmwareVersion;
    uint8_t hsiMajor = 0;
    uint8_t hsiMinor = 0;
    uint16_t hardwareVersion = 0;
    std::optional<AdditionalInfo> additionalInfo;

    bool operator==(const GVHelloResponse &) const = default;
};

struct GVGetPowerStatsResponse {
    uint32_t sleepDuration = 0;
    uint32_t wakeDuration = 0;
    uint32_t singleAntennaSearchDuration = 0;
    uint32_t doubleAntennaSearchDuration = 0;
    uint32_t singleChainRxPacketDuration = 0;
    uint32_t doubleChainRxPacketDuration = 0;
    uint32_t tripleChainRxPacketDuration = 0;
    uint32_t dspProcessingDuration = 0;
    uint32_t txDuration = 0;
    uint16_t receivedPacketsCount = 0;
    uint16_t transmittedPacketsCount = 0;

    bool operator==(const GVGetPowerStatsResponse &) const = default;
};

// rangingServiceDidUpdateState:
enum GVRangingServiceState : uint64_t {
    GVRangingServiceStateUnknown = 1,
    GVRangingServiceStateReady = 2,
    GVRangingServiceStateError = 3,
    GVRangingServiceStateOff = 4,
};

// rangingRequestDidUpdateStatus:
enum GVRangingRequestStatus : uint64_t {
    GVRangingRequestStatusUnknown = 0,
    GVRangingRequestStatusRangingDidStart = 1,
    GVRangingRequestStatusRangingStopped = 2,
    GVRangingRequestStatusRequestInvalidated = 3,
};

// remoteDevice:didChangeState:
enum GVRemoteDeviceState : int64_t {
    GVRemoteDeviceStateConfigured = 1,
};

// Names for logs and tools; a value without a name gives "<unknown N>".
std::string GVRangingServiceStateName(uint64_t state);
std::string GVRangingRequestStatusName(uint64_t status);
std::string GVRemoteDeviceStateName(int64_t state);
