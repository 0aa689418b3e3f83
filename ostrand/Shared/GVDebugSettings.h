#pragma once
// The read side of the daemon's in-memory debug settings and the per-key change subscription.
// Components take these interfaces so that tests can hand them fakes; the process-wide store
// (`GVGlobalDebugSettings`) and the observer (`GVSettingsObserver`) implement them.

#include <platform/value.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Reads of the debug settings. None of them throws.
class GVDebugSettingsReader {
public:
    virtual ~GVDebugSettingsReader() = default;

    // The boolean value of a number stored under the key; false when nothing or something other
    // than a number is stored.
    virtual bool boolForKey(const std::string &key) const = 0;
    // The key's number as an integer; 0 when absent or not a number.
    virtual int64_t integerForKey(const std::string &key) const = 0;
    // The key's value only when it is of the given kind; nothing otherwise.
    virtual std::optional<platform::Value> objectForKey(const std::string &key, platform::Value::Kind kind) const = 0;
};

// A per-key subscription to an observable object's changes. The callback gets the key and runs on
// the observer's queue.
class GVSettingsObserving {
public:
    using Callback = std::function<void(const std::string &key)>;
    virtual ~GVSettingsObserving() = default;

    virtual void startObserving(const std::string &key, bool observeImmediately, Callback callback) = 0;
    virtual void stopObserving(const std::string &key) = 0;
};
