/*
 * Tests how CIR events are collected from message segments and then decoded in their two formats.
 * Segments go through a LumoCIRDecoder, which keeps the partial data between calls and yields an
 * event once the last segment completes the announced size. Version 2 is a sequence of tagged
 * elements, while version 1 is a fixed layout whose record sizes depend on the chip's cached
 * hello. Malformed version 2 structure gives an empty result and a log line; unsupported versions
 * or types and short version 1 data raise std::range_error.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "MessageHandlers/LumoCIRDecoder.h"
#include "message_builder.h"
#include "platform/log.h"
#include "platform/testing/fresh_process.h"

using namespace Lumo;
using lumotest::Message;
using platform::log::CaptureSink;
using platform::log::Level;

namespace {

const uint32_t kCIRWord = lumotest::headerWord(lumotest::kEvent, 0, 517);
const std::string kV2 = "LumoCIRDecoder::decodeRangeCIREventVersion2: ";

// Only the first segment carries the version, at offset 4, and the announced size, at offset 5.
// The size counts the data bytes of all segments together, without these fields or the header
// words.
Message firstSegment(uint8_t version, uint16_t announced, const std::vector<uint8_t> &data) {
    return Message(lumotest::segmentWord(kCIRWord, lumotest::kFirst), 4).u8(4, version).u16(5, announced).append(data);
}
// Middle and last segments carry data directly after their 4-byte word.
Message segment(uint32_t which, const std::vector<uint8_t> &data) {
    return Message(lumotest::segmentWord(kCIRWord, which), 4).append(data);
}

using lumotest::block;
using lumotest::Tlv;

TEST(CIRCollection, SegmentsMustAddUpToTheAnnouncedSize) {
    CaptureSink sink;
    LumoCIRDecoder c(0);
    // 12 bytes now and 8 with the last segment make exactly the announced 20. False means that
    // more is expected, not that something failed.
    EXPECT_FALSE(collectRangeCIREvent(c, firstSegment(2, 20, std::vector<uint8_t>(12, 1))));
    EXPECT_TRUE(collectRangeCIREvent(c, segment(lumotest::kLast, std::vector<uint8_t>(8, 2))));
    EXPECT_EQ(c.data.size(), 20u);
    EXPECT_TRUE(c.waitingForStart);

    // 12 + 4 + 8 = 24 bytes, more than the announced 20, so the last segment is refused.
    EXPECT_FALSE(collectRangeCIREvent(c, firstSegment(2, 20, std::vector<uint8_t>(12))));
    EXPECT_FALSE(collectRangeCIREvent(c, segment(lumotest::kMiddle, std::vector<uint8_t>(4))));
    EXPECT_FALSE(collectRangeCIREvent(c, segment(lumotest::kLast, std::vector<uint8_t>(8))));
    EXPECT_TRUE(sink.contains(Level::Error, "collectRangeCIREvent: Collected CIR data exceeds expected size 20"));

    // A new first segment is accepted right after the refusal. This message ends early, with 12 +
    // 4 = 16 of 20 bytes.
    EXPECT_FALSE(collectRangeCIREvent(c, firstSegment(2, 20, std::vector<uint8_t>(12))));
    EXPECT_FALSE(collectRangeCIREvent(c, segment(lumotest::kLast, std::vector<uint8_t>(4))));
    EXPECT_TRUE(sink.contains(Level::Error,
                              "collectRangeCIREvent: end of multipart message, expected 20 bytes but received 16"));

    // A segment without its start is dropped; the next start begins cleanly.
    sink.clear();
    EXPECT_FALSE(collectRangeCIREvent(c, segment(lumotest::kMiddle, {9, 9})));
    EXPECT_TRUE(sink.contains(Level::Default,
                              "collectRangeCIREvent: waiting for start of multipart message; ignoring partial data"));
    EXPECT_FALSE(collectRangeCIREvent(c, firstSegment(1, 3, {1})));
    EXPECT_TRUE(collectRangeCIREvent(c, segment(lumotest::kLast, {2, 3})));
    // Nothing of the 16 bytes from the abandoned message is left in front of the new data.
    EXPECT_EQ(c.data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(CIRCollection, BadVersionAndShortFirstSegment) {
    CaptureSink sink;
    LumoCIRDecoder c(0);
    const std::string text = "Unexpected version number in CIR debug data. Only versions 1 and 2 are supported.";
    try {
        // The version is judged on the first segment, before any of the 4 announced bytes have
        // arrived.
        c.getBufferedCIREvent(firstSegment(3, 4, {}));
        ADD_FAILURE() << "version 3 accepted";
    } catch (const std::range_error &e) {
        EXPECT_EQ(e.what(), text);
    }
    EXPECT_TRUE(sink.contains(Level::Error, "collectRangeCIREvent: Unexpected version number 3 in CIR debug data."));
    // Still collecting that message: completing it raises again.
    EXPECT_THROW(c.getBufferedCIREvent(segment(lumotest::kLast, {1, 2, 3, 4})), std::range_error);

    // A first segment too short for its version and size is refused without reading them.
    for (size_t size : {4u, 5u, 6u}) {
        // The full segment has 7 bytes. Cut to 4 it has just the header word, at 5 the size is
        // missing, and at 6 half of the size is.
        Message m = firstSegment(2, 0, {});
        m.bytes.resize(size);
        sink.clear();
        EXPECT_FALSE(c.getBufferedCIREvent(m)) << size;
        EXPECT_TRUE(sink.contains(Level::Error, "too short for the CIR header")) << size;
        // A refused start doesn't begin a collection, so the decoder still waits for a proper
        // first segment.
        EXPECT_TRUE(c.waitingForStart);
    }
    // Three bytes can't even hold the 4-byte header word; this raises instead of giving an empty
    // result.
    EXPECT_THROW(c.getBufferedCIREvent(std::vector<uint8_t>{1, 2, 3}), std::range_error);
}

// An element belongs to whatever is open when it appears: before the first packet container it
// describes the event, afterwards the latest packet. The two unknown tags show this, with 0x1FF
// ending up in the event's otherTlvData and 0x1FE in the first packet's.
TEST(CIRVersion2, DecodesEventAndPackets) {
    Tlv tlv;
    tlv.header(2).add(0x104, {1, 2, 3, 4, 5, 6}).add(0x1FF, {7});
    // The CIR element comes twice in this packet, first with one block and then with two. The fill
    // bytes 0x11 and 0x22 tell the blocks of the second element apart in the checks below.
    tlv.packet().add(0x124, block()).add(0x124, [] {
        auto two = block(0x11);
        const auto second = block(0x22);
        two.insert(two.end(), second.begin(), second.end());
        return two;
    }());
    // Added before the second container is opened, so all three belong to packet 0.
    tlv.add(0x122, {0xA, 0xB}).add(0x123, {0xC}).add(0x1FE, {8, 9});
    tlv.packet(block());

    LumoCIRDecoder c(0);
    CaptureSink sink;
    // The data is split at byte 100 without regard to element boundaries. That works because
    // decoding starts when the last segment is in.
    ASSERT_FALSE(c.getBufferedCIREvent(
        firstSegment(2, static_cast<uint16_t>(tlv.bytes.size()), {tlv.bytes.begin(), tlv.bytes.begin() + 100})));
    const auto event = c.getBufferedCIREvent(segment(lumotest::kLast, {tlv.bytes.begin() + 100, tlv.bytes.end()}));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->sessionId, 0x1234);
    EXPECT_EQ(event->sessionType, 20);
    EXPECT_EQ(event->cycleIndex, 5);
    EXPECT_EQ(event->deviceIndex, 2);
    // The six address bytes are read low byte first, so 1, 2, 3, 4, 5, 6 becomes 0x060504030201,
    // and the two bytes the element doesn't supply stay zero.
    EXPECT_EQ(event->macAddress, 0x060504030201ull);
    EXPECT_EQ(event->deviceMacAddress[6], 0);
    ASSERT_EQ(event->otherTlvData.size(), 1u);
    EXPECT_EQ(event->otherTlvData[0].tag, 0x1FF);
    EXPECT_TRUE(sink.contains(Level::Error, "Ignoring unrecognized RangeCIREventTag 1ff"));

    ASSERT_EQ(event->packets.size(), 2u);
    const RangeCIRPacket &p = event->packets[0];
    EXPECT_EQ(p.packetType, 2);
    EXPECT_EQ(p.rxChainBitMask, 1);
    EXPECT_DOUBLE_EQ(*p.firstPathIndex, 12.34);
    EXPECT_DOUBLE_EQ(*p.rxStartTime, 1.0);
    EXPECT_EQ(p.connectionDescriptor, (std::vector<uint8_t>{0xA, 0xB}));
    EXPECT_EQ(p.timeStatus, (std::vector<uint8_t>{0xC}));
    ASSERT_EQ(p.cir.size(), 2u); // the second CIR element replaced the first
    EXPECT_EQ(p.cir[0][0].real, -1);
    EXPECT_EQ(p.cir[0][0].imag, 1);
    EXPECT_EQ(p.cir[0][1].imag, 0x1111);
    EXPECT_EQ(p.cir[1][1].imag, 0x2222);
    ASSERT_EQ(p.otherTlvData.size(), 1u);
    EXPECT_EQ(p.otherTlvData[0].data, (std::vector<uint8_t>{8, 9}));
    EXPECT_EQ(event->packets[1].cir.size(), 1u);
}

TEST(CIRVersion2, MalformedDataGivesNoEvent) {
    const std::vector<uint8_t> oneBlock = block();
    // Each row breaks one rule of the format and names the log text expected for it. Tags are
    // logged in decimal, so 0x100 shows as 256. In the row with a value past the end, the element
    // announces 2 value bytes and loses one, which leaves 1. Tag and length take 4 bytes together,
    // so 3 stray bytes at the end can't start another element.
    const struct {
        const char *name;
        Tlv tlv;
        std::string log;
    } cases[] = {
        {"empty", Tlv(), kV2 + "no NumPackets field"},
        {"two containers, one announced", Tlv().header(1).packet().packet(),
         kV2 + "currentPacketIdx 1 out of range: expected NumPackets 1"},
        {"no first path index",
         [] {
             Tlv t;
             t.header().add(0x106, {0}).add(0x120, {2}).add(0x121, {1}).add(0x126, {1});
             return t;
         }(),
         "convertCIRPacketToLibLumoFormat: no first path index"},
        {"three bytes left",
         [] {
             Tlv t;
             t.header().packet();
             t.bytes.insert(t.bytes.end(), {1, 2, 3});
             return t;
         }(),
         kV2 + "bytesRemaining 3, expect at least 4 for tag and len"},
        {"container before count", Tlv().add(0x106, {0}), kV2 + "got PacketContainer tag but no NumPackets tag"},
        {"packet type before container", Tlv().header().add(0x120, {1}), kV2 + "got PacketType but no PacketContainer"},
        {"time status before container", Tlv().header().add(0x123, {1}),
         kV2 + "got HwRxTimeStatus but no PacketContainer"},
        {"zero length", Tlv().add(0x100, {}), kV2 + "got 0 length for tag 256"},
        {"value past the end",
         [] {
             Tlv t;
             t.add(0x100, {1, 2});
             t.bytes.pop_back();
             return t;
         }(),
         kV2 + "bytesRemaining 1, expect at least 2 for val"},
        {"fewer packets than announced", Tlv().header(2).packet(), kV2 + "got 1 packets, expected NumPackets 2"},
        {"no packets", Tlv().header(0), kV2 + "no packets in CIR message"},
        {"no session id", Tlv().add(0x101, {20}).add(0x102, {5}).add(0x103, {2}).add(0x105, {1}).packet(),
         kV2 + "no session ID"},
        {"no device index", Tlv().add(0x100, {1}).add(0x101, {20}).add(0x102, {5}).add(0x105, {1}).packet(),
         kV2 + "no device index"},
        {"scalar longer than its field", Tlv().header().add(0x102, {1, 2, 3}), "exceeds its 2-byte field"},
        {"partial CIR block", Tlv().header().packet().add(0x124, std::vector<uint8_t>(1000)),
         "is not a whole number of 1024-byte blocks"},
    };
    for (const auto &c : cases) {
        CaptureSink sink;
        // A new decoder and sink for each row keep state and messages of one case out of the next.
        LumoCIRDecoder decoder(0);
        EXPECT_FALSE(decoder.decodeRangeCIREventVersion2(c.tlv.bytes)) << c.name;
        EXPECT_TRUE(sink.contains(Level::Error, c.log)) << c.name;
    }
    CaptureSink sink;
    LumoCIRDecoder decoder(0);
    // Unsupported type values are treated differently from broken structure: packet type 9 here
    // and session type 5 below raise instead of giving an empty result.
    EXPECT_THROW(decoder.decodeRangeCIREventVersion2(Tlv().header().add(0x106, {0}).add(0x120, {9}).bytes),
                 std::range_error);
    EXPECT_THROW(decoder.decodeRangeCIREventVersion2(Tlv().add(0x101, {5}).bytes), std::range_error);
}

TEST(CIRVersion2, HexDumpAtHighLogLevel) {
    CaptureSink sink;
    // The constructor argument is the log level; at 5 the raw data is dumped before any decoding
    // result matters.
    LumoCIRDecoder decoder(5);
    std::vector<uint8_t> data(300, 0xAB);
    // The filler bytes form no valid event, so the result is ignored. What counts is that 300
    // bytes are logged in exactly two parts.
    decoder.decodeRangeCIREventVersion2(data);
    EXPECT_TRUE(sink.contains(Level::Default, "CIR packet part 1:"));
    EXPECT_TRUE(sink.contains(Level::Default, "CIR packet part 2:"));
    EXPECT_FALSE(sink.contains("CIR packet part 3:"));
}

// Version 1: header, then packets of type, mask, descriptor, time status and blocks.
std::vector<uint8_t> version1(size_t descriptor, size_t timeStatus, uint8_t mask) {
    // Starts with session id 0x4321, low byte first, and session type 17, then holds cycle index 8
    // and device index 3. The last two bytes are the packet's type and its receive chain mask, so
    // the fixed part is 11 bytes long.
    std::vector<uint8_t> d = {0x21, 0x43, 17, 8, 0, 3, 0, 0, 1, 1, mask};
    d.insert(d.end(), descriptor, 0xD);
    d.insert(d.end(), timeStatus, 0x5);
    for (int chain = 0; chain < 3; ++chain) {
        // One block for each set mask bit, filled with the chain number: mask 0b101 appends blocks
        // for chains 0 and 2 and nothing for chain 1.
        if (mask & (1 << chain)) {
            const auto b = block(static_cast<uint8_t>(chain));
            d.insert(d.end(), b.begin(), b.end());
        }
    }
    return d;
}

TEST(CIRVersion1, RecordSizesFollowTheChip) {
    // The record sizes come from a hello cached for the whole process. A hello cached by another
    // test would keep the first two checks from raising, so they need a process that has seen
    // none.
    platform::testing::expectInFreshProcess([] {
        EXPECT_THROW(getConnectionDescriptorSize(), std::runtime_error);
        EXPECT_THROW(decodeRangeCIREventVersion1(version1(20, 32, 1)), std::runtime_error);
        const struct {
            uint16_t hsi;
            HardwareVersion hardware;
            size_t descriptor, timeStatus;
        } cases[] = {
            {0x0017, HardwareVersion::B0, 20, 32},
            {0x0018, HardwareVersion::B0, 24, 48},
            {0x0018, HardwareVersion::A0R, 20, 32},
            {0x0100, HardwareVersion::B0, 24, 48},
        };
        for (const auto &c : cases) {
            // Each hello replaces the one before, so the sizes have to be looked up anew and not
            // kept from the first use.
            lumotest::cacheHello(c.hsi, c.hardware);
            EXPECT_EQ(static_cast<size_t>(getConnectionDescriptorSize()), c.descriptor) << c.hsi;
            EXPECT_EQ(static_cast<size_t>(getTimeStatusSize()), c.timeStatus) << c.hsi;
            const RangeCIREvent e = decodeRangeCIREventVersion1(version1(c.descriptor, c.timeStatus, 0b101));
            EXPECT_EQ(e.sessionId, 0x4321);
            EXPECT_EQ(e.sessionType, 17);
            EXPECT_EQ(e.cycleIndex, 8);
            EXPECT_EQ(e.deviceIndex, 3);
            // The version 1 data built here holds no address, so the field keeps zero, and the
            // first path index checked below stays empty.
            EXPECT_EQ(e.macAddress, 0u);
            ASSERT_EQ(e.packets.size(), 1u);
            EXPECT_EQ(e.packets[0].connectionDescriptor.size(), c.descriptor);
            EXPECT_EQ(e.packets[0].timeStatus.size(), c.timeStatus);
            ASSERT_EQ(e.packets[0].cir.size(), 2u);
            EXPECT_EQ(e.packets[0].cir[0][0].real, -1);
            EXPECT_EQ(e.packets[0].cir[0][0].imag, 1);
            // Blocks are numbered by presence, not by chain: with mask 0b101, cir[1] is chain 2,
            // whose fill byte gives 0x0202.
            EXPECT_EQ(e.packets[0].cir[1][1].real, 0x0202);
            EXPECT_FALSE(e.packets[0].firstPathIndex);
        }
    });
}

TEST(CIRVersion1, DataShorterThanItsPacketsIsRefused) {
    // Without a cached hello the sizes are unknown and the decoder raises a plain
    // std::runtime_error, which wouldn't satisfy the std::range_error expected below.
    lumotest::cacheHello(0x0018, HardwareVersion::B0);
    CaptureSink sink;
    auto data = version1(24, 48, 0b111);
    // Each size stops in a different place. One byte less than the whole cuts the last block, 80
    // falls in the time status, which ends at 11 + 24 + 48 = 83, 10 leaves out the mask, and 8
    // ends before the packet begins.
    for (size_t size : {data.size() - 1, size_t{80}, size_t{10}, size_t{8}}) {
        EXPECT_THROW(decodeRangeCIREventVersion1({data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size)}),
                     std::range_error)
            << size;
    }
    // Byte 2 is the session type. The data has its full length again, so the value 5 is the one
    // reason left to refuse it, as in version 2.
    data[2] = 5;
    EXPECT_THROW(decodeRangeCIREventVersion1(data), std::range_error);
}

} // namespace
