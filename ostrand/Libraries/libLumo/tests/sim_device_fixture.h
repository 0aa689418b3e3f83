// The simulated device under a fresh state root of its own, started with the built booter.
#pragma once

#include <memory>

#include "platform/testing/temp_root.h"
#include "sim/device.h"

namespace lumotest {

class SimDevice {
public:
    explicit SimDevice(sim::Chip::Options chipOptions = {}) {
        sim::Device::Options options;
        options.booterPath = SIM_BOOTER_PATH;
        options.chip = chipOptions;
        device = sim::Device::start(options);
        chip = device->chip();
        supervisor = device->supervisor();
    }

    platform::testing::TempStateRoot root;
    std::shared_ptr<sim::Device> device;
    std::shared_ptr<sim::Chip> chip;
    std::shared_ptr<sim::Supervisor> supervisor;
};

} // namespace lumotest
