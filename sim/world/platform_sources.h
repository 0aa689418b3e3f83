// The simulated telephony and location sources, fed by the scenario's `telephony` and `location`
// sections on scenario time (the world's). Telephony: each slot's SIM code from its entries (the
// last entry at or before now; one without a code means no SIM or no service), the last code
// seen as the last-known one, cell information with one serving cell for a slot in service, and
// a cell-monitor update to every client at each entry's time; countries come from the system's
// mobile provider table. Location: managers report the scenario's authorization when made, and
// while they update at best accuracy they receive the latest fix at once and each later fix at
// its time; at bystander accuracy none (no other client here asks for location).
#pragma once

#include <memory>

#include "platform/location.h"
#include "platform/telephony.h"
#include "sim/scenario.h"

namespace sim {

class World;

std::shared_ptr<platform::telephony::Service> makeSimulatedTelephony(const TelephonySection &section,
                                                                     std::weak_ptr<World> world);
std::shared_ptr<platform::location::Service> makeSimulatedLocation(const LocationSection &section,
                                                                   std::weak_ptr<World> world);

} // namespace sim
