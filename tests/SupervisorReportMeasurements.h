// The raw measurement a supervisor report carries to the solution provider, decoded with the
// daemon's own report decoder: range results and the AoA and ToA CIR windows. Any other report,
// and one the decoder refuses, gives none.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "LumoRangingRecords.h"
#include "LumoSupervisorReport.h"

namespace testsupport {

inline std::optional<lumo::LumoRawMeasurement> rawMeasurement(const uint8_t *bytes, size_t size, double hostAbs) {
    const auto packet = LumoSupervisorReportPacket::decode(bytes, size);
    if (!packet) {
        return std::nullopt;
    }
    if (const auto *m = std::get_if<AOPLumoMeasurement>(&packet->body)) {
        if (m->kind != 0) {
            return std::nullopt;
        }
        return lumo::LumoRawMeasurement(
            lumo::RangeResult(lumo::RangeResultSource::Firmware, m->ticketId, toByteVector(m->chipMessage), hostAbs));
    }
    if (const auto *cir = std::get_if<AOPLumoAOACIRDataEvent>(&packet->body)) {
        return lumo::LumoRawMeasurement(lumo::AOACIRDataEvent(cir->ticketId, toByteVector(cir->chipMessage), hostAbs));
    }
    if (const auto *cir = std::get_if<AOPLumoTOACIRDataEvent>(&packet->body)) {
        return lumo::LumoRawMeasurement(lumo::TOACIRDataEvent(cir->ticketId, toByteVector(cir->chipMessage), hostAbs));
    }
    return std::nullopt;
}

inline std::optional<lumo::LumoRawMeasurement> rawMeasurement(const std::vector<uint8_t> &bytes, double hostAbs) {
    return rawMeasurement(bytes.data(), bytes.size(), hostAbs);
}

} // namespace testsupport
