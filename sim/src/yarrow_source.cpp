/*
 * Plays the scenario's location fixes to the delegates of location managers and keeps one
 * authorization status per client identity. createManager() makes a manager and reports the
 * current status to its delegate. Once started, a manager sends the latest fix already due, then
 * runs a chain of timers, one fix at a time. Timers and posted fixes carry the generation of the
 * start they belong to and lapse when it is over. Delegate calls are posted to the queue the
 * client passed in.
 */
#include "sim/yarrow_source.h"

#include <cmath>

#include "platform/clock.h"

namespace sim {

using platform::yarrow::Fix;
using platform::yarrow::ManagerDelegate;

// Holds the service, the world and the delegate weakly, so a manager kept by its client does not
// prolong their lives; calls that need one that is gone do nothing.
class SimulatedYarrow::Manager : public platform::yarrow::Manager, public std::enable_shared_from_this<Manager> {
public:
    Manager(std::weak_ptr<SimulatedYarrow> service, std::weak_ptr<const World> world, std::string identity,
            std::weak_ptr<ManagerDelegate> delegate, std::shared_ptr<platform::DispatchQueue> queue)
        : fService(std::move(service)), fWorld(std::move(world)), fIdentity(std::move(identity)),
          fDelegate(std::move(delegate)), fQueue(std::move(queue)) {}

    const std::string &identity() const { return fIdentity; }

    // Goes through the service because managers with the same identity share one answer.
    void requestWhenInUseAuthorization() override {
        if (auto service = fService.lock()) {
            service->requestAuthorization(fIdentity);
        }
    }
    void setDesiredAccuracy(double metres) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fAccuracy = metres;
    }
    double desiredAccuracy() const override {
        std::lock_guard<std::mutex> lock(fMutex);
        return fAccuracy;
    }
    void setGroundAltitudeEnabled(bool enabled) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fGround = enabled;
    }
    // A start while already updating is ignored, as it would set up a second chain of timers.
    void startUpdatingLocation() override {
        uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            if (fUpdating) {
                return;
            }
            fUpdating = true;
            generation = ++fGeneration;
        }
        const auto world = fWorld.lock();
        if (!world) {
            return;
        }
        const auto &fixes = world->scenario().location.fixes;
        const double now = scenarioNow(*world);
        size_t next = 0;
        // Counts the fixes already due and relies on ascending times, since it stops at the first
        // later one. With fixes at 0, 10 and 20 and the scenario at 12, next is 2: fix 1 is sent
        // at once and fix 2 is scheduled 8 seconds ahead.
        while (next < fixes.size() && fixes[next].time <= now) {
            ++next;
        }
        if (next > 0) {
            deliver(generation, next - 1);
        }
        scheduleFrom(generation, next);
    }
    void stopUpdatingLocation() override {
        std::lock_guard<std::mutex> lock(fMutex);
        fUpdating = false;
        // Without the new number, a timer left from before the stop would pass isCurrent() after a
        // quick restart.
        ++fGeneration;
    }

    // Captures the delegate and not the manager, so the status still arrives if the manager is
    // released before the block runs.
    void reportAuthorization(int status) {
        fQueue->async([delegate = fDelegate, status] {
            if (auto d = delegate.lock()) {
                d->locationManagerDidChangeAuthorizationStatus(status);
            }
        });
    }

private:
    // The flag alone is not enough: start, stop, start gives generations 1, 2, 3, and a timer from
    // 1 must fail although fUpdating is true again.
    bool isCurrent(uint64_t generation) const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fUpdating && fGeneration == generation;
    }

    static double scenarioNow(const World &world) { return world.scenarioTimeAt(platform::clock::continuousTicks()); }

    // Keeps one timer pending and ends after the last fix. The delay is worked out afresh from the
    // clock for each fix, so a late timer does not push back the ones after it.
    void scheduleFrom(uint64_t generation, size_t index) {
        const auto world = fWorld.lock();
        if (!world || index >= world->scenario().location.fixes.size()) {
            return;
        }
        const double delay = std::max(0.0, world->scenario().location.fixes[index].time - scenarioNow(*world));
        // Rounds up so that the timer does not fire before the fix is due; a fraction of a
        // nanosecond becomes 1, not 0.
        fQueue->after(platform::Nanoseconds(static_cast<int64_t>(std::ceil(delay * 1e9))),
                      [weak = weak_from_this(), generation, index] {
                          auto self = weak.lock();
                          if (self && self->isCurrent(generation)) {
                              self->deliver(generation, index);
                              self->scheduleFrom(generation, index + 1);
                          }
                      });
    }

    // Posts the fix to the delegate while the updates it belongs to still run.
    void deliver(uint64_t generation, size_t index) {
        const auto world = fWorld.lock();
        if (!world) {
            return;
        }
        // Both callers pass an index below the number of fixes; at() would throw otherwise.
        const LocationFix &entry = world->scenario().location.fixes.at(index);
        Fix fix;
        fix.latitude = entry.latitude;
        fix.longitude = entry.longitude;
        fix.horizontalAccuracy = entry.horizontalAccuracyM;
        fix.altitude = entry.altitudeM.value_or(0);
        // Without a vertical accuracy, an entry with an altitude borrows the horizontal one, say 5
        // m, and an entry with no altitude gets -1 next to the altitude of 0 filled in above.
        fix.verticalAccuracy = entry.verticalAccuracyM.value_or(entry.altitudeM ? entry.horizontalAccuracyM : -1);
        fix.fixType = entry.fixType;
        const double age = scenarioNow(*world) - entry.time;
        // Dates the fix back to when it was due: one for time 10 sent at 12 is stamped two seconds
        // ago. The clamp keeps the stamp from lying in the future.
        fix.timestamp = platform::Date{platform::Date::now().secondsSinceReferenceDate - std::max(0.0, age)};
        {
            std::lock_guard<std::mutex> lock(fMutex);
            if (fGround && entry.groundAltitudeM) {
                fix.groundAltitude = platform::yarrow::GroundAltitude{*entry.groundAltitudeM, entry.groundUncertaintyM};
            }
        }
        fQueue->async([weak = weak_from_this(), generation, fix] {
            auto self = weak.lock();
            // Checked again here because updates may stop between the post and this block.
            // isCurrent() has released the lock before the delegate is called, so the delegate may
            // stop the updates from its callback.
            if (!self || !self->isCurrent(generation)) {
                return;
            }
            if (auto d = self->fDelegate.lock()) {
                d->locationManagerDidUpdateLocations({fix});
            }
        });
    }

    const std::weak_ptr<SimulatedYarrow> fService;
    const std::weak_ptr<const World> fWorld;
    const std::string fIdentity;
    const std::weak_ptr<ManagerDelegate> fDelegate;
    const std::shared_ptr<platform::DispatchQueue> fQueue;
    mutable std::mutex fMutex;
    // Stored and read back; the fixes sent do not depend on it.
    double fAccuracy = platform::yarrow::kAccuracyBest;
    bool fGround = false;
    bool fUpdating = false;
    uint64_t fGeneration = 0;
};

std::shared_ptr<SimulatedYarrow> SimulatedYarrow::create(std::weak_ptr<const World> world) {
    return std::shared_ptr<SimulatedYarrow>(new SimulatedYarrow(std::move(world)));
}

std::shared_ptr<platform::yarrow::Manager>
SimulatedYarrow::createManager(const std::string &effectiveBundleIdentifier, std::weak_ptr<ManagerDelegate> delegate,
                               std::shared_ptr<platform::DispatchQueue> queue) {
    if (!queue || !fWorld.lock()) {
        return nullptr;
    }
    auto manager = std::make_shared<Manager>(weak_from_this(), fWorld, effectiveBundleIdentifier, std::move(delegate),
                                             std::move(queue));
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Drops managers their clients have released, so the list does not grow with them.
        std::erase_if(fManagers, [](const std::weak_ptr<Manager> &m) { return m.expired(); });
        fManagers.push_back(manager);
    }
    // Must stay outside the block above: authorization() locks fMutex, which is not recursive.
    manager->reportAuthorization(authorization(effectiveBundleIdentifier));
    return manager;
}

// An answer stored by requestAuthorization() wins over the scenario's status, which applies to
// identities that have none.
int SimulatedYarrow::authorization(const std::string &identity) const {
    std::lock_guard<std::mutex> lock(fMutex);
    if (auto it = fAuthorizations.find(identity); it != fAuthorizations.end()) {
        return it->second;
    }
    const auto world = fWorld.lock();
    return world ? world->scenario().location.authorization : platform::yarrow::kAuthorizationNotDetermined;
}

// Grants when-in-use at once, but just from the undetermined state, so a status the scenario has
// already decided stands.
void SimulatedYarrow::requestAuthorization(const std::string &identity) {
    if (authorization(identity) != platform::yarrow::kAuthorizationNotDetermined) {
        return;
    }
    // Collects strong pointers under the lock and reports after releasing it, which keeps these
    // managers alive until they are told. Managers with another identity hear nothing.
    std::vector<std::shared_ptr<Manager>> managers;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fAuthorizations[identity] = platform::yarrow::kAuthorizationWhenInUse;
        for (const auto &weak : fManagers) {
            if (auto m = weak.lock(); m && m->identity() == identity) {
                managers.push_back(m);
            }
        }
    }
    for (const auto &m : managers) {
        m->reportAuthorization(platform::yarrow::kAuthorizationWhenInUse);
    }
}

} // namespace sim
