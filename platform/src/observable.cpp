/*
 * Keeps observers registered by key and tells the matching ones about a change. Registrations hold
 * weak references, so registering does not keep an observer alive.
 */
#include "platform/observable.h"

#include <algorithm>

namespace platform {

void PropertyObservers::add(const std::shared_ptr<PropertyObserver> &observer, const std::string &key) {
    if (!observer) {
        return;
    }
    std::lock_guard lock(fMutex);
    fRegistrations.push_back({key, observer, observer.get()});
}

// Drops only the first match, so an observer added twice for a key needs two removals. The raw
// pointer is compared but not dereferenced.
void PropertyObservers::remove(const PropertyObserver *observer, const std::string &key) {
    std::lock_guard lock(fMutex);
    auto it = std::find_if(fRegistrations.begin(), fRegistrations.end(),
                           [&](const Registration &r) { return r.identity == observer && r.key == key; });
    if (it != fRegistrations.end()) {
        fRegistrations.erase(it);
    }
}

void PropertyObservers::notify(const std::string &key, const ObservableObject &object) const {
    std::vector<std::shared_ptr<PropertyObserver>> targets;
    {
        std::lock_guard lock(fMutex);
        for (const auto &r : fRegistrations) {
            if (r.key == key) {
                if (auto observer = r.observer.lock()) {
                    targets.push_back(std::move(observer));
                }
            }
        }
    }
    // Called without the lock, so a callback may add or remove observers without deadlocking. The
    // strong references keep each target alive until its turn.
    for (const auto &observer : targets) {
        observer->observeValueForKeyPath(key, object);
    }
}

} // namespace platform
