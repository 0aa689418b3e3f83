// Collects one ranging cycle's chip events per ticket and peer and hands the complete cycle to
// its owner. CIR events carry no peer address: each kind waits in a one-deep cache until the
// next range result or local timestamp event of the same ticket, cycle and anchor time claims it.
// Runs on its owner's queue only; no lock.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "LumoRangingRecords.h"

namespace lumo {

// One cycle's events for one ticket and peer.
struct ReceivedLumoMeasurements {
    std::optional<RangeResult> rangeResult;
    std::optional<RangeTimestampEvent> localRangeTimestampEvent;
    std::optional<RangeTimestampEvent> remoteRangeTimestampEvent;
    std::optional<AOACIRDataEvent> aoaCirDataEvent;
    std::optional<TOACIRDataEvent> toaCirDataEvent;
    std::optional<RangeResultDebugEvent> rangeResultDebugEvent;
};

class LumoMeasurementAggregator {
public:
    using Callback = std::function<void(ReceivedLumoMeasurements &&)>;

    struct TargetId {
        uint16_t ticketId = 0;
        uint64_t macAddress = 0;
        auto operator<=>(const TargetId &) const = default;
    };

    struct LumoMeasurementBufferSlot {
        ReceivedLumoMeasurements measurements;
        std::optional<uint16_t> lastCycleIndex;

        void clear();
    };

    // The callback must not be empty (asserted).
    explicit LumoMeasurementAggregator(Callback callback);

    void addRangeResult(const RangeResult &result);
    void addAOACIRDataEvent(const AOACIRDataEvent &event);
    void addTOACIRDataEvent(const TOACIRDataEvent &event);
    // Never completes a cycle: the event travels with its slot's next hand-over.
    void addRangeResultDebugEvent(const RangeResultDebugEvent &event);
    void addRangeTimestampEvent(const RangeTimestampEvent &event);
    // Forgets the ticket's slots and its cached CIR events.
    void clearState(uint16_t ticketId);

private:
    bool haveReceivedLumoMeasurements(uint16_t ticketId, uint64_t macAddress) const;
    void sendReceivedLumoMeasurements(uint16_t ticketId, uint64_t macAddress);
    // The peer of the ticket's only slot; several slots are all erased.
    std::optional<uint64_t> getMacAddress(uint16_t ticketId);
    // Claims the cached CIR events for the slot just given a range result or local event.
    template <class Matches>
    void claimCIRDataEvents(LumoMeasurementBufferSlot &slot, const char *operation, const Matches &matches);

    Callback fHandleReceivedLumoMeasurementsCb;
    std::optional<AOACIRDataEvent> fMostRecentAOACIRDataEvent;
    std::optional<TOACIRDataEvent> fMostRecentTOACIRDataEvent;
    std::map<TargetId, LumoMeasurementBufferSlot> fBufferSlots;
};

} // namespace lumo
