/*
 * Sorts incoming events into slots keyed by ticket and peer and passes a slot's content to the
 * callback, synchronously, as soon as it is complete. A range result completes a slot by itself;
 * without one it takes a local and a remote timestamp event. CIR events complete nothing: they
 * wait in the two caches and are claimed or dropped when a range result or local event is stored,
 * so they have to arrive before it. A slot is emptied after the hand-over but stays in the map,
 * which is how later events without an address find their peer.
 */
#include "LumoMeasurementAggregator.h"

#include <cmath>
#include <utility>

#include "LocalTimestampReport.h"
#include "LumoLog.h"
#include "LumoTimeBase.h"
#include "LumoTypes.h"
#include "platform/assert.h"

namespace lumo {

namespace {

// CIR events and their exchange lie less than this many chip ticks apart.
constexpr int64_t kMaxAnchorTimeOffsetTicks = 3;

// Anchor times are whole chip ticks carried in seconds; rounding gets the count back exactly,
// where truncation turns 1003 - 1000 ticks into 2.9999999 and so 2.
std::optional<int64_t> wholeTicks(double seconds) {
    // Written as a negated less-than so that NaN, which fails every comparison, is refused along
    // with huge values. The bound also keeps two accepted counts subtractable: they differ by less
    // than 8.0e18, and int64_t reaches about 9.2e18.
    const double ticks = std::round(seconds * Lumo::kLumoTicksPerSecond);
    if (!(std::fabs(ticks) < 4.0e18)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(ticks);
}

// An unknown anchor on either side is a mismatch. The limit itself is excluded: 1002 against 1000
// matches, 1003 against 1000 does not, in either order.
bool anchorsMatch(std::optional<int64_t> a, std::optional<int64_t> b) {
    if (!a || !b) {
        return false;
    }
    const int64_t difference = *a - *b;
    return (difference < 0 ? -difference : difference) < kMaxAnchorTimeOffsetTicks;
}

#define OSTRAND_EVENT_LINE "ticketId %hu cycleIdx %hu anchorTimeOffsetSec %.12f"

// One event per kind is kept whatever its ticket, so a newer event replaces an unclaimed one even
// when that belonged to another ticket.
template <class Event> void cacheEvent(std::optional<Event> &cache, const Event &event, const char *operation) {
    if (cache) {
        generalLog().notice("LumoMeasurementAggregator::%s: purging previous event: " OSTRAND_EVENT_LINE, operation,
                            cache->ticketId, cache->cycleIndex, cache->anchorTimeOffsetSec);
    }
    generalLog().notice("LumoMeasurementAggregator::%s: adding event: " OSTRAND_EVENT_LINE, operation, event.ticketId,
                        event.cycleIndex, event.anchorTimeOffsetSec);
    cache = event;
}

// Moves a cached CIR event into the slot's part when it matches, and empties the cache either way.
template <class Event, class Matches>
void claim(std::optional<Event> &cache, std::optional<Event> &part, const char *operation, const char *kind,
           const Matches &matches) {
    if (!cache) {
        generalLog().notice("LumoMeasurementAggregator::%s: no cached %s", operation, kind);
        return;
    }
    // Refers into the cache, so it must be read before the move below.
    const Event &e = *cache;
    if (matches(e.ticketId, e.cycleIndex, e.anchorTimeOffsetSec)) {
        generalLog().notice("LumoMeasurementAggregator::%s: found %s match: " OSTRAND_EVENT_LINE, operation, kind,
                            e.ticketId, e.cycleIndex, e.anchorTimeOffsetSec);
        part = std::move(cache);
    } else {
        generalLog().notice("LumoMeasurementAggregator::%s: purging mismatched %s: " OSTRAND_EVENT_LINE, operation,
                            kind, e.ticketId, e.cycleIndex, e.anchorTimeOffsetSec);
    }
    // Moving from an optional leaves it engaged with a moved-from value; without the reset the
    // next claim would examine that husk. For a mismatch this is the purge itself, so an event
    // gets one chance to be claimed.
    cache.reset();
}

#undef OSTRAND_EVENT_LINE

int presence(bool present) { return present ? 1 : 0; }

// True when the status names success; a value the chip library refuses is not success.
bool isSuccess(uint16_t status) {
    try {
        return Lumo::toErrorCode(status) == Lumo::LumoErrorCode::SUCCESS;
    } catch (const std::range_error &) {
        return false;
    }
}

// Casts rather than calling toErrorCode, which throws for values it refuses, so that the
// conversion cannot throw on an unknown status about to be logged.
std::string statusName(uint16_t status) { return Lumo::errorCodeToString(static_cast<Lumo::LumoErrorCode>(status)); }

} // namespace

// Empties the slot but leaves its map entry, and with it the link from ticket to peer, in place.
void LumoMeasurementAggregator::LumoMeasurementBufferSlot::clear() {
    generalLog().debug("LumoMeasurementAggregator::LumoMeasurementBuffer::clear");
    measurements = ReceivedLumoMeasurements{};
    lastCycleIndex.reset();
}

LumoMeasurementAggregator::LumoMeasurementAggregator(Callback callback)
    : fHandleReceivedLumoMeasurementsCb(std::move(callback)) {
    OSTRAND_ASSERT_COND(fHandleReceivedLumoMeasurementsCb != nullptr);
}

// Runs each cache past the same match test. One exchange is expected to yield one kind of CIR
// event; if both kinds match, neither is kept and the cycle goes on without CIR data.
template <class Matches>
void LumoMeasurementAggregator::claimCIRDataEvents(LumoMeasurementBufferSlot &slot, const char *operation,
                                                   const Matches &matches) {
    ReceivedLumoMeasurements &m = slot.measurements;
    claim(fMostRecentAOACIRDataEvent, m.aoaCirDataEvent, operation, "AOACIRDataEvent", matches);
    claim(fMostRecentTOACIRDataEvent, m.toaCirDataEvent, operation, "TOACIRDataEvent", matches);
    if (m.aoaCirDataEvent && m.toaCirDataEvent) {
        generalLog().error("LumoMeasurementAggregator::%s: got both AOA and TOA CIR events, purging both!", operation);
        m.aoaCirDataEvent.reset();
        m.toaCirDataEvent.reset();
    }
}

// Stores the result, claims the cached CIR events and hands the slot over, all within this call.
// Parts already in the slot, such as a debug event of the same cycle, travel along.
void LumoMeasurementAggregator::addRangeResult(const RangeResult &r) {
    if (!r.hostContinuousTime) {
        generalLog().error("LumoMeasurementAggregator::addRangeResult: no host continuous time (host abs = %.9f), "
                           "ignoring",
                           r.hostAbsoluteTime);
        return;
    }
    generalLog().notice("LumoMeasurementAggregator::addRangeResult: hostCont %.6f ticketId %hu targetMacAddress "
                        "0x%016llx",
                        *r.hostContinuousTime, r.ticketId, r.macAddress);
    const uint16_t status = r.rangeResultEvent.sessionStatus;
    // Refused before a slot or cache is touched, so buffered parts and waiting CIR events survive
    // a failed result.
    if (status != 0) {
        generalLog().notice("LumoMeasurementAggregator::addRangeResult: ignoring due to status %s", statusName(status));
        return;
    }
    const uint16_t cycle = r.rangeResultEvent.cycleIndex;
    // Creates the slot on the ticket's first event for this peer.
    LumoMeasurementBufferSlot &slot = fBufferSlots[{r.ticketId, r.macAddress}];
    // A second result, or another cycle index, means that what the slot holds belongs to an
    // earlier exchange. With cycle 7 buffered, a result of cycle 8 discards cycle 7's parts; one
    // of cycle 7 joins them.
    if (slot.measurements.rangeResult || (slot.lastCycleIndex && *slot.lastCycleIndex != cycle)) {
        slot.clear();
    }
    slot.measurements.rangeResult = r;
    slot.lastCycleIndex = cycle;

    const std::optional<double> anchorSec = r.rangeResultEvent.anchorTimeOffsetSec;
    // A result without an anchor time still goes out, but no CIR event can match it, so both
    // caches end up empty.
    const std::optional<int64_t> anchor = anchorSec ? wholeTicks(*anchorSec) : std::nullopt;
    claimCIRDataEvents(slot, "addRangeResult", [&](uint16_t ticket, uint16_t cirCycle, double cirAnchor) {
        return ticket == r.ticketId && cirCycle == cycle && anchorsMatch(anchor, wholeTicks(cirAnchor));
    });
    // True here, because the range result has just been stored; the claim above must therefore
    // come first or the CIR event would miss the hand-over.
    if (haveReceivedLumoMeasurements(r.ticketId, r.macAddress)) {
        sendReceivedLumoMeasurements(r.ticketId, r.macAddress);
    }
}

void LumoMeasurementAggregator::addAOACIRDataEvent(const AOACIRDataEvent &event) {
    cacheEvent(fMostRecentAOACIRDataEvent, event, "addAOACIRDataEvent");
}

void LumoMeasurementAggregator::addTOACIRDataEvent(const TOACIRDataEvent &event) {
    cacheEvent(fMostRecentTOACIRDataEvent, event, "addTOACIRDataEvent");
}

// Buffers the debug event under the same cycle rule as a range result. One that arrives after its
// cycle's result waits in the emptied slot and is cleared when the next cycle's event comes.
void LumoMeasurementAggregator::addRangeResultDebugEvent(const RangeResultDebugEvent &d) {
    const uint64_t mac = d.rangeDebugEvent.macAddress;
    const uint16_t cycle = d.rangeDebugEvent.cycleIndex;
    generalLog().notice("LumoMeasurementAggregator::addRangeResultDebugEvent: ticketId %hu targetMacAddress 0x%016llx",
                        d.ticketId, mac);
    LumoMeasurementBufferSlot &slot = fBufferSlots[{d.ticketId, mac}];
    if (slot.measurements.rangeResultDebugEvent || (slot.lastCycleIndex && *slot.lastCycleIndex != cycle)) {
        slot.clear();
    }
    slot.measurements.rangeResultDebugEvent = d;
    slot.lastCycleIndex = cycle;
}

// Finds the peer, then stores the event as the slot's remote or local part and hands over once
// both are there. The two may come in either order, provided the peer can be determined for each.
void LumoMeasurementAggregator::addRangeTimestampEvent(const RangeTimestampEvent &t) {
    const RangeTimestampEvent::Source source = t.eventSource();
    generalLog().debug("LumoMeasurementAggregator::addRangeTimestampEvent %s", toString(source));
    const std::optional<LocalTimestampReport> report = rawLocalReport(t);
    // The raw report names its peer; an event without one relies on the ticket having exactly one
    // slot. A remote event without a raw report is therefore dropped if nothing has yet created a
    // slot for its ticket.
    const std::optional<uint64_t> mac = report ? std::optional<uint64_t>(report->mac_addr) : getMacAddress(t.ticketId);
    if (!mac) {
        generalLog().error(
            "LumoMeasurementAggregator::addRangeTimestampEvent: cannot determine target mac address; ignoring");
        return;
    }
    generalLog().notice("LumoMeasurementAggregator::addRangeTimestampEvent: ticketId %hu targetMacAddress 0x%016llx",
                        t.ticketId, *mac);
    // Taken after getMacAddress, which may erase slots of this ticket.
    LumoMeasurementBufferSlot &slot = fBufferSlots[{t.ticketId, *mac}];
    ReceivedLumoMeasurements &m = slot.measurements;
    const uint16_t cycle = t.timestamps.cycleIndex;
    // Starts the slot afresh when the part about to be stored is already there or the cycle has
    // changed. Local 7 followed by remote 8 drops local 7 and leaves remote 8 waiting for its
    // local event.
    auto prepare = [&](bool holdsPart) {
        if (holdsPart || (slot.lastCycleIndex && *slot.lastCycleIndex != cycle)) {
            slot.clear();
        }
    };

    switch (source) {
    case RangeTimestampEvent::Source::Remote:
        prepare(m.remoteRangeTimestampEvent.has_value());
        m.remoteRangeTimestampEvent = t;
        if (haveReceivedLumoMeasurements(t.ticketId, *mac)) {
            sendReceivedLumoMeasurements(t.ticketId, *mac);
        }
        // Set after the hand-over, because the slot's clear() there resets it.
        slot.lastCycleIndex = cycle;
        return;
    case RangeTimestampEvent::Source::Local:
        // Comes before the checks below, so a local event that is then ignored can still have
        // cleared the slot of an older cycle.
        prepare(m.localRangeTimestampEvent.has_value());
        if (!report) {
            generalLog().error("LumoMeasurementAggregator::addRangeTimestampEvent(local): no rawLocalEvent! Ignoring.");
            return;
        }
        if (!isSuccess(report->status)) {
            generalLog().notice("LumoMeasurementAggregator::addRangeTimestampEvent(local): ignoring due to status %s",
                                statusName(report->status));
            return;
        }
        m.localRangeTimestampEvent = t;
        // The report already counts in ticks, so no rounding is needed. Widening from 32 unsigned
        // bits to a signed 64 keeps the difference in anchorsMatch from wrapping when the CIR
        // event's anchor is the larger.
        const int64_t anchor = report->anchor_time_offset;
        // Remote events do not claim; the caches are left for the local side, whose report carries
        // the anchor to compare with.
        claimCIRDataEvents(slot, "addRangeTimestampEvent", [&](uint16_t ticket, uint16_t cirCycle, double cirAnchor) {
            return ticket == t.ticketId && cirCycle == cycle && anchorsMatch(anchor, wholeTicks(cirAnchor));
        });
        if (haveReceivedLumoMeasurements(t.ticketId, *mac)) {
            sendReceivedLumoMeasurements(t.ticketId, *mac);
        }
        slot.lastCycleIndex = cycle;
        return;
    }
    // Both cases return, so another source value would store nothing but its cycle index.
    slot.lastCycleIndex = cycle;
}

// Looks the slot up with find rather than the subscript operator, so that asking does not create a
// slot and so a false candidate for getMacAddress.
bool LumoMeasurementAggregator::haveReceivedLumoMeasurements(uint16_t ticketId, uint64_t mac) const {
    auto it = fBufferSlots.find({ticketId, mac});
    if (it == fBufferSlots.end()) {
        generalLog().debug("LumoMeasurementAggregator::haveReceivedLumoMeasurements ticketId %hu targetMac 0x%016llx: "
                           "no buffer slot",
                           ticketId, mac);
        return false;
    }
    const ReceivedLumoMeasurements &m = it->second.measurements;
    generalLog().debug("LumoMeasurementAggregator::haveReceivedLumoMeasurements ticketId %hu targetMac 0x%016llx rng "
                       "%d loc_ts %d rem_ts %d aoacir %d toacir %d dbg %d",
                       ticketId, mac, presence(m.rangeResult.has_value()),
                       presence(m.localRangeTimestampEvent.has_value()),
                       presence(m.remoteRangeTimestampEvent.has_value()), presence(m.aoaCirDataEvent.has_value()),
                       presence(m.toaCirDataEvent.has_value()), presence(m.rangeResultDebugEvent.has_value()));
    // Debug and CIR events have no say: they go along if present and are not waited for.
    const bool complete = m.rangeResult || (m.localRangeTimestampEvent && m.remoteRangeTimestampEvent);
    generalLog().debug("LumoMeasurementAggregator::haveReceivedLumoMeasurements ticketId %hu targetMac 0x%016llx %s",
                       ticketId, mac, complete ? "YES" : "NO");
    return complete;
}

void LumoMeasurementAggregator::sendReceivedLumoMeasurements(uint16_t ticketId, uint64_t mac) {
    if (!haveReceivedLumoMeasurements(ticketId, mac)) {
        generalLog().error("LumoMeasurementAggregator::sendReceivedLumoMeasurements: no measurements for ticketId %hu "
                           "targetMac 0x%016llx",
                           ticketId, mac);
        return;
    }
    LumoMeasurementBufferSlot &slot = fBufferSlots.find({ticketId, mac})->second;
    const ReceivedLumoMeasurements &m = slot.measurements;
    generalLog().debug("LumoMeasurementAggregator::sendReceivedLumoMeasurements ticketId %hu targetMac 0x%016llx rng "
                       "%d loc_ts %d rem_ts %d aoacir %d toacir %d dbg %d",
                       ticketId, mac, presence(m.rangeResult.has_value()),
                       presence(m.localRangeTimestampEvent.has_value()),
                       presence(m.remoteRangeTimestampEvent.has_value()), presence(m.aoaCirDataEvent.has_value()),
                       presence(m.toaCirDataEvent.has_value()), presence(m.rangeResultDebugEvent.has_value()));
    // The callback receives a reference to the slot's own records and may move out of them;
    // clear() then discards whatever is left and the cycle index. The callback runs before this
    // returns, on the caller's thread.
    fHandleReceivedLumoMeasurementsCb(std::move(slot.measurements));
    slot.clear();
}

std::optional<uint64_t> LumoMeasurementAggregator::getMacAddress(uint16_t ticketId) {
    // Keys order by ticket first and then by address, so a ticket's slots lie side by side and
    // address 0 is the lowest possible start.
    auto first = fBufferSlots.lower_bound({ticketId, 0});
    auto last = first;
    while (last != fBufferSlots.end() && last->first.ticketId == ticketId) {
        ++last;
    }
    const auto count = std::distance(first, last);
    if (count == 1) {
        generalLog().notice("LumoMeasurementAggregator::getMacAddress: found unique match 0x%016llx for ticketId %hu",
                            first->first.macAddress, ticketId);
        return first->first.macAddress;
    }
    if (count == 0) {
        generalLog().error("LumoMeasurementAggregator::getMacAddress: no candidate mac address found for ticketId %hu",
                           ticketId);
        return std::nullopt;
    }
    generalLog().error("LumoMeasurementAggregator::getMacAddress: multiple candidates found for ticketId %hu",
                       ticketId);
    // Picking one of several peers could credit the event to the wrong one. Erasing them lets the
    // ticket become unique again when the next event that names its peer creates a slot.
    while (first != last) {
        generalLog().error("LumoMeasurementAggregator::getMacAddress: purging candidate 0x%016llx",
                           first->first.macAddress);
        // erase returns the next slot, and last stays valid because a map erase invalidates
        // iterators to the erased element alone.
        first = fBufferSlots.erase(first);
    }
    return std::nullopt;
}

void LumoMeasurementAggregator::clearState(uint16_t ticketId) {
    generalLog().notice("LumoMeasurementAggregator::clearState: ticketId %hu", ticketId);
    auto it = fBufferSlots.lower_bound({ticketId, 0});
    while (it != fBufferSlots.end() && it->first.ticketId == ticketId) {
        generalLog().notice("LumoMeasurementAggregator::clearState: erasing slot with mac addr %016llx",
                            it->first.macAddress);
        it = fBufferSlots.erase(it);
    }
    // The caches are shared by all tickets, so an event waiting for another ticket must stay.
    if (fMostRecentAOACIRDataEvent && fMostRecentAOACIRDataEvent->ticketId == ticketId) {
        generalLog().notice("LumoMeasurementAggregator::clearState: erasing most recent AOA CIR event");
        fMostRecentAOACIRDataEvent.reset();
    }
    if (fMostRecentTOACIRDataEvent && fMostRecentTOACIRDataEvent->ticketId == ticketId) {
        generalLog().notice("LumoMeasurementAggregator::clearState: erasing most recent TOA CIR event");
        fMostRecentTOACIRDataEvent.reset();
    }
    generalLog().debug("LumoMeasurementAggregator::clearState: done");
}

} // namespace lumo
