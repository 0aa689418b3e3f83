// The chip protocol's small enumerated values, their validating conversions and their names,
// and the configuration parameter item of the set-config and get-config commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Lumo {

// The numbers are the protocol's parameter ids and have gaps. A new id also needs an entry in
// toConfigParamId's list and a case in configParamIdToString.
enum class ConfigParamId : uint8_t {
    RangeDebugLevel = 4,
    RFChannel = 6,
    Preamble = 8,
    AntennaTunerConfig = 15,
    EnableTXPowerFATPCal = 19,
    MRCConfig = 20,
    CIRDataEventVersion = 21,
    CoexMode = 22,
    GlobalEventMask = 23,
    TxPowerTableEntry = 31,
};

// Contiguous from 0, which toErrorCode's upper bound and errorCodeToString's table both depend on.
enum class LumoErrorCode : uint16_t {
    SUCCESS = 0,
    INVALID_CMD_PARAM = 1,
    UNKNOWN_CMD = 2,
    INVALID_CMD_LEN = 3,
    MEMORY_FAILURE = 4,
    INTERNAL = 5,
    BUSY = 6,
    TBD2 = 7,
    SES_MAX_LIMIT_REACHED = 8,
    SES_NOT_FOUND = 9,
    TBD3 = 10,
    TBD4 = 11,
    SES_TIMEOUT = 12,
    SES_SYNC_TIMEOUT = 13,
    MISSED_RANGING_CYCLE = 14,
    LOCAL_SES_REMOVE_SUCCESS = 15,
    LOCAL_SES_DISABLE_SUCCESS = 16,
    SES_COMPLETED = 17,
    SES_ALREADY_ACTIVE = 18,
    SES_ALREADY_DISABLED = 19,
    SES_SCHEDULING_CONFLICT = 20,
    SES_COEX_CONFLICT = 21,
    SES_WRONG_SYNC = 22,
    START_TIME_ELAPSED = 23,
    SES_UAP_ALREADY_PENDING = 24,
    COEX_UNSUPPORTED = 25,
    INVALID_TX_MINI_SLOT_SIZE = 26,
    INVALID_RX_MINI_SLOT_SIZE = 27,
    INVALID_SES_ROLE = 28,
    INVALID_ANTENNA_CFG = 29,
    INVALID_NACCESS_SLOTS = 30,
    INVALID_PREAMBLE = 31,
    INVALID_FEM_CFG = 32,
    SUPERFRAMES_OVERLAP = 33,
    INVALID_INTERVAL = 34,
    INVALID_PKT_TYPE = 35,
    INVALID_MAC_ADDR = 36,
};

// The numbers have gaps. toSessionType lists the accepted ones separately, and
// isNonPointSessionType treats 17, 19 and 20 as a group of their own.
enum class LumoSessionType : uint8_t {
    PreciseToF = 0,
    CoarseToFAoA = 1,
    PreciseToFNonSTS = 2,
    CoarseToFAoANonSTS = 3,
    PrototypeJaskOneToMany = 6,
    PreciseToFHeaderlessDataless = 7,
    PreciseToFFrameConfig3 = 10,
    PointToPoint = 17,
    Unused = 19,
    PointToShare = 20,
};

enum class LumoSessionRole : uint8_t { Master = 0, Slave = 1 };

// The CIR decoder checks a packet's type against this range.
enum class FrameConfig : uint8_t {
    FrameConfig1Type1 = 0,
    FrameConfig1Type2 = 1,
    FrameConfig2 = 2,
    FrameConfig3 = 3,
    FrameConfig1Type1NoData = 4,
};

enum class RangeDebugLevel : uint8_t { Default = 1, Debug = 2, DebugAndCIR = 3 };

// The CIR decoder compares against B0 to choose the size of its hardware records.
enum class HardwareVersion : uint16_t { A0V0 = 0, A0V1 = 1, A0R = 2, B0 = 3 };

enum class LumoChannelConfig : uint8_t { CH5 = 0, CH9 = 1 };

// Has no validating conversion: deviceTypeToString takes a plain int, and the fixed int underlying
// type makes casting any such number defined.
enum class DeviceType : int { W301 = 0, M521 = 1, M531 = 2, OTHER = 3, UNKNOWN = 4 };

// Validating conversions: the raw value as the enumeration, or an error log and a
// std::range_error. Raw values are tested on their full width.
ConfigParamId toConfigParamId(uint32_t raw);
LumoErrorCode toErrorCode(uint32_t raw);
LumoSessionType toSessionType(uint32_t raw);
LumoSessionRole toSessionRole(uint32_t raw);
FrameConfig toFrameConfig(uint32_t raw);
// Returns the checked number, 0 to 3, as a byte; preamble codes have no enumeration.
uint8_t toPreambleCode(uint32_t raw);
RangeDebugLevel toRangeDebugLevel(uint32_t raw);
HardwareVersion toHardwareVersion(uint32_t raw);
// Also a plain byte; the accepted statuses are scattered over 0 to 254.
uint8_t toRxStatus(uint32_t raw);
LumoChannelConfig toChannelConfig(int raw);

// Names for logs; any value outside the enumeration has a fallback name.
std::string configParamIdToString(ConfigParamId id);
std::string errorCodeToString(LumoErrorCode code);
// Falls back to PreciseToF, so that name in a log does not prove the value was 0.
std::string sessionTypeToString(LumoSessionType type);
std::string sessionRoleToString(LumoSessionRole role);
std::string frameConfigToString(FrameConfig config);
std::string rangeDebugLevelToString(RangeDebugLevel level);
std::string hardwareVersionToString(HardwareVersion version);
std::string channelConfigToString(LumoChannelConfig config);
std::string deviceTypeToString(int deviceType);

bool isNonPointSessionType(uint32_t rawSessionType);

// A parameter id with its value as raw bytes. Nothing here checks that the length suits the id;
// that is left to whoever fills the item.
struct ConfigItem {
    ConfigParamId id;
    std::vector<uint8_t> value;
};

std::string configItemToString(const ConfigItem &item);
// Gives nullopt for a negative index or one past the end, which keeps a missing byte apart from a
// stored 0.
std::optional<uint8_t> getConfigValueByte(const ConfigItem &item, int index);
bool setConfigValueByte(ConfigItem &item, int index, uint8_t byte);
void setConfigValueFromInt16List(ConfigItem &item, const std::vector<int16_t> &values);
void setConfigValueFromPairLists(ConfigItem &item, const std::vector<std::vector<std::pair<uint8_t, int16_t>>> &lists);

} // namespace Lumo
