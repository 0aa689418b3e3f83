/*
 * Pins down, byte for byte, how supervisor command payloads and the beacon allow-list packet are
 * laid out, by comparing encoder output with hand-built buffers and decoding those buffers back.
 */
#include <gtest/gtest.h>

#include "LumoSupervisorCommands.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(LumoSupervisorCommands, SmallPayloads) {
    // Multi-byte numbers go out low byte first, so 0x1234 becomes 0x34, 0x12.
    EXPECT_EQ(ticketPayload(0x1234), (Bytes{0x34, 0x12}));
    EXPECT_EQ(flagPayload(true), (Bytes{1}));
    EXPECT_EQ(flagPayload(false), (Bytes{0}));
    EXPECT_EQ(macAddressPayload({1, 2, 3, 4, 5, 6, 7, 8}), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(BeaconAllowListPacket, GoldenBytesBothWays) {
    BeaconAllowListPacket list;
    list.identifierKind = 1;
    list.addresses = {{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}, {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}};
    Bytes expected(BeaconAllowListPacket::kSize, 0);
    expected[0] = 1;
    expected[4] = 2;
    const Bytes addresses = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
    // Address slots begin at byte 12 and take six bytes each, so the second beacon starts at byte
    // 18.
    std::copy(addresses.begin(), addresses.end(), expected.begin() + 12);

    const auto encoded = list.encode();
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(Bytes(encoded->begin(), encoded->end()), expected);

    const auto decoded = BeaconAllowListPacket::decode(expected.data(), expected.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->identifierKind, 1u);
    EXPECT_EQ(decoded->addresses, list.addresses);
}

TEST(BeaconAllowListPacket, HoldsAtMostTwentyFiveBeacons) {
    BeaconAllowListPacket list;
    list.addresses.assign(25, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const auto full = list.encode();
    ASSERT_TRUE(full.has_value());
    // Twelve leading bytes and 25 slots of six make 162 bytes.
    EXPECT_EQ(full->back(), 0xFF); // the last slot ends the packet
    list.addresses.emplace_back();
    EXPECT_FALSE(list.encode().has_value());

    Bytes tooMany(full->begin(), full->end());
    // Byte 4 is the low byte of the count; 26 beacons would need 168 bytes, so decode must refuse
    // the count itself.
    tooMany[4] = 26;
    EXPECT_FALSE(BeaconAllowListPacket::decode(tooMany.data(), tooMany.size()).has_value());
    EXPECT_FALSE(BeaconAllowListPacket::decode(full->data(), 161).has_value());
}

} // namespace
