// The reverse look-up tables of one RF channel as the AoA hypotheses calculator holds them:
// layers of rows of cells, a cell being the angle pair that the grid point's PDOA pair maps to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo {

// Whole degrees: theta the polar angle (0 to 180), phi the angle around the polar axis.
// kEmpty in either half marks a cell without an angle.
struct ReverseLUTCell {
    int16_t theta = kEmpty;
    int16_t phi = kEmpty;

    static constexpr int16_t kEmpty = 0x7FFF;
    bool operator==(const ReverseLUTCell &) const = default;
};

// [layer][row][column]: row j stands for the elevation PDOA -180 + 10 j degrees, column k for
// the azimuth PDOA -180 + 10 k degrees.
using ReverseLUT = std::vector<std::vector<std::vector<ReverseLUTCell>>>;

inline constexpr size_t kNumOfLUT = 3;
inline constexpr size_t kRevLutSize = 37;
inline constexpr size_t kNumOfChannels = 2;

// Both channels' tables as the daemon keeps them between runs: channel 5 then channel 9, each
// layer by layer, row by row, cell by cell, theta before phi, int16 little-endian; no header,
// so a complete file is known by its size.
inline constexpr const char *kReverseLUTFilePath = "/var/db/ostrand/reverseLUT.bin";
inline constexpr size_t kReverseLUTCellsPerChannel = kNumOfLUT * kRevLutSize * kRevLutSize; // 4,107
inline constexpr size_t kReverseLUTChannelBytes = kReverseLUTCellsPerChannel * 4;           // 16,428
inline constexpr int64_t kReverseLUTFileSize = kNumOfChannels * kReverseLUTChannelBytes;    // 32,856

} // namespace lumo
