/*
 * Turns the first four bytes of a packet into separate fields and answers questions about them.
 * The usual path is readHeaderWord, then decodeHeaderWord, which accepts every bit pattern, then
 * one of the converting functions, which throws std::range_error when its field holds a value it
 * does not accept. The predicates return a plain bool, so a caller can test a field before
 * converting it. Nothing here keeps state.
 */
#include "InterfaceToLumo/LumoHeader.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "LittleEndian.h"
#include "platform/format.h"

namespace Lumo {
namespace {

bool inSet(uint16_t id, std::initializer_list<uint16_t> set) {
    return std::find(set.begin(), set.end(), id) != set.end();
}

} // namespace

// The size test comes first because the read takes four bytes from a bare pointer. Bytes after the
// fourth are ignored.
uint32_t readHeaderWord(const std::vector<uint8_t> &packet) {
    if (packet.size() < 4) {
        throw std::range_error("packet too short to contain a 4-byte header");
    }
    return lumo::bytes::readLE<uint32_t>(packet.data());
}

// Bits 0-9 hold the message ID, 10-13 the group, 14-15 the type, 16 the multipart flag and 17-18
// the segment; higher bits are dropped. For example, 0xc203 gives type 3, group 0 and ID 0x203
// (515), a RangeComplete event. Values without an enum member, such as group 7, still come through
// and are caught later.
ApplicationHeaderIntParams decodeHeaderWord(uint32_t word) {
    ApplicationHeaderIntParams header;
    header.messageType = static_cast<uint8_t>((word >> 14) & 0x3);
    header.groupId = static_cast<uint8_t>((word >> 10) & 0xf);
    header.messageId = static_cast<uint16_t>(word & 0x3ff);
    header.segment = static_cast<uint8_t>((word >> 17) & 0x3);
    header.multipartFlag = static_cast<uint8_t>((word >> 16) & 0x1);
    return header;
}

MessageType toMessageType(const ApplicationHeaderIntParams &header) {
    if (!isValidMessageType(header)) {
        throw std::range_error("Unknown message type");
    }
    return static_cast<MessageType>(header.messageType);
}

GroupId toGroupId(const ApplicationHeaderIntParams &header) {
    if (!isValidGroupId(header)) {
        throw std::range_error("Unknown group ID");
    }
    return static_cast<GroupId>(header.groupId);
}

// The group is tested first because message IDs repeat across groups: 0 and 4 are valid in both
// the ranging and the factory test group.
RangingMessageId toRangingMessageId(const ApplicationHeaderIntParams &header) {
    if (header.groupId != static_cast<uint8_t>(GroupId::Ranging)) {
        throw std::range_error(platform::format("not ranging group ID: %d", header.groupId));
    }
    // SleepEnable (6) is sent but deliberately not in the validated set.
    if (!inSet(header.messageId, {0, 1, 2, 3, 4, 5, 21, 22, 512, 513, 515, 516, 517, 522, 525})) {
        throw std::range_error(platform::format("Unknown ranging group message ID: 0x%03x", header.messageId));
    }
    return static_cast<RangingMessageId>(header.messageId);
}

DebugMessageId toDebugMessageId(const ApplicationHeaderIntParams &header) {
    if (header.groupId != static_cast<uint8_t>(GroupId::Debug)) {
        throw std::range_error("not debug group ID");
    }
    if (header.messageId < 82 || header.messageId > 84) {
        throw std::range_error("Debug group message IDs not defined");
    }
    return static_cast<DebugMessageId>(header.messageId);
}

FactoryTestMessageId toFactoryTestMessageId(const ApplicationHeaderIntParams &header) {
    if (header.groupId != static_cast<uint8_t>(GroupId::FactoryTest)) {
        throw std::range_error("not factory test group ID");
    }
    if (!inSet(header.messageId, {0, 4, 16, 26, 32, 128})) {
        throw std::range_error("Unknown factory test group message ID");
    }
    return static_cast<FactoryTestMessageId>(header.messageId);
}

// The field is two bits wide, so after decodeHeaderWord the only value refused is 0.
bool isValidMessageType(const ApplicationHeaderIntParams &header) {
    return header.messageType >= 1 && header.messageType <= 3;
}
bool isCommand(const ApplicationHeaderIntParams &header) { return header.messageType == 1; }
bool isResponse(const ApplicationHeaderIntParams &header) { return header.messageType == 2; }
bool isEvent(const ApplicationHeaderIntParams &header) { return header.messageType == 3; }

bool isValidGroupId(const ApplicationHeaderIntParams &header) { return header.groupId <= 2; }
bool isRangingGroup(const ApplicationHeaderIntParams &header) { return header.groupId == 0; }
bool isDebugGroup(const ApplicationHeaderIntParams &header) { return header.groupId == 1; }
bool isFactoryTestGroup(const ApplicationHeaderIntParams &header) { return header.groupId == 2; }

// Segment 3 is the one two-bit value outside start, middle and end, so a flagged packet carrying
// it matches none of the multipart predicates.
bool isMultipart(const ApplicationHeaderIntParams &header) { return header.multipartFlag == 1 && header.segment < 3; }
bool isMultipartStart(const ApplicationHeaderIntParams &header) {
    return header.multipartFlag == 1 && header.segment == 0;
}
bool isMultipartMiddle(const ApplicationHeaderIntParams &header) {
    return header.multipartFlag == 1 && header.segment == 1;
}
bool isMultipartEnd(const ApplicationHeaderIntParams &header) {
    return header.multipartFlag == 1 && header.segment == 2;
}
bool isValidSegment(const ApplicationHeaderIntParams &header) { return header.segment <= 2; }

// Looks at the message ID alone. ID 4 passes both here and in isFactoryTestCommandId, so the group
// has to be checked separately.
bool isRangingCommandId(const ApplicationHeaderIntParams &header) {
    return inSet(header.messageId, {0, 1, 2, 3, 4, 5, 21, 22});
}
bool isFactoryTestCommandId(const ApplicationHeaderIntParams &header) {
    return inSet(header.messageId, {0, 4, 16, 32});
}
bool isDebugCommandId(const ApplicationHeaderIntParams &) { return false; }

} // namespace Lumo
