/*
 * Checks raw protocol numbers before they become enumeration values, turns those values back into
 * text for logs, and packs configuration values as bytes. A failed conversion logs and then throws
 * std::range_error, so a caller gets either an accepted value or an exception. The name functions
 * return a fallback for unexpected values instead. Configuration items hold plain bytes, and the
 * 16-bit setters write the low byte first.
 */
#include "LumoTypes.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "LumoLogging.h"
#include "platform/format.h"

namespace Lumo {
namespace {

// Serves enumerations with gaps, where a plain upper bound would let unassigned numbers through.
// The search is linear, which suits the short literal lists used here.
bool inSet(uint32_t raw, std::initializer_list<uint32_t> set) {
    return std::find(set.begin(), set.end(), raw) != set.end();
}

// Logged before the throw so that every refused value is on record even when it is caught.
[[noreturn]] void refuse(const std::string &text, uint32_t raw) {
    logError("Exception: %s - 0x%x", text, raw);
    throw std::range_error(text);
}

// For texts without a separate raw value: either the message stands alone or the caller has
// already put the number into it.
[[noreturn]] void refuseText(const std::string &text) {
    logError("Exception: %s", text);
    throw std::range_error(text);
}

// Accepted are 0 to 5, 17, 18, 20, 24, 224 to 229, 238 and 240 to 254, so 239 and 255 are refused
// although their neighbours pass.
bool isRxStatus(uint32_t raw) {
    return raw <= 5 || raw == 17 || raw == 18 || raw == 20 || raw == 24 || (raw >= 224 && raw <= 229) || raw == 238 ||
           (raw >= 240 && raw <= 254);
}

} // namespace

// The list must match the members of ConfigParamId; an id added there is refused until it is added
// here too. Neither the log nor the exception names the refused number.
ConfigParamId toConfigParamId(uint32_t raw) {
    if (!inSet(raw, {4, 6, 8, 15, 19, 20, 21, 22, 23, 31})) {
        refuseText("Invalid config parameter ID");
    }
    return static_cast<ConfigParamId>(raw);
}

// Error codes run from 0 to 36 without gaps, so one bound is enough. It has to grow with the
// enumeration and with the name table in errorCodeToString.
LumoErrorCode toErrorCode(uint32_t raw) {
    if (raw > 36) {
        refuse("Invalid error code", raw);
    }
    return static_cast<LumoErrorCode>(raw);
}

LumoSessionType toSessionType(uint32_t raw) {
    if (!inSet(raw, {0, 1, 2, 3, 6, 7, 10, 17, 19, 20})) {
        refuse("Invalid session type", raw);
    }
    return static_cast<LumoSessionType>(raw);
}

LumoSessionRole toSessionRole(uint32_t raw) {
    if (raw > 1) {
        refuse("Invalid session role", raw);
    }
    return static_cast<LumoSessionRole>(raw);
}

// The refused number goes into the exception text itself, so a handler that sees only what() still
// learns it. The other conversions put it only in the log or leave it out.
FrameConfig toFrameConfig(uint32_t raw) {
    if (raw > 4) {
        refuseText(platform::format("Invalid frame config: %u", raw));
    }
    return static_cast<FrameConfig>(raw);
}

uint8_t toPreambleCode(uint32_t raw) {
    if (raw > 3) {
        refuse("Invalid preamble code", raw);
    }
    return static_cast<uint8_t>(raw);
}

// Levels start at 1, so a zeroed field is refused rather than read as Default.
RangeDebugLevel toRangeDebugLevel(uint32_t raw) {
    if (raw < 1 || raw > 3) {
        refuse("Invalid range debug level", raw);
    }
    return static_cast<RangeDebugLevel>(raw);
}

HardwareVersion toHardwareVersion(uint32_t raw) {
    if (raw > 3) {
        refuse("Invalid Lumo hardware version", raw);
    }
    return static_cast<HardwareVersion>(raw);
}

uint8_t toRxStatus(uint32_t raw) {
    if (!isRxStatus(raw)) {
        refuse("Invalid rx status.", raw);
    }
    return static_cast<uint8_t>(raw);
}

// Takes a signed number and logs it in decimal, so a negative input shows up as such. The input is
// the configuration value 0 or 1, not the channel number: 5 and 9 are refused.
LumoChannelConfig toChannelConfig(int raw) {
    if (raw != 0 && raw != 1) {
        const std::string text = "Invalid Lumo channel config";
        logError("Exception: %s - %d", text, raw);
        throw std::range_error(text);
    }
    return static_cast<LumoChannelConfig>(raw);
}

std::string configParamIdToString(ConfigParamId id) {
    switch (id) {
    case ConfigParamId::RangeDebugLevel:
        return "RangeDebugLevel";
    case ConfigParamId::RFChannel:
        return "RFChannel";
    case ConfigParamId::Preamble:
        return "Preamble";
    case ConfigParamId::AntennaTunerConfig:
        return "AntennaTunerConfig";
    case ConfigParamId::EnableTXPowerFATPCal:
        return "EnableTXPowerFATPCal";
    case ConfigParamId::MRCConfig:
        return "MRCConfig";
    case ConfigParamId::CIRDataEventVersion:
        return "CIRDataEventVersion";
    case ConfigParamId::CoexMode:
        return "CoexMode";
    case ConfigParamId::GlobalEventMask:
        return "GlobalEventMask";
    case ConfigParamId::TxPowerTableEntry:
        return "TxPowerTableEntry";
    }
    return "UNKNOWN";
}

std::string errorCodeToString(LumoErrorCode code) {
    // Indexed by the numeric code, so the order must follow LumoErrorCode exactly: entry 12 is
    // SES_TIMEOUT. An entry inserted or left out shifts each name after it.
    static const char *const names[] = {
        "SUCCESS",
        "INVALID_CMD_PARAM",
        "UNKNOWN_CMD",
        "INVALID_CMD_LEN",
        "MEMORY_FAILURE",
        "INTERNAL",
        "BUSY",
        "TBD2",
        "SES_MAX_LIMIT_REACHED",
        "SES_NOT_FOUND",
        "TBD3",
        "TBD4",
        "SES_TIMEOUT",
        "SES_SYNC_TIMEOUT",
        "MISSED_RANGING_CYCLE",
        "LOCAL_SES_REMOVE_SUCCESS",
        "LOCAL_SES_DISABLE_SUCCESS",
        "SES_COMPLETED",
        "SES_ALREADY_ACTIVE",
        "SES_ALREADY_DISABLED",
        "SES_SCHEDULING_CONFLICT",
        "SES_COEX_CONFLICT",
        "SES_WRONG_SYNC",
        "START_TIME_ELAPSED",
        "SES_UAP_ALREADY_PENDING",
        "COEX_UNSUPPORTED",
        "INVALID_TX_MINI_SLOT_SIZE",
        "INVALID_RX_MINI_SLOT_SIZE",
        "INVALID_SES_ROLE",
        "INVALID_ANTENNA_CFG",
        "INVALID_NACCESS_SLOTS",
        "INVALID_PREAMBLE",
        "INVALID_FEM_CFG",
        "SUPERFRAMES_OVERLAP",
        "INVALID_INTERVAL",
        "INVALID_PKT_TYPE",
        "INVALID_MAC_ADDR",
    };
    const auto index = static_cast<size_t>(code);
    // The bound comes from the array itself; code 37 has no entry and yields UNKNOWN instead of a
    // read past the end.
    return index < std::size(names) ? names[index] : "UNKNOWN";
}

std::string sessionTypeToString(LumoSessionType type) {
    switch (type) {
    case LumoSessionType::CoarseToFAoA:
        return "CoarseToFAoA";
    case LumoSessionType::PreciseToFNonSTS:
        return "PreciseToFNonSTS";
    case LumoSessionType::CoarseToFAoANonSTS:
        return "CoarseToFAoANonSTS";
    case LumoSessionType::PrototypeJaskOneToMany:
        return "PrototypeJaskOneToMany";
    case LumoSessionType::PreciseToFHeaderlessDataless:
        return "PreciseToFHeaderlessDataless";
    case LumoSessionType::PreciseToFFrameConfig3:
        return "PreciseToFFrameConfig3";
    case LumoSessionType::PointToPoint:
        return "PointToPoint";
    case LumoSessionType::Unused:
        return "<Unused>";
    case LumoSessionType::PointToShare:
        return "PointToShare";
    case LumoSessionType::PreciseToF:
        break;
    }
    // Session types have no unknown name: anything else prints as the first type.
    return "PreciseToF";
}

std::string sessionRoleToString(LumoSessionRole role) {
    switch (role) {
    case LumoSessionRole::Master:
        return "Master";
    case LumoSessionRole::Slave:
        return "Slave";
    }
    return "UNKNOWN";
}

std::string frameConfigToString(FrameConfig config) {
    switch (config) {
    case FrameConfig::FrameConfig1Type1:
        return "FrameConfig1Type1";
    case FrameConfig::FrameConfig1Type2:
        return "FrameConfig1Type2";
    case FrameConfig::FrameConfig2:
        return "FrameConfig2";
    case FrameConfig::FrameConfig3:
        return "FrameConfig3";
    case FrameConfig::FrameConfig1Type1NoData:
        return "FrameConfig1Type1NoData";
    }
    return "UNKNOWN";
}

std::string rangeDebugLevelToString(RangeDebugLevel level) {
    switch (level) {
    case RangeDebugLevel::Default:
        return "Default";
    case RangeDebugLevel::Debug:
        return "Debug";
    case RangeDebugLevel::DebugAndCIR:
        return "DebugAndCIR";
    }
    return "UNKNOWN";
}

std::string hardwareVersionToString(HardwareVersion version) {
    switch (version) {
    case HardwareVersion::A0V0:
        return "A0V0";
    case HardwareVersion::A0V1:
        return "A0V1";
    case HardwareVersion::A0R:
        return "A0R";
    case HardwareVersion::B0:
        return "B0";
    }
    return "UNKNOWN";
}

std::string channelConfigToString(LumoChannelConfig config) {
    switch (config) {
    case LumoChannelConfig::CH5:
        return "CHANNEL5";
    case LumoChannelConfig::CH9:
        return "CHANNEL9";
    }
    return "UNKNOWN";
}

std::string deviceTypeToString(int deviceType) {
    switch (static_cast<DeviceType>(deviceType)) {
    case DeviceType::M521:
        return "M521";
    case DeviceType::M531:
        return "M531";
    case DeviceType::OTHER:
        return "OTHER";
    case DeviceType::UNKNOWN:
        return "UNKNOWN";
    case DeviceType::W301:
        break;
    }
    // W301 is also the fallback: a number outside the enumeration, such as 7, prints as W301,
    // while UNKNOWN is printed just for 4.
    return "W301";
}

// True for whatever is not 17, 19 or 20. The number is not validated, so 4, which toSessionType
// refuses, also gives true.
bool isNonPointSessionType(uint32_t rawSessionType) { return !inSet(rawSessionType, {17, 19, 20}); }

// A space follows each byte, so the text ends in one: RFChannel with the byte 0x05 gives
// "RFChannel 05 ".
std::string configItemToString(const ConfigItem &item) {
    std::string text = configParamIdToString(item.id) + " ";
    for (uint8_t byte : item.value) {
        text += platform::format("%02x ", byte);
    }
    return text;
}

std::optional<uint8_t> getConfigValueByte(const ConfigItem &item, int index) {
    if (index < 0 || static_cast<size_t>(index) >= item.value.size()) {
        return std::nullopt;
    }
    return item.value[static_cast<size_t>(index)];
}

// Overwrites an existing byte and never extends the value: on an item with two bytes, index 2
// returns false and changes nothing.
bool setConfigValueByte(ConfigItem &item, int index, uint8_t byte) {
    if (index < 0 || static_cast<size_t>(index) >= item.value.size()) {
        return false;
    }
    item.value[static_cast<size_t>(index)] = byte;
    return true;
}

// Replaces the whole value with two bytes per number, low byte first. For -2 the unsigned form is
// 0xfffe, stored as fe ff. An empty list leaves an empty value.
void setConfigValueFromInt16List(ConfigItem &item, const std::vector<int16_t> &values) {
    item.value.clear();
    for (int16_t v : values) {
        const auto u = static_cast<uint16_t>(v);
        item.value.push_back(static_cast<uint8_t>(u & 0xff));
        item.value.push_back(static_cast<uint8_t>(u >> 8));
    }
}

// Three bytes per pair, the first member and then the second with its low byte first: (1, -2)
// becomes 01 fe ff. The lists are joined without a separator or count, so their boundaries cannot
// be recovered from the bytes.
void setConfigValueFromPairLists(ConfigItem &item, const std::vector<std::vector<std::pair<uint8_t, int16_t>>> &lists) {
    item.value.clear();
    for (const auto &list : lists) {
        for (const auto &[first, second] : list) {
            const auto u = static_cast<uint16_t>(second);
            item.value.push_back(first);
            item.value.push_back(static_cast<uint8_t>(u & 0xff));
            item.value.push_back(static_cast<uint8_t>(u >> 8));
        }
    }
}

} // namespace Lumo
