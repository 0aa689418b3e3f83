/*
 * Converts the generated int16 cell arrays into one ReverseLUT per channel and gives each away
 * once. The first request for a device type builds both of its channels into a static;
 * takeReverseLUT then moves a single table out under a mutex, leaving that channel's slot null and
 * the other channel's as it was. Tap weights are copied instead, so they do not run out.
 */
#include "BuiltInTables.h"

#include <mutex>

#include "NeuralNetworkCore.h"
#include "ReverseLUTFile.h"

namespace lumo::builtin {

namespace {

using Cells = int16_t[kNumOfChannels][kReverseLUTCellsPerChannel][2];

struct ReverseLUTSlots {
    std::unique_ptr<ReverseLUT> tables[kNumOfChannels];
};

ReverseLUTSlots makeReverseLUTSlots(const Cells &cells) {
    ReverseLUTSlots slots;
    for (size_t c = 0; c < kNumOfChannels; ++c) {
        // Scratch in the cells' file order, 4,107 per channel; the table is returned by value
        // before it goes.
        std::vector<ReverseLUTCell> linear(kReverseLUTCellsPerChannel);
        for (size_t i = 0; i < linear.size(); ++i) {
            linear[i] = {cells[c][i][0], cells[c][i][1]};
        }
        slots.tables[c] = std::make_unique<ReverseLUT>(reverseLUTFromLinearArray(linear.data()));
    }
    return slots;
}

// Built on first use; each table is handed over once.
ReverseLUTSlots *reverseLUTSlots(int deviceType) {
    switch (deviceType) {
    case 0: {
        static ReverseLUTSlots slots = makeReverseLUTSlots(kReverseLUTCellsW301);
        return &slots;
    }
    case 1: {
        static ReverseLUTSlots slots = makeReverseLUTSlots(kReverseLUTCellsM521);
        return &slots;
    }
    case 2: {
        static ReverseLUTSlots slots = makeReverseLUTSlots(kReverseLUTCellsM531);
        return &slots;
    }
    default:
        return nullptr;
    }
}

std::mutex gTakeMutex;

} // namespace

const char *deviceName(int deviceType) {
    switch (deviceType) {
    case 0:
        return "W301";
    case 1:
        return "M52";
    case 2:
        return "M53";
    default:
        return nullptr;
    }
}

std::unique_ptr<ReverseLUT> takeReverseLUT(int deviceType, size_t channelIndex) {
    ReverseLUTSlots *slots = reverseLUTSlots(deviceType);
    // The index is checked before it reaches the array, so an index of 2 yields an empty pointer.
    if (slots == nullptr || channelIndex >= kNumOfChannels) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(gTakeMutex);
    return std::move(slots->tables[channelIndex]);
}

std::vector<double> tapWeights(int deviceType) {
    // A null name marks an unknown type; the known types share one set of weights.
    if (deviceName(deviceType) == nullptr) {
        return {};
    }
    return {kBuiltInTapWeights.begin(), kBuiltInTapWeights.end()};
}

} // namespace lumo::builtin
