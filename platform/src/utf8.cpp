/*
 * Checks UTF-8 and finds places where text can be cut without splitting a character. Both public
 * functions walk the text from the start with one decoder that measures the sequence at an offset.
 * They differ at a bad byte: one stops and reports it, the other steps over it.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace platform::utf8 {
namespace {

// The length of the valid sequence at `at`, or 0.
size_t sequenceAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    uint32_t min = 0;
    uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    // Callers keep at below the text's size, so the subtraction cannot wrap.
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
    // below the minimum 0x80.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

} // namespace

std::optional<size_t> firstInvalidByte(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = sequenceAt(text, at);
        if (length == 0) {
            return at;
        }
        at += length;
    }
    return std::nullopt;
}

size_t boundaryAtOrBefore(std::string_view text, size_t maxBytes) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = sequenceAt(text, at);
        // A bad byte counts as one so that the walk moves on. With maxBytes 2, a leading
        // three-byte character does not fit and the result is 0.
        const size_t step = length == 0 ? 1 : length;
        if (at + step > maxBytes) {
            break;
        }
        at += step;
    }
    return at;
}

} // namespace platform::utf8
