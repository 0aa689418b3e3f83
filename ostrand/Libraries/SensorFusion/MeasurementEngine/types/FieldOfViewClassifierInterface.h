// The field-of-view classifier as the measurement engine calls it.
#pragma once

#include <complex>
#include <optional>
#include <vector>

namespace lumo {

class FieldOfViewClassifierInterface {
public:
    virtual ~FieldOfViewClassifierInterface() = default;

    // False when no parameters are installed; classify then gives nothing.
    virtual bool initialized() const = 0;
    // Three chains (centre, horizontal, vertical) of five CIR taps, and two phase corrections in
    // radians; the zone probabilities, or nothing when not initialised.
    virtual std::optional<std::vector<double>>
    classify(const std::vector<std::vector<std::complex<double>>> &cirSamples, double phaseOffsetA,
             double phaseOffsetB) const = 0;
};

} // namespace lumo
