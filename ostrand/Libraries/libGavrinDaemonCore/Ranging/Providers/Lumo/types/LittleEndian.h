// Little-endian fields at fixed offsets of the supervisor's packed packets. Callers have
// checked the buffer's length against the layout before reading or writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace supervisor_bytes {

template <class T> T readLE(const uint8_t *bytes) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<U>(value | static_cast<U>(static_cast<U>(bytes[i]) << (8 * i)));
    }
    return static_cast<T>(value);
}

template <class T> void writeLE(uint8_t *bytes, T value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<uint8_t>(u >> (8 * i));
    }
}

} // namespace supervisor_bytes
