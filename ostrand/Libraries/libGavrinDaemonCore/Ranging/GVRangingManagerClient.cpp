/*
 * Static functions turn the provider's records into client values, and the instance methods
 * deliver them. Where a delivery has a condition, the weak pointer is locked to check it, released
 * while the value is built, and locked again for the call. Status and solution callbacks are gated
 * by respondsTo and superframe statistics by a dynamic_cast, while state and error callbacks are
 * not gated. The adapter keeps no mutable state and no queue, so the client object is called on
 * the caller's thread.
 */
#include "GVRangingManagerClient.h"

#include <vector>

#include "GVErrors.h"
#include "LumoLog.h"
#include "platform/assert.h"

using lumo::LumoServiceProviderState;
using lumo::LumoServiceRequestStatus;
using lumo::LumoSolutionType;

GVRangingManagerClient::GVRangingManagerClient(std::weak_ptr<GVRangingClientProtocol> client)
    : fClient(std::move(client)) {}

GVRangingManagerClient::~GVRangingManagerClient() { lumo::generalLog().notice("~GVRangingManagerClient()"); }

// The results do not follow a simple order: Off is 4, while 3 collects each state that has no case
// of its own, including enumerators added later.
uint64_t GVRangingManagerClient::serviceStateValue(LumoServiceProviderState state) {
    switch (state) {
    case LumoServiceProviderState::Unknown:
        return 1;
    case LumoServiceProviderState::Ready:
        return 2;
    case LumoServiceProviderState::Off:
        return 4;
    default:
        return 3;
    }
}

// The three listed statuses pass as the enumerator's own number, so renumbering the provider's
// enum changes what clients receive. Other statuses become 0.
uint64_t GVRangingManagerClient::requestStatusValue(LumoServiceRequestStatus status) {
    switch (status) {
    case LumoServiceRequestStatus::RangingDidStart:
    case LumoServiceRequestStatus::RangingStopped:
    case LumoServiceRequestStatus::RequestInvalidated:
        return static_cast<uint64_t>(status);
    default:
        return 0;
    }
}

int32_t GVRangingManagerClient::antennaType(uint8_t mask) {
    if (mask == 4) {
        return 2;
    }
    // Accepts masks made only of bits 0, 1 and 3: 9 (0b1001) has nothing outside 0b1011 and gives
    // 3, while 5 (0b0101) still has bit 2 and falls through to give 1.
    if (mask != 0 && (mask & ~0b1011) == 0) {
        return 3;
    }
    // Within 1 to 15, only bit 2 combined with another bit gets this far; 0 and masks from 16 up
    // give 0.
    if (mask >= 1 && mask <= 15) {
        return 1;
    }
    return 0;
}

// The solution must hold a raw measurement. A missing uncertainty is reported as 10.0 and a
// missing confidence as 0.0; both angle flags are false, so the four zeros after them are not
// measurements.
GVLumoSolution GVRangingManagerClient::rawVariant(const lumo::LumoSolution &solution) {
    OSTRAND_ASSERT_COND(solution.raw_lumo_measurement.has_value());
    const Lumo::RangeResultEvent &raw = solution.raw_lumo_measurement->rangeResultEvent;
    return GVLumoSolution(0, solution.mac_address, solution.host_abs_time_sec, solution.host_cont_time_sec.has_value(),
                          solution.host_cont_time_sec.value_or(0.0), raw.rangeMeters, raw.rangeUncMeters.value_or(10.0),
                          false, false, 0.0, 0.0, 0.0, 0.0, raw.fieldOfViewConfidence.value_or(0.0), true,
                          raw.soiRssiDbm, antennaType(raw.winningTxAntennaMask));
}

// Only the fusion result is required. Without a raw measurement the signal strength is 0.0 and its
// flag false; confidence and antenna type stay 0 even when one is present.
GVLumoSolution GVRangingManagerClient::fusedVariant(const lumo::LumoSolution &solution) {
    OSTRAND_ASSERT_COND(solution.sensor_fusion_solution.has_value());
    const LumoSensorFusion::SensorFusionSolution &fused = *solution.sensor_fusion_solution;
    const bool hasRaw = solution.raw_lumo_measurement.has_value();
    return GVLumoSolution(1, solution.mac_address, solution.host_abs_time_sec, solution.host_cont_time_sec.has_value(),
                          solution.host_cont_time_sec.value_or(0.0), fused.range, fused.rangeSigma, true, true,
                          fused.azimuth, fused.elevation, fused.azimuthSigma, fused.elevationSigma, 0.0, hasRaw,
                          hasRaw ? solution.raw_lumo_measurement->rangeResultEvent.soiRssiDbm : 0.0, 0);
}

void GVRangingManagerClient::rangingServiceDidUpdateState(const lumo::LumoServiceStatusUpdate &update) {
    // The protocol requires this callback of every client object.
    if (auto client = fClient.lock()) {
        client->rangingServiceDidUpdateState(serviceStateValue(update.state));
    }
}

void GVRangingManagerClient::rangingRequestDidUpdateStatus(const lumo::LumoServiceRequestStatusUpdate &update) {
    {
        const auto client = fClient.lock();
        if (!client || !client->respondsTo(GVRangingClientCallbackRangingRequestDidUpdateStatus)) {
            return;
        }
    }
    if (auto client = fClient.lock()) {
        client->rangingRequestDidUpdateStatus(requestStatusValue(update.status));
    }
}

void GVRangingManagerClient::toRQMCompatibleType(const lumo::LumoSolution &solution) {
    // Statistics take their own path and skip the respondsTo check below, since the receiving
    // interface itself shows that the object wants them.
    if (solution.type == LumoSolutionType::ResponderSuperframeStats) {
        {
            const auto client = fClient.lock();
            if (!client || dynamic_cast<GVSuperframeStatsReceiving *>(client.get()) == nullptr ||
                !solution.superframe_stats) {
                return;
            }
        }
        auto stats = std::make_shared<GVSuperframeStats>(*solution.superframe_stats);
        // The first lock ended with its block, so the object may have gone while the copy was
        // made.
        if (auto client = fClient.lock()) {
            if (auto *receiver = dynamic_cast<GVSuperframeStatsReceiving *>(client.get())) {
                receiver->didReceiveSuperframeStats(stats);
            }
        }
        return;
    }
    {
        const auto client = fClient.lock();
        if (!client || !client->respondsTo(GVRangingClientCallbackDidReceiveNewSolutions)) {
            return;
        }
    }
    std::vector<GVLumoSolution> solutions;
    // The two conditions overlap on purpose: SensorFusionWithRawMeasurement meets both and yields
    // two entries, raw first and fused second, delivered in one call.
    if (solution.type == LumoSolutionType::RawMeasurement ||
        solution.type == LumoSolutionType::SensorFusionWithRawMeasurement) {
        solutions.push_back(rawVariant(solution));
    }
    if (solution.type == LumoSolutionType::SensorFusion ||
        solution.type == LumoSolutionType::SensorFusionWithRawMeasurement) {
        solutions.push_back(fusedVariant(solution));
    }
    if (auto client = fClient.lock()) {
        client->didReceiveNewSolutions(solutions);
    }
}

void GVRangingManagerClient::didFailWithError(int64_t code, const std::string &message) {
    lumo::generalLog().error("Did fail with error: %s", message);
    // The message is logged even when the object has gone; only the building of the error is
    // skipped.
    if (fClient.expired()) {
        return;
    }
    const platform::Dictionary userInfo{{kGVLocalizedDescriptionKey, platform::Value(message)}};
    const platform::ErrorValue error = GVCreateError(code, userInfo);
    if (auto client = fClient.lock()) {
        client->didFailWithError(error);
    }
}
