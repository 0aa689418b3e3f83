#pragma once
// A per-key subscription to the changes of an observable object (the debug settings, or any
// other object that announces changes of named properties). Each key has one callback, run on
// the subscriber's queue, synchronously with the change: the change's thread waits for it.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "GVDebugSettings.h"
#include "platform/dispatch.h"
#include "platform/observable.h"

class GVSettingsObserver : public GVSettingsObserving,
                           public platform::PropertyObserver,
                           public std::enable_shared_from_this<GVSettingsObserver> {
public:
    // Without a queue, callbacks run on the thread that made the change.
    static std::shared_ptr<GVSettingsObserver> create(std::shared_ptr<platform::ObservableObject> settings,
                                                      std::shared_ptr<platform::DispatchQueue> queue);
    ~GVSettingsObserver() override;

    // Replaces the key's callback if it has one (the key stays observed once). With
    // observeImmediately the callback is also called once at once: posted to the queue, or
    // called before returning without one. An empty key or callback is refused with an error line.
    void startObserving(const std::string &key, bool observeImmediately, Callback callback) override;
    // A notification already under way may still deliver once after this returns.
    void stopObserving(const std::string &key) override;

    void observeValueForKeyPath(const std::string &key, const platform::ObservableObject &object) override;

    const std::shared_ptr<platform::ObservableObject> &settings() const { return fSettings; }

private:
    GVSettingsObserver(std::shared_ptr<platform::ObservableObject> settings,
                       std::shared_ptr<platform::DispatchQueue> queue);

    const std::shared_ptr<platform::ObservableObject> fSettings;
    const std::shared_ptr<platform::DispatchQueue> fQueue;
    std::mutex fMutex;
    std::map<std::string, Callback> settingsSubscriptions;
};
