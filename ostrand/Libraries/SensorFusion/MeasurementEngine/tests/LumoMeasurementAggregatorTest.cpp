/*
 * Feeds hand-built chip events to a LumoMeasurementAggregator and checks which bundles it hands
 * over and what it logs. Events gather in slots by ticket and peer address; a range result
 * completes a slot at once, while a local timestamp event waits for the remote one of the same
 * cycle. CIR events carry no address, so they wait in a cache until a range result or local event
 * of their ticket claims or purges them. The order of the add calls is therefore what most cases
 * are about. Finished bundles reach the fixture through the callback, and the captured log shows
 * decisions that the bundles do not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineTestEvents.h"
#include "LumoMeasurementAggregator.h"
#include "platform/log.h"

namespace {

using lumo::LumoMeasurementAggregator;
using lumo::ReceivedLumoMeasurements;
using namespace lumo::testing;
using platform::log::Level;

// The default addresses of LocalReportFields and RangeFields: unless a test says otherwise, local
// events come from A and range results from B, and so fall into different slots.
constexpr uint64_t kMacA = 0xA1A2A3A4A5A6A7A8ull;
constexpr uint64_t kMacB = 0xB1B2B3B4B5B6B7B8ull;

// The framework builds a new fixture for each test, so slots, cache, log and bundles start empty.
// Within one test they persist, and loops over cases have to reset them.
class AggregatorTest : public ::testing::Test {
protected:
    // Declared first, so that the capture is in place before the aggregator is built and is
    // removed after it is gone.
    platform::log::CaptureSink log;
    std::vector<ReceivedLumoMeasurements> handedOver;
    // Must come after handedOver, which the callback fills through this: members are destroyed in
    // reverse order, so the list outlives the aggregator. The tests look at the list right after
    // an add call and thus rely on the callback running inside it.
    LumoMeasurementAggregator aggregator{[this](ReceivedLumoMeasurements &&m) { handedOver.push_back(std::move(m)); }};

    LocalReportFields local(uint16_t cycle, uint32_t anchorTicks = 1000, uint64_t mac = kMacA) {
        LocalReportFields f;
        f.cycle = cycle;
        f.anchorTicks = anchorTicks;
        f.mac = mac;
        return f;
    }
    // Pass std::nullopt as anchorTicks for a result without an anchor; such a result cannot claim
    // a CIR event.
    RangeFields range(uint16_t cycle, uint64_t mac = kMacB, std::optional<uint32_t> anchorTicks = 1000) {
        RangeFields f;
        f.cycle = cycle;
        f.mac = mac;
        f.anchorTicks = anchorTicks;
        return f;
    }
};

TEST_F(AggregatorTest, RangeResultAloneIsHandedOverAtOnceWithItsCIREvent) {
    // The CIR event comes first because the range result leaves at once and can take along just
    // what is already cached. Ticket 1, cycle 7 and 1000 ticks agree on both sides; the log shows
    // the anchor as 1000 / 38,400,000 = 0.000026041667 seconds.
    aggregator.addAOACIRDataEvent(aoaCir(1, 7, 1000));
    aggregator.addRangeResult(rangeResult(1, range(7)));
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_TRUE(handedOver[0].rangeResult);
    EXPECT_TRUE(handedOver[0].aoaCirDataEvent);
    EXPECT_FALSE(handedOver[0].toaCirDataEvent);
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::addRangeResult: found AOACIRDataEvent match: ticketId 1 "
                             "cycleIdx 7 anchorTimeOffsetSec 0.000026041667"));
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::addRangeResult: no cached TOACIRDataEvent"));
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::addRangeResult: hostCont 50.000000 ticketId 1 "
                             "targetMacAddress 0xb1b2b3b4b5b6b7b8"));

    // The cache was emptied by the claim.
    aggregator.addRangeResult(rangeResult(1, range(8)));
    ASSERT_EQ(handedOver.size(), 2u);
    EXPECT_FALSE(handedOver[1].aoaCirDataEvent);
}

// Two results are refused, one without a host continuous time and one with a failure status. The
// CIR event cached before them has to survive both, to be claimed by the good result at the end.
TEST_F(AggregatorTest, RangeResultsThatAreDroppedLeaveNoSlot) {
    RangeFields noTime = range(1);
    noTime.hostContinuous.reset();
    RangeFields failed = range(1);
    failed.status = 14;
    aggregator.addAOACIRDataEvent(aoaCir(1, 1, 1000));
    aggregator.addRangeResult(rangeResult(1, noTime));
    aggregator.addRangeResult(rangeResult(1, failed));
    EXPECT_TRUE(handedOver.empty());
    EXPECT_TRUE(log.contains(Level::Error, "LumoMeasurementAggregator::addRangeResult: no host continuous time (host "
                                           "abs = 100.000000000), ignoring"));
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::addRangeResult: ignoring due to status MISSED_RANGING_CYCLE"));
    // Neither made a slot nor touched the cache: a remote event finds no peer, a later result the CIR.
    aggregator.addRangeTimestampEvent(remoteEvent(1, 1));
    EXPECT_TRUE(
        log.contains("LumoMeasurementAggregator::getMacAddress: no candidate mac address found for ticketId 1"));
    aggregator.addRangeResult(rangeResult(1, range(1)));
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_TRUE(handedOver[0].aoaCirDataEvent);
}

TEST_F(AggregatorTest, LocalThenRemoteCompleteTheSlot) {
    aggregator.addRangeTimestampEvent(localEvent(3, local(4)));
    EXPECT_TRUE(handedOver.empty());
    // The remote event has no address; the slot is found because ticket 3 has a single peer. The
    // cycle must be 4 as well, since another cycle would clear the waiting local event.
    aggregator.addRangeTimestampEvent(remoteEvent(3, 4));
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_TRUE(handedOver[0].localRangeTimestampEvent);
    EXPECT_TRUE(handedOver[0].remoteRangeTimestampEvent);
    EXPECT_FALSE(handedOver[0].rangeResult);
    EXPECT_TRUE(
        log.contains("LumoMeasurementAggregator::getMacAddress: found unique match 0xa1a2a3a4a5a6a7a8 for ticketId 3"));
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::haveReceivedLumoMeasurements ticketId 3 targetMac "
                             "0xa1a2a3a4a5a6a7a8 rng 0 loc_ts 1 rem_ts 1 aoacir 0 toacir 0 dbg 0"));
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::sendReceivedLumoMeasurements ticketId 3 targetMac "
                             "0xa1a2a3a4a5a6a7a8 rng 0 loc_ts 1 rem_ts 1 aoacir 0 toacir 0 dbg 0"));
}

TEST_F(AggregatorTest, RemoteEventWithoutItsPeerIsDropped) {
    // No slot exists for ticket 5 yet, and a remote event cannot open one because its peer is
    // unknown.
    aggregator.addRangeTimestampEvent(remoteEvent(5, 1));
    EXPECT_TRUE(log.contains(Level::Error,
                             "LumoMeasurementAggregator::addRangeTimestampEvent: cannot determine target mac address; "
                             "ignoring"));

    // Two peers of one ticket: both slots go, and the event with them.
    aggregator.addRangeTimestampEvent(localEvent(5, local(1, 1000, kMacA)));
    // The same ticket with another address opens a second slot instead of replacing the first,
    // which leaves the next remote event with two candidates.
    aggregator.addRangeTimestampEvent(localEvent(5, local(1, 1000, kMacB)));
    aggregator.addRangeTimestampEvent(remoteEvent(5, 1));
    EXPECT_TRUE(handedOver.empty());
    EXPECT_TRUE(log.contains(Level::Error, "LumoMeasurementAggregator::getMacAddress: multiple candidates found for "
                                           "ticketId 5"));
    const auto records = log.records();
    std::vector<std::string> purged;
    for (const auto &r : records) {
        if (r.text.find("purging candidate") != std::string::npos) {
            purged.push_back(r.text);
        }
    }
    // Comparing the whole list proves that both candidates are purged, once each and in this
    // order.
    EXPECT_EQ(purged, (std::vector<std::string>{
                          "LumoMeasurementAggregator::getMacAddress: purging candidate 0xa1a2a3a4a5a6a7a8",
                          "LumoMeasurementAggregator::getMacAddress: purging candidate 0xb1b2b3b4b5b6b7b8"}));
    // The first remote event of this test also found no candidate; without clearing, its line
    // would satisfy the last check.
    log.clear();
    aggregator.addRangeTimestampEvent(remoteEvent(5, 1));
    EXPECT_TRUE(log.contains("no candidate mac address found for ticketId 5"));
}

// A claim needs the same cycle and anchors less than three ticks apart in either direction:
// against 1000, both 998 and 1002 match, while 997 and 1003 do not. The pair 123459 and 123456
// repeats the limit at a larger offset, where the difference of two values in seconds may round to
// slightly under three ticks.
TEST_F(AggregatorTest, CIREventsAreClaimedOnlyWithinThreeTicks) {
    struct Case {
        uint32_t cirAnchor;
        uint32_t eventAnchor;
        uint16_t cirCycle;
        bool viaLocalEvent;
        bool claimed;
    } cases[] = {
        {1002, 1000, 1, false, true}, {1003, 1000, 1, false, false},     {997, 1000, 1, false, false},
        {998, 1000, 1, false, true},  {123459, 123456, 1, false, false}, {1000, 1000, 2, false, false},
        {5002, 5004, 1, true, true},  {5002, 5005, 1, true, false},      {5005, 5002, 1, true, false},
        {1000, 1000, 2, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cirAnchor << " vs " << c.eventAnchor << " cycle " << c.cirCycle
                                          << (c.viaLocalEvent ? " local" : " range"));
        handedOver.clear();
        log.clear();
        aggregator.addAOACIRDataEvent(aoaCir(1, c.cirCycle, c.cirAnchor));
        // A local event claims or purges the CIR event when it arrives, but the bundle needs the
        // remote event before it is handed over.
        if (c.viaLocalEvent) {
            aggregator.addRangeTimestampEvent(localEvent(1, local(1, c.eventAnchor)));
            aggregator.addRangeTimestampEvent(remoteEvent(1, 1));
        } else {
            aggregator.addRangeResult(rangeResult(1, range(1, kMacB, c.eventAnchor)));
        }
        // The bundle goes out whether or not the CIR event matched; a mismatch costs just the CIR
        // event.
        ASSERT_EQ(handedOver.size(), 1u);
        EXPECT_EQ(handedOver[0].aoaCirDataEvent.has_value(), c.claimed);
        const char *op = c.viaLocalEvent ? "addRangeTimestampEvent" : "addRangeResult";
        EXPECT_TRUE(
            log.contains(std::string("LumoMeasurementAggregator::") + op +
                         (c.claimed ? ": found AOACIRDataEvent match" : ": purging mismatched AOACIRDataEvent")));
        // Range cases use peer B and local cases peer A under one ticket. A slot left from an
        // earlier case would give the remote event two candidates, and both would be purged.
        aggregator.clearState(1);
    }
}

// The cycle agrees, but without an anchor the times cannot be compared, so the cached event counts
// as a mismatch and the result goes out without it.
TEST_F(AggregatorTest, RangeResultWithoutAnchorPurgesTheCachedEvent) {
    aggregator.addTOACIRDataEvent(toaCir(1, 1, 1000));
    aggregator.addRangeResult(rangeResult(1, range(1, kMacB, std::nullopt)));
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_FALSE(handedOver[0].toaCirDataEvent);
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::addRangeResult: purging mismatched TOACIRDataEvent"));
}

TEST_F(AggregatorTest, BothCIRKindsInOneSlotAreBothPurged) {
    aggregator.addAOACIRDataEvent(aoaCir(1, 1, 1000));
    // Replaces the cached event of the same kind. The purge line names the old one, with 1000
    // ticks, not 1001.
    aggregator.addAOACIRDataEvent(aoaCir(1, 1, 1001));
    aggregator.addTOACIRDataEvent(toaCir(1, 1, 1000));
    // Each cached event would match this result on its own; having both kinds is what costs them.
    aggregator.addRangeResult(rangeResult(1, range(1)));
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_FALSE(handedOver[0].aoaCirDataEvent);
    EXPECT_FALSE(handedOver[0].toaCirDataEvent);
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::addAOACIRDataEvent: purging previous event: ticketId 1 "
                             "cycleIdx 1 anchorTimeOffsetSec 0.000026041667"));
    EXPECT_TRUE(log.contains(
        Level::Error, "LumoMeasurementAggregator::addRangeResult: got both AOA and TOA CIR events, purging both!"));

    aggregator.addAOACIRDataEvent(aoaCir(1, 2, 1000));
    aggregator.addTOACIRDataEvent(toaCir(1, 2, 1000));
    aggregator.addRangeTimestampEvent(localEvent(1, local(2, 1000, kMacB))); // the peer of the slot above
    EXPECT_TRUE(log.contains(
        Level::Error,
        "LumoMeasurementAggregator::addRangeTimestampEvent: got both AOA and TOA CIR events, purging both!"));
    // The purge happened when the local event arrived; this completes the slot, so that the bundle
    // can be seen to hold neither kind.
    aggregator.addRangeTimestampEvent(remoteEvent(1, 2));
    ASSERT_EQ(handedOver.size(), 2u);
    EXPECT_FALSE(handedOver[1].aoaCirDataEvent || handedOver[1].toaCirDataEvent);
}

TEST_F(AggregatorTest, LateDebugEventIsDiscardedByTheNextCycle) {
    // A debug event names its peer, so it can open the slot itself and wait there for the range
    // result.
    aggregator.addRangeResultDebugEvent(debugEvent(1, kMacB, 1));
    aggregator.addRangeResult(rangeResult(1, range(1)));
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_TRUE(handedOver[0].rangeResultDebugEvent);

    aggregator.addRangeResultDebugEvent(debugEvent(1, kMacB, 1)); // after its cycle went
    // A debug event does not complete a slot, so the count stays at 1.
    EXPECT_EQ(handedOver.size(), 1u);
    // The new cycle clears what the slot still holds, so the late event of cycle 1 does not leave
    // with the result of cycle 2.
    aggregator.addRangeResult(rangeResult(1, range(2)));
    ASSERT_EQ(handedOver.size(), 2u);
    EXPECT_FALSE(handedOver[1].rangeResultDebugEvent);
}

TEST_F(AggregatorTest, RepeatedOrNewCycleEventsRestartTheSlot) {
    // A second local event whose remote never came replaces the first.
    aggregator.addRangeTimestampEvent(localEvent(1, local(1, 1000)));
    LocalReportFields second = local(1, 2000);
    // A distinct round trip time tells the second local event from the first, which has the
    // default 2000.
    second.rtt = 4444;
    aggregator.addRangeTimestampEvent(localEvent(1, second));
    aggregator.addRangeTimestampEvent(remoteEvent(1, 1));
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_EQ(handedOver[0].localRangeTimestampEvent->timestamps.roundTripTime, 4444u);

    // A remote event of a new cycle clears the local event of the old one.
    aggregator.addRangeTimestampEvent(localEvent(1, local(2)));
    aggregator.addRangeTimestampEvent(remoteEvent(1, 3));
    // The slot now holds just the remote event of cycle 3, so no second bundle appears. Had the
    // local event of cycle 2 stayed, two different cycles would have been joined.
    EXPECT_EQ(handedOver.size(), 1u);
}

// A refused local event still empties its slot, so that a later remote event cannot pair with the
// older local event. Each case places a good event, sends a refused one and then tries to complete
// the slot.
TEST_F(AggregatorTest, RefusedLocalEventsStillClearTheirSlot) {
    struct Case {
        const char *what;
        bool withRaw;
        uint16_t status;
        const char *line;
    } cases[] = {
        {"no raw event", false, 0,
         "LumoMeasurementAggregator::addRangeTimestampEvent(local): no rawLocalEvent! Ignoring."},
        {"failed", true, 14,
         "LumoMeasurementAggregator::addRangeTimestampEvent(local): ignoring due to status MISSED_RANGING_CYCLE"},
        // A status the chip library refuses is not success and does not throw.
        {"unknown status", true, 40,
         "LumoMeasurementAggregator::addRangeTimestampEvent(local): ignoring due to status UNKNOWN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        aggregator.addRangeTimestampEvent(localEvent(1, local(1)));
        // Starts as a copy of the good event and changes nothing but the raw message, so the
        // status that leads to the refusal must come from those bytes.
        lumo::RangeTimestampEvent refused = localEvent(1, local(1));
        if (c.withRaw) {
            LocalReportFields f = local(1);
            f.status = c.status;
            refused.rawLocalEvent = localReportMessage(f);
        } else {
            refused.rawLocalEvent.reset();
        }
        aggregator.addRangeTimestampEvent(refused);
        EXPECT_TRUE(log.contains(c.line));
        // The first local event went with the clearing: the remote event does not complete the slot.
        aggregator.addRangeTimestampEvent(remoteEvent(1, 1));
        // The list is not cleared between cases, so this also covers the cases before.
        EXPECT_TRUE(handedOver.empty());
        aggregator.clearState(1);
    }
}

TEST_F(AggregatorTest, ClearStateLeavesOtherTicketsAlone) {
    aggregator.addRangeTimestampEvent(localEvent(1, local(1, 1000, kMacA)));
    aggregator.addRangeTimestampEvent(localEvent(2, local(1, 1000, kMacB)));
    // Added after ticket 2's local event, which therefore could not claim it; it stays cached for
    // the range result below.
    aggregator.addAOACIRDataEvent(aoaCir(2, 1, 1000));
    aggregator.clearState(1);
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::clearState: ticketId 1"));
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::clearState: erasing slot with mac addr a1a2a3a4a5a6a7a8"));
    // The cached CIR event belongs to ticket 2, so clearing ticket 1 must not report erasing one.
    EXPECT_FALSE(log.contains("erasing most recent AOA CIR event"));

    aggregator.addRangeTimestampEvent(remoteEvent(1, 1));
    EXPECT_TRUE(handedOver.empty());
    // Ticket 2 kept its slot; its local event claims nothing more, the cached CIR is still there.
    aggregator.addRangeTimestampEvent(remoteEvent(2, 1));
    ASSERT_EQ(handedOver.size(), 1u);
    // Uses peer B, cycle 1 and the default 1000 ticks, which all agree with ticket 2's slot and
    // its cached CIR event.
    aggregator.addRangeResult(rangeResult(2, range(1, kMacB)));
    ASSERT_EQ(handedOver.size(), 2u);
    EXPECT_TRUE(handedOver[1].aoaCirDataEvent);

    aggregator.addAOACIRDataEvent(aoaCir(2, 5, 1000));
    aggregator.addTOACIRDataEvent(toaCir(2, 5, 1000));
    // No result or local event came in between, so both kinds are still cached, and clearing has
    // to erase the two of them.
    aggregator.clearState(2);
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::clearState: erasing most recent AOA CIR event"));
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::clearState: erasing most recent TOA CIR event"));
}

} // namespace
