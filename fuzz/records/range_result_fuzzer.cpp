// Chip messages of supervisor measurements from arbitrary bytes, through every record
// constructor; refusals are range errors and nothing reads outside the message.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "LumoRangingRecords.h"

namespace {

template <class F> void refusable(F f) {
    try {
        f();
    } catch (const std::range_error &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> message(data, data + size);
    refusable([&] {
        const lumo::RangeResult r(lumo::RangeResultSource::Firmware, 1, message, 0.0);
        lumo::printRangeResult(r);
    });
    refusable([&] {
        const lumo::RangeTimestampEvent t(1, message, 0.0);
        lumo::printTimestampEvent(t);
    });
    refusable([&] { lumo::AOACIRDataEvent(1, message, 0.0); });
    refusable([&] { lumo::TOACIRDataEvent(1, message, 0.0); });
    return 0;
}
