// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::utf8 {

// The offset of the first byte that starts no valid sequence; nothing when the text is valid.
std::optional<size_t> firstInvalidByte(std::string_view text);

inline bool isValid(std::string_view text) { return !firstInvalidByte(text).has_value(); }

// The longest prefix of at most maxBytes bytes that ends on a sequence boundary of valid text.
size_t boundaryAtOrBefore(std::string_view text, size_t maxBytes);

} // namespace platform::utf8
