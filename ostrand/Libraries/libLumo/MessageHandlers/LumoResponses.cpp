/*
 * Turns whole chip messages into response records by reading fields at fixed offsets, with the
 * status at offset 4 in the responses that carry one. Each decoder checks the size before it
 * reads, and the layouts differ in how strict that check is: exact, one of two sizes, or a
 * minimum. A wrong size either throws std::range_error or, for the four small responses that use
 * hasExpectedSize, is logged and answered with INTERNAL. The hello and get-config decoders also
 * check lengths carried inside the message.
 */
#include "MessageHandlers/LumoResponses.h"

#include <stdexcept>

#include "LumoLogging.h"
#include "MessageHandlers/LumoPacketReader.h"

namespace Lumo {
namespace {

constexpr size_t kShortHelloSize = 40;
constexpr size_t kLongHelloSize = 68;
// Compared with the whole 16-bit version, major in the high byte: 0x0014 is 0.20, so 0.19 uses the
// short hello while 0.20 and 1.0 use the long one.
constexpr uint16_t kFirstHsiWithAdditionalInfo = 0x0014;
// Counts the bytes after the length byte itself: 2 + 2 + 16 + 2 + 1 + 4 = 27, which fills offsets
// 41 to 67 of the 68-byte hello.
constexpr uint8_t kAdditionalInfoLength = 27;
constexpr size_t kSessionResponseSize = 8;
constexpr size_t kPowerStatsSize = 44;

// The prefix packet:: still finds the namespace although the parameter has the same name, because
// a name before :: is looked up only among namespaces and types.
LumoErrorCode statusAt(const std::vector<uint8_t> &packet, size_t offset) {
    return toErrorCode(packet::u16(packet, offset));
}

// Shared by the config, enable and disable responses, which differ only in their error text. The
// layout is four header bytes, a two-byte status and a two-byte session ID, so 8 exactly.
RangeSessionResponse decodeSessionResponse(const std::vector<uint8_t> &packet, const char *sizeError) {
    if (packet.size() != kSessionResponseSize) {
        throw std::range_error(sizeError);
    }
    RangeSessionResponse response;
    response.status = statusAt(packet, 4);
    response.sessionId = packet::u16(packet, 6);
    return response;
}

// The fixed-size responses that report a wrong size instead of throwing.
bool hasExpectedSize(const std::vector<uint8_t> &packet, size_t expected, const char *what) {
    if (packet.size() == expected) {
        return true;
    }
    // The name is joined into the format string itself, so it must not contain a percent sign.
    logError(std::string("got ") + what + " response packet with wrong size: expect %d, actual %zu",
             static_cast<int>(expected), packet.size());
    return false;
}

} // namespace

// The stored byte has a meaning for one status only. Throwing for the others keeps the default 0
// from being taken for a real config ID.
uint8_t SetConfigResponse::firstErroneousConfigId() const {
    if (status != LumoErrorCode::INVALID_CMD_PARAM) {
        throw std::range_error("firstErroneousConfigId not meaningful if status != INVALID_CMD_PARAM");
    }
    return fFirstErroneousConfigId;
}

// The first 40 bytes have the same layout in both forms, so the version can be read from them
// before it decides which total size is required.
HelloResponse decodeHelloResponse(const std::vector<uint8_t> &packet) {
    if (packet.size() < kShortHelloSize) {
        throw std::range_error("Not enough bytes in Hello Response");
    }
    HelloResponse hello;
    hello.firmwareVersion = packet::text(packet, 4, 32);
    const uint16_t hsi = packet::u16(packet, 36);
    hello.hsiMajor = static_cast<uint8_t>(hsi >> 8);
    hello.hsiMinor = static_cast<uint8_t>(hsi & 0xff);
    const uint16_t rawHardwareVersion = packet::u16(packet, 38);

    // The version alone picks the size: a 68-byte message that reports 0.19 is refused, and so is
    // a 40-byte one that reports 0.20.
    const size_t expected = hsi < kFirstHsiWithAdditionalInfo ? kShortHelloSize : kLongHelloSize;
    if (packet.size() != expected) {
        logError("Hello Response (%zu) not of expected size (%u)", packet.size(), static_cast<unsigned>(expected));
        throw std::range_error("Hello Response not of expected size");
    }
    if (expected == kLongHelloSize) {
        HelloResponse::AdditionalInfo info;
        info.length = packet::u8(packet, 40);
        // The reported length must agree with the fixed offsets used below. A different value
        // would mean another layout, even though the total size matched.
        if (info.length != kAdditionalInfoLength) {
            throw std::range_error(
                "Additional Info Len as reported by the packet does not match expectation. HSI Major: " +
                std::to_string(hello.hsiMajor) + ", HSI Minor: " + std::to_string(hello.hsiMinor) + ", expected len: " +
                std::to_string(kAdditionalInfoLength) + ", reported len: " + std::to_string(info.length));
        }
        info.apFirmwareVersion = packet::u16(packet, 41);
        info.dspFirmwareVersion = packet::u16(packet, 43);
        info.target = packet::text(packet, 45, 16);
        info.calibrationDataVersion = packet::u16(packet, 61);
        info.moduleId = packet::u8(packet, 63);
        info.modemInitVersion = packet::u32(packet, 64);
        hello.additionalInfo = info;
    }
    // Converted only after the size and length checks, so those errors are raised first.
    hello.hardwareVersion = toHardwareVersion(rawHardwareVersion);
    return hello;
}

RangeSessionResponse decodeRangeConfigResponse(const std::vector<uint8_t> &packet) {
    return decodeSessionResponse(packet, "Range config response not of expected size");
}

RangeSessionResponse decodeRangeEnableResponse(const std::vector<uint8_t> &packet) {
    return decodeSessionResponse(packet, "Range enable response not of expected size");
}

RangeSessionResponse decodeRangeDisableResponse(const std::vector<uint8_t> &packet) {
    return decodeSessionResponse(packet, "Range disable response not of expected size");
}

// Walks a list of items, each an ID byte, a length byte and that many value bytes. Items are kept
// in message order, repeated IDs included, and bytes after the last counted item are ignored.
GetConfigResponse decodeGetConfigResponse(const std::vector<uint8_t> &packet) {
    static const char *const kSizeError = "Get config response not of expected size";
    if (packet.size() < 7) {
        throw std::range_error(kSizeError);
    }
    GetConfigResponse response;
    response.status = statusAt(packet, 4);
    const uint8_t count = packet::u8(packet, 6);
    // With no items the seven bytes are complete, so this return must come before the nine-byte
    // test, which asks for one item's ID and length.
    if (count == 0) {
        return response;
    }
    if (packet.size() < 9) {
        throw std::range_error(kSizeError);
    }
    size_t offset = 7;
    // Suppose count is 1 and bytes 7 and 8 hold an ID and the length 2: offset moves from 7 to 9,
    // the value is bytes 9 and 10, and offset ends at 11. A count of 255 also ends, since i stops
    // at 255 without wrapping.
    for (uint8_t i = 0; i < count; ++i) {
        if (!packet::fits(packet, offset, 2)) {
            throw std::range_error(kSizeError);
        }
        ConfigItem item{toConfigParamId(packet::u8(packet, offset)), {}};
        const size_t length = packet::u8(packet, offset + 1);
        offset += 2;
        // The length comes from the message, so it is checked before the iterators are formed;
        // assign does no bounds check of its own. A length of 0 passes and gives an empty value.
        if (!packet::fits(packet, offset, length)) {
            throw std::range_error(kSizeError);
        }
        item.value.assign(packet.begin() + static_cast<std::ptrdiff_t>(offset),
                          packet.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
        response.configItems.push_back(std::move(item));
    }
    return response;
}

SetConfigResponse decodeSetConfigResponse(const std::vector<uint8_t> &packet) {
    if (packet.size() != 7 && packet.size() != 8) {
        throw std::range_error("Set config response not of expected size");
    }
    const LumoErrorCode status = statusAt(packet, 4);
    const uint8_t numSet = packet::u8(packet, 6);
    // The eighth byte is optional. Without it the ID is 0, even when the status is
    // INVALID_CMD_PARAM and the accessor will return it.
    const uint8_t firstErroneous = packet.size() == 8 ? packet::u8(packet, 7) : 0;
    // A rejected parameter must come with a count of zero; a message claiming both is treated as
    // undecodable.
    if (status == LumoErrorCode::INVALID_CMD_PARAM && numSet != 0) {
        throw std::range_error("expect numConfigsSetSuccessfully == 0 when status == INVALID_CMD_PARAM");
    }
    return SetConfigResponse(status, numSet, firstErroneous);
}

LumoErrorCode decodeTxPowerBackoffResponse(const std::vector<uint8_t> &packet) {
    if (!hasExpectedSize(packet, 6, "tx power backoff")) {
        return LumoErrorCode::INTERNAL;
    }
    return statusAt(packet, 4);
}

MeasureTemperatureResponse decodeMeasureTemperatureResponse(const std::vector<uint8_t> &packet) {
    if (!hasExpectedSize(packet, 10, "measure temperature")) {
        return {LumoErrorCode::INTERNAL, 0};
    }
    // The temperature is a signed 32-bit value in bytes 6 to 9, so readings below zero survive:
    // -1500 stands for -1.5 degrees.
    return {statusAt(packet, 4), packet::i32(packet, 6)};
}

LogRequestResponse decodeLogRequestResponse(const std::vector<uint8_t> &packet) {
    if (!hasExpectedSize(packet, 10, "log request")) {
        return {LumoErrorCode::INTERNAL, {}};
    }
    // The four data bytes are copied by length, so a NUL among them does not shorten the string.
    return {statusAt(packet, 4), packet::text(packet, 6, 4)};
}

LogConfigResponse decodeLogConfigResponse(const std::vector<uint8_t> &packet) {
    if (!hasExpectedSize(packet, 7, "log config")) {
        return {static_cast<uint16_t>(LumoErrorCode::INTERNAL), 0};
    }
    // The record keeps the status as a number, so the code is cast back after passing through
    // toErrorCode.
    return {static_cast<uint16_t>(statusAt(packet, 4)), packet::u8(packet, 6)};
}

GetPowerStatsResponse decodeGetPowerStatsResponse(const std::vector<uint8_t> &packet) {
    if (packet.size() < kPowerStatsSize) {
        logError("Power stats response (%zu) shorter than expected (%u)", packet.size(),
                 static_cast<unsigned>(kPowerStatsSize));
        throw std::range_error("Power stats response not of expected size");
    }
    GetPowerStatsResponse stats;
    // Nine 32-bit durations start at offset 4 and end at 4 + 9 * 4 = 40, where the two 16-bit
    // packet counts begin; they end at 44, the minimum size.
    stats.sleepDuration = packet::u32(packet, 4);
    stats.wakeDuration = packet::u32(packet, 8);
    stats.singleAntennaSearchDuration = packet::u32(packet, 12);
    stats.doubleAntennaSearchDuration = packet::u32(packet, 16);
    stats.singleChainRxPacketDuration = packet::u32(packet, 20);
    stats.doubleChainRxPacketDuration = packet::u32(packet, 24);
    stats.tripleChainRxPacketDuration = packet::u32(packet, 28);
    stats.dspProcessingDuration = packet::u32(packet, 32);
    stats.txDuration = packet::u32(packet, 36);
    stats.receivedPacketsCount = packet::u16(packet, 40);
    stats.transmittedPacketsCount = packet::u16(packet, 42);
    return stats;
}

std::string helloResponseToString(const HelloResponse &hello) {
    std::string text = "Hello response:\n";
    // The record keeps the NUL padding of its 32 bytes, so the text is cut at the first NUL to
    // keep padding out of the output. The target below is cut in the same way.
    text += "    Lumo firmware version: " + packet::untilNul(hello.firmwareVersion) + "\n";
    text +=
        "    Lumo interface version: " + std::to_string(hello.hsiMajor) + "." + std::to_string(hello.hsiMinor) + "\n";
    text += "    Lumo hardware version: " + hardwareVersionToString(hello.hardwareVersion) + "\n";
    if (hello.additionalInfo) {
        const auto &info = *hello.additionalInfo;
        text += "    Lumo AP firmware version: " + std::to_string(info.apFirmwareVersion) + "\n";
        text += "    Lumo DSP firmware version: " + std::to_string(info.dspFirmwareVersion) + "\n";
        text += "    Target: " + packet::untilNul(info.target) + "\n";
        text += "    Lumo calibration data version: " + std::to_string(info.calibrationDataVersion) + "\n";
        text += "    Lumo module ID: " + std::to_string(info.moduleId) + "\n";
        text += "    Lumo modem init version: " + std::to_string(info.modemInitVersion) + "\n";
    }
    return text;
}

} // namespace Lumo
