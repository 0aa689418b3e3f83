#pragma once
// The daemon's power-log events, all posted under one client number without metadata. Every
// number in an event is a signed 64-bit integer.

#include <cstdint>

#include "MessageHandlers/LumoResponses.h"

inline constexpr int32_t kGVAmbrelClientNumber = 88;

// Whose state a "ClientState" event carries.
enum GVAmbrelClientIdentifier : int64_t {
    GVAmbrelClientRanging = 0,
    GVAmbrelClientBeacon = 1,
    GVAmbrelClientAided = 2,
    GVAmbrelClientSystem = 3,
};

// "<Invalid GVAmbrelClientIdentifier>" for a value without a name.
const char *GVAmbrelClientName(int64_t client);

void GVAmbrelLogPowerStatistics(const Lumo::GetPowerStatsResponse &stats);
void GVAmbrelLogClientState(GVAmbrelClientIdentifier client, int64_t eventID, bool state);
void GVAmbrelLogRadioState(bool state);
