// The bus value decoder on variant trees from the input: nothing throws, a tree decodes exactly
// when its nesting is within the limit, and what decodes encodes and decodes to itself.
#include <cstdlib>

#include "variant_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform::client;
    fuzzing::Input in(data, size);
    unsigned deepest = 0;
    const sdbus::Variant variant = fuzzing::buildVariant(in, 1, deepest);
    std::string error;
    const auto value = decodeValue(variant, error);
    const bool refused = !error.empty();
    if (refused != (deepest > kMaxNesting) || (refused && value)) {
        std::abort();
    }
    if (!value) {
        return 0;
    }
    const auto encoded = encodeValue(*value, error);
    if (!encoded || !error.empty()) {
        std::abort();
    }
    const auto again = decodeValue(*encoded, error);
    // NaN never equals itself: compare the descriptions.
    if (!again || again->description() != value->description()) {
        std::abort();
    }
    return 0;
}
