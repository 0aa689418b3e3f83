// The system's configuration preferences: preference files that system services share (the radio
// settings among them), each opened as a handle that reads keys under the file's lock and calls
// back on a queue whenever the file changes. On Linux the file "<suite>.plist" is the preference
// suite of that name (platform::Preferences), its lock the suite's file lock, and its folder is
// watched with inotify, so a change by any writer (another process, ostrand-prefs, a rename over
// the file) is heard.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/value.h"

namespace platform {

class ConfigurationPreferences {
public:
    // Called once per change of the file, whatever changed.
    using Callback = std::function<void()>;

    struct Read {
        bool fileReadable = true;   // false: the file is present but holds no readable dictionary
        std::string error;          // why it cannot be read
        std::optional<Value> value; // the key's value; none when absent or unreadable
    };

    virtual ~ConfigurationPreferences() = default;

    // Registers the change callback (an empty one withdraws it); false when changes cannot be
    // followed.
    virtual bool setCallback(Callback callback) = 0;
    // Delivers the callbacks on the queue from now on; until then changes are dropped. False when
    // refused.
    virtual bool setDispatchQueue(std::shared_ptr<DispatchQueue> queue) = 0;
    // Picks up what other writers changed since the last read.
    virtual void synchronize() = 0;
    // The file's cross-process lock: lock waits for it, false when it cannot be taken.
    virtual bool lock() = 0;
    virtual void unlock() = 0;
    virtual Read getValue(const std::string &key) = 0;
};

class ConfigurationPreferencesService {
public:
    virtual ~ConfigurationPreferencesService() = default;

    // The process's service.
    static std::shared_ptr<ConfigurationPreferencesService> system();

    // A handle on the file, null when it cannot be opened. The client name says who opened it in
    // the service's logs.
    virtual std::unique_ptr<ConfigurationPreferences> create(const std::string &clientName,
                                                             const std::string &fileName) = 0;
};

} // namespace platform
