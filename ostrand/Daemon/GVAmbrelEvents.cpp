/*
 * Builds the payload dictionaries for the daemon's power-log events and posts them all through one
 * local helper, which adds the shared client number. The functions keep no state and return
 * nothing, so a caller does not learn whether an event was recorded. Power statistics are also
 * written to the general log before they are posted.
 */
#include "GVAmbrelEvents.h"

#include <array>
#include <utility>

#include "LumoLog.h"
#include "platform/analytics.h"

using lumo::generalLog;

namespace {

// Widening from unsigned keeps large counters positive: 4294967295 stays that number, where a
// signed 32-bit value would turn negative.
int64_t widened(uint32_t value) { return static_cast<int64_t>(value); }

void post(const char *event, const platform::Dictionary &payload) {
    platform::powerLog()->post(kGVAmbrelClientNumber, event, payload);
}

} // namespace

const char *GVAmbrelClientName(int64_t client) {
    // Indexed by the enum's value, so the order must match GVAmbrelClientIdentifier, and a new
    // client needs a name here and a larger array size.
    static constexpr std::array<const char *, 4> kNames = {"Ranging", "Beacon", "Aided", "System"};
    // The range is tested while the value is still signed; a negative one cast to size_t first
    // would become a huge index.
    if (client < 0 || client >= static_cast<int64_t>(kNames.size())) {
        return "<Invalid GVAmbrelClientIdentifier>";
    }
    return kNames[static_cast<size_t>(client)];
}

void GVAmbrelLogPowerStatistics(const Lumo::GetPowerStatsResponse &s) {
    const platform::Dictionary payload{
        {"SleepDuration", platform::Value(widened(s.sleepDuration))},
        {"WakeDuration", platform::Value(widened(s.wakeDuration))},
        {"SingleAntennaSearchDuration", platform::Value(widened(s.singleAntennaSearchDuration))},
        {"DoubleAntennaSearchDuration", platform::Value(widened(s.doubleAntennaSearchDuration))},
        {"SingleChainRxPacketDuration", platform::Value(widened(s.singleChainRxPacketDuration))},
        {"DoubleChainRxPacketDuration", platform::Value(widened(s.doubleChainRxPacketDuration))},
        {"TripleChainRxPacketDuration", platform::Value(widened(s.tripleChainRxPacketDuration))},
        {"DSPProcessingDuration", platform::Value(widened(s.dspProcessingDuration))},
        {"TxDuration", platform::Value(widened(s.txDuration))},
        {"ReceivedPacketsCount", platform::Value(widened(s.receivedPacketsCount))},
        {"TransmittedPacketsCount", platform::Value(widened(s.transmittedPacketsCount))},
    };
    generalLog().notice("sending power stats to ambrel %@", platform::Value(payload));
    post("PowerStatistics", payload);
}

// The client is sent by name, not by number. A value outside the enum is still posted, under the
// invalid-identifier text.
void GVAmbrelLogClientState(GVAmbrelClientIdentifier client, int64_t eventID, bool state) {
    post("ClientState", platform::Dictionary{
                            {"EventID", platform::Value(eventID)},
                            {"ClientName", platform::Value(GVAmbrelClientName(client))},
                            {"State", platform::Value(state)},
                        });
}

void GVAmbrelLogRadioState(bool state) { post("RadioState", platform::Dictionary{{"State", platform::Value(state)}}); }
