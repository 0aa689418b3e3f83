/*
 * Builds a block of simulated impulse response samples by adding each path as a complex value over
 * two taps, then adding noise and rounding to 16 bits. cirBlock makes the whole block, and window
 * cuts eight taps from it at a fixed place, wherever the model puts its first path.
 */
#include "taps.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "LumoConversions.h"

namespace sim {

namespace {

constexpr double kAmplitude = 2000;
constexpr double kSampleNoise = 4;

// A ratio of amplitudes, hence 20: -10 dB gives 0.316, turning 2000 into about 632.
double fromDb(double db) { return std::pow(10.0, db / 20.0); }

// Clamps before the cast, so a large value saturates instead of wrapping.
int16_t toSample(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

} // namespace

CirBlock cirBlock(const TapModel &model, Antenna antenna, CycleNoise &noise) {
    const double antennaPhase = antenna == Antenna::Vertical     ? degreesToRadians(model.verticalPdoaDeg)
                                : antenna == Antenna::Horizontal ? degreesToRadians(model.horizontalPdoaDeg)
                                                                 : 0.0;
    struct Path {
        double delay;
        double amplitude;
        double phase;
    };
    const double tau = model.firstPathTap;
    const Path paths[] = {
        {tau, model.inSight ? kAmplitude : kAmplitude * fromDb(-15), 0},
        {tau + 2, model.inSight ? kAmplitude * fromDb(-10) : kAmplitude, 2.1},
        {tau + 3, kAmplitude * fromDb(-10), 4.4},
    };
    std::array<std::complex<double>, 256> taps{};
    for (const Path &p : paths) {
        const double whole = std::floor(p.delay);
        const double f = p.delay - whole;
        const auto tap = static_cast<size_t>(whole);
        const std::complex<double> value = std::polar(p.amplitude, model.centerPhaseRad + antennaPhase + p.phase);
        if (tap + 1 < taps.size()) {
            // Linear split: a path at 64.25 puts 0.75 of its value on tap 64 and 0.25 on tap 65.
            taps[tap] += (1 - f) * value;
            taps[tap + 1] += f * value;
        }
    }
    CirBlock block;
    for (size_t i = 0; i < taps.size(); ++i) {
        // Real before imaginary, tap by tap: this order decides which noise draw each sample gets.
        block[i].real = toSample(taps[i].real() + noise.gaussian(kSampleNoise));
        block[i].imag = toSample(taps[i].imag() + noise.gaussian(kSampleNoise));
    }
    return block;
}

std::array<messages::Sample, 8> window(const CirBlock &block) {
    std::array<messages::Sample, 8> w;
    std::copy_n(block.begin() + kWindowStart, w.size(), w.begin());
    return w;
}

} // namespace sim
