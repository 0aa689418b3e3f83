// The serving-cell walk over any cell information a property list can decode to: a valid code
// is the decimal text of a non-zero number; an invalid one is empty or "000".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "GVMccMonitor.h"
#include "fuzz_root.h"
#include "platform/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    useFuzzStateRoot();
    const std::optional<platform::Value> info =
        platform::plist::decode(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!info) {
        return 0;
    }
    const GVMccMonitor::MccFromCellInfo result = GVMccMonitor::mccFromCellInfo(&*info);
    if (result.valid ? (result.mcc.empty() || result.mcc == "0" || result.mcc == "000")
                     : (!result.mcc.empty() && result.mcc != "000")) {
        std::abort();
    }
    return 0;
}
