/*
 * Checks the adapter that turns service states, request statuses, errors and solutions into calls
 * on a GVRangingClientProtocol object. Recording clients store what reaches them, and the tests
 * compare it with hand-written values. The helpers build raw and fused measurements with differing
 * numbers, so a field taken from the wrong source shows up. The adapter does not keep its client
 * alive, so each test must hold the client for as long as it expects calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "GVErrors.h"
#include "GVRangingManagerClient.h"
#include "platform/log.h"

namespace {

using lumo::LumoServiceProviderState;
using lumo::LumoServiceRequestStatus;
using lumo::LumoSolution;

// Records every call; implements the optional callbacks it is told to.
class RecordingClient : public GVRangingClientProtocol {
public:
    // The mask is what the adapter sees through implementedCallbacks(). The methods below record
    // regardless of it, so an optional call made in spite of the mask would show up in the
    // vectors.
    explicit RecordingClient(uint32_t callbacks = GVRangingClientCallbackAll) : fCallbacks(callbacks) {}
    uint32_t implementedCallbacks() const override { return fCallbacks; }
    void didFailWithError(const platform::ErrorValue &error) override { errors.push_back(error); }
    void rangingServiceDidUpdateState(uint64_t state) override { states.push_back(state); }
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &s) override { solutions.push_back(s); }
    void rangingRequestDidUpdateStatus(uint64_t status) override { statuses.push_back(status); }

    std::vector<platform::ErrorValue> errors;
    std::vector<uint64_t> states;
    std::vector<std::vector<GVLumoSolution>> solutions;
    std::vector<uint64_t> statuses;

private:
    uint32_t fCallbacks;
};

// Adds the statistics interface as a second base. An adapter is handed the object as a
// GVRangingClientProtocol, so it has to find out from the object itself whether this base is
// there.
class StatsClient : public RecordingClient, public GVSuperframeStatsReceiving {
public:
    void didReceiveSuperframeStats(const std::shared_ptr<GVSuperframeStats> &s) override { stats.push_back(s); }
    std::vector<std::shared_ptr<GVSuperframeStats>> stats;
};

// The address 0x99 and the time 100.0 differ from what withTimes sets, so a value copied from the
// wrong place fails the comparison. The default mask 9 maps to antenna type 3.
lumo::RangeResult rawMeasurement(uint8_t mask = 9) {
    Lumo::RangeResultEvent event;
    event.rangeMeters = 2.5;
    event.soiRssiDbm = -61.5;
    event.winningTxAntennaMask = mask;
    event.rangeUncMeters = 0.12;
    event.fieldOfViewConfidence = 0.8;
    event.deviceMacAddress = 0x99;
    return lumo::RangeResult(lumo::RangeResultSource::Firmware, 4, event, 100.0);
}

// Range 2.4 and sigma 0.05 differ from the raw 2.5 and 0.12, which tells the two variants of a
// combined solution apart.
LumoSensorFusion::SensorFusionSolution fusedSolution() {
    LumoSensorFusion::SensorFusionSolution fused;
    fused.range = 2.4;
    fused.rangeSigma = 0.05;
    fused.azimuth = 12.0;
    fused.elevation = -7.5;
    fused.azimuthSigma = 2.0;
    fused.elevationSigma = 3.0;
    fused.ticketIds = {4};
    return fused;
}

// Works on its own copy and returns it. Passing nullopt for the continuous time leads to a false
// flag and 0.0 in the client's solution.
LumoSolution withTimes(LumoSolution s, std::optional<double> continuous) {
    s.mac_address = 0x1122;
    s.host_abs_time_sec = 50.0;
    s.host_cont_time_sec = continuous;
    return s;
}

TEST(GVRangingManagerClient, StatesStatusesAndAntennaTypesMapAsTheClientInterfaceNumbersThem) {
    // State 7 is outside the values used elsewhere here and must fall back to 3, the same result
    // as for state 3.
    const std::vector<std::pair<int, uint64_t>> states{{0, 1}, {1, 2}, {2, 4}, {3, 3}, {7, 3}};
    for (const auto &[state, expected] : states) {
        EXPECT_EQ(GVRangingManagerClient::serviceStateValue(static_cast<LumoServiceProviderState>(state)), expected)
            << state;
    }
    // Statuses 1 to 3 keep their numbers; the others tried, 0 included, collapse to 0.
    const std::vector<std::pair<int, uint64_t>> statuses{{1, 1}, {2, 2}, {3, 3}, {4, 0}, {12, 0}, {0, 0}};
    for (const auto &[status, expected] : statuses) {
        EXPECT_EQ(GVRangingManagerClient::requestStatusValue(static_cast<LumoServiceRequestStatus>(status)), expected)
            << status;
    }
    // Bit 4 decides: alone it gives 2, and together with other bits up to 15 it gives 1, as for 5
    // = 4 + 1. Masks from 1 to 15 without it give 3. Zero and anything above 15 give 0, so 20 = 16
    // + 4 is 0 although bit 4 is set.
    const std::vector<std::pair<uint8_t, int32_t>> masks{{4, 2},  {1, 3},  {2, 3},  {3, 3},  {8, 3},  {9, 3},
                                                         {11, 3}, {5, 1},  {6, 1},  {7, 1},  {12, 1}, {15, 1},
                                                         {0, 0},  {16, 0}, {20, 0}, {255, 0}};
    for (const auto &[mask, expected] : masks) {
        // The cast matters for the message: a uint8_t would be printed as a character.
        EXPECT_EQ(GVRangingManagerClient::antennaType(mask), expected) << int(mask);
    }
}

TEST(GVRangingManagerClient, EachSolutionTypeBecomesItsVariantsInOrder) {
    auto client = std::make_shared<RecordingClient>();
    auto adapter = std::make_shared<GVRangingManagerClient>(client);

    adapter->toRQMCompatibleType(withTimes(LumoSolution(rawMeasurement(), fusedSolution()), 60.0));
    ASSERT_EQ(client->solutions.size(), 1u);
    // Refers into the client's vector, so it must not be used after the next delivery, when
    // push_back may move the elements.
    const auto &both = client->solutions[0];
    ASSERT_EQ(both.size(), 2u);
    // The times and the peer come from the solution, not from the raw measurement.
    EXPECT_EQ(both[0],
              GVLumoSolution(0, 0x1122, 50.0, true, 60.0, 2.5, 0.12, false, false, 0, 0, 0, 0, 0.8, true, -61.5, 3));
    // The fused variant takes range and angles from the fusion but borrows the signal strength,
    // -61.5, from the raw measurement. Its confidence and antenna type stay 0.
    EXPECT_EQ(both[1], GVLumoSolution(1, 0x1122, 50.0, true, 60.0, 2.4, 0.05, true, true, 12.0, -7.5, 2.0, 3.0, 0.0,
                                      true, -61.5, 0));

    adapter->toRQMCompatibleType(withTimes(LumoSolution(fusedSolution(), 4, 50.0), std::nullopt));
    ASSERT_EQ(client->solutions.size(), 2u);
    ASSERT_EQ(client->solutions[1].size(), 1u);
    // With no raw measurement to borrow from, the signal strength is flagged absent and set to
    // 0.0.
    EXPECT_EQ(client->solutions[1][0], GVLumoSolution(1, 0x1122, 50.0, false, 0.0, 2.4, 0.05, true, true, 12.0, -7.5,
                                                      2.0, 3.0, 0.0, false, 0.0, 0));

    // A raw measurement the engine gave no uncertainty or confidence.
    lumo::RangeResult bare = rawMeasurement(4);
    bare.rangeResultEvent.rangeUncMeters.reset();
    bare.rangeResultEvent.fieldOfViewConfidence.reset();
    adapter->toRQMCompatibleType(withTimes(LumoSolution(bare), std::nullopt));
    ASSERT_EQ(client->solutions.size(), 3u);
    // A missing uncertainty is reported as 10.0 and a missing confidence as 0.0. Mask 4 gives the
    // final antenna type, 2.
    EXPECT_EQ(client->solutions[2],
              (std::vector<GVLumoSolution>{GVLumoSolution(0, 0x1122, 50.0, false, 0.0, 2.5, 10.0, false, false, 0, 0, 0,
                                                          0, 0.0, true, -61.5, 2)}));

    // A type outside 1-4 reaches the client as an empty list.
    LumoSolution odd = withTimes(LumoSolution(bare), 1.0);
    odd.type = static_cast<lumo::LumoSolutionType>(9);
    adapter->toRQMCompatibleType(odd);
    ASSERT_EQ(client->solutions.size(), 4u);
    EXPECT_TRUE(client->solutions[3].empty());
}

TEST(GVRangingManagerClient, SuperframeStatisticsGoOnlyToAnObjectThatTakesThem) {
    lumo::ResponderSuperframeStats record;
    record.ticketId = 4;
    record.event.status = 14;
    const LumoSolution stats(record);

    auto plain = std::make_shared<RecordingClient>();
    GVRangingManagerClient(plain).toRQMCompatibleType(stats);
    EXPECT_TRUE(plain->solutions.empty());

    auto taker = std::make_shared<StatsClient>();
    // Hands the adapter the base-class pointer, the way a client is normally passed, so the
    // statistics interface is not visible in the static type.
    std::shared_ptr<GVRangingClientProtocol> asClient = taker;
    GVRangingManagerClient(asClient).toRQMCompatibleType(stats);
    ASSERT_EQ(taker->stats.size(), 1u);
    // stats() gives a weak pointer that must be locked before use. The temporary adapter is
    // already destroyed at this point, so the record cannot depend on it.
    EXPECT_EQ(taker->stats[0]->stats().lock()->event.status, 14);
    EXPECT_TRUE(taker->solutions.empty());
}

TEST(GVRangingManagerClient, OptionalCallbacksAreCalledOnlyWhenImplemented) {
    auto client = std::make_shared<RecordingClient>(GVRangingClientCallbackNone);
    GVRangingManagerClient adapter(client);
    adapter.toRQMCompatibleType(LumoSolution(rawMeasurement()));
    adapter.rangingRequestDidUpdateStatus({4, LumoServiceRequestStatus::RangingDidStart, 0});
    adapter.rangingServiceDidUpdateState({LumoServiceProviderState::Ready});
    EXPECT_TRUE(client->solutions.empty());
    EXPECT_TRUE(client->statuses.empty());
    // The state update is not optional and arrives even with no callbacks declared; Ready is
    // reported as 2.
    EXPECT_EQ(client->states, (std::vector<uint64_t>{2}));

    auto full = std::make_shared<RecordingClient>();
    GVRangingManagerClient(full).rangingRequestDidUpdateStatus({4, LumoServiceRequestStatus::JobStart, 7});
    // A status without a number of its own is still delivered, as 0, rather than dropped.
    EXPECT_EQ(full->statuses, (std::vector<uint64_t>{0}));
}

TEST(GVRangingManagerClient, ErrorsCarryTheDomainCodeAndMessageAndAGoneClientGetsNothing) {
    platform::log::CaptureSink sink;
    auto client = std::make_shared<RecordingClient>();
    auto adapter = std::make_shared<GVRangingManagerClient>(client);
    adapter->didFailWithError(108, "Client asked to cancel service with invalid ticket id.");
    ASSERT_EQ(client->errors.size(), 1u);
    EXPECT_EQ(client->errors[0].domain, kGVErrorDomain);
    EXPECT_EQ(client->errors[0].code, 108);
    EXPECT_EQ(client->errors[0].localizedDescription(), "Client asked to cancel service with invalid ticket id.");

    // Releases the last strong reference, so the adapter is left with an expired client. The
    // errors had to be read before this.
    client.reset();
    adapter->didFailWithError(113, "gone");
    adapter->rangingServiceDidUpdateState({LumoServiceProviderState::Ready});
    adapter->toRQMCompatibleType(LumoSolution(rawMeasurement()));
    // With nobody to call, the error must still leave a trace in the log.
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "Did fail with error: gone"));
    adapter.reset();
    EXPECT_TRUE(sink.contains("~GVRangingManagerClient()"));
}

} // namespace
