// The records in which one ranging cycle's chip output travels from the chip provider to the
// solution provider, and the constructors that fill them from the 128-byte chip message of a
// supervisor report (16-byte prefix, header word, payload from byte 20).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoTypes.h"
#include "MessageHandlers/LumoCIRDecoder.h"
#include "MessageHandlers/LumoEvents.h"

namespace lumo {

// The chip payload starts after the supervisor prefix and the header word.
constexpr size_t kChipPayloadOffset = 20;

enum class RangeResultSource : int { Firmware = 0, MeasurementEngine = 1 };

struct RangeResult {
    // Throws std::range_error for a short message, a status of 37 or more or an invalid session type.
    RangeResult(RangeResultSource source, uint16_t ticketId, const std::vector<uint8_t> &chipMessage,
                double hostAbsoluteTime);
    RangeResult(RangeResultSource source, uint16_t ticketId, const Lumo::RangeResultEvent &event,
                double hostAbsoluteTime);

    RangeResultSource source() const { return fSource; }

    std::optional<uint8_t> rfChannel;
    bool rangeOutlierCheckEnabled = false;
    std::optional<double> hostContinuousTime;

private:
    RangeResultSource fSource;

public:
    double hostAbsoluteTime;
    uint16_t ticketId;
    uint64_t macAddress;
    std::vector<double> zoneProbabilities;
    Lumo::RangeResultEvent rangeResultEvent;
};

struct P2PTimestamps {
    Lumo::LumoErrorCode status = Lumo::LumoErrorCode::SUCCESS;
    uint16_t cycleIndex = 0;
    uint64_t roundTripTime = 0;  // fast ticks
    uint64_t turnAroundTime = 0; // fast ticks
};

struct RangeTimestampEvent {
    enum class Source : int { Local = 0, Remote = 1 };

    // A local event from a peer-to-peer timestamp chip message, kept raw as well. Throws
    // std::range_error for a short message or a status of 37 or more.
    RangeTimestampEvent(uint16_t ticketId, const std::vector<uint8_t> &chipMessage, double hostAbsoluteTime);
    RangeTimestampEvent(Source source, std::optional<double> hostAbsoluteTime, uint16_t ticketId,
                        const P2PTimestamps &timestamps);

    Source eventSource() const { return fSource; }

    std::optional<uint8_t> rfChannel;
    std::optional<double> hostContinuousTime;

private:
    Source fSource;

public:
    std::optional<double> hostAbsoluteTime;
    Lumo::LumoErrorCode errorCode;
    uint16_t ticketId;
    P2PTimestamps timestamps;
    std::optional<std::vector<uint8_t>> rawLocalEvent;
};

// "Local", "Remote", or "Unknown" for any other value.
std::string toString(RangeTimestampEvent::Source source);

using CIRData = Lumo::RangeCIREvent;

struct AOACIRDataEvent {
    AOACIRDataEvent() = default;
    // Throws std::range_error for a message shorter than its 108-byte payload.
    AOACIRDataEvent(uint16_t ticketId, const std::vector<uint8_t> &chipMessage, double hostAbsoluteTime);

    double hostAbsoluteTime = 0;
    uint16_t ticketId = 0;
    uint8_t version = 0;
    uint16_t sessionId = 0;
    uint16_t cycleIndex = 0;
    double anchorTimeOffsetSec = 0;
    std::array<Lumo::ComplexSample, 8> centerSamples{};
    std::array<Lumo::ComplexSample, 8> verticalSamples{};
    std::array<Lumo::ComplexSample, 8> horizontalSamples{};
};

struct TOACIRDataEvent {
    TOACIRDataEvent() = default;
    // Throws std::range_error for a message shorter than its 44-byte payload.
    TOACIRDataEvent(uint16_t ticketId, const std::vector<uint8_t> &chipMessage, double hostAbsoluteTime);

    double hostAbsoluteTime = 0;
    uint16_t ticketId = 0;
    uint8_t version = 0;
    uint16_t sessionId = 0;
    uint16_t cycleIndex = 0;
    uint8_t antennaMask = 0;
    double firstPathIndex = 0;
    double anchorTimeOffsetSec = 0;
    std::array<Lumo::ComplexSample, 8> samples{};
};

struct ResponderSuperframeStats {
    double hostAbsoluteTime = 0;
    uint16_t ticketId = 0;
    Lumo::SlaveSFCompleteEvent event;
    std::optional<double> hostContinuousTime;
};

struct RangeResultDebugEvent {
    double hostAbsoluteTime = 0;
    uint16_t ticketId = 0;
    Lumo::RangeDebugEvent rangeDebugEvent;
};

// One chip measurement; exactly the optional that matches the type is present.
struct LumoRawMeasurement {
    enum class Type : int {
        Unspecified = 0,
        RangeResult = 1,
        TimestampEvent = 2,
        CIRData = 3,
        AOACIRDataEvent = 4,
        TOACIRDataEvent = 5,
        ResponderSuperframeStats = 6,
        RangeResultDebugEvent = 7,
    };

    LumoRawMeasurement() = default;
    explicit LumoRawMeasurement(const lumo::RangeResult &r) : type(Type::RangeResult), range_result(r) {}
    explicit LumoRawMeasurement(const RangeTimestampEvent &e) : type(Type::TimestampEvent), timestamp_event(e) {}
    explicit LumoRawMeasurement(const lumo::CIRData &c) : type(Type::CIRData), cir_data(c) {}
    explicit LumoRawMeasurement(const lumo::AOACIRDataEvent &e) : type(Type::AOACIRDataEvent), aoa_cir_data_event(e) {}
    explicit LumoRawMeasurement(const lumo::TOACIRDataEvent &e) : type(Type::TOACIRDataEvent), toa_cir_data_event(e) {}
    explicit LumoRawMeasurement(const lumo::ResponderSuperframeStats &s)
        : type(Type::ResponderSuperframeStats), resp_sf_stats(s) {}
    explicit LumoRawMeasurement(const lumo::RangeResultDebugEvent &e)
        : type(Type::RangeResultDebugEvent), range_result_debug_event(e) {}

    Type type = Type::Unspecified;
    std::optional<lumo::RangeResult> range_result;
    std::optional<RangeTimestampEvent> timestamp_event;
    std::optional<lumo::CIRData> cir_data;
    std::optional<lumo::AOACIRDataEvent> aoa_cir_data_event;
    std::optional<lumo::TOACIRDataEvent> toa_cir_data_event;
    std::optional<lumo::ResponderSuperframeStats> resp_sf_stats;
    std::optional<lumo::RangeResultDebugEvent> range_result_debug_event;
};

// One system-log line per field: range result and timestamp event at default level, the
// superframe statistics at debug level.
void printRangeResult(const RangeResult &result);
void printTimestampEvent(const RangeTimestampEvent &event);
void printSuperframeStats(const ResponderSuperframeStats &stats);

} // namespace lumo
