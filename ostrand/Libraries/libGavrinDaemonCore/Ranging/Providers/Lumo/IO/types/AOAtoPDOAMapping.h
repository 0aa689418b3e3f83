// Forward calibration table of one antenna pair on one RF channel: the PDOA (degrees) for each
// integer azimuth and elevation, row-major by azimuth.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

class AOAtoPDOAMapping {
public:
    // Tables come from calibration files, so a bad shape is refused with std::invalid_argument
    // rather than trusted.
    AOAtoPDOAMapping(int minAzDeg, int maxAzDeg, int minElDeg, int maxElDeg, const std::vector<int16_t> &table)
        : AOAtoPDOAMapping(minAzDeg, maxAzDeg, minElDeg, maxElDeg, std::vector<int16_t>(table)) {}

    AOAtoPDOAMapping(int minAzDeg, int maxAzDeg, int minElDeg, int maxElDeg, std::vector<int16_t> &&table)
        : fMinAzDeg(minAzDeg), fMaxAzDeg(maxAzDeg), fMinElDeg(minElDeg), fMaxElDeg(maxElDeg),
          fNumRows(static_cast<int64_t>(maxAzDeg) - minAzDeg + 1),
          fNumCols(static_cast<int64_t>(maxElDeg) - minElDeg + 1), fPDOATable(std::move(table)) {
        if (fNumRows < 1 || fNumCols < 1) {
            throw std::invalid_argument("AOAtoPDOAMapping: bounds not ordered");
        }
        // Division instead of a product: rows x cols can exceed 64 bits for extreme bounds.
        const auto size = static_cast<int64_t>(fPDOATable.size());
        if (size % fNumCols != 0 || size / fNumCols != fNumRows) {
            throw std::invalid_argument("AOAtoPDOAMapping: table size does not match bounds");
        }
    }

    // Throws std::out_of_range for angles outside the bounds.
    int16_t operator()(int azDeg, int elDeg) const {
        if (azDeg < fMinAzDeg || azDeg > fMaxAzDeg || elDeg < fMinElDeg || elDeg > fMaxElDeg) {
            throw std::out_of_range("AOAtoPDOAMapping: angle outside the table");
        }
        const int64_t index =
            (static_cast<int64_t>(azDeg) - fMinAzDeg) * fNumCols + (static_cast<int64_t>(elDeg) - fMinElDeg);
        return fPDOATable[static_cast<size_t>(index)];
    }

    int minAzDeg() const { return fMinAzDeg; }
    int maxAzDeg() const { return fMaxAzDeg; }
    int minElDeg() const { return fMinElDeg; }
    int maxElDeg() const { return fMaxElDeg; }
    int64_t numRows() const { return fNumRows; }
    int64_t numCols() const { return fNumCols; }
    const std::vector<int16_t> &pdoaTable() const { return fPDOATable; }

private:
    int fMinAzDeg;
    int fMaxAzDeg;
    int fMinElDeg;
    int fMaxElDeg;
    int64_t fNumRows;
    int64_t fNumCols;
    std::vector<int16_t> fPDOATable;
};
