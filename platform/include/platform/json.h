// JSON for platform values, the form of the device fixtures and of the report host's lines.
//
// Plain JSON maps to null, booleans, 8-byte integers and doubles, strings, arrays and
// dictionaries. What plain JSON cannot carry is written as a tagged object:
//   {"$data": "<base64>"}                 bytes (RFC 4648, padded, no line breaks)
//   {"$hex": "60 b1 02"}                  bytes, read only (spaces between digits are allowed)
//   {"$int": 5, "$width": 2}              an integer of 1, 2, 4 or 8 bytes
//   {"$real": 1.5, "$width": 4}           a double of 4 or 8 bytes; "inf", "-inf" or "nan" too
//   {"$date": "2024-03-01T12:00:00Z"}     a date, RFC 3339
// A dictionary key that starts with "$" is written with one more "$" in front ("$$x" is "$x").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace platform::json {

// Larger files are refused unread; deeper nesting is refused.
inline constexpr size_t kMaxFileSize = 16u << 20;
inline constexpr size_t kMaxDepth = 64;

// Why a read failed: where (the file, when there is one, and a JSON pointer) and what.
struct Error {
    std::string file;
    std::string pointer;
    std::string reason;
    // "<file>: <pointer>: <reason>", without the parts that are empty.
    std::string message() const;
};

std::optional<Value> decode(std::string_view text, Error *error = nullptr);

// One reference token of a JSON pointer, escaped ("~" as "~0", "/" as "~1").
std::string pointerToken(std::string_view token);

enum class FileStatus { Ok, Missing, Invalid };

struct FileContents {
    FileStatus status = FileStatus::Missing;
    std::optional<Value> value; // set exactly when status is Ok
    Error error;                // set when status is Invalid
};

// A missing file is Missing; one that is not a regular file, cannot be read, is too large or
// does not decode is Invalid, with the reason.
FileContents readFile(const std::string &path);

// Compact JSON; nothing (and `error` says why) for an error value, a date outside the years 1 to
// 9999 or nesting deeper than kMaxDepth.
std::optional<std::string> encode(const Value &value, std::string *error = nullptr);

// Whether the value can be written as plain JSON, with no tag: null, booleans, integers, finite
// doubles, strings, and arrays and dictionaries of those.
bool isJSONRepresentable(const Value &value);

std::string base64Encode(std::span<const uint8_t> bytes);
// Strict: the RFC 4648 alphabet, padded to a multiple of four, no other characters, and no bits
// set in the padding.
std::optional<Data> base64Decode(std::string_view text);
// Pairs of hexadecimal digits, either case, with spaces allowed between pairs.
std::optional<Data> hexDecode(std::string_view text);

} // namespace platform::json
