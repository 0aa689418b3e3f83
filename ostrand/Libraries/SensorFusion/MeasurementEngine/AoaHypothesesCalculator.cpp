/*
 * Turns a pair of phase differences (PDOA, in degrees) into candidate arrival directions by
 * interpolating in reverse lookup tables, one layered table per channel. Each layer yields at most
 * one hypothesis, so a lookup can return several or none. Tables are installed from a linear
 * array, from built-in data or from a file, and a channel gives no hypotheses until it has one.
 * Calculating tables from calibration data only writes the file; loading it is a separate call
 * that has to follow. Each channel guards its table and its initialised flag with its own mutex.
 */
#include "AoaHypothesesCalculator.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "BuiltIn/BuiltInTables.h"
#include "LumoLog.h"
#include "ReverseLUTConstruction.h"
#include "ReverseLUTFile.h"
#include "platform/assert.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace lumo {

namespace {

constexpr double kGridOriginDeg = -180;
constexpr double kGridStepDeg = 10;
constexpr double kMatchSeparationDeg = 30;

double toRadians(double degrees) { return degrees / 180.0 * std::numbers::pi; }
double toDegrees(double radians) { return radians * 180.0 / std::numbers::pi; }

// One marker is enough: a cell with only theta or only phi filled in gives no direction.
bool isEmpty(const ReverseLUTCell &cell) {
    return cell.theta == ReverseLUTCell::kEmpty || cell.phi == ReverseLUTCell::kEmpty;
}

bool inGrid(double pdoa) { return pdoa >= -180 && pdoa <= 180; } // false for NaN

// The two grid indices around a PDOA on one axis and their weights.
struct Axis {
    size_t nearest;
    size_t other;
    double nearestWeight;
    double otherWeight;
};

// The PDOA must have passed inGrid, since a negative or NaN value has no valid conversion to an
// index. For -47, u is 13.3, so index 13 is nearest with weight 0.7 and 14 is the other with 0.3;
// for -43, u is 13.7 and the two swap roles.
Axis axisFor(double pdoa) {
    const double u = (pdoa - kGridOriginDeg) / kGridStepDeg;
    const double f = std::floor(u);
    const double r = u - f;
    const auto lower = static_cast<size_t>(f);
    Axis a;
    a.nearest = r >= 0.5 ? lower + 1 : lower;
    // At a PDOA of 180 the upper neighbour would be index 37; the modulo keeps it inside the
    // table, and its weight there is 0.
    a.other = (r >= 0.5 ? lower : lower + 1) % kRevLutSize;
    a.nearestWeight = std::max(r, 1 - r);
    a.otherWeight = 1 - a.nearestWeight;
    return a;
}

// Directions are summed as weighted unit vectors because angles cannot be averaged directly: phi
// values of 179 and -179 must meet near 180, not at 0.
struct Sum {
    double x = 0;
    double y = 0;
    double z = 0;
    double w = 0;

    void add(const ReverseLUTCell &cell, double weight) {
        const double theta = toRadians(cell.theta);
        const double phi = toRadians(cell.phi);
        x += weight * std::sin(theta) * std::cos(phi);
        y += weight * std::sin(theta) * std::sin(phi);
        z += weight * std::cos(theta);
        w += weight;
    }
};

const char *channelName(size_t index) { return index == 0 ? "Channel 5" : "Channel 9"; }

} // namespace

// --- One channel ---

bool SingleChannelCalibrationTable::initialized() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fInitialized;
}

// Takes ownership of the table. A null or misshapen one is refused and whatever was installed
// before stays in use.
bool SingleChannelCalibrationTable::setReverseLUTs(std::unique_ptr<ReverseLUT> table) {
    if (!table) {
        return false;
    }
    // Lookups index the table without further checks.
    if (!hasReverseLUTShape(*table)) {
        generalLog().error("SingleChannelCalibrationTable::setReverseLUTs: table is not %zu layers of %zu x %zu cells; "
                           "not installed",
                           kNumOfLUT, kRevLutSize, kRevLutSize);
        return false;
    }
    // Declared before the lock so that it is destroyed after it: the replaced table is freed once
    // the mutex has been released, and lookups do not wait for that.
    std::unique_ptr<ReverseLUT> previous;
    std::lock_guard<std::mutex> lock(fMutex);
    previous = std::exchange(fRevLUTs_ptr, std::move(table));
    fInitialized = true;
    return true;
}

// Meant for a channel that has no table yet; a second call, or one after setReverseLUTs, fails the
// assertions. The size is checked here because the conversion receives only a bare pointer.
void SingleChannelCalibrationTable::initFromLinearArray(const std::vector<ReverseLUTCell> &linearArray) {
    std::lock_guard<std::mutex> lock(fMutex);
    const size_t expectedSize = kReverseLUTCellsPerChannel;
    OSTRAND_ASSERT_COND(linearArray.size() == expectedSize);
    OSTRAND_ASSERT_COND(!fInitialized);
    OSTRAND_ASSERT_COND(fRevLUTs_ptr == nullptr);
    fRevLUTs_ptr = std::make_unique<ReverseLUT>(reverseLUTFromLinearArray(linearArray.data()));
    fInitialized = true;
}

std::vector<AoaAnglePair> SingleChannelCalibrationTable::getAoaHypotheses(double elevationPdoaDeg,
                                                                          double azimuthPdoaDeg) const {
    // Outside the grid there is no cell to read; wrapping would invent an angle.
    if (!inGrid(elevationPdoaDeg) || !inGrid(azimuthPdoaDeg)) {
        generalLog().error("AoaHypothesesCalculator: PDOA pair (%f, %f) lies outside [-180, 180]; no hypotheses",
                           elevationPdoaDeg, azimuthPdoaDeg);
        return {};
    }
    // Held until the return, because luts refers into the table that setReverseLUTs could
    // otherwise replace and free during the lookup.
    std::lock_guard<std::mutex> lock(fMutex);
    OSTRAND_ASSERT_COND(fRevLUTs_ptr != nullptr);
    const ReverseLUT &luts = *fRevLUTs_ptr;
    const size_t num_LUT = luts.size();
    OSTRAND_ASSERT_COND(num_LUT == kNumOfLUT);

    const Axis rows = axisFor(elevationPdoaDeg);
    const Axis cols = axisFor(azimuthPdoaDeg);
    struct Neighbour {
        size_t row;
        size_t col;
        double weight;
    };
    // Bilinear weights: with row weights 0.7 and 0.3 and column weights 0.6 and 0.4, the anchor
    // gets 0.42 and these three get 0.18, 0.28 and 0.12, together 1.
    const Neighbour neighbours[] = {
        {rows.other, cols.nearest, rows.otherWeight * cols.nearestWeight},
        {rows.nearest, cols.other, rows.nearestWeight * cols.otherWeight},
        {rows.other, cols.other, rows.otherWeight * cols.otherWeight},
    };
    const double anchorWeight = rows.nearestWeight * cols.nearestWeight;

    std::vector<AoaAnglePair> hypotheses;
    for (size_t i = 0; i < kNumOfLUT; ++i) {
        const ReverseLUTCell &anchor = luts[i][rows.nearest][cols.nearest];
        // Without a direction in the nearest cell there is nothing to match neighbours against, so
        // the layer gives no hypothesis even if its other cells are filled.
        if (isEmpty(anchor)) {
            continue;
        }
        Sum sum;
        sum.add(anchor, anchorWeight);
        for (const Neighbour &n : neighbours) {
            // The first cell at the neighbour's place, from the anchor's own layer on, close to it.
            for (size_t s = 0; s < kNumOfLUT; ++s) {
                // Starting at the anchor's layer and wrapping round finds a direction that the
                // neighbouring cell keeps in another layer; with three layers, an anchor in layer
                // 1 searches 1, 2, 0. A neighbour without a match adds neither vector nor weight,
                // so the mean is over the matched cells alone.
                const ReverseLUTCell &candidate = luts[(i + s) % kNumOfLUT][n.row][n.col];
                if (!isEmpty(candidate) && angularSeparationDeg(anchor.theta, anchor.phi, candidate.theta,
                                                                candidate.phi) <= kMatchSeparationDeg) {
                    sum.add(candidate, n.weight);
                    break;
                }
            }
        }
        // The anchor's weight is at least 0.25, so w > 0.
        const double theta = toDegrees(std::acos(std::clamp(sum.z / sum.w, -1.0, 1.0)));
        // Needs no division by w, since atan2 depends only on the ratio and signs of its
        // arguments. The result lies between -180 and 180.
        const double phi = toDegrees(std::atan2(sum.y, sum.x));
        hypotheses.push_back({theta, phi});
    }
    return hypotheses;
}

// --- The calculator ---

AoaHypothesesCalculator::AoaHypothesesCalculator(int deviceType) : fDeviceType(deviceType) {}

// The array holds the first channel's cells and then the second's, and each half is copied out for
// its own table.
AoaHypothesesCalculator::AoaHypothesesCalculator(int deviceType, const std::vector<ReverseLUTCell> &linearArray)
    : fDeviceType(deviceType) {
    const size_t expectedSize = kNumOfChannels * kReverseLUTCellsPerChannel;
    OSTRAND_ASSERT_COND(linearArray.size() == expectedSize);
    for (size_t c = 0; c < kNumOfChannels; ++c) {
        const auto first = linearArray.begin() + static_cast<ptrdiff_t>(c * kReverseLUTCellsPerChannel);
        fSingleChannelCalTables[c].initFromLinearArray(
            std::vector<ReverseLUTCell>(first, first + static_cast<ptrdiff_t>(kReverseLUTCellsPerChannel)));
        const SingleChannelCalibrationTable &singleChannelCalTables = fSingleChannelCalTables[c];
        OSTRAND_ASSERT_COND(singleChannelCalTables.initialized());
    }
}

bool AoaHypothesesCalculator::initReverseLUTPtr(unsigned index, std::unique_ptr<ReverseLUT> table) {
    OSTRAND_ASSERT_COND(index < kNumOfChannels);
    return fSingleChannelCalTables[index].setReverseLUTs(std::move(table));
}

// An unknown device type changes nothing. The second channel is tried only after the first was
// installed, so a failure there returns false with the first channel's table already replaced.
bool AoaHypothesesCalculator::initWithBuiltInLUTs() {
    const char *name = builtin::deviceName(fDeviceType);
    if (name == nullptr) {
        return false;
    }
    bool installed = initReverseLUTPtr(0, builtin::takeReverseLUT(fDeviceType, 0));
    if (installed) {
        installed = initReverseLUTPtr(1, builtin::takeReverseLUT(fDeviceType, 1));
    }
    generalLog().notice("MeasurementEngine::reverse LUT of %s are initialized", name);
    return installed;
}

bool AoaHypothesesCalculator::initWithFile() {
    const std::string path = platform::resolvePath(kReverseLUTFilePath);
    const std::optional<uint64_t> size = platform::regularFileSize(path);
    // A file of the wrong size is refused before it is read. When no size could be obtained, the
    // read below decides instead.
    if (size && *size != static_cast<uint64_t>(kReverseLUTFileSize)) {
        return false;
    }
    // Both channels are read into locals first, so a failed read leaves the installed tables
    // untouched.
    ReverseLUT channel5;
    ReverseLUT channel9;
    if (!readReverseLUTsFromFile(path, channel5, channel9)) {
        generalLog().error("read reverse LUTs from file failed");
        return false;
    }
    initReverseLUTPtr(0, std::make_unique<ReverseLUT>(std::move(channel5)));
    initReverseLUTPtr(1, std::make_unique<ReverseLUT>(std::move(channel9)));
    generalLog().notice("initWithFile is done");
    return true;
}

// True only when both channels were computed and the file was written. False can therefore also
// follow a successful write of an incomplete set.
bool AoaHypothesesCalculator::calculateReverseLUTs(const LumoCalFileParser &parser) {
    generalLog().notice("calculating reverse LUTs started");
    std::string bytes;
    bool complete = false;
    if (parser.AOAtoPDOAMapping_CV_Ch5 && parser.AOAtoPDOAMapping_CH_Ch5) {
        appendReverseLUTBytes(
            calculateSingleChannelReverseLUTs(*parser.AOAtoPDOAMapping_CV_Ch5, *parser.AOAtoPDOAMapping_CH_Ch5), bytes);
        generalLog().notice("calculating reverse LUTs of Ch5 done");
        // Nested in the first channel's branch because the file has channel 5 at its front:
        // channel 9's bytes alone would land in that place.
        if (parser.AOAtoPDOAMapping_CV_Ch9 && parser.AOAtoPDOAMapping_CH_Ch9) {
            appendReverseLUTBytes(
                calculateSingleChannelReverseLUTs(*parser.AOAtoPDOAMapping_CV_Ch9, *parser.AOAtoPDOAMapping_CH_Ch9),
                bytes);
            generalLog().notice("calculating reverse LUTs of Ch9 done");
            complete = true;
        }
    }
    // What was computed replaces the file whole: 0, 16,428 or 32,856 bytes, never a torn one.
    std::string error;
    if (!platform::replaceFileAtomically(platform::resolvePath(kReverseLUTFilePath), bytes, &error)) {
        generalLog().error("calculateReverseLUTs: cannot write %s: %s", kReverseLUTFilePath, error);
        return false;
    }
    return complete;
}

std::vector<AoaAnglePair> AoaHypothesesCalculator::getAoaHypotheses(uint8_t channel, double elevationPdoaDeg,
                                                                    double azimuthPdoaDeg) {
    // Zero selects the first table and any other value the second, so the index cannot leave the
    // array.
    const size_t index = channel == 0 ? 0 : 1;
    const SingleChannelCalibrationTable &table = fSingleChannelCalTables[index];
    // This check and the lookup take the lock separately. A table swapped in between does no harm
    // to the lookup's assertion, because setReverseLUTs never installs null.
    if (!table.initialized()) {
        generalLog().notice("AoaHypothesesCalculator: reverse LUT of %s is not initialized.", channelName(index));
        return {};
    }
    return table.getAoaHypotheses(elevationPdoaDeg, azimuthPdoaDeg);
}

// An index out of range gives null here, whereas initReverseLUTPtr asserts on it.
const ReverseLUT *AoaHypothesesCalculator::reverseLUTs(size_t channelIndex) const {
    return channelIndex < kNumOfChannels ? fSingleChannelCalTables[channelIndex].reverseLUTs() : nullptr;
}

} // namespace lumo
