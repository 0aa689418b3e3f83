/*
 * Checks the bytes that the command packet builders write, without a manager or a device. A table
 * runs one builder per case, pairs its return code with its bytes in a Built, and compares both
 * with a hex string that is parsed at run time. The remaining tests probe the limits: device
 * counts, one-byte counts and lengths, an overlong version string and a wrong packet length. Those
 * also pin down what is logged and what is left in the output when a builder refuses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "InterfaceToLumo/LumoByteUtils.h"
#include "InterfaceToLumo/LumoCommandPackets.h"
#include "platform/log.h"

using namespace Lumo;
using platform::log::CaptureSink;
using platform::log::Level;

namespace {

// Pairs a builder's return code with its output, so that builders filling a fixed array and
// builders filling a vector can share one table.
struct Built {
    int result;
    std::vector<uint8_t> bytes;
};

// The array is taken by reference, so in calls such as fromArray(build(p), p) the builder has
// filled p before it is copied here, whatever the order in which the arguments are evaluated.
template <size_t N> Built fromArray(int result, const std::array<uint8_t, N> &packet) {
    return {result, std::vector<uint8_t>(packet.begin(), packet.end())};
}

// Spaces are stripped first, which lets the expected strings be grouped by field. Text that does
// not parse is reported as a non-fatal failure, and the comparison then goes on with whatever was
// parsed.
std::vector<uint8_t> hex(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    std::vector<uint8_t> bytes;
    EXPECT_EQ(hexstr2bytes(text, bytes), 0) << text;
    return bytes;
}

// A version shorter than the buffer is padded with zeros, and a longer one is cut to the buffer
// size, so the builder gets a full buffer without a terminator.
Built hello(const std::string &version) {
    std::array<uint8_t, kHelloVersionSize> buffer{};
    std::memcpy(buffer.data(), version.data(), std::min(version.size(), buffer.size()));
    std::array<uint8_t, kHelloCommandSize> packet;
    // A byte the builder forgets to write stays 0xcc and shows up in the comparison.
    packet.fill(0xcc);
    const int r = buildHelloCommandPacket(buffer, packet);
    return fromArray(r, packet);
}

// The fields get values that differ from one another, so two swapped fields or swapped bytes
// change the packet. For instance, 0x0506 must come out as 05's partner first: 06 05.
Built rangingConfig(std::vector<uint16_t> addresses) {
    RangingConfigCommand c;
    c.session_id = 0x1234;
    c.session_type = 17;
    c.session_role = 1;
    c.number_of_ranging_cycles = 0x0506;
    c.ranging_interval = 0x0708;
    c.tx_antenna_mask = 0x09;
    c.rx_antenna_mask = 0x0a;
    c.rx_sync_search_antenna_mask = 0x0b;
    c.local_device_index = 1;
    c.device_address_list = std::move(addresses);
    // The vector starts with a stale byte. The expected packets begin with 01, so the builder has
    // to replace old contents instead of appending to them.
    std::vector<uint8_t> packet{0xee};
    const int r = buildRangingConfigCommandPacket(c, packet);
    return {r, packet};
}

// Except for the log config case, multi-byte fields go out low byte first: session 0x1234 becomes
// 34 12. Each packet opens with a four-byte header, whose first byte differs from command to
// command.
TEST(LumoCommandPackets, GoldenBytes) {
    struct Case {
        const char *name;
        std::function<Built()> build;
        std::string bytes;
    } cases[] = {
        {"hello", [] { return hello("fw-1.2"); },
         "00400000 66772d312e32 0000000000000000000000000000000000000000000000000000"},
        {"ranging config, 2 devices",
         [] {
             return rangingConfig({0xa1a2, 0xb1b2});
         },
         "01400000 3412 11 01 0605 0807 09 0a 0b 00000000000000 02 01 a2a1 b2b1"},
        {"ranging config, 8 devices",
         [] {
             return rangingConfig({1, 2, 3, 4, 5, 6, 7, 0xffff});
         },
         "01400000 3412 11 01 0605 0807 09 0a 0b 00000000000000 08 01 0100 0200 0300 0400 0500 0600 0700 ffff"},
        {"ranging enable",
         [] {
             std::array<uint8_t, kRangingEnableCommandSize> p;
             const int r = buildRangingEnableCommandPacket({0x0102, 0x1122334455667788ull, 0xa0b0c0d0, 0x01020304}, p);
             return fromArray(r, p);
         },
         "02400000 0201 8877665544332211 d0c0b0a0 04030201"},
        {"ranging disable",
         [] {
             std::array<uint8_t, kRangingDisableCommandSize> p;
             return fromArray(buildRangingDisableCommandPacket({0xbeef, 1}, p), p);
         },
         "03400000 efbe 01"},
        {"get config",
         [] {
             // Nine stale bytes go in and seven are expected, so the builder must also shrink a
             // vector that is too long. The seven are the header, the count 2 and the ids 06 and
             // 17.
             std::vector<uint8_t> p(9, 0xee);
             const int r = buildGetConfigCommandPacket({ConfigParamId::RFChannel, ConfigParamId::GlobalEventMask}, p);
             return Built{r, p};
         },
         "04400000 02 06 17"},
        {"get config, none",
         [] {
             std::vector<uint8_t> p;
             // Braced initializers are evaluated left to right, so p is filled before it is copied
             // into the result. With p listed first, the copy would be taken too early.
             return Built{buildGetConfigCommandPacket({}, p), p};
         },
         "04400000 00"},
        {"set config",
         [] {
             std::vector<uint8_t> p;
             // Each item is written as id, length and value. An empty value is legal and still
             // takes two bytes, here 16 00.
             const int r = buildSetConfigCommandPacket(
                 {{ConfigParamId::GlobalEventMask, {0x01, 0x00}}, {ConfigParamId::CoexMode, {}}}, p);
             return Built{r, p};
         },
         "05400000 02 17 02 0100 16 00"},
        {"sleep enable",
         [] {
             std::array<uint8_t, kSleepEnableCommandSize> p;
             return fromArray(buildSleepEnableCommandPacket({1, 1, 0x80}, p), p);
         },
         "06400000 01 01 80000000"},
        {"tx power backoff",
         [] {
             std::array<uint8_t, kTxPowerBackoffCommandSize> p;
             return fromArray(buildTxPowerBackoffCommandPacket({-5, 0x0102, 40, 0xfffe}, p), p);
         },
         "15400000 fb 0201 28 feff"},
        {"measure temperature",
         [] {
             std::array<uint8_t, kMeasureTemperatureCommandSize> p;
             return fromArray(buildMeasureTemperatureCommandPacket(p), p);
         },
         "16400000"},
        {"log request",
         [] {
             std::array<uint8_t, kLogRequestCommandSize> p;
             return fromArray(buildLogRequestCommandPacket(0x5a, p), p);
         },
         "52440000 5a"},
        {"log config, high byte first",
         [] {
             std::array<uint8_t, kLogConfigCommandSize> p;
             return fromArray(buildLogConfigCommandPacket(0x0108, p), p);
         },
         "54440000 01 08"},
        {"stop test",
         [] {
             std::array<uint8_t, kStopTestCommandSize> p;
             return fromArray(buildStopTest(p), p);
         },
         "04480000"},
        {"tx cw",
         [] {
             std::array<uint8_t, kTxCwCommandSize> p;
             return fromArray(buildTxCw({0x11, 0x2233, 0x4455, 0x66}, p), p);
         },
         "10480000 11 3322 5544 66"},
        {"test tx 2, reordered",
         [] {
             std::vector<uint8_t> p;
             // The packet order differs from the member order: the second member, 0xb1, is written
             // after the fourth, 0xd1. The last member, 19, is the total length (4 + 1 + 2 + 1 + 1
             // + 2 + 2 + 4 + 2) and is not itself written.
             const TestTX2Command c{0xa1, 0xb1, 0xc2c1, 0xd1, 0xe2e1, 0xf2f1, 0x04030201, 0x0605, 19};
             return Built{buildTestTXCommand2Packet(c, p), p};
         },
         "1a480000 a1 c1c2 d1 b1 e1e2 f1f2 01020304 0506"},
    };
    for (const auto &c : cases) {
        const Built built = c.build();
        EXPECT_EQ(built.result, 0) << c.name;
        EXPECT_EQ(built.bytes, hex(c.bytes)) << c.name;
    }
}

// After four header bytes, the 31st character lands at index 34. The 32nd would land at 35, where
// a zero is kept instead. The builder still returns 0 and only logs the overrun.
TEST(LumoCommandPackets, HelloKeepsItsLastByteZero) {
    CaptureSink sink;
    const Built full = hello(std::string(32, 'v'));
    EXPECT_EQ(full.result, 0);
    ASSERT_EQ(full.bytes.size(), kHelloCommandSize);
    EXPECT_EQ(full.bytes[34], 'v');
    EXPECT_EQ(full.bytes[35], 0);
    EXPECT_TRUE(sink.contains(Level::Default, "buildHelloCommandPacket: software version string was overrun."));
}

// Both ends of the permitted range, 2 and 8, are built below, and their neighbours 1 and 9 are
// refused with an error in the log.
TEST(LumoCommandPackets, RangingConfigNeedsTwoToEightDevices) {
    struct Case {
        size_t devices;
        const char *message;
    } cases[] = {
        {0, "Not enough devices in device list in ranging config command."},
        {1, "Not enough devices in device list in ranging config command."},
        {9, "Too many devices in device list in ranging config command."},
        {300, "Too many devices in device list in ranging config command."},
    };
    for (const auto &c : cases) {
        CaptureSink sink;
        const Built built = rangingConfig(std::vector<uint16_t>(c.devices, 7));
        EXPECT_EQ(built.result, 1) << c.devices;
        EXPECT_TRUE(sink.contains(Level::Error, c.message)) << c.devices;
    }
    // The fixed part takes 24 bytes and each address two, giving 24 + 4 = 28 and 24 + 16 = 40.
    EXPECT_EQ(rangingConfig({1, 2}).bytes.size(), 28u);
    EXPECT_EQ(rangingConfig(std::vector<uint16_t>(8, 1)).bytes.size(), 40u);
}

// The count is a single byte, so 300 ids are announced as 300 - 256 = 44, although all 300 id
// bytes follow. A caller must not take packet[4] as the real number of ids beyond 255.
TEST(LumoCommandPackets, GetConfigCountWrapsButKeepsEveryId) {
    std::vector<ConfigParamId> ids(300, ConfigParamId::Preamble);
    std::vector<uint8_t> packet;
    ASSERT_EQ(buildGetConfigCommandPacket(ids, packet), 0);
    ASSERT_EQ(packet.size(), 5u + 300u);
    EXPECT_EQ(packet[4], 44);
    EXPECT_EQ(packet.back(), 8);
}

// Count and value length are one byte each here too, but set config refuses what does not fit
// instead of wrapping. 255 is the last value accepted for either.
TEST(LumoCommandPackets, SetConfigLimits) {
    CaptureSink sink;
    std::vector<uint8_t> packet;
    std::vector<ConfigItem> items(255, ConfigItem{ConfigParamId::CoexMode, {1}});
    ASSERT_EQ(buildSetConfigCommandPacket(items, packet), 0);
    EXPECT_EQ(packet.size(), 5u + 255u * 3u);
    EXPECT_EQ(packet[4], 255);

    // The 256th item tips the count over. The marker byte 0xaa must survive, which shows that the
    // check comes before the output is touched.
    items.push_back(items.front());
    packet.assign({0xaa});
    EXPECT_EQ(buildSetConfigCommandPacket(items, packet), 1);
    EXPECT_EQ(packet, std::vector<uint8_t>{0xaa}) << "refused before anything is written";

    ASSERT_EQ(buildSetConfigCommandPacket({{ConfigParamId::TxPowerTableEntry, std::vector<uint8_t>(255, 3)}}, packet),
              0);
    EXPECT_EQ(packet.size(), 5u + 2u + 255u);
    EXPECT_EQ(packet[6], 255);
    EXPECT_EQ(buildSetConfigCommandPacket({{ConfigParamId::TxPowerTableEntry, std::vector<uint8_t>(256, 3)}}, packet),
              1);
    // Unlike the ranging config builder, this one refuses silently, so the return value is a
    // caller's only sign of failure.
    EXPECT_TRUE(sink.records().empty());
}

// The fields fill exactly 19 bytes. Any other length tried here returns 1, yet the packet has
// already been resized to the requested length, so a caller must check the result before using the
// bytes.
TEST(LumoCommandPackets, TestTX2RefusesOtherLengthsWithoutOverrun) {
    const TestTX2Command base{1, 2, 3, 4, 5, 6, 7, 8, 19};
    {
        CaptureSink sink;
        std::vector<uint8_t> packet;
        TestTX2Command longer = base;
        longer.packetLength = 24;
        EXPECT_EQ(buildTestTXCommand2Packet(longer, packet), 1);
        EXPECT_EQ(packet.size(), 24u);
        EXPECT_TRUE(sink.contains(Level::Default,
                                  "buildTestTXCommand2Packet: Memory bounds of array not reached. struct member not "
                                  "copied?"));
    }
    // 3 does not even hold the header, 4 holds nothing else, and 18 is one byte short of the full
    // packet.
    for (uint16_t length : {0, 3, 4, 18}) {
        CaptureSink sink;
        std::vector<uint8_t> packet;
        TestTX2Command shorter = base;
        shorter.packetLength = length;
        EXPECT_EQ(buildTestTXCommand2Packet(shorter, packet), 1) << length;
        EXPECT_EQ(packet.size(), length);
        EXPECT_TRUE(sink.contains(Level::Error, "buildTestTXCommand2Packet: Memory bounds of array exceeded."));
    }
}

} // namespace
