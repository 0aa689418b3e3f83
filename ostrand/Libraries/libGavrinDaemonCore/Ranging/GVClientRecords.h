#pragma once
// The client framework's diagnostics records made from the chip library's responses (the
// framework itself knows nothing of the chip library).

#include "MessageHandlers/LumoResponses.h"
#include "platform/client/GVClientTypes.h"

GVHelloResponse GVMakeHelloResponse(const Lumo::HelloResponse &hello);
GVGetPowerStatsResponse GVMakeGetPowerStatsResponse(const Lumo::GetPowerStatsResponse &stats);
