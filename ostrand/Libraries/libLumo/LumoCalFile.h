// Booter file 1, the chip's calibration as the daemon reads it after bring-up: a 41-byte header
// (magic, versions, the program that wrote it), then the four angle-to-phase tables in the
// parser's order, each a presence byte and, when present, four int16 bounds and the int16
// values, all little-endian. docs/calibration-file.md gives the layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "LumoParameterCache.h"
#include "platform/value.h"

namespace Lumo {

inline constexpr size_t kLumoCalFileHeaderSize = 41;
inline constexpr std::array<uint8_t, 4> kLumoCalFileMagic = {'O', 'S', 'T', 'C'};
inline constexpr uint16_t kLumoCalFileFormatVersion = 1;
inline constexpr int kLumoCalFileBooterFile = 1;

// The parsed file; nothing, with an error line saying why, for bytes that are not one. Never
// throws.
std::optional<LumoCalFileParser> parseLumoCalFile(const uint8_t *bytes, size_t size);
// The booter's answer for file 1: a data value (null or another kind is refused the same way).
std::optional<LumoCalFileParser> parseLumoCalFile(const platform::Value *file);

} // namespace Lumo
