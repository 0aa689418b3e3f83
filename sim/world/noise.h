// Seeded noise for one ranging cycle of one peer: the same (seed, ticket, MAC, cycle index)
// always draws the same numbers, on every machine and standard library.
#pragma once

#include <cstdint>

namespace sim {

class CycleNoise {
public:
    CycleNoise(uint64_t seed, uint16_t ticket, uint64_t mac, uint64_t cycleIndex);

    uint64_t next();
    double uniform();              // [0, 1)
    double gaussian(double sigma); // mean 0; sigma 0 gives exactly 0

private:
    uint64_t fState;
    bool fHaveSpare = false;
    double fSpare = 0;
};

} // namespace sim
