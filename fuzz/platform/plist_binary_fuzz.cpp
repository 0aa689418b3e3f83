// Binary property lists from arbitrary bytes: whatever decodes must encode again, and each
// encoding must decode to what it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/plist.h"

namespace plist = platform::plist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    auto value = plist::decode(bytes);
    if (!value) {
        return 0;
    }
    // Everything the binary reader builds (valid UTF-8, bounded) has a binary form.
    auto binary = plist::encode(*value, plist::Format::Binary);
    if (!binary) {
        std::abort();
    }
    auto again = plist::decode(*binary);
    // NaN never equals itself, so compare encodings rather than values.
    if (!again || plist::encode(*again, plist::Format::Binary) != binary) {
        std::abort();
    }
    // The XML form cannot carry every string (NUL) and keeps dates to the microsecond; what it
    // writes must read back to what it writes again.
    if (auto xml = plist::encode(*value, plist::Format::Xml)) {
        auto fromXml = plist::decode(*xml);
        if (!fromXml || plist::encode(*fromXml, plist::Format::Xml) != xml) {
            std::abort();
        }
    }
    return 0;
}
