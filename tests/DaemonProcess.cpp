/*
 * Builds the scenario text for tests with several peers by cloning the default scenario's first
 * peer, giving each clone its own address and a fixed place.
 */
#include "DaemonProcess.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "sim/scenario.h"

namespace daemon_testing {

std::string scenarioWithPeers(int count) {
    nlohmann::json scenario = nlohmann::json::parse(sim::defaultScenarioText());
    const nlohmann::json first = scenario.at("peers").at(0);
    scenario["peers"] = nlohmann::json::array({first});
    for (int i = 1; i < count; ++i) {
        nlohmann::json peer = first;
        peer["mac"] = sim::formatMacAddress(0x020000000001ull + static_cast<uint64_t>(i));
        // Spread over a semicircle ahead, 2 to 5 m away.
        const double angle = -1.2 + 2.4 * i / count;
        // Cycles through 2, 3, 4 and 5 m. With four peers, the clone at i = 1 stands 3 m away at
        // -0.6 rad.
        const double distance = 2.0 + 3.0 * (i % 4) / 3.0;
        peer["path"] = nlohmann::json::array(
            {{{"time", 0}, {"x", distance * std::sin(angle)}, {"y", distance * std::cos(angle)}, {"z", -0.5}}});
        scenario["peers"].push_back(peer);
    }
    return scenario.dump(2);
}

} // namespace daemon_testing
