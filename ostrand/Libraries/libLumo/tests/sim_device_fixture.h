// The simulated device as the daemon finds it under a fresh state root: the booter library at
// <root>/usr/lib/libLumoBooter.so (a link to the built one), the firmware at
// <root>/lib/firmware/Lumo/kfrm.bin, <root>/var/db/ostrand/ (0700) and the staging folder
// <root>/var/log/ of crash-log runs; the chip and its supervisor.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "sim/chip.h"
#include "sim/supervisor.h"

namespace lumotest {

class SimDevice {
public:
    explicit SimDevice(sim::Chip::Options options = {}) {
        namespace fs = std::filesystem;
        const fs::path booter = platform::resolvePath("/usr/lib/libLumoBooter.so");
        fs::create_directories(booter.parent_path());
        fs::create_symlink(SIM_BOOTER_PATH, booter);
        const fs::path firmware = platform::resolvePath("/lib/firmware/Lumo/kfrm.bin");
        fs::create_directories(firmware.parent_path());
        std::ofstream(firmware, std::ios::binary) << "simulated firmware image";
        const std::string db = platform::resolvePath("/var/db/ostrand");
        fs::create_directories(db);
        ::chmod(db.c_str(), 0700);
        fs::create_directories(platform::resolvePath("/var/log"));
        chip = sim::Chip::create(options);
        supervisor = sim::Supervisor::create(chip);
    }

    platform::testing::TempStateRoot root;
    std::shared_ptr<sim::Chip> chip;
    std::shared_ptr<sim::Supervisor> supervisor;
};

} // namespace lumotest
