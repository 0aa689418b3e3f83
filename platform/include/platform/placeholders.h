// Text formats whose arguments are texts, as localized string tables hold them: "%@" takes the
// next argument, "%n$@" the n-th (from 1), "%%" is "%", and anything else is left as written. A
// missing argument is empty text; arguments nobody asks for are dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A format cut into literal text and argument slots, in order.
struct FormatPiece {
    std::string literal;            // when no argument
    std::optional<size_t> argument; // index from 0
};
std::vector<FormatPiece> parsePlaceholders(std::string_view format);

std::string fillPlaceholders(std::string_view format, const std::vector<std::string> &arguments);

} // namespace platform
