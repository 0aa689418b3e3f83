// Little-endian fields at a byte pointer, for the chip's and the supervisor's packets and the
// simulator that stands in for them. Callers have checked the buffer's length first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace lumo::bytes {

// The low `width` bytes (at most 8) of an unsigned value.
inline uint64_t readLE(const uint8_t *bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

inline void writeLE(uint8_t *bytes, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

template <class T> T readLE(const uint8_t *bytes) {
    static_assert(std::is_integral_v<T>);
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(readLE(bytes, sizeof(T))));
}

template <class T> void writeLE(uint8_t *bytes, T value) {
    static_assert(std::is_integral_v<T>);
    writeLE(bytes, static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value)), sizeof(T));
}

} // namespace lumo::bytes
