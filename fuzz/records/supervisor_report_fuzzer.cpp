// Supervisor reports from arbitrary bytes: a decoded report re-encodes to the same bytes in
// every field it keeps and decodes again to the same type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "LumoSupervisorReport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto packet = LumoSupervisorReportPacket::decode(data, size);
    if (!packet) {
        return 0;
    }
    const auto bytes = packet->encode();
    const auto again = LumoSupervisorReportPacket::decode(bytes.data(), bytes.size());
    if (!again || again->type() != packet->type() || again->encode() != bytes) {
        std::abort();
    }
    return 0;
}
