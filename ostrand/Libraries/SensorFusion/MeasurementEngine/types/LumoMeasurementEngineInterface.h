// The measurement engine and its AoA calculator as their users see them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "LumoMeasurementSet.h"
#include "LumoParameterCache.h"
#include "LumoReverseLUT.h"

namespace lumo {

// One angle-of-arrival hypothesis of the reverse tables, in degrees: theta polar from the
// boresight (0 to 180), phi azimuthal (-180 to 180).
struct AoaAnglePair {
    double thetaDeg = 0;
    double phiDeg = 0;
};

class AoaHypothesesCalculatorInterface {
public:
    virtual ~AoaHypothesesCalculatorInterface() = default;

    // Both channels' reverse tables from the reverse-table file.
    virtual bool initWithFile() = 0;
    virtual bool initWithBuiltInLUTs() = 0;
    // Computes both channels' reverse tables from the forward tables and writes the file.
    virtual bool calculateReverseLUTs(const LumoCalFileParser &parser) = 0;
    // Channel 0 selects the channel-5 tables, any other value the channel-9 tables. Empty when
    // that channel's tables are not ready.
    virtual std::vector<AoaAnglePair> getAoaHypotheses(uint8_t channel, double elevationPdoaDeg,
                                                       double azimuthPdoaDeg) = 0;

    // What the diagnostic log reads of a filled calculator, without its locks: the chip device
    // type given at construction, and a channel's tables (index 0 channel 5, 1 channel 9), null
    // until installed or for an index past the channels.
    virtual int deviceType() const = 0;
    virtual const ReverseLUT *reverseLUTs(size_t channelIndex) const = 0;
};

// Every add operation may complete a cycle and so call the engine's callback synchronously.
class LumoMeasurementEngineInterface {
public:
    virtual ~LumoMeasurementEngineInterface() = default;

    virtual void setEngineDefaults(const MeasurementEngineDefaults &defaults) = 0;
    virtual void addRangeResult(const RangeResult &result) = 0;
    virtual void addRangeTimestampEvent(const RangeTimestampEvent &event) = 0;
    virtual void addAOACIRDataEvent(const AOACIRDataEvent &event) = 0;
    virtual void addTOACIRDataEvent(const TOACIRDataEvent &event) = 0;
    virtual void addRangeResultDebugEvent(const RangeResultDebugEvent &event) = 0;
    virtual void clearState(uint16_t ticket) = 0;
    // Replaces the calculator under the lock the engine reads it with; the previous one is destroyed.
    virtual void setAoaHypothesesCalculator(std::unique_ptr<AoaHypothesesCalculatorInterface> calculator) = 0;
};

} // namespace lumo
