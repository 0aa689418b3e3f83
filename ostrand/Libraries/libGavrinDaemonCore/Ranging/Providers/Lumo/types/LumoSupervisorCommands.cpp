/*
 * Builds the byte payloads for supervisor commands and properties, and converts the beacon
 * allow-list to and from its fixed 162-byte packet. Encoding and decoding share one layout: kind
 * at 0, count at 4, six-byte addresses from 12.
 */
#include "LumoSupervisorCommands.h"

#include <cstring>

#include "LittleEndian.h"

using lumo::bytes::readLE;
using lumo::bytes::writeLE;

std::vector<uint8_t> ticketPayload(uint16_t ticketId) {
    std::vector<uint8_t> bytes(2);
    writeLE(bytes.data(), ticketId);
    return bytes;
}

std::vector<uint8_t> flagPayload(bool value) { return {static_cast<uint8_t>(value ? 1 : 0)}; }

std::vector<uint8_t> macAddressPayload(const std::array<uint8_t, 8> &address) {
    return std::vector<uint8_t>(address.begin(), address.end());
}

std::optional<std::array<uint8_t, BeaconAllowListPacket::kSize>> BeaconAllowListPacket::encode() const {
    if (addresses.size() > kMaxBeacons) {
        // 12 + 6 * 25 = 162, so a 26th address would be written past the array. Slots after the
        // last address stay zero.
        return std::nullopt;
    }
    std::array<uint8_t, kSize> bytes{};
    writeLE(bytes.data(), identifierKind);
    writeLE(bytes.data() + 4, static_cast<uint64_t>(addresses.size()));
    for (size_t i = 0; i < addresses.size(); ++i) {
        std::memcpy(bytes.data() + 12 + 6 * i, addresses[i].data(), 6);
    }
    return bytes;
}

std::optional<BeaconAllowListPacket> BeaconAllowListPacket::decode(const uint8_t *bytes, size_t size) {
    if (bytes == nullptr || size != kSize) {
        return std::nullopt;
    }
    const uint64_t count = readLE<uint64_t>(bytes + 4);
    // The count is checked at its full 64 bits before it sizes the vector and bounds the copies
    // below.
    if (count > kMaxBeacons) {
        return std::nullopt;
    }
    BeaconAllowListPacket packet;
    packet.identifierKind = readLE<uint32_t>(bytes);
    packet.addresses.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < packet.addresses.size(); ++i) {
        std::memcpy(packet.addresses[i].data(), bytes + 12 + 6 * i, 6);
    }
    return packet;
}
