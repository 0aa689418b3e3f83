// Booter file 1 from arbitrary bytes: refused or parsed, and a parsed table is read at its corners.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "LumoCalFile.h"
#include "platform/log.h"

namespace {

// The input is parsed as a calibration file, and each of the four angle tables that is present
// must hold exactly rows times columns entries. It is then looked up at its lowest and highest
// angles, where an index slip would leave the table.
void readCorners(const std::optional<AOAtoPDOAMapping> &table) {
    if (!table) {
        return;
    }
    if (static_cast<int64_t>(table->pdoaTable().size()) != table->numRows() * table->numCols()) {
        std::abort();
    }
    // The volatile result keeps the compiler from dropping the lookups as unused.
    volatile int sink = (*table)(table->minAzDeg(), table->minElDeg()) + (*table)(table->maxAzDeg(), table->maxElDeg());
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setThreshold(platform::log::Level::Fault), true);
    (void)quiet;
    const auto parser = Lumo::parseLumoCalFile(data, size);
    if (parser) {
        readCorners(parser->AOAtoPDOAMapping_CV_Ch5);
        readCorners(parser->AOAtoPDOAMapping_CH_Ch5);
        readCorners(parser->AOAtoPDOAMapping_CV_Ch9);
        readCorners(parser->AOAtoPDOAMapping_CH_Ch9);
    }
    return 0;
}
