/*
 * Keeps debug values in a dictionary under a mutex and tells a key's observers when a value is
 * set. The typed getters go through valueForKey, which copies the value out under the lock, so
 * they convert or check it after the lock is released. The mutex covers only the dictionary;
 * observer registration and notification go to fObservers without it.
 */
#include "GVGlobalDebugSettings.h"

std::shared_ptr<GVGlobalDebugSettings> GVGlobalDebugSettings::sharedSettings() {
    // Never destroyed: providers' queues may still read it at exit.
    static const auto *shared = new std::shared_ptr<GVGlobalDebugSettings>(std::make_shared<GVGlobalDebugSettings>());
    return *shared;
}

void GVGlobalDebugSettings::setObject(const platform::Value &value, const std::string &key) {
    {
        std::lock_guard lock(fMutex);
        dict[key] = value;
    }
    // Must stay outside the locked block: an observer that reads the store here would otherwise
    // block on the mutex its own thread holds. As the lock is free, it may also read a value newer
    // than the one that caused the call.
    fObservers.notify(key, *this);
}

void GVGlobalDebugSettings::removeObjectForKey(const std::string &key) {
    std::lock_guard lock(fMutex);
    dict.erase(key);
}

std::optional<platform::Value> GVGlobalDebugSettings::valueForKey(const std::string &key) const {
    std::lock_guard lock(fMutex);
    auto it = dict.find(key);
    if (it == dict.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool GVGlobalDebugSettings::boolForKey(const std::string &key) const {
    auto value = valueForKey(key);
    return value ? value->boolValue().value_or(false) : false;
}

int64_t GVGlobalDebugSettings::integerForKey(const std::string &key) const {
    auto value = valueForKey(key);
    return value ? value->int64Value().value_or(0) : 0;
}

std::optional<platform::Value> GVGlobalDebugSettings::objectForKey(const std::string &key,
                                                                   platform::Value::Kind kind) const {
    auto value = valueForKey(key);
    if (!value || value->kind() != kind) {
        return std::nullopt;
    }
    return value;
}

void GVGlobalDebugSettings::addObserver(const std::shared_ptr<platform::PropertyObserver> &observer,
                                        const std::string &key) {
    fObservers.add(observer, key);
}

void GVGlobalDebugSettings::removeObserver(const platform::PropertyObserver *observer, const std::string &key) {
    fObservers.remove(observer, key);
}
