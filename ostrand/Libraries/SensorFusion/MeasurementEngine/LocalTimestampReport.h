// The chip's local peer-to-peer timestamp report that a local range timestamp event keeps raw:
// 86 packed little-endian bytes after the chip message's 20-byte prefix and header word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "LumoRangingRecords.h"

namespace lumo {

struct LocalTimestampReport {
    static constexpr size_t kSize = 86;

    uint16_t status = 0;
    uint16_t session_id = 0;
    uint8_t session_type = 0;
    uint16_t cycle_idx = 0;
    uint64_t lumo_timestamp = 0;
    uint64_t mac_addr = 0;
    int16_t azimuth = 0;
    int16_t elevation = 0;
    uint16_t aoa_uncertainty = 0;
    int16_t azimuth_pdoa = 0;
    int16_t elevation_pdoa = 0;
    uint32_t anchor_time_offset = 0;
    int8_t aoa_fp_snr_c = 0;
    int8_t aoa_fp_snr_v = 0;
    int8_t aoa_fp_snr_h = 0;
    int16_t azimuth_alt1 = 0;
    int16_t elevation_alt1 = 0;
    int16_t rx1_rssi = 0;
    int16_t rx1_soi_rssi = 0;
    int32_t cfo_ppt = 0;
    uint8_t winning_tx_ant_mask = 0;
    uint16_t aoa_fp_idx_c = 0;
    uint16_t aoa_fp_idx_v = 0;
    uint16_t aoa_fp_idx_h = 0;

    // Nothing when the message is too short to hold the report.
    static std::optional<LocalTimestampReport> decode(const std::vector<uint8_t> &chipMessage);
};

// The event's raw local report; nothing when it has none, or (with an error line) when the raw
// bytes are too short to be one.
std::optional<LocalTimestampReport> rawLocalReport(const RangeTimestampEvent &event);

} // namespace lumo
