// Builders of the command packets the host sends to the chip. Every builder starts from an
// all-zero buffer, writes little-endian fields byte by byte, never writes past its output,
// and returns 0 on success and 1 on failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "LumoTypes.h"

namespace Lumo {

// Each command size is the sum of what its builder writes, starting with a 4-byte header word,
// here 4 + 32. Changing a builder's fields means changing its constant: too small makes the
// builder fail, too large only logs and leaves zero bytes at the end.
constexpr size_t kHelloCommandSize = 36;
constexpr size_t kHelloVersionSize = 32;
// Header 4, session 2, start time 8, timeout 4, security 4.
constexpr size_t kRangingEnableCommandSize = 22;
constexpr size_t kRangingDisableCommandSize = 7;
constexpr size_t kSleepEnableCommandSize = 10;
// Header 4, then two pairs of a 1-byte temperature and a 2-byte backoff.
constexpr size_t kTxPowerBackoffCommandSize = 10;
constexpr size_t kMeasureTemperatureCommandSize = 4;
constexpr size_t kLogRequestCommandSize = 5;
constexpr size_t kLogConfigCommandSize = 6;
constexpr size_t kStopTestCommandSize = 4;
constexpr size_t kTxCwCommandSize = 10;
// Header 4 and fields of 1, 2, 1, 1, 2, 2, 4 and 2 bytes.
constexpr size_t kTestTX2CommandSize = 19;

struct RangingConfigCommand {
    uint16_t session_id = 0;
    uint8_t session_type = 0;
    uint8_t session_role = 0;
    uint16_t number_of_ranging_cycles = 0;
    uint16_t ranging_interval = 0;
    uint8_t tx_antenna_mask = 0;
    uint8_t rx_antenna_mask = 0;
    uint8_t rx_sync_search_antenna_mask = 0;
    uint8_t local_device_index = 0;
    // Needs two to eight entries. The count sent to the chip is taken from this list, so it has no
    // field of its own.
    std::vector<uint16_t> device_address_list;
};

// Alignment can put padding between these members, so the record's memory is not the packet; the
// builder writes field by field.
struct RangingEnableCommand {
    uint16_t session_id = 0;
    uint64_t ranging_start_time_lumo_timebase = 0;
    uint32_t sync_timeout_us = 0;
    uint32_t security_config = 0;
};

enum class RangingDisableReason : uint8_t {
    DEACTIVATE_RANGING_SESSION = 0,
    DEACTIVATE_AND_DELETE_RANGING_SESSION = 1,
};

struct RangingDisableCommand {
    uint16_t session_id = 0;
    // A plain byte, so a RangingDisableReason has to be cast to it; the builder sends the value as
    // given.
    uint8_t reason = 0;
};

struct SleepEnableCommand {
    uint8_t sleepEnable = 0;
    uint8_t secondFlag = 0;
    uint32_t parameter = 0;
};

struct TxPowerBackoffCommand {
    int8_t temperatureHi = 0;
    uint16_t backoffHi = 0;
    int8_t temperatureLo = 0;
    uint16_t backoffLo = 0;
};

// Factory-test fields belong to the chip; the host passes them through.
struct TxCwCommand {
    uint8_t a = 0;
    uint16_t b = 0;
    uint16_t c = 0;
    uint8_t d = 0;
};

struct TestTX2Command {
    uint8_t a = 0;
    uint8_t b = 0;
    uint16_t c = 0;
    uint8_t d = 0;
    uint16_t e = 0;
    uint16_t f = 0;
    uint32_t g = 0;
    uint16_t h = 0;
    // The default is the one length the builder accepts: a shorter packet cannot hold the fields
    // and a longer one is refused.
    uint16_t packetLength = kTestTX2CommandSize;
};

// The version should be zero-padded and use at most 31 bytes, as the last one is overwritten with
// zero.
int buildHelloCommandPacket(const std::array<uint8_t, kHelloVersionSize> &version,
                            std::array<uint8_t, kHelloCommandSize> &packet);
// On success the vector is replaced and holds 24 bytes plus 2 per device.
int buildRangingConfigCommandPacket(const RangingConfigCommand &command, std::vector<uint8_t> &packet);
int buildRangingEnableCommandPacket(const RangingEnableCommand &command,
                                    std::array<uint8_t, kRangingEnableCommandSize> &packet);
int buildRangingDisableCommandPacket(const RangingDisableCommand &command,
                                     std::array<uint8_t, kRangingDisableCommandSize> &packet);
int buildGetConfigCommandPacket(const std::vector<ConfigParamId> &ids, std::vector<uint8_t> &packet);
// Fails for more than 255 items or a value longer than 255 bytes; use the packet only after a
// return of 0.
int buildSetConfigCommandPacket(const std::vector<ConfigItem> &items, std::vector<uint8_t> &packet);
int buildSleepEnableCommandPacket(const SleepEnableCommand &command,
                                  std::array<uint8_t, kSleepEnableCommandSize> &packet);
int buildTxPowerBackoffCommandPacket(const TxPowerBackoffCommand &command,
                                     std::array<uint8_t, kTxPowerBackoffCommandSize> &packet);
int buildMeasureTemperatureCommandPacket(std::array<uint8_t, kMeasureTemperatureCommandSize> &packet);
int buildLogRequestCommandPacket(uint8_t request, std::array<uint8_t, kLogRequestCommandSize> &packet);
// The log setting goes out high byte first, unlike every other field.
int buildLogConfigCommandPacket(uint16_t setting, std::array<uint8_t, kLogConfigCommandSize> &packet);
int buildStopTest(std::array<uint8_t, kStopTestCommandSize> &packet);
int buildTxCw(const TxCwCommand &command, std::array<uint8_t, kTxCwCommandSize> &packet);
int buildTestTXCommand2Packet(const TestTX2Command &command, std::vector<uint8_t> &packet);

} // namespace Lumo
