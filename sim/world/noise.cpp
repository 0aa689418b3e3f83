/*
 * Draws repeatable noise: the same seed, ticket, MAC and cycle index give the same sequence,
 * provided the draws are made in the same order.
 */
#include "noise.h"

#include <cmath>
#include <numbers>

namespace sim {

namespace {

// SplitMix64's finaliser: a good mix of 64 bits, used both to hash the key and as the generator.
uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

} // namespace

CycleNoise::CycleNoise(uint64_t seed, uint16_t ticket, uint64_t mac, uint64_t cycleIndex) {
    // The offset matters for a zero seed, since mix(0) is 0.
    uint64_t h = mix(seed + kGolden);
    h = mix(h ^ (ticket + kGolden));
    h = mix(h ^ (mac + kGolden));
    fState = mix(h ^ (cycleIndex + kGolden));
}

uint64_t CycleNoise::next() {
    fState += kGolden;
    return mix(fState);
}

// Keeps the top 53 bits, as many as a double holds exactly, so the result stays below 1.
double CycleNoise::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double CycleNoise::gaussian(double sigma) {
    double z;
    if (fHaveSpare) {
        fHaveSpare = false;
        z = fSpare;
    } else {
        // Box-Muller on (0, 1] x [0, 1).
        const double u = 1.0 - uniform();
        const double v = uniform();
        const double r = std::sqrt(-2.0 * std::log(u));
        z = r * std::cos(2 * std::numbers::pi * v);
        fSpare = r * std::sin(2 * std::numbers::pi * v);
        fHaveSpare = true;
    }
    // Tested after drawing, so a zero sigma still advances the sequence.
    return sigma == 0 ? 0.0 : sigma * z;
}

} // namespace sim
