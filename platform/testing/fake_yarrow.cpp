/*
 * Replaces a location service with managers that record what clients ask of them and deliver what
 * tests supply. createManager() keeps each manager it makes, and the test-side queries and deliver
 * methods act on the newest one. Deliveries run on the manager's queue and reach its delegate
 * through a weak pointer. fMutex guards the list of managers, while a manager's own mutex guards
 * its changing state.
 */
#include "platform/testing/fake_yarrow.h"

#include "platform/format.h"

namespace platform::testing {

using platform::yarrow::Fix;
using platform::yarrow::ManagerDelegate;

// The identity, delegate and queue are filled in by createManager() before the manager is
// published and are not changed afterwards here, so they are read without the mutex. The remaining
// fields need it.
struct FakeYarrow::Manager : platform::yarrow::Manager {
    std::string identity;
    std::weak_ptr<ManagerDelegate> delegate;
    std::shared_ptr<DispatchQueue> queue;
    mutable std::mutex mutex;
    bool updating = false;
    std::optional<double> accuracy;
    bool ground = false;
    std::vector<std::string> calls;

    // Takes the mutex itself, so callers must have released it first. This is why the setters
    // below update their field in an inner scope.
    void record(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    void requestWhenInUseAuthorization() override { record("authorize"); }
    void setDesiredAccuracy(double metres) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            accuracy = metres;
        }
        // The value becomes part of the log entry in its short form, so 100.0 is logged as
        // "accuracy 100".
        record(format("accuracy %g", metres));
    }
    double desiredAccuracy() const override {
        std::lock_guard<std::mutex> lock(mutex);
        // A client that set no accuracy sees the default, whereas FakeYarrow::accuracy() gives
        // nullopt so that tests can tell the two cases apart.
        return accuracy.value_or(platform::yarrow::kAccuracyBest);
    }
    // Changes the flag without logging a call, so tests check it through groundAltitudeEnabled()
    // and not calls().
    void setGroundAltitudeEnabled(bool enabled) override {
        std::lock_guard<std::mutex> lock(mutex);
        ground = enabled;
    }
    void startUpdatingLocation() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            updating = true;
        }
        record("start");
    }
    void stopUpdatingLocation() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            updating = false;
        }
        record("stop");
    }

    // Queues a call on the delegate, which is looked up when the block runs. If the delegate has
    // gone by then, the call is dropped.
    template <class Call> void post(Call call) {
        queue->async([weak = delegate, call = std::move(call)] {
            if (auto d = weak.lock()) {
                call(*d);
            }
        });
    }
};

FakeYarrow::FakeYarrow() = default;
FakeYarrow::~FakeYarrow() = default;

std::shared_ptr<platform::yarrow::Manager> FakeYarrow::createManager(const std::string &effectiveBundleIdentifier,
                                                                     std::weak_ptr<ManagerDelegate> delegate,
                                                                     std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard<std::mutex> lock(fMutex);
    // A missing queue is refused because post() uses the queue without checking it.
    if (fCreateFails || !queue) {
        return nullptr;
    }
    auto manager = std::make_shared<Manager>();
    manager->identity = effectiveBundleIdentifier;
    manager->delegate = std::move(delegate);
    manager->queue = std::move(queue);
    // The fake keeps its own reference, so a manager's log can still be read after the client has
    // released it.
    fManagers.push_back(manager);
    return manager;
}

void FakeYarrow::setCreateFails(bool fails) {
    std::lock_guard<std::mutex> lock(fMutex);
    fCreateFails = fails;
}

size_t FakeYarrow::managerCount() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fManagers.size();
}

// Lists identities in order of creation, with repeats if several managers were made for the same
// bundle.
std::vector<std::string> FakeYarrow::identities() const {
    std::lock_guard<std::mutex> lock(fMutex);
    std::vector<std::string> out;
    for (const auto &m : fManagers) {
        out.push_back(m->identity);
    }
    return out;
}

// Returns a shared pointer and releases fMutex, so callers lock the manager's mutex without
// holding both. Null means no manager has been created yet.
std::shared_ptr<FakeYarrow::Manager> FakeYarrow::newest() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fManagers.empty() ? nullptr : fManagers.back();
}

bool FakeYarrow::updating() const {
    auto m = newest();
    if (!m) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->updating;
}

std::optional<double> FakeYarrow::accuracy() const {
    auto m = newest();
    if (!m) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->accuracy;
}

bool FakeYarrow::groundAltitudeEnabled() const {
    auto m = newest();
    if (!m) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->ground;
}

// Covers the newest manager only, so creating another one makes the log appear to start afresh.
std::vector<std::string> FakeYarrow::calls() const {
    auto m = newest();
    if (!m) {
        return {};
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->calls;
}

// Without a manager there is nobody to notify, and the delivery is dropped silently, as in the two
// methods below.
void FakeYarrow::deliverAuthorization(int status) {
    if (auto m = newest()) {
        m->post([status](ManagerDelegate &d) { d.locationManagerDidChangeAuthorizationStatus(status); });
    }
}

void FakeYarrow::deliverFixes(std::vector<Fix> fixes) {
    if (auto m = newest()) {
        // The whole batch reaches the delegate in one call, in the order given, and an empty
        // vector is passed on too.
        m->post([fixes = std::move(fixes)](ManagerDelegate &d) { d.locationManagerDidUpdateLocations(fixes); });
    }
}

void FakeYarrow::deliverError(const ErrorValue &error) {
    if (auto m = newest()) {
        m->post([error](ManagerDelegate &d) { d.locationManagerDidFailWithError(error); });
    }
}

} // namespace platform::testing
