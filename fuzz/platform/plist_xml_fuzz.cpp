// Property-list decoding of arbitrary bytes; whatever decodes must encode and decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    auto value = platform::plist::decode(bytes);
    if (!value) {
        return 0;
    }
    auto encoded = platform::plist::encode(*value);
    if (encoded) {
        auto again = platform::plist::decode(*encoded);
        // NaN never equals itself, so compare the encodings instead of the values.
        if (!again || platform::plist::encode(*again) != encoded) {
            std::abort();
        }
    }
    return 0;
}
