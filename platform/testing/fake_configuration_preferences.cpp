/*
 * Imitates a preferences store whose individual steps can be made to refuse. The fake and the
 * handles it creates share one state object, so values, refusals and unreadable errors set by a
 * test take effect at once on handles already given out. That state also records names and step
 * counts, and holds the callback and queue that a change notification needs. Its mutex guards all
 * of it.
 */
#include "platform/testing/fake_configuration_preferences.h"

#include <map>

namespace platform::testing {

using Step = FakeConfigurationPreferences::Step;

// Owned jointly through shared_ptr, so a handle stays usable after the fake is destroyed.
struct FakeConfigurationPreferences::State {
    mutable std::mutex mutex;
    std::map<Step, bool> refuses;
    std::map<Step, size_t> counts;
    std::string clientName, fileName;
    platform::Dictionary values;
    std::string unreadable;
    platform::ConfigurationPreferences::Callback callback;
    std::shared_ptr<platform::DispatchQueue> queue;

    // Counts the step; false when it refuses.
    bool step(Step s) {
        // The caller must hold the mutex. The attempt is counted before the refusal is looked up,
        // so refused steps count too; a step with no entry gets false from the map and is
        // accepted.
        ++counts[s];
        return !refuses[s];
    }
};

namespace {

class FakeHandle final : public platform::ConfigurationPreferences {
public:
    explicit FakeHandle(std::shared_ptr<FakeConfigurationPreferences::State> state) : fState(std::move(state)) {}

    bool setCallback(Callback callback) override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        if (!fState->step(Step::Callback)) {
            return false;
        }
        // A refused call returns before this point and leaves the earlier callback in place.
        fState->callback = std::move(callback);
        return true;
    }
    bool setDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        if (!fState->step(Step::Queue)) {
            return false;
        }
        fState->queue = std::move(queue);
        return true;
    }
    // Nothing to refresh: getValue() reads the shared values directly.
    void synchronize() override {}
    bool lock() override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        // Reports success or refusal but excludes nobody; the mutex is held just for the
        // bookkeeping.
        return fState->step(Step::Lock);
    }
    void unlock() override {}
    Read getValue(const std::string &key) override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        Read read;
        // A non-empty error hides all values, even stored ones. A missing key is different: the
        // file stays readable, with no value and no error.
        if (!fState->unreadable.empty()) {
            read.fileReadable = false;
            read.error = fState->unreadable;
            return read;
        }
        auto it = fState->values.find(key);
        if (it != fState->values.end()) {
            read.value = it->second;
        }
        return read;
    }

private:
    const std::shared_ptr<FakeConfigurationPreferences::State> fState;
};

} // namespace

FakeConfigurationPreferences::FakeConfigurationPreferences() : fState(std::make_shared<State>()) {}

std::unique_ptr<platform::ConfigurationPreferences> FakeConfigurationPreferences::create(const std::string &clientName,
                                                                                         const std::string &fileName) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    // Names are recorded before the refusal check, so lastClientName() and lastFileName() also
    // describe a refused attempt.
    fState->clientName = clientName;
    fState->fileName = fileName;
    if (!fState->step(Step::Create)) {
        return nullptr;
    }
    return std::make_unique<FakeHandle>(fState);
}

void FakeConfigurationPreferences::refuse(Step step, bool refuses) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->refuses[step] = refuses;
}

void FakeConfigurationPreferences::setValue(const std::string &key, std::optional<platform::Value> value) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    if (value) {
        fState->values.insert_or_assign(key, std::move(*value));
    } else {
        // An empty optional removes the key, making it read as missing.
        fState->values.erase(key);
    }
}

void FakeConfigurationPreferences::setUnreadable(std::string error) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->unreadable = std::move(error);
}

void FakeConfigurationPreferences::notifyChange() {
    std::lock_guard<std::mutex> lock(fState->mutex);
    // Without both a callback and a queue the notification is dropped, not saved for later. The
    // callback is passed as a copy, so it can be notified again.
    if (fState->callback && fState->queue) {
        fState->queue->async(fState->callback);
    }
}

std::string FakeConfigurationPreferences::lastClientName() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->clientName;
}

std::string FakeConfigurationPreferences::lastFileName() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->fileName;
}

size_t FakeConfigurationPreferences::count(Step step) const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    auto it = fState->counts.find(step);
    return it == fState->counts.end() ? 0 : it->second;
}

} // namespace platform::testing
