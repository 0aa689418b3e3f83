/*
 * Inverts two forward tables by exhaustive search: each pair of PDOA values on the grid gets up to
 * three well-separated angle pairs that predict it best. The best angle fills the first layer; a
 * cone around it is then excluded and the search repeats, until nothing is left or the mismatch
 * grows too large. This is done in two ways, through a full error table per pair and through
 * ReverseLUTSearch, which lists the usable angles once. Both must scan in the same order and use
 * the same float mismatches, or ties would resolve differently.
 */
#include "ReverseLUTConstruction.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>

#include "platform/assert.h"

namespace lumo {

namespace {

constexpr float kExcluded = std::numeric_limits<float>::infinity();
constexpr int kGridStepDeg = 10;
constexpr int kGridMaxDeg = 180;

double toRadians(double degrees) { return degrees / 180.0 * std::numbers::pi; }
double toDegrees(double radians) { return radians * 180.0 / std::numbers::pi; }

struct UnitVector {
    double x;
    double y;
    double z;
};

// Theta is measured from the z axis and phi around it from x. At theta 0 each phi gives the same
// direction, (0, 0, 1) up to rounding.
UnitVector unitVector(double thetaDeg, double phiDeg) {
    const double theta = toRadians(thetaDeg);
    const double phi = toRadians(phiDeg);
    return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

double dot(const UnitVector &a, const UnitVector &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Rounding can carry the dot product of two equal unit vectors just past 1, where acos would give
// NaN; the clamp prevents that.
double separationFromDot(double d) { return toDegrees(std::acos(std::clamp(d, -1.0, 1.0))); }

// Whether an angle is masked before its forward values count: near phi 0 and 180, and close to
// the boresight outside the middle band of phi.
bool masked(int theta, int phi) { return phi < 3 || phi > 177 || (theta <= 12 && (phi < 45 || phi > 135)); }

// Distance round the circle, for values from -180 to 180: -180 and 170 are 350 apart directly, but
// 10 the other way.
float wrappedDifference(int pdoa, int forward) {
    const float d = static_cast<float>(std::abs(pdoa - forward));
    const float other = 360.0f - d;
    return other < d ? other : d;
}

// Euclidean length of the two wrapped differences: 30 in elevation and 40 in azimuth give 50.
float mismatch(int elevationPdoa, int cv, int azimuthPdoa, int ch) {
    const float dEl = wrappedDifference(elevationPdoa, cv);
    const float dAz = wrappedDifference(azimuthPdoa, ch);
    return std::sqrt(dEl * dEl + dAz * dAz);
}

ReverseLUT emptyReverseLUT() {
    return ReverseLUT(kNumOfLUT,
                      std::vector<std::vector<ReverseLUTCell>>(kRevLutSize, std::vector<ReverseLUTCell>(kRevLutSize)));
}

ReverseLUTCell cell(int theta, int phi) { return {static_cast<int16_t>(theta), static_cast<int16_t>(phi)}; }

} // namespace

std::vector<int> reverseLUTGrid() {
    std::vector<int> grid;
    for (int v = -kGridMaxDeg; v <= kGridMaxDeg; v += kGridStepDeg) {
        grid.push_back(v);
    }
    return grid;
}

double angularSeparationDeg(double theta1Deg, double phi1Deg, double theta2Deg, double phi2Deg) {
    return separationFromDot(dot(unitVector(theta1Deg, phi1Deg), unitVector(theta2Deg, phi2Deg)));
}

int forwardPDOAOrEmpty(const AOAtoPDOAMapping &table, int azDeg, int elDeg) {
    // The bounds are inclusive and tested before the table is read, so callers may ask for whole
    // degrees the table does not cover.
    if (azDeg < table.minAzDeg() || azDeg > table.maxAzDeg() || elDeg < table.minElDeg() || elDeg > table.maxElDeg()) {
        return ReverseLUTCell::kEmpty;
    }
    return table(azDeg, elDeg);
}

void computeErrorTable(int16_t elevationPdoa, int16_t azimuthPdoa, const AOAtoPDOAMapping &cv,
                       const AOAtoPDOAMapping &ch, ErrorTable &errorTable) {
    // Resets what the previous pair left in the buffer. Entries skipped below thus stay +infinity
    // and can never be the minimum.
    errorTable.assign(kFwdLutSize, std::vector<float>(kFwdLutSize, kExcluded));
    for (int r = 0; r < static_cast<int>(kFwdLutSize); ++r) {
        for (int c = 0; c < static_cast<int>(kFwdLutSize); ++c) {
            // The row is theta and the column phi, but the table takes azimuth first: phi goes in
            // as azimuth and theta as elevation.
            const int vCV = forwardPDOAOrEmpty(cv, c, r);
            const int vCH = forwardPDOAOrEmpty(ch, c, r);
            if (vCV == ReverseLUTCell::kEmpty || vCH == ReverseLUTCell::kEmpty || masked(r, c)) {
                continue;
            }
            errorTable[r][c] = mismatch(elevationPdoa, vCV, azimuthPdoa, vCH);
        }
    }
}

void findMinValue(const ErrorTable &table, int &row, int &column) {
    OSTRAND_ASSERT_COND(table.size() == kFwdLutSize && table[0].size() == kFwdLutSize);
    float best = kExcluded;
    for (size_t r = 0; r < kFwdLutSize; ++r) {
        for (size_t c = 0; c < kFwdLutSize; ++c) {
            if (table[r][c] < best) {
                best = table[r][c];
                row = static_cast<int>(r);
                column = static_cast<int>(c);
            }
        }
    }
}

void excludeCone(ErrorTable &errorTable, int theta, int phi) {
    OSTRAND_ASSERT_COND(errorTable.size() == kFwdLutSize && errorTable[0].size() == kFwdLutSize);
    for (size_t r = 0; r < kFwdLutSize; ++r) {
        for (size_t c = 0; c < kFwdLutSize; ++c) {
            // The centre is zero degrees from itself, so it is excluded too, which the repeated
            // search relies on.
            if (angularSeparationDeg(theta, phi, static_cast<double>(r), static_cast<double>(c)) <= kConeHalfAngleDeg) {
                errorTable[r][c] = kExcluded;
            }
        }
    }
}

ReverseLUTCells reverseLUTCellsByErrorTable(int16_t elevationPdoa, int16_t azimuthPdoa, const AOAtoPDOAMapping &cv,
                                            const AOAtoPDOAMapping &ch, ErrorTable &errors) {
    ReverseLUTCells cells;
    computeErrorTable(elevationPdoa, azimuthPdoa, cv, ch, errors);
    int row = 0;
    int column = 0;
    findMinValue(errors, row, column);
    // Without a single usable angle the cells stay empty; (0, 0) would read as the boresight.
    if (std::isinf(errors[row][column])) {
        return cells;
    }
    cells[0] = cell(row, column);
    // Fixed by the best mismatch, not by the previous layer's. With a best of 4 the limit is 34: a
    // later minimum of exactly 34 is kept, 35 ends the search.
    const double limit = static_cast<double>(errors[row][column]) + kAcceptedMismatchDeg;
    for (size_t m = 1; m < kNumOfLUT; ++m) {
        excludeCone(errors, row, column);
        findMinValue(errors, row, column);
        // Also ends the search when no finite entry remains: row and column then still point at
        // the last centre, which excludeCone has just set to +infinity.
        if (limit < errors[row][column]) {
            break;
        }
        cells[m] = cell(row, column);
    }
    return cells;
}

ReverseLUTSearch::ReverseLUTSearch(const AOAtoPDOAMapping &cv, const AOAtoPDOAMapping &ch)
    : fConeEdgeDot(std::cos(toRadians(kConeHalfAngleDeg))) {
    // Theta outside and phi inside, so that a lower index in fAngles means earlier in row order.
    // The ties in cells depend on this.
    for (int r = 0; r < static_cast<int>(kFwdLutSize); ++r) {
        for (int c = 0; c < static_cast<int>(kFwdLutSize); ++c) {
            const int vCV = forwardPDOAOrEmpty(cv, c, r);
            const int vCH = forwardPDOAOrEmpty(ch, c, r);
            if (vCV != ReverseLUTCell::kEmpty && vCH != ReverseLUTCell::kEmpty && !masked(r, c)) {
                // Qualified because the class has a nested UnitVector of its own, which would hide
                // the helper's type here.
                const lumo::UnitVector u = unitVector(r, c);
                fAngles.push_back({r, c, vCV, vCH, {u.x, u.y, u.z}});
            }
        }
    }
    fErrors.resize(fAngles.size());
}

// Decided by the dot product away from the cone's edge, and near it by the reference's own
// test, so that both take the same angles.
bool ReverseLUTSearch::inCone(const UnitVector &centre, const UnitVector &u) const {
    const double d = centre.x * u.x + centre.y * u.y + centre.z * u.z;
    // A larger dot product means a smaller angle, so the cone lies above cos 30 degrees, about
    // 0.866.
    if (d > fConeEdgeDot + 1e-9) {
        return true;
    }
    if (d < fConeEdgeDot - 1e-9) {
        return false;
    }
    return separationFromDot(d) <= kConeHalfAngleDeg;
}

// Refills fErrors for this pair, overwriting the last one's values; calls on one object must
// therefore not overlap.
ReverseLUTCells ReverseLUTSearch::cells(int16_t elevationPdoa, int16_t azimuthPdoa) {
    for (size_t i = 0; i < fAngles.size(); ++i) {
        fErrors[i] = mismatch(elevationPdoa, fAngles[i].cv, azimuthPdoa, fAngles[i].ch);
    }
    ReverseLUTCells cells;
    size_t taken[kNumOfLUT];
    double limit = 0;
    for (size_t m = 0; m < kNumOfLUT; ++m) {
        // The first strict minimum in row order among the angles outside every cone so far: what
        // the error table's search finds once the cones are +infinity.
        float best = kExcluded;
        std::optional<size_t> found;
        for (size_t i = 0; i < fAngles.size(); ++i) {
            // The cheap comparison goes first, so cone tests run only for angles that would
            // improve on the best so far. The order does not affect the result.
            if (!(fErrors[i] < best)) {
                continue;
            }
            const bool excluded =
                std::any_of(taken, taken + m, [&](size_t t) { return inCone(fAngles[t].unit, fAngles[i].unit); });
            if (!excluded) {
                best = fErrors[i];
                found = i;
            }
        }
        if (!found) {
            break;
        }
        // The first layer sets the limit and is accepted whatever its mismatch; later ones must
        // keep within it.
        if (m == 0) {
            limit = static_cast<double>(best) + kAcceptedMismatchDeg;
        } else if (limit < best) {
            break;
        }
        cells[m] = cell(fAngles[*found].theta, fAngles[*found].phi);
        taken[m] = *found;
    }
    return cells;
}

namespace {

// Calls cellsOf once per grid pair, elevation in the outer loop, and spreads the result over the
// layers: table[layer][elevation][azimuth]. Index 0 stands for -180 and 18 for 0. The grid has 37
// values, so kRevLutSize must match it.
template <class CellsOf> ReverseLUT tableOverTheGrid(CellsOf cellsOf) {
    ReverseLUT table = emptyReverseLUT();
    const std::vector<int> grid = reverseLUTGrid();
    for (size_t j = 0; j < grid.size(); ++j) {
        for (size_t k = 0; k < grid.size(); ++k) {
            const ReverseLUTCells cells = cellsOf(static_cast<int16_t>(grid[j]), static_cast<int16_t>(grid[k]));
            for (size_t m = 0; m < kNumOfLUT; ++m) {
                table[m][j][k] = cells[m];
            }
        }
    }
    return table;
}

} // namespace

ReverseLUT calculateSingleChannelReverseLUTsByErrorTables(const AOAtoPDOAMapping &cv, const AOAtoPDOAMapping &ch) {
    // One buffer serves every grid pair; computeErrorTable resets it each time.
    ErrorTable errors;
    return tableOverTheGrid(
        [&](int16_t pEl, int16_t pAz) { return reverseLUTCellsByErrorTable(pEl, pAz, cv, ch, errors); });
}

ReverseLUT calculateSingleChannelReverseLUTs(const AOAtoPDOAMapping &cv, const AOAtoPDOAMapping &ch) {
    // Built once, so the forward tables are read a single time and not for each grid pair.
    ReverseLUTSearch search(cv, ch);
    return tableOverTheGrid([&](int16_t pEl, int16_t pAz) { return search.cells(pEl, pAz); });
}

} // namespace lumo
