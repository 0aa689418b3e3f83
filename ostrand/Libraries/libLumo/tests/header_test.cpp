/*
 * Tests the decoding of the 32-bit word that opens a chip message and the functions that interpret
 * it. Raw bytes become a word through readHeaderWord, the word becomes a set of bit fields through
 * decodeHeaderWord, and the validators and predicates then work on those fields. Decoding accepts
 * every bit pattern tried here; refusal is left to the validators, which throw std::range_error
 * with a fixed text, while the predicates answer with a bool. Most tests start from a literal
 * word, so they do not depend on byte reading.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "InterfaceToLumo/LumoHeader.h"

using namespace Lumo;

namespace {

ApplicationHeaderIntParams header(uint32_t word) { return decodeHeaderWord(word); }

// Turns a thrown range_error into its text so that a refusal can be compared like a value. An
// exception of another type is not caught and fails the test, which also pins the exception type.
std::string refusal(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::range_error &e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(LumoHeader, ReadsTheFirstFourBytesLittleEndian) {
    EXPECT_EQ(readHeaderWord({0x01, 0x82, 0x02, 0x00}), 0x00028201u);
    // The fifth byte, 0xff, has no effect on the word: bytes after the header may follow freely.
    EXPECT_EQ(readHeaderWord({0x11, 0xc2, 0x07, 0x80, 0xff}), 0x8007c211u);
    EXPECT_EQ(refusal([] { readHeaderWord({0x01, 0x82, 0x02}); }), "packet too short to contain a 4-byte header");
    EXPECT_EQ(refusal([] { readHeaderWord({}); }), "packet too short to contain a 4-byte header");
}

// The layout is id in bits 0-9, group in 10-13, type in 14-15, multipart flag in 16 and segment in
// 17-18. For 0x0005C205 the low half 0xC205 gives type 3, group 0 and id 0x205 = 517, and the
// upper half 5 (binary 101) gives flag 1 and segment 2.
TEST(LumoHeader, DecodesBitFields) {
    struct Case {
        uint32_t word;
        uint8_t type, group;
        uint16_t id;
        uint8_t segment, flag;
        bool multipart;
    } cases[] = {
        {0x00028201, 2, 0, 513, 1, 0, false}, // segment without the flag
        {0x0007C211, 3, 0, 529, 3, 1, false}, // flag with the invalid segment 3
        {0x00004452, 1, 1, 82, 0, 0, false},    {0x0005C205, 3, 0, 517, 2, 1, true},
        {0xFFF80000, 0, 0, 0, 0, 0, false}, // bits 19-31 are ignored
        {0xFFFFFFFF, 3, 15, 1023, 3, 1, false},
    };
    for (const auto &c : cases) {
        const auto h = header(c.word);
        EXPECT_EQ(h.messageType, c.type) << std::hex << c.word;
        EXPECT_EQ(h.groupId, c.group) << std::hex << c.word;
        EXPECT_EQ(h.messageId, c.id) << std::hex << c.word;
        EXPECT_EQ(h.segment, c.segment) << std::hex << c.word;
        EXPECT_EQ(h.multipartFlag, c.flag) << std::hex << c.word;
        // Being multipart needs both the flag and a segment below 3, so the rows with only one of
        // the two expect false although their raw fields decode normally.
        EXPECT_EQ(isMultipart(h), c.multipart) << std::hex << c.word;
    }
}

// The words pin the order of checks as well as the texts. Group 9 is not a known group, yet
// toRangingMessageId reports it as "not ranging group ID: 9", so the group comparison comes before
// the id lookup. Debug ids 81 and 85 lie just outside the accepted 82 to 84.
TEST(LumoHeader, ValidatorsRefuseWithTheirTexts) {
    struct Case {
        uint32_t word;
        std::function<void(const ApplicationHeaderIntParams &)> validate;
        std::string text;
    } cases[] = {
        {0x00000000, [](auto &h) { toMessageType(h); }, "Unknown message type"},
        {0x00004000 | (3u << 10), [](auto &h) { toGroupId(h); }, "Unknown group ID"},
        {0x0007C211, [](auto &h) { toRangingMessageId(h); }, "Unknown ranging group message ID: 0x211"},
        {0x00008006, [](auto &h) { toRangingMessageId(h); }, "Unknown ranging group message ID: 0x006"},
        {0x00004452, [](auto &h) { toRangingMessageId(h); }, "not ranging group ID: 1"},
        {0x00004000 | (9u << 10), [](auto &h) { toRangingMessageId(h); }, "not ranging group ID: 9"},
        {0x00004004, [](auto &h) { toDebugMessageId(h); }, "not debug group ID"},
        {0x00004451, [](auto &h) { toDebugMessageId(h); }, "Debug group message IDs not defined"},
        {0x00004455, [](auto &h) { toDebugMessageId(h); }, "Debug group message IDs not defined"},
        {0x00004452, [](auto &h) { toFactoryTestMessageId(h); }, "not factory test group ID"},
        {0x00004805, [](auto &h) { toFactoryTestMessageId(h); }, "Unknown factory test group message ID"},
    };
    for (const auto &c : cases) {
        const auto h = header(c.word);
        EXPECT_EQ(refusal([&] { c.validate(h); }), c.text) << std::hex << c.word;
    }
}

TEST(LumoHeader, ValidatorsAcceptTheirSets) {
    EXPECT_EQ(toMessageType(header(0x0000C000)), MessageType::Event);
    EXPECT_EQ(toGroupId(header(0x00004800)), GroupId::FactoryTest);
    for (uint16_t id : {0, 1, 2, 3, 4, 5, 21, 22, 512, 513, 515, 516, 517, 522, 525}) {
        // Casting the enum back to a number shows that the enumerators keep their wire values. The
        // prefixes 0x8000, 0x8400 and 0x8800 are type 2 with group 0, 1 and 2.
        EXPECT_EQ(static_cast<uint16_t>(toRangingMessageId(header(0x8000u | id))), id);
    }
    for (uint16_t id : {82, 83, 84}) {
        EXPECT_EQ(static_cast<uint16_t>(toDebugMessageId(header(0x8400u | id))), id);
    }
    for (uint16_t id : {0, 4, 16, 26, 32, 128}) {
        EXPECT_EQ(static_cast<uint16_t>(toFactoryTestMessageId(header(0x8800u | id))), id);
    }
}

TEST(LumoHeader, Predicates) {
    // Type 1, group 2, id 5. The validator refuses this id for the factory test group, but the
    // group predicate still holds because it looks at the group alone.
    const auto command = header(0x00004805);
    EXPECT_TRUE(isValidMessageType(command) && isCommand(command) && isFactoryTestGroup(command));
    EXPECT_FALSE(isResponse(command) || isEvent(command) || isRangingGroup(command) || isDebugGroup(command));
    const auto noType = header(0x00000C00); // type 0, group 3
    EXPECT_FALSE(isValidMessageType(noType) || isCommand(noType) || isResponse(noType) || isEvent(noType));
    EXPECT_FALSE(isValidGroupId(noType) || isRangingGroup(noType) || isDebugGroup(noType) ||
                 isFactoryTestGroup(noType));

    // Flag bit 16 is set in each entry and the segment sits above it, so entry s equals 0x10000 |
    // s << 17; entry 2 is 0x50000.
    const uint32_t segments[] = {0x00010000, 0x00030000, 0x00050000, 0x00070000};
    for (int s = 0; s < 4; ++s) {
        const auto h = header(0xC000 | segments[s]);
        EXPECT_EQ(isMultipartStart(h), s == 0);
        EXPECT_EQ(isMultipartMiddle(h), s == 1);
        EXPECT_EQ(isMultipartEnd(h), s == 2);
        EXPECT_EQ(isMultipart(h), s < 3);
        EXPECT_EQ(isValidSegment(h), s < 3);
        EXPECT_FALSE(isMultipart(header(0xC000 | (segments[s] & ~0x10000u)))) << "flag cleared";
    }

    // Goes through the whole 10-bit id range. The group stays 0, yet the factory test ids are
    // still recognised, so the id predicates do not check the group; callers have to do that
    // themselves. Factory ids 26 and 128 pass the validator but do not count as commands.
    for (uint16_t id = 0; id < 1024; ++id) {
        const auto h = header(0x4000u | id);
        const bool ranging = id <= 5 || id == 21 || id == 22;
        const bool factory = id == 0 || id == 4 || id == 16 || id == 32;
        EXPECT_EQ(isRangingCommandId(h), ranging) << id;
        EXPECT_EQ(isFactoryTestCommandId(h), factory) << id;
        EXPECT_FALSE(isDebugCommandId(h));
    }
}

} // namespace
