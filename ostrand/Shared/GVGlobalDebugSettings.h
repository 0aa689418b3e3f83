#pragma once
// The daemon's in-memory debug settings: one process-wide store that test and diagnostics tools
// write through the diagnostics service and components read or observe per key. Nothing is
// persisted; the store starts empty with every process.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "GVDebugSettings.h"
#include "platform/observable.h"
#include "platform/value.h"

// Read by the protobuf logger; no tool writes it.
inline constexpr const char *kGVProtobufLoggingEnabledKey = "ProtobufLoggingEnabled";

class GVGlobalDebugSettings : public GVDebugSettingsReader, public platform::ObservableObject {
public:
    // The process-wide store, created on first use.
    static std::shared_ptr<GVGlobalDebugSettings> sharedSettings();
    // A store of its own, for tests.
    GVGlobalDebugSettings() = default;

    // Stores the value, replacing any earlier one, then notifies every observer of the key on
    // the calling thread before returning. The store's lock is not held while they run.
    void setObject(const platform::Value &value, const std::string &key);
    // Removes the key without notifying anyone.
    void removeObjectForKey(const std::string &key);

    bool boolForKey(const std::string &key) const override;
    int64_t integerForKey(const std::string &key) const override;
    std::optional<platform::Value> objectForKey(const std::string &key, platform::Value::Kind kind) const override;

    void addObserver(const std::shared_ptr<platform::PropertyObserver> &observer, const std::string &key) override;
    void removeObserver(const platform::PropertyObserver *observer, const std::string &key) override;

private:
    std::optional<platform::Value> valueForKey(const std::string &key) const;

    mutable std::mutex fMutex;
    platform::Dictionary dict;
    platform::PropertyObservers fObservers;
};
