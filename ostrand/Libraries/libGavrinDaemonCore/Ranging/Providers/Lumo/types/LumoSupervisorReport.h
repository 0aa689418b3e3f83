// The supervisor's 146-byte report packet with each of its bodies, and the 20-byte error record
// that also comes back from a failed supervisor command. Packets are little-endian and packed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

enum class LumoSupervisorReportType : uint32_t {
    NewMeasurement = 224,
    Error = 225,
    RequestStatus = 226,
    RangeResultDebugEvent = 227,
    CIRDataEvent = 228,
    HelloResponse = 229,
    CoexEventData = 230,
    SuperframeComplete = 231,
    SPMIMessage = 232,
    PowerStatsResponse = 233,
    AOACIRDataEvent = 234,
    TOACIRDataEvent = 235,
};

// A forwarded chip message starts with the supervisor's 16-byte prefix; the chip's header
// word follows, then its payload.
constexpr size_t kSupervisorPrefixSize = 16;
constexpr size_t kChipHeaderWordSize = 4;
// Chip bytes a length-carrying body can hold, counted from the header word.
constexpr size_t kMaxChipMessageLength = 112;
constexpr size_t kMaxSPMIMessageLength = 64;

template <size_t N> std::vector<uint8_t> toByteVector(const std::array<uint8_t, N> &bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// 224: kind 0 is a range result, 1 a range timestamp event.
struct AOPLumoMeasurement {
    int32_t kind = 0;
    uint16_t ticketId = 0;
    uint64_t unused = 0;
    std::array<uint8_t, 128> chipMessage{};
};

// 225, and a failed command's output buffer.
enum class AOPLumoErrorStatus : uint16_t {
    Undefined = 0,
    Success = 1,
    LumoNotResponding = 2,
    LumoTimesyncNotResponding = 3,
    LumoServiceNotResponding = 4,
    HandleLumoResponseError = 5,
    HandleLumoEventError = 6,
    ServiceRequestValidationError = 7,
    FailedToCreateJob = 8,
    FailedToStartJob = 9,
    FailedToStopJob = 10,
    FailedToRemoveJob = 11,
    FailedToFindJob = 12,
    FailedToSpawnTask = 13,
    ScheduleUapError = 14,
    MalformedRxPktPayload = 15,
    MalformedResponsePktPayload = 16,
    MalformedEvtPktPayload = 17,
    MalformedStatusPktPayload = 18,
    MalformedTimesyncPktPayload = 19,
    SpuCommandSendFailure = 20,
    InvalidInputBufferSize = 21,
    BtTimeSyncEventTimeout = 22,
};

enum class AOPLumoErrorSubtype : uint16_t {
    Undefined = 0,
    NullPayload = 1,
    UnexpectedPayloadSize = 2,
    InvalidType = 3,
    UnknownReportType = 4,
    InitTaskFailure = 5,
    RunTaskFailure = 6,
    AddTaskFailure = 7,
    SendRangeDisableDeactivateFailure = 8,
    SendRangeDisableDeleteFailure = 9,
    NotFound = 10,
    FwError = 11,
    NoResource = 12,
};

// "UNKNOWN" for a value outside the table.
std::string aopLumoErrorStatusToString(uint16_t status);
std::string aopLumoErrorSubtypeToString(uint16_t subtype);

struct AOPLumoError {
    static constexpr size_t kSize = 20;

    uint16_t status = 0;
    uint16_t subtype = 0;
    int64_t arg1 = 0;
    int64_t arg2 = 0;

    static AOPLumoError decode(const uint8_t *bytes); // kSize bytes
    void encode(uint8_t *bytes) const;                // kSize bytes
    std::array<uint8_t, kSize> encode() const;
};

// Reads a failed command's output buffer: exactly 20 bytes are an error record, which is
// logged with its names; any other size logs the mismatch and gives nothing.
std::optional<AOPLumoError> readAOPLumoErrorOutputBuffer(const uint8_t *bytes, size_t size);

// 226.
struct AOPLumoStatusUpdate {
    uint16_t ticketId = 0;
    uint8_t jobStatus = 0;
    int32_t detail = 0;
    int64_t unused = 0;

    // The ranging library's request status value for the job status, 0 when unknown.
    int32_t requestStatus() const;
    // The detail code when it is one of the meaningful 1-6, else 0.
    int32_t detailCode() const;
};

// 227: the range debug decoder takes the 96 bytes from the header word.
struct AOPLumoRangeResultDebugEvent {
    uint16_t ticketId = 0;
    std::array<uint8_t, kSupervisorPrefixSize + 96> chipMessage{};

    std::vector<uint8_t> chipMessageFromHeader() const;
};

// 228 and 230: one chip message segment with its valid length from the header word.
struct AOPLumoChipSegment {
    std::array<uint8_t, kSupervisorPrefixSize + kChipHeaderWordSize + 108> chipMessage{};
    uint64_t length = 0;

    uint32_t headerWord() const;
    // The valid bytes from the header word; the decoder has checked the length.
    std::vector<uint8_t> validBytes() const;
};
struct AOPLumoCIRDataEvent : AOPLumoChipSegment {};
struct AOPLumoCoexEventData : AOPLumoChipSegment {};

// 229: the hello decoder takes the 68 bytes from the header word.
struct AOPLumoHelloResponse {
    std::array<uint8_t, kSupervisorPrefixSize + 68> chipMessage{};

    std::vector<uint8_t> chipMessageFromHeader() const;
};

// 231: kind 1 carries a responder's superframe statistics.
struct AOPLumoSuperframeCompleteEvent {
    int32_t kind = 0;
    uint16_t ticketId = 0;
    uint64_t length = 0;
    std::array<uint8_t, 128> chipMessage{};

    std::vector<uint8_t> validBytes() const;
};

// 232.
struct AOPLumoSPMIMessage {
    std::array<uint8_t, 64> bytes{};
    uint64_t length = 0;

    std::vector<uint8_t> validBytes() const;
};

// 233: the power statistics decoder takes the 76 bytes from the header word.
struct AOPLumoPowerStatsResponse {
    std::array<uint8_t, kSupervisorPrefixSize + 76> chipMessage{};

    std::vector<uint8_t> chipMessageFromHeader() const;
};

// 234 and 235: CIR samples around the first path.
struct AOPLumoAOACIRDataEvent {
    uint16_t ticketId = 0;
    std::array<uint8_t, 128> chipMessage{};
};
struct AOPLumoTOACIRDataEvent {
    uint16_t ticketId = 0;
    std::array<uint8_t, 64> chipMessage{};
};

struct LumoSupervisorReportPacket {
    static constexpr size_t kSize = 146;

    // One alternative per report type, in type order from 224.
    using Body =
        std::variant<AOPLumoMeasurement, AOPLumoError, AOPLumoStatusUpdate, AOPLumoRangeResultDebugEvent,
                     AOPLumoCIRDataEvent, AOPLumoHelloResponse, AOPLumoCoexEventData, AOPLumoSuperframeCompleteEvent,
                     AOPLumoSPMIMessage, AOPLumoPowerStatsResponse, AOPLumoAOACIRDataEvent, AOPLumoTOACIRDataEvent>;

    Body body;

    LumoSupervisorReportType type() const;

    // A packet of the wrong size, of an unknown type, or whose valid-length field lies outside
    // its body is refused with a log line.
    static std::optional<LumoSupervisorReportPacket> decode(const uint8_t *bytes, size_t size);
    static std::optional<LumoSupervisorReportPacket> decode(const std::vector<uint8_t> &bytes) {
        return decode(bytes.data(), bytes.size());
    }
    // Writes every field as it stands, valid or not, over zero bytes.
    std::array<uint8_t, kSize> encode() const;
};

// A report as the chip controller hands it on: its arrival in host absolute seconds.
struct LumoSupervisorReport {
    double timestamp = 0;
    LumoSupervisorReportPacket packet;
};
