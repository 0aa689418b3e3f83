/*
 * Splits a format string into literal text and argument references, then fills it by joining the
 * literals with the chosen arguments. Parsing knows nothing of how many arguments there are; the
 * range check happens while filling.
 */
#include "platform/placeholders.h"

#include <limits>

namespace platform {

// Numbered placeholders do not move the running counter: "%2$@ %@" refers to argument 1, then a
// space, then argument 0.
std::vector<FormatPiece> parsePlaceholders(std::string_view format) {
    std::vector<FormatPiece> pieces;
    std::string literal;
    const auto flush = [&] {
        if (!literal.empty()) {
            pieces.push_back({std::move(literal), std::nullopt});
            // A moved-from string has an unspecified value, so it is cleared before more text is
            // collected.
            literal.clear();
        }
    };
    size_t next = 0; // the argument the next "%@" takes
    size_t i = 0;
    while (i < format.size()) {
        if (format[i] != '%') {
            literal += format[i++];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            literal += '%';
            i += 2;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '@') {
            flush();
            pieces.push_back({{}, next++});
            i += 2;
            continue;
        }
        // "%n$@" with n >= 1; a number too large for any argument list reads as the largest.
        size_t j = i + 1;
        size_t n = 0;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
            const size_t digit = static_cast<size_t>(format[j] - '0');
            // The test comes before the multiplication, because a wrapped value could name a real
            // argument.
            n = n > (std::numeric_limits<size_t>::max() - digit) / 10 ? std::numeric_limits<size_t>::max()
                                                                      : n * 10 + digit;
            ++j;
        }
        if (j > i + 1 && n >= 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
            flush();
            pieces.push_back({{}, n - 1});
            i = j + 2;
            continue;
        }
        // A percent sign that starts no known form stays as text, so "50% off" comes out
        // unchanged.
        literal += format[i++];
    }
    flush();
    return pieces;
}

std::string fillPlaceholders(std::string_view format, const std::vector<std::string> &arguments) {
    std::string out;
    for (const FormatPiece &piece : parsePlaceholders(format)) {
        if (!piece.argument) {
            out += piece.literal;
        } else if (*piece.argument < arguments.size()) {
            // A reference past the end of the arguments adds nothing to the result.
            out += arguments[*piece.argument];
        }
    }
    return out;
}

} // namespace platform
