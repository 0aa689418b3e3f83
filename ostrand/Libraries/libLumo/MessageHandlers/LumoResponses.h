// The chip's response payloads as records, and their decoders. Every decoder takes the whole
// chip message (header word at offsets 0-3) and throws std::range_error with a fixed text on
// a message it cannot decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoTypes.h"

namespace Lumo {

struct HelloResponse {
    struct AdditionalInfo {
        uint8_t length = 0;
        uint16_t apFirmwareVersion = 0;
        uint16_t dspFirmwareVersion = 0;
        std::string target; // all 16 bytes, NUL padding included
        uint16_t calibrationDataVersion = 0;
        uint8_t moduleId = 0;
        uint32_t modemInitVersion = 0;
    };

    std::string firmwareVersion; // all 32 bytes, NUL padding included
    uint8_t hsiMajor = 0;
    uint8_t hsiMinor = 0;
    HardwareVersion hardwareVersion = HardwareVersion::A0V0;
    std::optional<AdditionalInfo> additionalInfo;

    uint16_t hsiVersion() const { return static_cast<uint16_t>(hsiMajor * 256 + hsiMinor); }
};

struct RangeSessionResponse {
    LumoErrorCode status = LumoErrorCode::SUCCESS;
    uint16_t sessionId = 0;
};

struct GetConfigResponse {
    LumoErrorCode status = LumoErrorCode::SUCCESS;
    std::vector<ConfigItem> configItems;
};

class SetConfigResponse {
public:
    SetConfigResponse() = default;
    SetConfigResponse(LumoErrorCode status, uint8_t numConfigsSetSuccessfully, uint8_t firstErroneousConfigId)
        : status(status), numConfigsSetSuccessfully(numConfigsSetSuccessfully),
          fFirstErroneousConfigId(firstErroneousConfigId) {}

    // Throws std::range_error unless the status is INVALID_CMD_PARAM.
    uint8_t firstErroneousConfigId() const;

    LumoErrorCode status = LumoErrorCode::SUCCESS;
    uint8_t numConfigsSetSuccessfully = 0;

private:
    uint8_t fFirstErroneousConfigId = 0;
};

struct MeasureTemperatureResponse {
    LumoErrorCode status = LumoErrorCode::SUCCESS;
    int32_t temperature = 0; // thousandths of a degree Celsius
};

struct LogRequestResponse {
    LumoErrorCode status = LumoErrorCode::SUCCESS;
    std::string data; // four bytes verbatim
};

struct LogConfigResponse {
    uint16_t status = 0;
    uint8_t value = 0;
};

struct GetPowerStatsResponse {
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
};

HelloResponse decodeHelloResponse(const std::vector<uint8_t> &packet);
RangeSessionResponse decodeRangeConfigResponse(const std::vector<uint8_t> &packet);
RangeSessionResponse decodeRangeEnableResponse(const std::vector<uint8_t> &packet);
RangeSessionResponse decodeRangeDisableResponse(const std::vector<uint8_t> &packet);
GetConfigResponse decodeGetConfigResponse(const std::vector<uint8_t> &packet);
SetConfigResponse decodeSetConfigResponse(const std::vector<uint8_t> &packet);
// The wrong-size forms of these four log the size error and return a result with status
// INTERNAL instead of throwing.
LumoErrorCode decodeTxPowerBackoffResponse(const std::vector<uint8_t> &packet);
MeasureTemperatureResponse decodeMeasureTemperatureResponse(const std::vector<uint8_t> &packet);
LogRequestResponse decodeLogRequestResponse(const std::vector<uint8_t> &packet);
LogConfigResponse decodeLogConfigResponse(const std::vector<uint8_t> &packet);
// Needs the 44 bytes up to the transmitted-packets count; later bytes are ignored.
GetPowerStatsResponse decodeGetPowerStatsResponse(const std::vector<uint8_t> &packet);

std::string helloResponseToString(const HelloResponse &hello);

} // namespace Lumo
