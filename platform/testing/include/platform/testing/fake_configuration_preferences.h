// Configuration preferences held in memory. A test sets the file's keys or makes it unreadable,
// announces a change, and can make each step refuse: opening, registering the callback,
// scheduling on a queue, taking the lock.
#pragma once

#include <memory>
#include <mutex>

#include "platform/configuration_preferences.h"

namespace platform::testing {

class FakeConfigurationPreferences : public platform::ConfigurationPreferencesService {
public:
    enum class Step { Create, Callback, Queue, Lock };

    FakeConfigurationPreferences();

    std::unique_ptr<platform::ConfigurationPreferences> create(const std::string &clientName,
                                                               const std::string &fileName) override;

    void refuse(Step step, bool refuses = true);
    // No change is announced; see notifyChange.
    void setValue(const std::string &key, std::optional<platform::Value> value);
    // Present but unreadable with this reason; an empty reason makes it readable again.
    void setUnreadable(std::string error);
    // Posts the registered callback on the scheduled queue, when a handle has both.
    void notifyChange();

    // What was asked of the service: the last opening's names, and the count of each step.
    std::string lastClientName() const;
    std::string lastFileName() const;
    size_t count(Step step) const;

    struct State;

private:
    std::shared_ptr<State> fState;
};

} // namespace platform::testing
