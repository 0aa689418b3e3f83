// Training data and training of the field-of-view network. The data are AoA CIR windows drawn
// from the simulated world's tap model (sim/world/taps.h) with the antenna model's phases: the
// first path at taps 3-4, a direction anywhere on the sphere, seeded noise, and in one case of
// four no line of sight (the first path attenuated). The label is zone k for line of sight in
// field-of-view region k (1-5), zone 6 for region 6 or no line of sight. Everything is seeded
// and runs on one thread in a fixed order, so a run's bytes depend only on its inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NNParams.h"
#include "platform/device_type.h"

namespace fov {

inline constexpr int kProgramVersion = 1;
inline constexpr double kInSightShare = 0.75;

// The field-of-view region (1-6) of a direction, as the tracking set finds it: phi in [0, 360),
// theta in [0, 180] degrees; -1 for a device type without regions.
int region(platform::DeviceType device, double phiDeg, double thetaDeg);
// Zone 1-6 as the label says.
int zoneLabel(platform::DeviceType device, double phiDeg, double thetaDeg, bool inSight);

struct Sample {
    std::vector<double> features; // the network's 42 inputs
    int zone = 6;                 // 1-6
    bool inSight = true;
    double thetaDeg = 0;
    double phiDeg = 0;
};

// Draws `first` to `first + count - 1` of the seed's sequence, less the few whose features are
// not all finite.
std::vector<Sample> drawSamples(platform::DeviceType device, uint64_t seed, size_t count, size_t first = 0);

struct Options {
    uint64_t seed = 1;
    size_t epochs = 30;
    size_t batchSize = 128;
    double learningRate = 0.003;
};

lumo::NNParams train(const std::vector<Sample> &samples, const Options &options);

// The share of samples whose most probable zone is their label.
double accuracy(const lumo::NNParams &params, const std::vector<Sample> &samples);

struct UnitInfo {
    std::string device; // W301, M521 or M531
    uint64_t seed = 0;  // training
    uint64_t heldOutSeed = 0;
    size_t trainingSamples = 0;
    size_t heldOutSamples = 0;
    size_t epochs = 0;
    double heldOutAccuracy = 0;
};

// The generated unit that defines kNNConstants<device>.
std::string nnParamsUnit(const lumo::NNParams &params, const UnitInfo &info);

} // namespace fov
