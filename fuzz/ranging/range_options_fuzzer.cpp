// The range-enable options parser on option dictionaries from the input: it fails only with code
// 100 and one of its descriptions, succeeds without touching the error, and never engages the
// fields it does not own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "GVErrors.h"
#include "GVRangeEnableParameters.h"
#include "platform/client/GVClientKeys.h"
#include "platform/log.h"

namespace {

// Turns the input into an option dictionary, parses it and holds the outcome against fixed rules.
// The bytes are consumed front to back in records: one picks a key, one the value's type, and the
// next ones fill the value. The value's type is chosen without regard to the key, so the parser
// also meets types it may not expect. A refusal must then match the table of descriptions exactly.
const char *const kKeys[] = {GVDebugConfigArgRFChannel,
                             GVP2PArgsRangingRole,
                             GVP2PArgsRangingInterval,
                             GVP2PArgsTxAntennaMask,
                             GVP2PArgsRxAntennaMask,
                             GVP2PArgsRxSyncSearchAntennaMask,
                             GVDebugConfigArgTxAntennaMask2,
                             GVDebugConfigArgRxAntennaMask2,
                             GVDebugConfigArgRxSyncSearchAntennaMask2,
                             GVDebugConfigArgSOIRSSIThreshold2,
                             GVP2PArgsTxPreamble,
                             GVP2PArgsRxPreamble,
                             GVP2PArgsTxPacketType,
                             GVP2PArgsRxPacketType,
                             GVP2PArgsLumoDebugFlags,
                             GVP2PArgsDualRangingMode,
                             GVDebugConfigArgNAccessSlotsMin,
                             GVDebugConfigArgNAccessSlotsMax,
                             GVDebugConfigArgRangingIntervalMin,
                             GVDebugConfigArgRangingIntervalMax,
                             GVDebugConfigArgRxMiniSlotSize,
                             GVDebugConfigArgTxMiniSlotSize,
                             GVDebugConfigArgSolutionVariant};

// The comparison is by whole text, final full stop included, so a description added or reworded in
// the parser must be changed here too, or its refusal aborts the run.
const std::set<std::string> kDescriptions = {
    "got invalid rf_channel.",
    "got invalid role.",
    "got invalid tx_ant_mask.",
    "got invalid rx_ant_mask.",
    "got invalid rx_sync_search_ant_mask.",
    "got invalid tx_ant_mask2.",
    "got invalid rx_ant_mask2.",
    "got invalid rx_sync_search_ant_mask2.",
    "got invalid tx_preamble.",
    "got invalid rx_preamble.",
    "got invalid tx_pkt_type.",
    "got invalid rx_pkt_type.",
    "got invalid debug_flags.",
    "got invalid dual_ranging_enable.",
    "got invalid naccess_slots_min.",
    "got invalid naccess_slots_max.",
    "got invalid interval_min_ms.",
    "got invalid interval_max_ms.",
    "naccess_slots_min must equal naccess_slots_max for initiator.",
    "naccess_slots_min must be less than or equal to naccess_slots_max for responder.",
    "interval_min_ms must be less than or equal to interval_max_ms.",
};

// Advances the caller's data and size by what it used. Short input leaves the remaining bytes of
// the value zero: an int32_t taken from the two bytes 34 12 (hex) is 0x1234 on a little-endian
// machine, and with nothing left the result is 0. T must be trivially copyable.
template <class T> T take(const uint8_t *&data, size_t &size) {
    T out{};
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(&out, data, n);
    data += n;
    size -= n;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setThreshold(platform::log::Level::Fault); // the parser logs every value
    platform::Dictionary options;
    // The key byte alone shortens the input, so the loop ends even when the type and value bytes
    // have run out.
    while (size > 0) {
        const uint8_t pick = take<uint8_t>(data, size);
        // The remainder keeps the index inside the table of 23 keys: byte 25 gives index 2. A key
        // picked again replaces its earlier value.
        const std::string key = kKeys[pick % (sizeof kKeys / sizeof *kKeys)];
        switch (take<uint8_t>(data, size) % 6) {
        case 0:
            options[key] = platform::Value(take<int16_t>(data, size));
            break;
        case 1:
            options[key] = platform::Value(take<int32_t>(data, size));
            break;
        case 2:
            options[key] = platform::Value(take<int64_t>(data, size));
            break;
        case 3:
            options[key] = platform::Value(take<double>(data, size));
            break;
        case 4:
            // The low bit is tested instead of copying a byte into a bool, which may hold no
            // pattern but true or false.
            options[key] = platform::Value(static_cast<bool>(take<uint8_t>(data, size) & 1));
            break;
        default:
            // The explicit length keeps a zero byte as a one-character string.
            options[key] = platform::Value(std::string(1, static_cast<char>(take<uint8_t>(data, size))));
            break;
        }
    }
    lumo::RangeEnableParameters params;
    params.rf_channel = 0;
    params.interval_ms = 50;
    // Neither the domain nor the code is one that a proper refusal carries, so a write on success
    // and a refusal that sets nothing both show.
    platform::ErrorValue error{"untouched", -1, nullptr};
    const bool ok = GVParseRangeEnableParameters(&options, params, &error);
    // Checked before looking at ok, so it holds for refused options as well.
    if (params.start_time || params.start_time_uncertainty || params.base_mac_addr || params.peer_addr) {
        std::abort();
    }
    if (ok) {
        if (error.domain != "untouched") {
            std::abort();
        }
        return 0;
    }
    const auto description = error.localizedDescription();
    if (error.domain != kGVErrorDomain || error.code != 100 || !description || !kDescriptions.count(*description)) {
        std::abort();
    }
    return 0;
}
