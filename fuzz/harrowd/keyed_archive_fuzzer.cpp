// Keyed-archive decoding of arbitrary bytes under every allowed set (the first byte is the set);
// whatever decodes must encode, and its encoding decode to what encodes the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/archive.h"

using namespace platform::archive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const ClassSet allowed = ClassSet::fromBits(data[0]);
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    Error error;
    auto decoded = decode(bytes, allowed, &error);
    if (!decoded) {
        if (error.reason.empty() || error.offset > bytes.size()) {
            std::abort(); // every refusal says what and where
        }
        return 0;
    }
    auto encoded = encode(*decoded);
    if (!encoded || encoded->size() != bytes.size()) {
        std::abort(); // the same tree takes the same bytes in its one encoding
    }
    auto again = decode(*encoded, allowed);
    // NaN never equals itself, so compare the encodings instead of the values.
    if (!again || encode(*again) != encoded) {
        std::abort();
    }
    return 0;
}
