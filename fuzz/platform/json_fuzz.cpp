// JSON decoding of arbitrary bytes; whatever decodes must encode, and decode to the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    auto value = platform::json::decode(bytes);
    if (!value) {
        return 0;
    }
    (void)platform::json::isJSONRepresentable(*value);
    auto encoded = platform::json::encode(*value);
    if (!encoded) {
        std::abort(); // everything a read gives can be written
    }
    auto again = platform::json::decode(*encoded);
    // NaN never equals itself, so compare the encodings instead of the values.
    if (!again || platform::json::encode(*again) != encoded) {
        std::abort();
    }
    return 0;
}
