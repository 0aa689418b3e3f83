/*
 * Replays two timed lists, airplane mode switches and battery case changes, into the platform's
 * preferences and accessory registry. start() posts one delayed block per entry on the source's
 * own queue, and the block carries an index and the generation it was posted under. When it runs,
 * the apply method compares that number with fGeneration under fMutex and drops out if start() or
 * stop() has moved it on. fAttached holds the connection ids attached here, so that a detach entry
 * or stop() can remove them.
 */
#include "sim/system_settings_source.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/accessories.h"
#include "platform/log.h"
#include "platform/preferences.h"

namespace sim {

namespace {

const platform::log::Channel &channel() {
    static const auto *instance =
        new platform::log::Channel("com.quenta.ostrand.sim", "settings"); // never destroyed: queues log at exit
    return *instance;
}

// Negative times count as zero: -2 runs at once, 0.25 waits 250,000,000 ns.
platform::Nanoseconds delayOf(double seconds) {
    return std::chrono::duration_cast<platform::Nanoseconds>(std::chrono::duration<double>(std::max(seconds, 0.0)));
}

} // namespace

// Hands out a shared_ptr because start() relies on weak_from_this(), which is empty for an object
// no shared_ptr owns.
std::shared_ptr<SystemSettingsSource> SystemSettingsSource::create(std::vector<Switch> airplaneMode,
                                                                   std::vector<BatteryCaseEntry> batteryCase,
                                                                   platform::DeviceType deviceType) {
    return std::shared_ptr<SystemSettingsSource>(
        new SystemSettingsSource(std::move(airplaneMode), std::move(batteryCase), deviceType));
}

SystemSettingsSource::SystemSettingsSource(std::vector<Switch> airplaneMode, std::vector<BatteryCaseEntry> batteryCase,
                                           platform::DeviceType deviceType)
    : fAirplaneMode(std::move(airplaneMode)), fBatteryCase(std::move(batteryCase)), fDeviceType(deviceType),
      fQueue(platform::DispatchQueue::create("com.quenta.ostrand.sim.settings")) {}

SystemSettingsSource::~SystemSettingsSource() { stop(); }

void SystemSettingsSource::start() {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // A second start() makes the blocks of the first stale, so entries are not applied twice.
        generation = ++fGeneration;
    }
    const std::weak_ptr<SystemSettingsSource> weak = weak_from_this();
    for (size_t i = 0; i < fAirplaneMode.size(); ++i) {
        fQueue->after(delayOf(fAirplaneMode[i].time), [weak, i, generation] {
            if (auto self = weak.lock()) {
                self->applyAirplaneMode(i, generation);
            }
        });
    }
    for (size_t i = 0; i < fBatteryCase.size(); ++i) {
        fQueue->after(delayOf(fBatteryCase[i].time), [weak, i, generation] {
            if (auto self = weak.lock()) {
                self->applyBatteryCase(i, generation);
            }
        });
    }
}

// Taking the lock lets an apply method in progress finish first, so an accessory it has just
// attached is detached too. The airplane mode last written stays as it is.
void SystemSettingsSource::stop() {
    std::lock_guard<std::mutex> lock(fMutex);
    ++fGeneration;
    detachAllLocked();
}

// The caller holds fMutex.
void SystemSettingsSource::detachAllLocked() {
    const auto registry = platform::AccessoryRegistry::shared();
    for (const uint32_t id : fAttached) {
        registry->detach(id);
    }
    fAttached.clear();
}

void SystemSettingsSource::applyAirplaneMode(size_t index, uint64_t generation) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (generation != fGeneration) {
        return;
    }
    const bool on = fAirplaneMode[index].on;
    const auto suite = platform::Preferences::suite(kRadioPreferencesSuite);
    if (!suite || !suite->setValue(kAirplaneModeKey, platform::Value(on))) {
        channel().error("cannot write airplane mode %s", on ? "on" : "off");
        return;
    }
    channel().info("airplane mode %s", on ? "on" : "off");
}

void SystemSettingsSource::applyBatteryCase(size_t index, uint64_t generation) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (generation != fGeneration) {
        return;
    }
    const BatteryCaseEntry &entry = fBatteryCase[index];
    // An entry without a model takes the one for the device type, which may also be absent; attach
    // and detach then both work with an empty model.
    const std::optional<std::string> model = entry.model ? entry.model : platform::batteryCaseModelNumber(fDeviceType);
    const auto registry = platform::AccessoryRegistry::shared();
    if (entry.attached) {
        fAttached.push_back(registry->attach(model));
        channel().info("battery case %s attached", model.value_or("without a model number").c_str());
        return;
    }
    // The one attached last with that model, as a user takes off the case they put on.
    const auto connected = registry->connectedAccessories();
    // Walks from the newest id back, skipping ids that are no longer connected or have another
    // model. With ids 4, 7, 9 attached and 9 of another model, 7 goes.
    for (auto it = fAttached.rbegin(); it != fAttached.rend(); ++it) {
        const auto match = std::find_if(connected.begin(), connected.end(), [&](const platform::Accessory &a) {
            return a.connectionID == *it && a.modelNumber == model;
        });
        if (match != connected.end()) {
            registry->detach(*it);
            // The base() of a reverse iterator points one element past it, hence the step: with it
            // at 7 in 4, 7, 9, it.base() is 9 and std::next(it).base() is 7.
            fAttached.erase(std::next(it).base());
            channel().info("battery case %s detached", model.value_or("without a model number").c_str());
            return;
        }
    }
    channel().notice("no battery case %s to detach", model.value_or("without a model number").c_str());
}

} // namespace sim
