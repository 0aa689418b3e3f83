// The daemon's own calibration data for the device types the measurement engine knows (0 W301,
// 1 M52, 2 M53): per device type the reverse tables of channels 5 and 9 and the field-of-view
// network's parameters, each in a process-wide slot that hands its content over once, and the
// network's tap weights. The constants are generated (tools/ostrand-aoa-tables,
// tools/ostrand-train-fov), one unit per device type and kind of data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "LumoReverseLUT.h"
#include "NNParams.h"

namespace lumo::builtin {

// "W301", "M52" or "M53"; null for a device type without built-in data.
const char *deviceName(int deviceType);

// The slot's table (channel index 0 channel 5, 1 channel 9), empty once taken and for other
// device types or indices.
std::unique_ptr<ReverseLUT> takeReverseLUT(int deviceType, size_t channelIndex);
// The slot's parameters, empty once taken and for other device types.
std::unique_ptr<NNParams> takeNNParams(int deviceType);
// The weights of taps 0 to 4, read as often as wanted; empty for other device types.
std::vector<double> tapWeights(int deviceType);

// The generated constants.
extern const int16_t kReverseLUTCellsW301[kNumOfChannels][kReverseLUTCellsPerChannel][2];
extern const int16_t kReverseLUTCellsM521[kNumOfChannels][kReverseLUTCellsPerChannel][2];
extern const int16_t kReverseLUTCellsM531[kNumOfChannels][kReverseLUTCellsPerChannel][2];

struct NNConstants {
    float l1Weights[kLayer_1_Size][kLayer_0_Size];
    float l1Biases[kLayer_1_Size];
    float b1Mean[kLayer_1_Size];
    float b1Variance[kLayer_1_Size];
    float b1Beta[kLayer_1_Size];
    float b1Gamma[kLayer_1_Size];
    double b1Epsilon;
    float l2Weights[kLayer_2_Size][kLayer_1_Size];
    float l2Biases[kLayer_2_Size];
    float b2Mean[kLayer_2_Size];
    float b2Variance[kLayer_2_Size];
    float b2Beta[kLayer_2_Size];
    float b2Gamma[kLayer_2_Size];
    double b2Epsilon;
    float l3Weights[kLayer_3_Size][kLayer_2_Size];
    float l3Biases[kLayer_3_Size];
    float b3Mean[kLayer_3_Size];
    float b3Variance[kLayer_3_Size];
    float b3Beta[kLayer_3_Size];
    float b3Gamma[kLayer_3_Size];
    double b3Epsilon;
    float l4Weights[kOuputLayerSize][kLayer_3_Size];
    float l4Biases[kOuputLayerSize];
};

extern const NNConstants kNNConstantsW301;
extern const NNConstants kNNConstantsM521;
extern const NNConstants kNNConstantsM531;

// The record the constants stand for.
NNParams nnParamsFromConstants(const NNConstants &constants);

} // namespace lumo::builtin
