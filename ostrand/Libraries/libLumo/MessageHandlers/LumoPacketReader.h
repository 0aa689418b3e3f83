// Little-endian reads from a chip message at any offset. Decoders check each length first;
// a read past the end still throws std::range_error rather than touching memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "LittleEndian.h"

namespace Lumo::packet {

inline bool fits(const std::vector<uint8_t> &bytes, size_t offset, size_t width) {
    return offset <= bytes.size() && width <= bytes.size() - offset;
}

// The low `width` bytes (at most 8) of an unsigned little-endian value.
inline uint64_t readUnsigned(const std::vector<uint8_t> &bytes, size_t offset, size_t width) {
    if (width > 8 || !fits(bytes, offset, width)) {
        throw std::range_error("read beyond the end of the message");
    }
    return lumo::bytes::readLE(bytes.data() + offset, width);
}

inline uint8_t u8(const std::vector<uint8_t> &bytes, size_t offset) {
    return static_cast<uint8_t>(readUnsigned(bytes, offset, 1));
}
inline uint16_t u16(const std::vector<uint8_t> &bytes, size_t offset) {
    return static_cast<uint16_t>(readUnsigned(bytes, offset, 2));
}
inline uint32_t u32(const std::vector<uint8_t> &bytes, size_t offset) {
    return static_cast<uint32_t>(readUnsigned(bytes, offset, 4));
}
inline uint64_t u64(const std::vector<uint8_t> &bytes, size_t offset) { return readUnsigned(bytes, offset, 8); }
inline int8_t i8(const std::vector<uint8_t> &bytes, size_t offset) { return static_cast<int8_t>(u8(bytes, offset)); }
inline int16_t i16(const std::vector<uint8_t> &bytes, size_t offset) {
    return static_cast<int16_t>(u16(bytes, offset));
}
inline int32_t i32(const std::vector<uint8_t> &bytes, size_t offset) {
    return static_cast<int32_t>(u32(bytes, offset));
}

// A signed 16-bit field in quarter dB.
inline double quarterDb(const std::vector<uint8_t> &bytes, size_t offset) { return i16(bytes, offset) * 0.25; }

inline std::string text(const std::vector<uint8_t> &bytes, size_t offset, size_t width) {
    if (!fits(bytes, offset, width)) {
        throw std::range_error("read beyond the end of the message");
    }
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + width));
}

// Text up to its first NUL.
inline std::string untilNul(const std::string &s) { return s.substr(0, s.find('\0')); }

} // namespace Lumo::packet
