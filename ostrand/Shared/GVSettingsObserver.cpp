/*
 * Connects callbacks to an observable object, one per key. startObserving records the callback and
 * registers this object with the settings; a change then arrives in observeValueForKeyPath, which
 * looks the callback up and runs it on the queue, or directly without one. The mutex guards the
 * subscription map and is released before a callback is run or queued.
 */
#include "GVSettingsObserver.h"

#include "LumoLog.h"

std::shared_ptr<GVSettingsObserver> GVSettingsObserver::create(std::shared_ptr<platform::ObservableObject> settings,
                                                               std::shared_ptr<platform::DispatchQueue> queue) {
    // The constructor is private, which rules out make_shared; the shared pointer made here is
    // what shared_from_this in startObserving relies on.
    return std::shared_ptr<GVSettingsObserver>(new GVSettingsObserver(std::move(settings), std::move(queue)));
}

GVSettingsObserver::GVSettingsObserver(std::shared_ptr<platform::ObservableObject> settings,
                                       std::shared_ptr<platform::DispatchQueue> queue)
    : fSettings(std::move(settings)), fQueue(std::move(queue)) {}

GVSettingsObserver::~GVSettingsObserver() {
    for (const auto &entry : settingsSubscriptions) {
        fSettings->removeObserver(this, entry.first);
    }
}

void GVSettingsObserver::startObserving(const std::string &key, bool observeImmediately, Callback callback) {
    if (key.empty() || !callback) {
        lumo::generalLog().error("Failed to observe default. defaultName or callback is nil");
        return;
    }
    {
        std::lock_guard lock(fMutex);
        auto [it, added] = settingsSubscriptions.insert_or_assign(key, callback);
        (void)it;
        // Registering again for a replaced callback could deliver each change twice.
        if (added) {
            fSettings->addObserver(shared_from_this(), key);
        }
    }
    if (observeImmediately) {
        if (fQueue) {
            fQueue->async([callback, key] { callback(key); });
        } else {
            callback(key);
        }
    }
}

void GVSettingsObserver::stopObserving(const std::string &key) {
    std::lock_guard lock(fMutex);
    if (settingsSubscriptions.erase(key) > 0) {
        fSettings->removeObserver(this, key);
    }
}

void GVSettingsObserver::observeValueForKeyPath(const std::string &key, const platform::ObservableObject &) {
    Callback callback;
    {
        std::lock_guard lock(fMutex);
        auto it = settingsSubscriptions.find(key);
        if (it != settingsSubscriptions.end()) {
            // The callback is copied so that it can run unlocked and may itself call
            // startObserving or stopObserving, which take the same mutex.
            callback = it->second;
        }
    }
    if (!callback) {
        lumo::generalLog().error("No subscription for user default change: %@", key);
        fSettings->removeObserver(this, key);
        return;
    }
    if (fQueue) {
        // Capturing by reference works only because sync waits for the block; the async call in
        // startObserving has to copy.
        fQueue->sync([&] { callback(key); });
    } else {
        callback(key);
    }
}
