// Any text into the scenario parser: it either gives a scenario or refuses with a ScenarioError;
// nothing else escapes, and a parsed scenario can be sampled at any time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        const sim::Scenario s = sim::Scenario::parse(std::string_view(reinterpret_cast<const char *>(data), size));
        for (double t : {0.0, 1.5, 1e6}) {
            (void)sim::valueAt(s.device.yaw, t);
            (void)sim::positionAt(s.device.position, t);
            for (const sim::Peer &peer : s.peers) {
                (void)sim::positionAt(peer.path, t);
                (void)sim::stateAt(peer.inSight, t, true);
            }
        }
    } catch (const sim::ScenarioError &) {
    }
    return 0;
}
