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

// Shifts bind tighter than the bitwise or, so headerWord(2, 1, 84) is 0x8000 | 0x400 | 0x54 =
// 0x8454. Nothing is masked: an id above 1023 would spill into the group bits.
inline uint32_t headerWord(uint32_t type, uint32_t group, uint32_t id) { return type << 14 | group << 10 | id; }
// Sets the multipart flag and ors in the segment, so the given word must have bits 16 to 18 clear.
// Segment 2 adds 0x50000.
inline uint32_t segmentWord(uint32_t word, uint32_t segment) { return word | 1u << 16 | segment << 17; }

struct Message {
    std::vector<uint8_t> bytes;

    // A size below 4 is raised to 4 because the header word is written at once. The remaining
    // bytes start as zero, which decoders read as status 0.
    Message(uint32_t word, size_t size) : bytes(size < 4 ? 4 : size, 0) { put(0, word, 4); }
    // Writes the low `width` bytes, least significant first, and grows the buffer if the field
    // ends past it. Width must not exceed 8, since a shift by 64 bits is undefined.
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
    // Adds after the current end, so the constructor's size decides the offset: after Message(0,
    // 7) the first added byte is at offset 7.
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
    // The length byte at offset 40 may have grown a shorter message to 41 bytes, so it is cut back
    // to the size asked for. The default 68 is 41 bytes plus the 27 announced there.
    m.bytes.resize(size < 4 ? 4 : size);
    return m;
}

// Writes to the process-wide cache, so later tests in the same process see this hello. 0x0114 is
// split into major 1 and minor 20.
inline void cacheHello(uint16_t hsi, Lumo::HardwareVersion hardware = Lumo::HardwareVersion::B0) {
    Lumo::HelloResponse response;
    response.firmwareVersion = std::string(32, '\0');
    response.hsiMajor = static_cast<uint8_t>(hsi >> 8);
    response.hsiMinor = static_cast<uint8_t>(hsi & 0xff);
    response.hardwareVersion = hardware;
    LumoParameterCache::instance().cacheHelloResponse(response);
}

// Tag-length-value elements.
struct Tlv {
    std::vector<uint8_t> bytes;
    Tlv &add(uint16_t tag, std::vector<uint8_t> value) {
        // The length field has 16 bits, so a value must stay below 65536 bytes to match it.
        // add(0x105, {1}) yields 05 01 01 00 01.
        const auto length = static_cast<uint16_t>(value.size());
        bytes.insert(bytes.end(), {uint8_t(tag), uint8_t(tag >> 8), uint8_t(length), uint8_t(length >> 8)});
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    Tlv &header(uint16_t numPackets = 1) {
        return add(0x100, {0x34, 0x12})
            .add(0x101, {20})
            .add(0x102, {5})
            .add(0x103, {2})
            .add(0x105, {uint8_t(numPackets)});
    }
    Tlv &packet(std::vector<uint8_t> cir = {}) {
        add(0x106, {0}).add(0x120, {2}).add(0x121, {1}).add(0x125, {0xD2, 0x04}).add(0x126, {0x00, 0xF0, 0x49, 0x02});
        // Without samples the 0x124 element is left out entirely rather than added with length
        // zero.
        return cir.empty() ? *this : add(0x124, cir);
    }
};

// One block whose first sample is 01 00 FF FF on the wire: imaginary 1, real -1.
inline std::vector<uint8_t> block(uint8_t fill = 0) {
    std::vector<uint8_t> b(1024, fill);
    b[0] = 0x01;
    b[1] = 0x00;
    b[2] = 0xFF;
    b[3] = 0xFF;
    return b;
}

} // namespace lumotest
