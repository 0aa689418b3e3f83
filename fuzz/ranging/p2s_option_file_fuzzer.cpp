// The point-to-share option file's bytes through the property-list reader and the options
// parser, as the beacon proxy and the system ranging client use them: only a dictionary comes
// back, and its parse fails only with code 100 and leaves the error untouched on success.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "GVErrors.h"
#include "GVP2SConfig.h"
#include "GVRangeEnableParameters.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setThreshold(platform::log::Level::Fault);
    std::string why;
    const auto options =
        GVP2SConfigOptionsFromBytes(std::string_view(reinterpret_cast<const char *>(data), size), &why);
    if (!options) {
        if (why.empty()) {
            std::abort();
        }
        return 0;
    }
    lumo::RangeEnableParameters params;
    platform::ErrorValue error{"untouched", -1, nullptr};
    const bool ok = GVParseRangeEnableParameters(&*options, params, &error);
    if (params.start_time || params.start_time_uncertainty || params.base_mac_addr || params.peer_addr) {
        std::abort();
    }
    if (ok ? error.domain != "untouched" : (error.domain != kGVErrorDomain || error.code != 100)) {
        std::abort();
    }
    return 0;
}
