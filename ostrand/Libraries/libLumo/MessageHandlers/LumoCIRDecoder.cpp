/*
 * Rebuilds CIR events from messages that arrive in segments. getBufferedCIREvent hands each
 * message to collectRangeCIREvent, which appends its payload to the decoder's buffer and reports
 * true once the end segment brings it to the announced size; the buffer is then decoded by the
 * version from the start segment. Version 1 has a fixed layout whose record sizes depend on the
 * cached hello response; version 2 is a list of tagged values. Malformed version 1 data throws,
 * while version 2 mostly returns nullopt, though its enumeration checks can throw too. Segments
 * must come in order, since they are joined as they arrive.
 */
#include "MessageHandlers/LumoCIRDecoder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "InterfaceToLumo/LumoByteUtils.h"
#include "InterfaceToLumo/LumoHeader.h"
#include "LumoLogging.h"
#include "LumoParameterCache.h"
#include "LumoTimeBase.h"
#include "MessageHandlers/LumoPacketReader.h"

using namespace Lumo;

namespace {

// Four bytes precede the payload in each segment; the first segment adds the version byte at 4 and
// the 16-bit total size at 5.
constexpr size_t kFirstSegmentDataOffset = 7;
constexpr size_t kSegmentDataOffset = 4;
// Session id (2), session type (1), cycle index (2), device index (1), two bytes that are not
// read, and the packet count at offset 8.
constexpr size_t kVersion1HeaderSize = 9;
constexpr size_t kTagAndLengthSize = 4;
constexpr size_t kHexDumpPartSize = 256;

[[noreturn]] void refuseVersion(unsigned version) {
    logError("collectRangeCIREvent: Unexpected version number %u in CIR debug data. Only versions 1 and 2 are "
             "supported.",
             version);
    throw std::range_error("Unexpected version number in CIR debug data. Only versions 1 and 2 are supported.");
}

// Each sample takes four bytes, the imaginary part first and then the real one. The caller must
// have checked that the whole block lies within the bytes.
CIRBlock readBlock(const std::vector<uint8_t> &bytes, size_t offset) {
    CIRBlock block;
    for (size_t i = 0; i < block.size(); ++i) {
        block[i].imag = packet::i16(bytes, offset + 4 * i);
        block[i].real = packet::i16(bytes, offset + 4 * i + 2);
    }
    return block;
}

// Long records need both B0 hardware and an hsi version of 0.24 or later: 0.23 on B0 gives short
// ones, 1.0 on B0 long ones.
bool usesLongHardwareRecords(const HelloResponse &hello) {
    if (hello.hsiMajor == 0 && hello.hsiMinor < 24) {
        return false;
    }
    return hello.hardwareVersion == HardwareVersion::B0;
}

enum class Tag : uint16_t {
    SessionId = 0x100,
    SessionType = 0x101,
    CycleIndex = 0x102,
    DeviceIndex = 0x103,
    MacAddress = 0x104,
    NumPackets = 0x105,
    PacketContainer = 0x106,
    PacketType = 0x120,
    RxChainMask = 0x121,
    HwConnectionDescriptor = 0x122,
    HwRxTimeStatus = 0x123,
    CIR = 0x124,
    FirstPathIndex = 0x125,
    RxStartTime = 0x126,
};

// One row of the version 2 format. A non-zero maxLength also marks the value as a number to be
// read into an integer, and packetLevel marks tags that need an open packet.
struct TagInfo {
    Tag tag;
    const char *name;
    size_t maxLength; // 0: any length
    bool packetLevel;
};

// A tag without a row here is handled as unrecognized, even if it is in the enumeration, so a new
// tag needs a row as well as a case in the decoder's switch.
const TagInfo kTags[] = {
    {Tag::SessionId, "SessionId", 2, false},
    {Tag::SessionType, "SessionType", 1, false},
    {Tag::CycleIndex, "CycleIndex", 2, false},
    {Tag::DeviceIndex, "DeviceIndex", 1, false},
    {Tag::MacAddress, "MacAddress", 0, false},
    {Tag::NumPackets, "NumPackets", 2, false},
    {Tag::PacketContainer, "PacketContainer", 0, false},
    {Tag::PacketType, "PacketType", 1, true},
    {Tag::RxChainMask, "RxChainMask", 1, true},
    {Tag::HwConnectionDescriptor, "HwConnectionDescriptor", 0, true},
    {Tag::HwRxTimeStatus, "HwRxTimeStatus", 0, true},
    {Tag::CIR, "CIR", 0, true},
    {Tag::FirstPathIndex, "FirstPathIndex", 8, true},
    {Tag::RxStartTime, "RxStartTime", 8, true},
};

const TagInfo *findTag(uint16_t tag) {
    for (const auto &info : kTags) {
        if (static_cast<uint16_t>(info.tag) == tag) {
            return &info;
        }
    }
    return nullptr;
}

// A version-2 packet as it is being read; raw values are converted at the end.
struct PendingPacket {
    // Optional, so that a field that never arrived can be told from one that arrived as 0.
    std::optional<uint8_t> packetType;
    std::optional<uint8_t> rxChainMask;
    std::vector<uint8_t> connectionDescriptor;
    std::vector<uint8_t> timeStatus;
    std::vector<CIRBlock> cir;
    std::optional<uint64_t> firstPathIndex;
    std::optional<uint64_t> rxStartTime;
    std::vector<CIRTlvData> otherTlvData;
};

// Four fields are required; descriptor, time status and CIR blocks may be empty. The vectors are
// moved out, so the pending packet must not be used again after a successful call.
std::optional<RangeCIRPacket> convertCIRPacketToLibLumoFormat(PendingPacket &pending) {
    const char *missing = !pending.packetType       ? "convertCIRPacketToLibLumoFormat: no packet type"
                          : !pending.rxChainMask    ? "convertCIRPacketToLibLumoFormat: no RX chain bit mask"
                          : !pending.firstPathIndex ? "convertCIRPacketToLibLumoFormat: no first path index"
                          : !pending.rxStartTime    ? "convertCIRPacketToLibLumoFormat: no rx start time"
                                                    : nullptr;
    if (missing != nullptr) {
        logError("%s", missing);
        return std::nullopt;
    }
    RangeCIRPacket packet;
    packet.packetType = *pending.packetType;
    packet.rxChainBitMask = *pending.rxChainMask;
    packet.connectionDescriptor = std::move(pending.connectionDescriptor);
    packet.timeStatus = std::move(pending.timeStatus);
    packet.cir = std::move(pending.cir);
    // Arrives in hundredths: 12345 becomes 123.45.
    packet.firstPathIndex = static_cast<double>(*pending.firstPathIndex) * 0.01;
    packet.rxStartTime = static_cast<double>(*pending.rxStartTime) / kLumoTicksPerSecond;
    packet.otherTlvData = std::move(pending.otherTlvData);
    return packet;
}

std::string hexBytes(const std::vector<uint8_t> &bytes, size_t offset, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += platform::format("%02x", bytes[offset + i]);
    }
    return text;
}

} // namespace

// Returns true just when the end segment completes the event. False covers both more segments to
// come and a dropped message, and a bad version throws. For an announced size of 150, a first
// message of 107 bytes adds 100 and an end message of 54 bytes adds 50.
bool collectRangeCIREvent(LumoCIRDecoder &collector, const std::vector<uint8_t> &message) {
    const ApplicationHeaderIntParams header = decodeHeaderWord(readHeaderWord(message));
    const bool first = isMultipartStart(header);
    // Without the start there is no version or size, so segments are skipped until the next one. A
    // start segment is accepted at any time and discards what was collected before.
    if (collector.waitingForStart && !first) {
        logDefault("collectRangeCIREvent: waiting for start of multipart message; ignoring partial data");
        return false;
    }
    size_t dataOffset = kSegmentDataOffset;
    if (first) {
        collector.data.clear();
        collector.waitingForStart = false;
        if (message.size() < kFirstSegmentDataOffset) {
            logError("collectRangeCIREvent: first segment of %zu bytes is too short for the CIR header (%zu)",
                     message.size(), kFirstSegmentDataOffset);
            collector.waitingForStart = true;
            return false;
        }
        collector.version = packet::u8(message, 4);
        collector.expectedSize = packet::u16(message, 5);
        if (collector.version != 1 && collector.version != 2) {
            refuseVersion(collector.version);
        }
        collector.data.reserve(collector.expectedSize);
        dataOffset = kFirstSegmentDataOffset;
    }
    collector.data.insert(collector.data.end(), message.begin() + static_cast<std::ptrdiff_t>(dataOffset),
                          message.end());
    // Checked on each segment, so a stream without its end cannot keep growing the buffer. The
    // rest of the message is then skipped until a new start.
    if (collector.data.size() > collector.expectedSize) {
        logError("collectRangeCIREvent: Collected CIR data exceeds expected size %hu", collector.expectedSize);
        collector.waitingForStart = true;
        return false;
    }
    if (isMultipartEnd(header)) {
        // Set before the size check, so the next event must begin with a start segment whether
        // this one was complete or not. The data stays in place for decoding.
        collector.waitingForStart = true;
        if (collector.data.size() != collector.expectedSize) {
            logError("collectRangeCIREvent: end of multipart message, expected %hu bytes but received %zu",
                     collector.expectedSize, collector.data.size());
            return false;
        }
        return true;
    }
    return false;
}

std::optional<RangeCIREvent> LumoCIRDecoder::getBufferedCIREvent(const std::vector<uint8_t> &message) {
    if (!collectRangeCIREvent(*this, message)) {
        return std::nullopt;
    }
    logDebug("LumoCIRDecoder::getBufferedCIREvent, version %d", version);
    if (version == 2) {
        return decodeRangeCIREventVersion2(data);
    }
    if (version == 1) {
        return decodeRangeCIREventVersion1(data);
    }
    refuseVersion(version);
}

// Throws rather than assume a size when no hello response is cached: with 24 bytes taken for 20,
// the fields after the descriptor would be read from wrong offsets.
int getConnectionDescriptorSize() {
    const auto hello = LumoParameterCache::instance().helloResponse();
    if (!hello) {
        throw std::runtime_error("getConnectionDescriptorSize: no cached hello response. Cannot guarantee correct "
                                 "parsing.");
    }
    return usesLongHardwareRecords(*hello) ? 24 : 20;
}

int getTimeStatusSize() {
    const auto hello = LumoParameterCache::instance().helloResponse();
    if (!hello) {
        throw std::runtime_error("getTimeStatusSize: no cached hello response. Cannot guarantee correct parsing.");
    }
    return usesLongHardwareRecords(*hello) ? 48 : 32;
}

// Walks a fixed layout: the header, then per packet a type byte, a chain mask byte, the
// descriptor, the time status and one block per chain in the mask. First path index and start time
// are not part of it. A packet count of 0 gives an event without packets.
RangeCIREvent Lumo::decodeRangeCIREventVersion1(const std::vector<uint8_t> &data) {
    static const char *const kShort = "Version 1 CIR data shorter than its announced packets";
    if (data.size() < kVersion1HeaderSize) {
        logError("%s (%zu bytes)", kShort, data.size());
        throw std::range_error(kShort);
    }
    RangeCIREvent event;
    event.sessionId = packet::u16(data, 0);
    const uint8_t rawSessionType = packet::u8(data, 2);
    event.cycleIndex = packet::u16(data, 3);
    event.deviceIndex = packet::u8(data, 5);
    const uint8_t count = packet::u8(data, 8);
    size_t offset = kVersion1HeaderSize;
    for (uint8_t i = 0; i < count; ++i) {
        RangeCIRPacket cirPacket;
        if (!packet::fits(data, offset, 2)) {
            logError("%s (%zu bytes)", kShort, data.size());
            throw std::range_error(kShort);
        }
        cirPacket.packetType = static_cast<uint8_t>(toFrameConfig(packet::u8(data, offset)));
        cirPacket.rxChainBitMask = packet::u8(data, offset + 1);
        offset += 2;
        // Looked up inside the loop, so an event without packets decodes even when no hello
        // response is cached.
        const auto descriptorSize = static_cast<size_t>(getConnectionDescriptorSize());
        const auto timeStatusSize = static_cast<size_t>(getTimeStatusSize());
        size_t needed = descriptorSize + timeStatusSize;
        // The mask decides how much follows: 0b101 means two blocks, so with short records the
        // packet needs 20 + 32 bytes plus two blocks. Bits above the third are ignored.
        for (int chain = 0; chain < 3; ++chain) {
            if (cirPacket.rxChainBitMask & (1u << chain)) {
                needed += kCIRBlockWireSize;
            }
        }
        // One check covers the rest of the packet, so the copies and block reads below need none
        // of their own.
        if (!packet::fits(data, offset, needed)) {
            logError("%s (%zu bytes)", kShort, data.size());
            throw std::range_error(kShort);
        }
        const auto at = [&](size_t o) { return data.begin() + static_cast<std::ptrdiff_t>(o); };
        cirPacket.connectionDescriptor.assign(at(offset), at(offset + descriptorSize));
        offset += descriptorSize;
        cirPacket.timeStatus.assign(at(offset), at(offset + timeStatusSize));
        offset += timeStatusSize;
        for (int chain = 0; chain < 3; ++chain) {
            if (cirPacket.rxChainBitMask & (1u << chain)) {
                // Blocks are packed in ascending chain order without holes: with mask 0b101,
                // cir[1] belongs to chain 2, so the mask is needed to map them back.
                cirPacket.cir.push_back(readBlock(data, offset));
                offset += kCIRBlockWireSize;
            }
        }
        event.packets.push_back(std::move(cirPacket));
    }
    // Checked last, so truncated data is reported ahead of a bad session type.
    event.sessionType = static_cast<uint8_t>(toSessionType(rawSessionType));
    return event;
}

// Reads tag, length and value records in one pass and checks presence afterwards, so event fields
// may come in any order. Two orders do matter: NumPackets before the first PacketContainer, and a
// container before the fields of its packet. A repeated field overwrites the earlier one.
std::optional<RangeCIREvent> LumoCIRDecoder::decodeRangeCIREventVersion2(const std::vector<uint8_t> &bytes) const {
    const std::string kPrefix = "LumoCIRDecoder::decodeRangeCIREventVersion2: ";
    if (logLevel >= 5) {
        // Splits the dump into log entries of limited size: 600 bytes give parts of 256, 256 and
        // 88.
        for (size_t start = 0, part = 1; start < bytes.size(); start += kHexDumpPartSize, ++part) {
            const size_t length = std::min(kHexDumpPartSize, bytes.size() - start);
            logDefault("%s", bytesToHexString("CIR packet part " + std::to_string(part) + ":\n", bytes.data() + start,
                                              length, 16, ""));
        }
    }
    if (bytes.empty()) {
        logError("%sno NumPackets field", kPrefix);
        return std::nullopt;
    }

    RangeCIREvent event;
    std::optional<uint16_t> sessionId, cycleIndex, numPackets;
    std::optional<uint8_t> sessionType, deviceIndex;
    std::vector<PendingPacket> packets;

    size_t offset = 0;
    while (offset < bytes.size()) {
        const size_t remaining = bytes.size() - offset;
        if (remaining < kTagAndLengthSize) {
            logError("%sbytesRemaining %zu, expect at least %zu for tag and len", kPrefix, remaining,
                     kTagAndLengthSize);
            return std::nullopt;
        }
        const uint16_t tag = packet::u16(bytes, offset);
        const uint16_t length = packet::u16(bytes, offset + 2);
        offset += kTagAndLengthSize;
        if (length == 0) {
            logError("%sgot 0 length for tag %hu", kPrefix, tag);
            return std::nullopt;
        }
        if (!packet::fits(bytes, offset, length)) {
            logError("%sbytesRemaining %zu, expect at least %hu for val", kPrefix, bytes.size() - offset, length);
            return std::nullopt;
        }
        // The offset moves past the value before it is looked at, so each continue and break below
        // resumes at the next tag.
        const size_t valueOffset = offset;
        offset += length;

        const TagInfo *info = findTag(tag);
        // Unknown tags are kept, not refused: before the first container they go to the event,
        // afterwards to the latest packet.
        if (info == nullptr) {
            logError("Ignoring unrecognized RangeCIREventTag %02x", tag);
            CIRTlvData other{tag,
                             length,
                             {bytes.begin() + static_cast<std::ptrdiff_t>(valueOffset),
                              bytes.begin() + static_cast<std::ptrdiff_t>(offset)}};
            (packets.empty() ? event.otherTlvData : packets.back().otherTlvData).push_back(std::move(other));
            continue;
        }
        // Handled ahead of the general path because a longer address is cut to 8 bytes instead of
        // refused. The fill clears what an earlier address tag left behind when this one is
        // shorter.
        if (info->tag == Tag::MacAddress) {
            const size_t macLength = std::min<size_t>(length, 8);
            logDebug("decodeRangeCIREventVersion2: MacAddress: len %hu, val: %s", length,
                     hexBytes(bytes, valueOffset, macLength));
            event.deviceMacAddress.fill(0);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(valueOffset), macLength,
                        event.deviceMacAddress.begin());
            event.macAddress = packet::readUnsigned(bytes, valueOffset, macLength);
            continue;
        }
        logDebug("decodeRangeCIREventVersion2: %s", info->name);
        // The format caps these fields; a longer value is malformed and would not fit.
        if (info->maxLength != 0 && length > info->maxLength) {
            logError("%s%s value of %hu bytes exceeds its %zu-byte field", kPrefix, info->name, length,
                     info->maxLength);
            return std::nullopt;
        }
        if (info->packetLevel && packets.empty()) {
            logError("%sgot %s but no PacketContainer", kPrefix, info->name);
            return std::nullopt;
        }
        // Tags without a cap get 0 here and use value() instead. A shorter value passes: a
        // one-byte SessionId is accepted. The cap makes the narrowing casts below lossless.
        const uint64_t scalar = info->maxLength != 0 ? packet::readUnsigned(bytes, valueOffset, length) : 0;
        const auto value = [&] {
            return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(valueOffset),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        };
        switch (info->tag) {
        case Tag::SessionId:
            sessionId = static_cast<uint16_t>(scalar);
            break;
        case Tag::SessionType:
            // Throws std::range_error on an unknown type instead of returning nullopt; PacketType
            // below does the same.
            sessionType = static_cast<uint8_t>(toSessionType(static_cast<uint32_t>(scalar)));
            break;
        case Tag::CycleIndex:
            cycleIndex = static_cast<uint16_t>(scalar);
            break;
        case Tag::DeviceIndex:
            deviceIndex = static_cast<uint8_t>(scalar);
            break;
        case Tag::NumPackets:
            numPackets = static_cast<uint16_t>(scalar);
            break;
        case Tag::PacketContainer: {
            if (!numPackets) {
                logError("%sgot PacketContainer tag but no NumPackets tag", kPrefix);
                return std::nullopt;
            }
            const auto index = static_cast<uint16_t>(packets.size());
            logDebug("decodeRangeCIREventVersion2: PacketContainer: PacketIdx %hu", index);
            if (index >= *numPackets) {
                logError("%scurrentPacketIdx %hu out of range: expected NumPackets %hu", kPrefix, index, *numPackets);
                return std::nullopt;
            }
            // The container's own value is not read. The packet fields that follow it go to this
            // new entry until the next container.
            packets.emplace_back();
            break;
        }
        case Tag::PacketType:
            packets.back().packetType = static_cast<uint8_t>(toFrameConfig(static_cast<uint32_t>(scalar)));
            break;
        case Tag::RxChainMask:
            packets.back().rxChainMask = static_cast<uint8_t>(scalar);
            break;
        case Tag::HwConnectionDescriptor:
            packets.back().connectionDescriptor = value();
            break;
        case Tag::HwRxTimeStatus:
            packets.back().timeStatus = value();
            break;
        case Tag::CIR: {
            // A partial block at the end would make readBlock run past the value.
            if (length % kCIRBlockWireSize != 0) {
                logError("%sCIR value of %hu bytes is not a whole number of %zu-byte blocks", kPrefix, length,
                         kCIRBlockWireSize);
                return std::nullopt;
            }
            std::vector<CIRBlock> blocks;
            for (size_t o = valueOffset; o < offset; o += kCIRBlockWireSize) {
                blocks.push_back(readBlock(bytes, o));
            }
            packets.back().cir = std::move(blocks);
            break;
        }
        case Tag::FirstPathIndex:
            packets.back().firstPathIndex = scalar;
            break;
        case Tag::RxStartTime:
            packets.back().rxStartTime = scalar;
            break;
        case Tag::MacAddress:
            break;
        }
    }

    if (!numPackets) {
        logError("%sno NumPackets field", kPrefix);
        return std::nullopt;
    }
    if (packets.size() != *numPackets) {
        logError("%sgot %zu packets, expected NumPackets %hu", kPrefix, packets.size(), *numPackets);
        return std::nullopt;
    }
    // Reports the first gap in this order. The packet test catches a NumPackets of 0, which passes
    // the count check.
    const char *missing = packets.empty() ? "no packets in CIR message"
                          : !sessionId    ? "no session ID"
                          : !sessionType  ? "no session type"
                          : !cycleIndex   ? "no cycle index"
                          : !deviceIndex  ? "no device index"
                                          : nullptr;
    if (missing != nullptr) {
        logError("%s%s", kPrefix, missing);
        return std::nullopt;
    }
    event.sessionId = *sessionId;
    event.sessionType = *sessionType;
    event.cycleIndex = *cycleIndex;
    event.deviceIndex = *deviceIndex;

    logDebug("decodeRangeCIREventVersion2: converting to libLumo format");
    // One packet without a required field drops the whole event, so a returned event holds as many
    // packets as it announced.
    for (auto &pending : packets) {
        auto converted = convertCIRPacketToLibLumoFormat(pending);
        if (!converted) {
            logError("%serror converting packet to libLumo format", kPrefix);
            return std::nullopt;
        }
        event.packets.push_back(std::move(*converted));
    }
    logDebug("decodeRangeCIREventVersion2: returning RangeCIREvent");
    return event;
}
