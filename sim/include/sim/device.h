// The simulated device as the daemon finds it: a state root laid out as on the device (the
// booter library, the firmware file, the daemon's state folder, the log folder), the chip behind the "lumo"
// driver service, the supervisor behind "lumo-supervisor", and the world that moves them, started
// from a scenario. One per process: the registry's chip is the booter's.
//
// Every platform source the scenario describes is installed by `installPlatformSources`; a new
// simulated source (telephony, coexistence, motion, Bluetooth, airplane mode, accessories,
// location) is added there, fed from its scenario section, and owned here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/location.h"
#include "platform/telephony.h"
#include "sim/bluetooth_source.h"
#include "sim/chip.h"
#include "sim/coex_manager.h"
#include "sim/scenario.h"
#include "sim/supervisor.h"
#include "sim/system_settings_source.h"
#include "sim/world.h"

namespace sim {

class Device {
public:
    // Paths under the state root (OSTRAND_ROOT).
    static constexpr const char *kBooterPath = "/usr/lib/libLumoBooter.so";
    static constexpr const char *kFirmwarePath = "/lib/firmware/Lumo/kfrm.bin";
    static constexpr const char *kStateFolder = "/var/db/ostrand";
    // The system's log folder, where crash-log runs stage their dump directories.
    static constexpr const char *kLogFolder = "/var/log";

    struct Options {
        // The scenario given, else the one in this file, else the built-in default.
        std::optional<Scenario> scenario;
        std::optional<std::string> scenarioPath;
        // The booter library the layout links to; empty: the one built beside this library.
        std::string booterPath;
        Chip::Options chip;
    };

    // Throws ScenarioError for a scenario it cannot read, std::runtime_error when the layout
    // cannot be made or another device still runs in this process.
    static std::shared_ptr<Device> start(Options options);
    static std::shared_ptr<Device> start() { return start(Options{}); }

    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const Scenario &scenario() const { return fWorld->scenario(); }
    const std::shared_ptr<Chip> &chip() const { return fChip; }
    const std::shared_ptr<Supervisor> &supervisor() const { return fSupervisor; }
    const std::shared_ptr<World> &world() const { return fWorld; }
    const std::shared_ptr<CoexManager> &coexManager() const { return fCoex; }
    const std::shared_ptr<BluetoothSource> &bluetooth() const { return fBluetooth; }

    // libLumoBooter.so beside the library that holds this code.
    static std::string builtBooterPath();

private:
    Device() = default;
    static void layOutStateRoot(const std::string &booterPath);
    void installPlatformSources();
    void removePlatformSources();

    std::shared_ptr<Chip> fChip;
    std::shared_ptr<Supervisor> fSupervisor;
    std::shared_ptr<World> fWorld;
    std::shared_ptr<CoexManager> fCoex;
    std::shared_ptr<BluetoothSource> fBluetooth;
    std::shared_ptr<SystemSettingsSource> fSettings;
    std::shared_ptr<platform::telephony::Service> fTelephony;
    std::shared_ptr<platform::location::Service> fLocation;
};

} // namespace sim
