// Channel-impulse-response data: the collector of its multipart segments and the decoders of
// its two layouts (fixed, and tag-length-value).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "LumoTypes.h"

namespace Lumo {

struct ComplexSample {
    int16_t real = 0;
    int16_t imag = 0;
};

// One receive chain: 256 samples, 1024 bytes on the wire (imaginary part first).
using CIRBlock = std::array<ComplexSample, 256>;
inline constexpr size_t kCIRBlockWireSize = 1024;

struct CIRTlvData {
    uint16_t tag = 0;
    uint16_t len = 0;
    std::vector<uint8_t> data;
};

struct RangeCIRPacket {
    uint8_t packetType = 0;
    uint8_t rxChainBitMask = 0;
    std::vector<uint8_t> connectionDescriptor;
    std::vector<uint8_t> timeStatus;
    std::vector<CIRBlock> cir;
    std::optional<double> firstPathIndex;
    std::optional<double> rxStartTime; // seconds
    std::vector<CIRTlvData> otherTlvData;
};

struct RangeCIREvent {
    uint16_t sessionId = 0;
    uint8_t sessionType = 0;
    uint16_t cycleIndex = 0;
    uint8_t deviceIndex = 0;
    std::array<uint8_t, 8> deviceMacAddress{};
    uint64_t macAddress = 0;
    std::vector<RangeCIRPacket> packets;
    std::vector<CIRTlvData> otherTlvData;
};

// Throws std::range_error when the data is shorter than its announced packets, and
// std::runtime_error without a cached hello response.
RangeCIREvent decodeRangeCIREventVersion1(const std::vector<uint8_t> &data);

} // namespace Lumo

class LumoCIRDecoder {
public:
    explicit LumoCIRDecoder(int logLevel) : logLevel(logLevel) {}

    // Collects one segment; an event only when it completed a valid message.
    std::optional<Lumo::RangeCIREvent> getBufferedCIREvent(const std::vector<uint8_t> &message);
    std::optional<Lumo::RangeCIREvent> decodeRangeCIREventVersion2(const std::vector<uint8_t> &data) const;

    int logLevel;
    bool waitingForStart = true;
    uint8_t version = 0;
    uint16_t expectedSize = 0;
    std::vector<uint8_t> data;
};

// True when the collected data is complete.
bool collectRangeCIREvent(LumoCIRDecoder &collector, const std::vector<uint8_t> &message);

// 20 or 24, and 32 or 48, from the cached hello response.
int getConnectionDescriptorSize();
int getTimeStatusSize();
