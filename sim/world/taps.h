// The channel impulse response a cycle's antennas see: 256 taps of about 1 ns, the first path
// near tap 64 split over its two neighbouring taps. In sight the first path is the strongest and
// two trailing paths follow 2 and 3 taps later, 10 dB lower; out of sight the first path lies
// 15 dB below the path 2 taps later. Each antenna sees the paths turned by its PDOA against the
// centre antenna (MODEL.md), plus a little seeded noise.
#pragma once

#include <array>
#include <cstddef>

#include "chip_messages.h"
#include "noise.h"

namespace sim {

enum class Antenna { Center, Vertical, Horizontal };

struct TapModel {
    double firstPathTap = 64; // position in the block, in taps
    bool inSight = true;
    double centerPhaseRad = 0;
    double verticalPdoaDeg = 0;   // CV
    double horizontalPdoaDeg = 0; // CH
};

inline constexpr int kNominalFirstPathTap = 64;
// The eight-tap windows start three taps before the first path, so that it lies in taps 3-4.
inline constexpr size_t kWindowStart = kNominalFirstPathTap - 3;

using CirBlock = std::array<messages::Sample, 256>;

CirBlock cirBlock(const TapModel &model, Antenna antenna, CycleNoise &noise);
std::array<messages::Sample, 8> window(const CirBlock &block);

} // namespace sim
