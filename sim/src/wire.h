// Little-endian packing for the simulator's packets and the chip's header word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "LittleEndian.h"

namespace sim::wire {

enum class Type : uint32_t { Command = 1, Response = 2, Event = 3 };

enum Group : uint32_t { kRanging = 0, kDebug = 1, kFactoryTest = 2 };

constexpr uint32_t headerWord(Type type, uint32_t group, uint32_t messageId) {
    return (static_cast<uint32_t>(type) << 14) | ((group & 0xF) << 10) | (messageId & 0x3FF);
}

template <class T> void put(std::vector<uint8_t> &bytes, size_t offset, T value) {
    if (bytes.size() < offset + sizeof(T)) {
        bytes.resize(offset + sizeof(T));
    }
    lumo::bytes::writeLE(bytes.data() + offset, value);
}

// Zero when the bytes end before the field.
template <class T> T get(const uint8_t *bytes, size_t length, size_t offset) {
    if (bytes == nullptr || offset + sizeof(T) > length) {
        return T{};
    }
    return lumo::bytes::readLE<T>(bytes + offset);
}

template <class T> T get(const std::vector<uint8_t> &bytes, size_t offset) {
    return get<T>(bytes.data(), bytes.size(), offset);
}

} // namespace sim::wire
