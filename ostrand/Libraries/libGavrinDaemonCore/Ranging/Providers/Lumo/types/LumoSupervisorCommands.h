// Supervisor command and property numbers, the small payloads the daemon builds for them, and
// the beacon allow-list packet. Packets are little-endian and packed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

enum class LumoSupervisorCommandType : uint32_t {
    CreateRequest = 33,
    StartRequest = 34,
    StopRequest = 35,
    CancelRequest = 36,
    Hello = 37,
    GetPowerStats = 38,
    ResetSupervisorJobs = 39,
    CheckIn = 40,
    HostGoodbye = 41,
};

enum class LumoSupervisorPropertyType : uint32_t {
    UWBCommsOwnership = 209,
    BeaconAllowList = 210,
    ConnectionlessMacAddress = 211,
    ChipSleep = 212,
    CalDataPushed = 213,
};

// The largest output buffer a supervisor command fills.
constexpr size_t kMaxSupervisorCommandOutputSize = 1024;

// Stop and cancel carry the request's ticket.
std::vector<uint8_t> ticketPayload(uint16_t ticketId);
// Ownership, chip sleep and the calibration flag are one byte: 1 true, 0 false.
std::vector<uint8_t> flagPayload(bool value);
// The connectionless MAC address property carries the address's eight bytes as they are.
std::vector<uint8_t> macAddressPayload(const std::array<uint8_t, 8> &address);

struct BeaconAllowListPacket {
    static constexpr size_t kSize = 162;
    static constexpr size_t kMaxBeacons = 25;
    using Address = std::array<uint8_t, 6>;

    // 0 for beacons known by their advertising address, 1 for those known by identifier.
    uint32_t identifierKind = 0;
    std::vector<Address> addresses;

    // Nothing when the list is longer than the packet holds.
    std::optional<std::array<uint8_t, kSize>> encode() const;
    // Nothing for another size or a count above 25.
    static std::optional<BeaconAllowListPacket> decode(const uint8_t *bytes, size_t size);
};
