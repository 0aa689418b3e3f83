/*
 * Decodes the chip's packed report out of a raw message by reading each field at its fixed byte
 * offset. rawLocalReport applies this to an event's raw bytes and gives callers one answer,
 * nothing, for both missing and short data.
 */
#include "LocalTimestampReport.h"

#include "LittleEndian.h"
#include "LumoLog.h"

namespace lumo {

std::optional<LocalTimestampReport> LocalTimestampReport::decode(const std::vector<uint8_t> &chipMessage) {
    // Checked once for the whole report, so the reads below need no checks of their own: the last
    // field starts at 84 and ends at 86, which is kSize. Longer messages pass and their tail is
    // ignored.
    if (chipMessage.size() < kChipPayloadOffset + kSize) {
        return std::nullopt;
    }
    const uint8_t *p = chipMessage.data() + kChipPayloadOffset;
    using bytes::readLE;
    LocalTimestampReport r;
    r.status = readLE<uint16_t>(p + 0);
    r.session_id = readLE<uint16_t>(p + 2);
    r.session_type = readLE<uint8_t>(p + 4);
    // Offsets are not contiguous: bytes 5, 24 to 43, 65 and 70 to 74 are skipped, and some fields
    // start at odd offsets, so the struct cannot be laid over the bytes.
    r.cycle_idx = readLE<uint16_t>(p + 6);
    r.lumo_timestamp = readLE<uint64_t>(p + 8);
    r.mac_addr = readLE<uint64_t>(p + 16);
    r.azimuth = readLE<int16_t>(p + 44);
    r.elevation = readLE<int16_t>(p + 46);
    r.aoa_uncertainty = readLE<uint16_t>(p + 48);
    r.azimuth_pdoa = readLE<int16_t>(p + 50);
    r.elevation_pdoa = readLE<int16_t>(p + 52);
    r.anchor_time_offset = readLE<uint32_t>(p + 54);
    r.aoa_fp_snr_c = readLE<int8_t>(p + 58);
    r.aoa_fp_snr_v = readLE<int8_t>(p + 59);
    r.aoa_fp_snr_h = readLE<int8_t>(p + 60);
    r.azimuth_alt1 = readLE<int16_t>(p + 61);
    r.elevation_alt1 = readLE<int16_t>(p + 63);
    r.rx1_rssi = readLE<int16_t>(p + 66);
    r.rx1_soi_rssi = readLE<int16_t>(p + 68);
    r.cfo_ppt = readLE<int32_t>(p + 75);
    r.winning_tx_ant_mask = readLE<uint8_t>(p + 79);
    r.aoa_fp_idx_c = readLE<uint16_t>(p + 80);
    r.aoa_fp_idx_v = readLE<uint16_t>(p + 82);
    r.aoa_fp_idx_h = readLE<uint16_t>(p + 84);
    return r;
}

std::optional<LocalTimestampReport> rawLocalReport(const RangeTimestampEvent &event) {
    if (!event.rawLocalEvent) {
        return std::nullopt;
    }
    auto report = LocalTimestampReport::decode(*event.rawLocalEvent);
    if (!report) {
        generalLog().error("LumoMeasurementEngine: raw local event of %zu bytes holds no timestamp report (%zu); "
                           "treating it as absent",
                           event.rawLocalEvent->size(), kChipPayloadOffset + LocalTimestampReport::kSize);
    }
    return report;
}

} // namespace lumo
