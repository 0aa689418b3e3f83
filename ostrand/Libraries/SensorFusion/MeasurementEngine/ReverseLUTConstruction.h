// Reverse look-up tables from the two forward tables of one RF channel: for every grid point of
// PDOA pairs, the angle pairs whose forward PDOAs come closest, by exhaustive search over the
// whole-degree angles (theta and phi 0 to 180).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "AOAtoPDOAMapping.h"
#include "LumoReverseLUT.h"

namespace lumo {

inline constexpr size_t kFwdLutSize = 181;
inline constexpr double kConeHalfAngleDeg = 30;
inline constexpr double kAcceptedMismatchDeg = 30;

// [theta][phi]: the mismatch of one grid PDOA pair with the forward tables' prediction, +infinity
// where the angle is excluded.
using ErrorTable = std::vector<std::vector<float>>;

// The grid values -180, -170, ..., 180.
std::vector<int> reverseLUTGrid();

double angularSeparationDeg(double theta1Deg, double phi1Deg, double theta2Deg, double phi2Deg);

// The forward table's PDOA at (azimuth, elevation); ReverseLUTCell::kEmpty outside its bounds.
int forwardPDOAOrEmpty(const AOAtoPDOAMapping &table, int azDeg, int elDeg);

// The construction's steps, as each grid point runs them.
void computeErrorTable(int16_t elevationPdoa, int16_t azimuthPdoa, const AOAtoPDOAMapping &cv,
                       const AOAtoPDOAMapping &ch, ErrorTable &errorTable);
// The first minimum in row order (smallest theta, then smallest phi); row and column stay as
// they were when every entry is +infinity.
void findMinValue(const ErrorTable &table, int &row, int &column);
// Every entry within 30 degrees of (theta, phi), inclusive, becomes +infinity.
void excludeCone(ErrorTable &errorTable, int theta, int phi);

// The three layers' cells of one PDOA pair (a grid point, or any other pair), empty where the
// search stops. CV gives the elevation PDOA, CH the azimuth PDOA.
using ReverseLUTCells = std::array<ReverseLUTCell, kNumOfLUT>;

// Step by step with the pair's error table (`errorTable` is scratch): the reference that the
// fast search is held to.
ReverseLUTCells reverseLUTCellsByErrorTable(int16_t elevationPdoa, int16_t azimuthPdoa, const AOAtoPDOAMapping &cv,
                                            const AOAtoPDOAMapping &ch, ErrorTable &errorTable);

// The same cells without error tables: the usable angles, their forward values and unit vectors
// are read once per channel, and the cone tests compare dot products.
class ReverseLUTSearch {
public:
    ReverseLUTSearch(const AOAtoPDOAMapping &cv, const AOAtoPDOAMapping &ch);
    ReverseLUTCells cells(int16_t elevationPdoa, int16_t azimuthPdoa);

private:
    struct UnitVector {
        double x;
        double y;
        double z;
    };
    struct Angle {
        int theta;
        int phi;
        int cv;
        int ch;
        UnitVector unit;
    };
    bool inCone(const UnitVector &centre, const UnitVector &u) const;

    std::vector<Angle> fAngles;
    std::vector<float> fErrors;
    double fConeEdgeDot;
};

// One channel's table from either: the reference step by step, and the fast search.
ReverseLUT calculateSingleChannelReverseLUTsByErrorTables(const AOAtoPDOAMapping &cv, const AOAtoPDOAMapping &ch);
ReverseLUT calculateSingleChannelReverseLUTs(const AOAtoPDOAMapping &cv, const AOAtoPDOAMapping &ch);

} // namespace lumo
