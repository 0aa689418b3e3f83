// The simulated device's system settings that the scenario switches: airplane mode, written to the
// radio preferences as the settings application would, and battery cases attached to and
// detached from the process's accessory registry, each at its scenario time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_type.h"
#include "platform/dispatch.h"
#include "sim/scenario.h"

namespace sim {

class SystemSettingsSource : public std::enable_shared_from_this<SystemSettingsSource> {
public:
    static constexpr const char *kRadioPreferencesSuite = "com.quenta.radios";
    static constexpr const char *kAirplaneModeKey = "AirplaneMode";

    // `deviceType` names the case model of an entry without one.
    static std::shared_ptr<SystemSettingsSource> create(std::vector<Switch> airplaneMode,
                                                        std::vector<BatteryCaseEntry> batteryCase,
                                                        platform::DeviceType deviceType);
    ~SystemSettingsSource();
    SystemSettingsSource(const SystemSettingsSource &) = delete;
    SystemSettingsSource &operator=(const SystemSettingsSource &) = delete;

    // Scenario time 0 is now.
    void start();
    // Entries not applied yet are dropped; the cases this source attached are detached.
    void stop();

private:
    SystemSettingsSource(std::vector<Switch> airplaneMode, std::vector<BatteryCaseEntry> batteryCase,
                         platform::DeviceType deviceType);
    void applyAirplaneMode(size_t index, uint64_t generation);
    void applyBatteryCase(size_t index, uint64_t generation);
    void detachAllLocked();

    const std::vector<Switch> fAirplaneMode;
    const std::vector<BatteryCaseEntry> fBatteryCase;
    const platform::DeviceType fDeviceType;
    const std::shared_ptr<platform::DispatchQueue> fQueue;

    std::mutex fMutex;
    uint64_t fGeneration = 0;
    std::vector<uint32_t> fAttached; // connection IDs, in attach order
};

} // namespace sim
