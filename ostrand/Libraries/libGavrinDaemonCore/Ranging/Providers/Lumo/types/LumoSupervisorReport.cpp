/*
 * Turns the supervisor's fixed-size report packets into typed bodies and back. Decoding checks the
 * packet size, reads the type word, and fills the matching variant alternative from fixed offsets,
 * refusing lengths outside the body where one is checked. Encoding goes the other way: the type
 * comes from the alternative's index, and a visitor writes the fields. The two sides state their
 * offsets separately, so a layout change must be made in both. Accessors then cut out the chip
 * bytes that later decoders need, and the error record is also read on its own from a command's
 * output buffer.
 */
#include "LumoSupervisorReport.h"

#include <cstring>

#include "LittleEndian.h"
#include "LumoLog.h"

using lumo::bytes::readLE;
using lumo::bytes::writeLE;

namespace {

// Must equal the NewMeasurement type number, since type() adds the variant index to it.
constexpr uint32_t kFirstReportType = 224;

// Indexed by the numeric status, so the order must follow AOPLumoErrorStatus from 0 to 22. A name
// inserted in the middle would mislabel every later status.
const char *const kStatusNames[] = {
    "UNDEFINED",
    "SUCCESS",
    "LUMO_NOT_RESPONDING",
    "LUMO_TIMESYNC_NOT_RESPONDING",
    "LUMO_SERVICE_NOT_RESPONDING",
    "HANDLE_LUMO_RESPONSE_ERROR",
    "HANDLE_LUMO_EVENT_ERROR",
    "SERVICE_REQUEST_VALIDATION_ERROR",
    "FAILED_TO_CREATE_JOB",
    "FAILED_TO_START_JOB",
    "FAILED_TO_STOP_JOB",
    "FAILED_TO_REMOVE_JOB",
    "FAILED_TO_FIND_JOB",
    "FAILED_TO_SPAWN_TASK",
    "SCHEDULE_UAP_ERROR",
    "MALFORMED_RX_PKT_PAYLOAD",
    "MALFORMED_RESPONSE_PKT_PAYLOAD",
    "MALFORMED_EVT_PKT_PAYLOAD",
    "MALFORMED_STATUS_PKT_PAYLOAD",
    "MALFORMED_TIMESYNC_PKT_PAYLOAD",
    "SPU_COMMAND_SEND_FAILURE",
    "INVALID_INPUT_BUFFER_SIZE",
    "BT_TIME_SYNC_EVENT_TIMEOUT",
};

// Indexed by subtype in the order of AOPLumoErrorSubtype, 0 to 12.
const char *const kSubtypeNames[] = {
    "UNDEFINED",
    "NULL_PAYLOAD",
    "UNEXPECTED_PAYLOAD_SIZE",
    "INVALID_TYPE",
    "UNKNOWN_REPORT_TYPE",
    "INIT_TASK_FAILURE",
    "RUN_TASK_FAILURE",
    "ADD_TASK_FAILURE",
    "SEND_RANGE_DISABLE_DEACTIVATE_FAILURE",
    "SEND_RANGE_DISABLE_DELETE_FAILURE",
    "NOT_FOUND",
    "FW_ERROR",
    "NO_RESOURCE",
};

// The array's own size sets how much is copied, so resizing a field in the header changes the
// packet layout too. The caller guarantees N readable bytes.
template <size_t N> void readBytes(std::array<uint8_t, N> &out, const uint8_t *bytes) {
    std::memcpy(out.data(), bytes, N);
}
template <size_t N> void writeBytes(uint8_t *bytes, const std::array<uint8_t, N> &in) {
    std::memcpy(bytes, in.data(), N);
}

std::vector<uint8_t> slice(const uint8_t *begin, size_t length) { return std::vector<uint8_t>(begin, begin + length); }

// A forwarded chip message from its header word on, the supervisor prefix dropped.
template <size_t N> std::vector<uint8_t> fromHeaderWord(const std::array<uint8_t, N> &chipMessage) {
    // For a hello response, 84 stored bytes less the 16-byte prefix leave 68.
    static_assert(N > kSupervisorPrefixSize);
    return slice(chipMessage.data() + kSupervisorPrefixSize, N - kSupervisorPrefixSize);
}

// The valid bytes of a forwarded chip message from its header word, never more than it holds.
template <size_t N>
std::vector<uint8_t> validFromHeaderWord(const std::array<uint8_t, N> &chipMessage, uint64_t length) {
    // Makes the clamp below sufficient: a 128-byte message less its prefix holds exactly the 112
    // bytes that may be copied.
    static_assert(N - kSupervisorPrefixSize >= kMaxChipMessageLength);
    // The clamp still matters after decoding, because a superframe event of a kind other than 1
    // keeps an unchecked length. A length of 500 gives 112 bytes. The comparison is made in 64
    // bits, before narrowing.
    const size_t n = length <= kMaxChipMessageLength ? static_cast<size_t>(length) : kMaxChipMessageLength;
    return slice(chipMessage.data() + kSupervisorPrefixSize, n);
}

// A valid length covers at least the chip's header word and at most the body's area.
bool chipLengthIsValid(uint32_t type, uint64_t length) {
    // Lengths 4 to 112 pass; 3 would cut the header word short and 113 would run past the stored
    // message.
    if (length >= kChipHeaderWordSize && length <= kMaxChipMessageLength) {
        return true;
    }
    lumo::generalLog().error("Dropping supervisor report %u: chip message length %llu outside %zu..%zu", type, length,
                             kChipHeaderWordSize, kMaxChipMessageLength);
    return false;
}

// Offsets below are from the start of the packet; every body ends within its 146 bytes.
void decodeChipSegment(AOPLumoChipSegment &s, const uint8_t *p) {
    // The message takes 16 + 4 + 108 = 128 bytes from offset 4, which puts the length at 132.
    readBytes(s.chipMessage, p + 4);
    s.length = readLE<uint64_t>(p + 132);
}
void encodeChipSegment(const AOPLumoChipSegment &s, uint8_t *p) {
    writeBytes(p + 4, s.chipMessage);
    writeLE(p + 132, s.length);
}

// One overload per body layout, picked by std::visit; an alternative that no overload accepts
// fails to compile. p is the packet's start, so bodies begin at 4, after the type word.
struct BodyEncoder {
    uint8_t *p;

    void operator()(const AOPLumoMeasurement &b) const {
        writeLE(p + 4, b.kind);
        writeLE(p + 8, b.ticketId);
        writeLE(p + 10, b.unused);
        writeBytes(p + 18, b.chipMessage);
    }
    void operator()(const AOPLumoError &b) const { b.encode(p + 4); }
    void operator()(const AOPLumoStatusUpdate &b) const {
        writeLE(p + 4, b.ticketId);
        writeLE(p + 6, b.jobStatus);
        // writeLE takes its width from the field's type: jobStatus fills byte 6, detail bytes 7 to
        // 10, and the next field starts at 11. Changing a field's type in the header would overlap
        // or shift its neighbours.
        writeLE(p + 7, b.detail);
        writeLE(p + 11, b.unused);
    }
    void operator()(const AOPLumoRangeResultDebugEvent &b) const {
        writeLE(p + 4, b.ticketId);
        writeBytes(p + 6, b.chipMessage);
    }
    void operator()(const AOPLumoCIRDataEvent &b) const { encodeChipSegment(b, p); }
    void operator()(const AOPLumoHelloResponse &b) const { writeBytes(p + 4, b.chipMessage); }
    void operator()(const AOPLumoCoexEventData &b) const { encodeChipSegment(b, p); }
    void operator()(const AOPLumoSuperframeCompleteEvent &b) const {
        writeLE(p + 4, b.kind);
        writeLE(p + 8, b.ticketId);
        // Here the length precedes the message, unlike in the chip segment bodies where it
        // follows.
        writeLE(p + 10, b.length);
        writeBytes(p + 18, b.chipMessage);
    }
    void operator()(const AOPLumoSPMIMessage &b) const {
        writeBytes(p + 4, b.bytes);
        writeLE(p + 68, b.length);
    }
    void operator()(const AOPLumoPowerStatsResponse &b) const { writeBytes(p + 4, b.chipMessage); }
    void operator()(const AOPLumoAOACIRDataEvent &b) const {
        writeLE(p + 4, b.ticketId);
        writeBytes(p + 6, b.chipMessage);
    }
    void operator()(const AOPLumoTOACIRDataEvent &b) const {
        writeLE(p + 4, b.ticketId);
        writeBytes(p + 6, b.chipMessage);
    }
};

// 18 + 128 = 146, so this message ends exactly at the packet's end and can't grow.
static_assert(18 + sizeof(AOPLumoMeasurement::chipMessage) == LumoSupervisorReportPacket::kSize);
static_assert(18 + sizeof(AOPLumoSuperframeCompleteEvent::chipMessage) == LumoSupervisorReportPacket::kSize);
static_assert(6 + sizeof(AOPLumoAOACIRDataEvent::chipMessage) <= LumoSupervisorReportPacket::kSize);
static_assert(4 + sizeof(AOPLumoChipSegment::chipMessage) == 132);
// Catches an alternative added or removed without updating this code, but not two that swapped
// places, which would silently swap their type numbers.
static_assert(std::variant_size_v<LumoSupervisorReportPacket::Body> == 12);

} // namespace

std::string aopLumoErrorStatusToString(uint16_t status) {
    return status < std::size(kStatusNames) ? kStatusNames[status] : "UNKNOWN";
}

std::string aopLumoErrorSubtypeToString(uint16_t subtype) {
    return subtype < std::size(kSubtypeNames) ? kSubtypeNames[subtype] : "UNKNOWN";
}

AOPLumoError AOPLumoError::decode(const uint8_t *bytes) {
    AOPLumoError e;
    e.status = readLE<uint16_t>(bytes);
    e.subtype = readLE<uint16_t>(bytes + 2);
    // The arguments sit at offsets 4 and 12, so the record ends at 20. Reading byte by byte means
    // the buffer needs no alignment.
    e.arg1 = readLE<int64_t>(bytes + 4);
    e.arg2 = readLE<int64_t>(bytes + 12);
    return e;
}

void AOPLumoError::encode(uint8_t *bytes) const {
    writeLE(bytes, status);
    writeLE(bytes + 2, subtype);
    writeLE(bytes + 4, arg1);
    writeLE(bytes + 12, arg2);
}

std::array<uint8_t, AOPLumoError::kSize> AOPLumoError::encode() const {
    std::array<uint8_t, kSize> bytes{};
    encode(bytes.data());
    return bytes;
}

std::optional<AOPLumoError> readAOPLumoErrorOutputBuffer(const uint8_t *bytes, size_t size) {
    if (bytes == nullptr || size != AOPLumoError::kSize) {
        // A null buffer is logged as size 0, whatever size was passed.
        lumo::generalLog().error("Unexpected outputBuffer size (%zu) for AOPLumoError (%zu)", bytes ? size : 0,
                                 AOPLumoError::kSize);
        return std::nullopt;
    }
    const AOPLumoError e = AOPLumoError::decode(bytes);
    // Logged as an error for any status value, even SUCCESS.
    lumo::generalLog().error("AOPLumoError. Status: %s, Subtype: %s, Arg1: %lld, Arg2: %lld",
                             aopLumoErrorStatusToString(e.status), aopLumoErrorSubtypeToString(e.subtype), e.arg1,
                             e.arg2);
    return e;
}

int32_t AOPLumoStatusUpdate::requestStatus() const {
    // The two numberings differ, so the value can't be cast: job started is 1 here and becomes 4,
    // while ranging started is 3 and becomes 1.
    switch (jobStatus) {
    case 1: // job started
        return 4;
    case 2: // job stopped
        return 5;
    case 3: // ranging started
        return 1;
    case 4: // ranging stopped
        return 2;
    case 5: // request invalidated
        return 3;
    default:
        return 0;
    }
}

// A detail of 7 or -1 gives 0; the raw value stays in the field.
int32_t AOPLumoStatusUpdate::detailCode() const { return detail >= 1 && detail <= 6 ? detail : 0; }

std::vector<uint8_t> AOPLumoRangeResultDebugEvent::chipMessageFromHeader() const { return fromHeaderWord(chipMessage); }

// Reads bytes 16 to 19 of the stored message without consulting length, which is within the array
// for any segment.
uint32_t AOPLumoChipSegment::headerWord() const { return readLE<uint32_t>(chipMessage.data() + kSupervisorPrefixSize); }

std::vector<uint8_t> AOPLumoChipSegment::validBytes() const { return validFromHeaderWord(chipMessage, length); }

std::vector<uint8_t> AOPLumoHelloResponse::chipMessageFromHeader() const { return fromHeaderWord(chipMessage); }

std::vector<uint8_t> AOPLumoSuperframeCompleteEvent::validBytes() const {
    return validFromHeaderWord(chipMessage, length);
}

std::vector<uint8_t> AOPLumoSPMIMessage::validBytes() const {
    // There is no minimum here: a length of 0 gives an empty vector.
    const size_t n = length <= kMaxSPMIMessageLength ? static_cast<size_t>(length) : kMaxSPMIMessageLength;
    return slice(bytes.data(), n);
}

std::vector<uint8_t> AOPLumoPowerStatsResponse::chipMessageFromHeader() const { return fromHeaderWord(chipMessage); }

LumoSupervisorReportType LumoSupervisorReportPacket::type() const {
    // A status update is the third alternative, index 2, so its type is 224 + 2 = 226.
    return static_cast<LumoSupervisorReportType>(kFirstReportType + body.index());
}

std::optional<LumoSupervisorReportPacket> LumoSupervisorReportPacket::decode(const uint8_t *p, size_t size) {
    // This one exact size check covers all the fixed-offset reads below.
    if (p == nullptr || size != kSize) {
        lumo::generalLog().error("Dropping supervisor report of %zu bytes (expected %zu)", p ? size : 0, kSize);
        return std::nullopt;
    }
    const uint32_t type = readLE<uint32_t>(p);
    // The enum has a fixed underlying type, so casting any 32-bit value is valid, and an unlisted
    // one falls through to the end of the function.
    switch (static_cast<LumoSupervisorReportType>(type)) {
    case LumoSupervisorReportType::NewMeasurement: {
        AOPLumoMeasurement b;
        b.kind = readLE<int32_t>(p + 4);
        b.ticketId = readLE<uint16_t>(p + 8);
        // Kept although unused, so that encoding a decoded measurement gives back the same bytes.
        b.unused = readLE<uint64_t>(p + 10);
        readBytes(b.chipMessage, p + 18);
        return LumoSupervisorReportPacket{b};
    }
    case LumoSupervisorReportType::Error:
        // The 20-byte record follows the type word directly; bytes 24 onwards are not read.
        return LumoSupervisorReportPacket{AOPLumoError::decode(p + 4)};
    case LumoSupervisorReportType::RequestStatus: {
        AOPLumoStatusUpdate b;
        b.ticketId = readLE<uint16_t>(p + 4);
        // Any job status is accepted here; an unknown one only shows later, as 0 from
        // requestStatus().
        b.jobStatus = p[6];
        b.detail = readLE<int32_t>(p + 7);
        b.unused = readLE<int64_t>(p + 11);
        return LumoSupervisorReportPacket{b};
    }
    case LumoSupervisorReportType::RangeResultDebugEvent: {
        AOPLumoRangeResultDebugEvent b;
        b.ticketId = readLE<uint16_t>(p + 4);
        readBytes(b.chipMessage, p + 6);
        return LumoSupervisorReportPacket{b};
    }
    case LumoSupervisorReportType::CIRDataEvent: {
        AOPLumoCIRDataEvent b;
        decodeChipSegment(b, p);
        // A bad length drops the whole report, so no truncated segment is handed on.
        if (!chipLengthIsValid(type, b.length)) {
            return std::nullopt;
        }
        return LumoSupervisorReportPacket{b};
    }
    case LumoSupervisorReportType::HelloResponse: {
        AOPLumoHelloResponse b;
        readBytes(b.chipMessage, p + 4);
        return LumoSupervisorReportPacket{b};
    }
    case LumoSupervisorReportType::CoexEventData: {
        AOPLumoCoexEventData b;
        decodeChipSegment(b, p);
        if (!chipLengthIsValid(type, b.length)) {
            return std::nullopt;
        }
        return LumoSupervisorReportPacket{b};
    }
    case LumoSupervisorReportType::SuperframeComplete: {
        AOPLumoSuperframeCompleteEvent b;
        b.kind = readLE<int32_t>(p + 4);
        b.ticketId = readLE<uint16_t>(p + 8);
        b.length = readLE<uint64_t>(p + 10);
        readBytes(b.chipMessage, p + 18);
        // Only kind 1 carries a chip message; other kinds are dropped later without a look.
        if (b.kind == 1 && !chipLengthIsValid(type, b.length)) {
            // Kind 1 with length 113 ends here, while kind 0 with the same length is returned with
            // the length as read.
            return std::nullopt;
        }
        return LumoSupervisorReportPacket{b};
    }
    case LumoSupervisorReportType::SPMIMessage: {
        AOPLumoSPMIMessage b;
        readBytes(b.bytes, p + 4);
        b.length = readLE<uint64_t>(p + 68);
        // Only the upper bound is checked, so an empty message passes, unlike a chip message,
        // which needs its header word.
        if (b.length > kMaxSPMIMessageLength) {
            lumo::generalLog().error("Dropping supervisor report %u: message length %llu above %zu", type, b.length,
                                     kMaxSPMIMessageLength);
            return std::nullopt;
        }
        return LumoSupervisorReportPacket{b};
    }
    case LumoSupervisorReportType::PowerStatsResponse: {
        AOPLumoPowerStatsResponse b;
        readBytes(b.chipMessage, p + 4);
        return LumoSupervisorReportPacket{b};
    }
    case LumoSupervisorReportType::AOACIRDataEvent: {
        AOPLumoAOACIRDataEvent b;
        // This body and the next carry no length field, so their whole message array is copied
        // unchecked.
        b.ticketId = readLE<uint16_t>(p + 4);
        readBytes(b.chipMessage, p + 6);
        return LumoSupervisorReportPacket{b};
    }
    case LumoSupervisorReportType::TOACIRDataEvent: {
        AOPLumoTOACIRDataEvent b;
        b.ticketId = readLE<uint16_t>(p + 4);
        readBytes(b.chipMessage, p + 6);
        return LumoSupervisorReportPacket{b};
    }
    }
    // Reports of other types are not ours to read.
    lumo::generalLog().debug("Ignoring supervisor report of unknown type %u", type);
    return std::nullopt;
}

std::array<uint8_t, LumoSupervisorReportPacket::kSize> LumoSupervisorReportPacket::encode() const {
    // Bodies shorter than the packet leave its tail zero: a status update ends at byte 18, and
    // bytes 19 to 145 stay 0.
    std::array<uint8_t, kSize> bytes{};
    writeLE(bytes.data(), static_cast<uint32_t>(type()));
    // The type word and the layout both come from the active alternative, so they always agree.
    // Lengths are not checked here, so decode() may refuse the result, for instance a segment with
    // length 113.
    std::visit(BodyEncoder{bytes.data()}, body);
    return bytes;
}
