// Property-change observation: an object announces changes of its named properties to the
// observers registered for each name. A notification carries the name only; the observer reads
// the new value itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class ObservableObject;

class PropertyObserver {
public:
    virtual ~PropertyObserver() = default;
    // Runs on the thread that made the change, after the change.
    virtual void observeValueForKeyPath(const std::string &key, const ObservableObject &object) = 0;
};

class ObservableObject {
public:
    virtual ~ObservableObject() = default;
    // Begins observation of the key. The observer is held weakly: one that has gone away is
    // skipped. Each registration is one notification per change.
    virtual void addObserver(const std::shared_ptr<PropertyObserver> &observer, const std::string &key) = 0;
    // Ends one registration of the observer for the key; none is left alone.
    virtual void removeObserver(const PropertyObserver *observer, const std::string &key) = 0;
};

// The bookkeeping an observable object needs. Notification takes a snapshot under the lock and
// calls the observers outside it, so an observer may add or remove registrations meanwhile.
class PropertyObservers {
public:
    void add(const std::shared_ptr<PropertyObserver> &observer, const std::string &key);
    void remove(const PropertyObserver *observer, const std::string &key);
    void notify(const std::string &key, const ObservableObject &object) const;

private:
    struct Registration {
        std::string key;
        std::weak_ptr<PropertyObserver> observer;
        const PropertyObserver *identity;
    };
    mutable std::mutex fMutex;
    std::vector<Registration> fRegistrations;
};

} // namespace platform
