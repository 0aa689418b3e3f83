// The 32-bit header word that starts every chip message: its bit fields, the validating
// conversions of its fields and the predicates the decoders branch on.
#pragma once

#include <cstdint>
#include <vector>

namespace Lumo {

enum class MessageType : uint8_t { Command = 1, Response = 2, Event = 3 };

enum class GroupId : uint8_t { Ranging = 0, Debug = 1, FactoryTest = 2 };

enum class RangingMessageId : uint16_t {
    Hello = 0,
    RangingConfig = 1,
    RangingEnable = 2,
    RangingDisable = 3,
    GetConfig = 4,
    SetConfig = 5,
    SleepEnable = 6,
    TxPowerBackoff = 21,
    MeasureTemperature = 22,
    TimeSync = 512,
    RangeResult = 513,
    RangeComplete = 515,
    RangeDebug = 516,
    CIR = 517,
    Reserved522 = 522,
    UWBInitDone = 525,
};

enum class DebugMessageId : uint16_t { LogRequest = 82, LogBufferData = 83, LogConfig = 84 };

enum class FactoryTestMessageId : uint16_t {
    FactoryTest0 = 0,
    StopTest = 4,
    TxCw = 16,
    TestTX2 = 26,
    CalibrationPush = 32,
    CommandComplete = 128,
};

struct ApplicationHeaderIntParams {
    uint8_t messageType = 0;
    uint8_t groupId = 0;
    uint16_t messageId = 0;
    uint8_t segment = 0;
    uint8_t multipartFlag = 0;
};

// A command's header word: type 1, no multipart bits.
constexpr uint32_t commandHeaderWord(GroupId group, uint16_t messageId) {
    return 0x4000u + static_cast<uint32_t>(group) * 0x400u + messageId;
}

// Throws std::range_error when the packet is shorter than the header word.
uint32_t readHeaderWord(const std::vector<uint8_t> &packet);
ApplicationHeaderIntParams decodeHeaderWord(uint32_t word);

// Each throws std::range_error with a fixed text when the field is not valid.
MessageType toMessageType(const ApplicationHeaderIntParams &header);
GroupId toGroupId(const ApplicationHeaderIntParams &header);
RangingMessageId toRangingMessageId(const ApplicationHeaderIntParams &header);
DebugMessageId toDebugMessageId(const ApplicationHeaderIntParams &header);
FactoryTestMessageId toFactoryTestMessageId(const ApplicationHeaderIntParams &header);

bool isValidMessageType(const ApplicationHeaderIntParams &header);
bool isCommand(const ApplicationHeaderIntParams &header);
bool isResponse(const ApplicationHeaderIntParams &header);
bool isEvent(const ApplicationHeaderIntParams &header);
bool isValidGroupId(const ApplicationHeaderIntParams &header);
bool isRangingGroup(const ApplicationHeaderIntParams &header);
bool isDebugGroup(const ApplicationHeaderIntParams &header);
bool isFactoryTestGroup(const ApplicationHeaderIntParams &header);
bool isMultipart(const ApplicationHeaderIntParams &header);
bool isMultipartStart(const ApplicationHeaderIntParams &header);
bool isMultipartMiddle(const ApplicationHeaderIntParams &header);
bool isMultipartEnd(const ApplicationHeaderIntParams &header);
bool isValidSegment(const ApplicationHeaderIntParams &header);
bool isRangingCommandId(const ApplicationHeaderIntParams &header);
bool isFactoryTestCommandId(const ApplicationHeaderIntParams &header);
bool isDebugCommandId(const ApplicationHeaderIntParams &header);

} // namespace Lumo
