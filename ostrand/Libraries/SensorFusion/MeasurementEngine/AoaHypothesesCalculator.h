// Angle-of-arrival hypotheses from a PDOA pair: up to three (theta, phi) pairs, one per layer of
// the RF channel's reverse table, each interpolated over the four grid cells around the pair.
// The tables come from the reverse-table file, from the chip's forward tables (through the
// file) or from the device type's built-in set; the solution provider chooses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "LumoMeasurementEngineInterface.h"

namespace lumo {

// One channel's table behind its own mutex, held for a whole lookup.
class SingleChannelCalibrationTable {
public:
    bool initialized() const;
    // False for an empty pointer or a table not of three layers of 37 x 37; otherwise replaces
    // the table held.
    bool setReverseLUTs(std::unique_ptr<ReverseLUT> table);
    // An empty channel's table from 4,107 cells in file order (asserted).
    void initFromLinearArray(const std::vector<ReverseLUTCell> &linearArray);
    // Requires a table. Nothing for a PDOA outside [-180, 180] or not a number.
    std::vector<AoaAnglePair> getAoaHypotheses(double elevationPdoaDeg, double azimuthPdoaDeg) const;
    // Unlocked, for readers that come only after installation.
    const ReverseLUT *reverseLUTs() const { return fRevLUTs_ptr.get(); }

private:
    mutable std::mutex fMutex;
    bool fInitialized = false;
    std::unique_ptr<ReverseLUT> fRevLUTs_ptr;
};

class AoaHypothesesCalculator : public AoaHypothesesCalculatorInterface {
public:
    // Both channels empty.
    explicit AoaHypothesesCalculator(int deviceType);
    // Both channels from 8,214 cells: channel 5's 4,107, then channel 9's (asserted).
    AoaHypothesesCalculator(int deviceType, const std::vector<ReverseLUTCell> &linearArray);

    bool initWithBuiltInLUTs() override;
    bool initWithFile() override;
    // Writes the file through a temporary file: channel 5's tables, then channel 9's; true only
    // with both written. Installs nothing.
    bool calculateReverseLUTs(const LumoCalFileParser &parser) override;
    std::vector<AoaAnglePair> getAoaHypotheses(uint8_t channel, double elevationPdoaDeg,
                                               double azimuthPdoaDeg) override;
    bool initReverseLUTPtr(unsigned index, std::unique_ptr<ReverseLUT> table);

    int deviceType() const override { return fDeviceType; }
    const ReverseLUT *reverseLUTs(size_t channelIndex) const override;

private:
    int fDeviceType;
    std::array<SingleChannelCalibrationTable, kNumOfChannels> fSingleChannelCalTables;
};

} // namespace lumo
