// Chip messages for decoder tests: a header word, then little-endian fields at offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LumoParameterCache.h"
#include "MessageHandlers/LumoResponses.h"

namespace lumotest {

constexpr uint32_t kResponse = 2, kEvent = 3;
constexpr uint32_t kFirst = 0, kMiddle = 1, kLast = 2;

inline uint32_t headerWord(uint32_t type, uint32_t group, uint32_t id) { return type << 14 | group << 10 | id; }
inline uint32_t segmentWord(uint32_t word, uint32_t segment) { return word | 1u << 16 | segment << 17; }

struct Message {
    std::vector<uint8_t> bytes;

    Message(uint32_t word, size_t size) : bytes(size < 4 ? 4 : size, 0) { put(0, word, 4); }
    Message &put(size_t offset, uint64_t value, size_t width) {
        if (bytes.size() < offset + width) {
            bytes.resize(offset + width, 0);
        }
        for (size_t i = 0; i < width; ++i) {
            bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        }
        return *this;
    }
    Message &u8(size_t offset, uint64_t v) { return put(offset, v, 1); }
    Message &u16(size_t offset, uint64_t v) { return put(offset, v, 2); }
    Message &u32(size_t offset, uint64_t v) { return put(offset, v, 4); }
    Message &u64(size_t offset, uint64_t v) { return put(offset, v, 8); }
    Message &append(const std::vector<uint8_t> &more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    operator const std::vector<uint8_t> &() const { return bytes; }
};

// A 68-byte hello of the given interface and hardware version.
inline Message hello(uint16_t hsi, uint16_t hardware, size_t size = 68) {
    Message m(headerWord(kResponse, 0, 0), size);
    m.u16(36, hsi).u16(38, hardware);
    m.u8(40, 27);
    m.bytes.resize(size < 4 ? 4 : size);
    return m;
}

inline void cacheHello(uint16_t hsi, Lumo::HardwareVersion hardware = Lumo::HardwareVersion::B0) {
    Lumo::HelloResponse response;
    response.firmwareVersion = std::string(32, '\0');
    response.hsiMajor = static_cast<uint8_t>(hsi >> 8);
    response.hsiMinor = static_cast<uint8_t>(hsi & 0xff);
    response.hardwareVersion = hardware;
    LumoParameterCache::instance().cacheHelloResponse(response);
}

} // namespace lumotest
