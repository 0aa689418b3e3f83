/*
 * Replaces the location service and lets a test act as the source of fixes, errors and
 * authorization changes. Managers created through it log the calls made on them, and the query
 * methods and deliveries address the newest one. Deliveries run on that manager's queue and reach
 * its delegate if both still exist. A single mutex, owned by the fake and borrowed by its
 * managers, guards this state.
 */
#include "platform/testing/fake_location.h"

#include "platform/format.h"

namespace platform::testing {

using namespace platform::location;

struct FakeLocation::Manager : platform::location::Manager {
    // Points at the fake's own mutex, so the fake must outlive any use of the manager.
    std::mutex *mutex = nullptr;
    std::weak_ptr<ManagerDelegate> delegate;
    // Weak, so the fake does not keep the client's queue alive.
    std::weak_ptr<DispatchQueue> queue;
    bool updating = false;
    std::optional<double> accuracy;
    std::vector<std::string> calls;

    void setDesiredAccuracy(double metres) override {
        std::lock_guard<std::mutex> lock(*mutex);
        accuracy = metres;
        // One decimal is kept in the log: 100 metres becomes "accuracy 100.0".
        calls.push_back(format("accuracy %.1f", metres));
    }
    void startUpdatingLocation() override {
        std::lock_guard<std::mutex> lock(*mutex);
        updating = true;
        calls.push_back("start");
    }
    void stopUpdatingLocation() override {
        std::lock_guard<std::mutex> lock(*mutex);
        updating = false;
        calls.push_back("stop");
    }
};

FakeLocation::FakeLocation() = default;
FakeLocation::~FakeLocation() = default;

std::shared_ptr<FakeLocation> FakeLocation::install() {
    auto fake = std::make_shared<FakeLocation>();
    setService(fake);
    return fake;
}

std::shared_ptr<platform::location::Manager> FakeLocation::createManager(const std::string &bundlePath,
                                                                         std::weak_ptr<ManagerDelegate> delegate,
                                                                         std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard<std::mutex> lock(fMutex);
    // Recorded before the failure check, so bundles() includes attempts that returned null while
    // managerCount() does not.
    fBundles.push_back(bundlePath);
    if (fCreateFails) {
        return nullptr;
    }
    auto manager = std::make_shared<Manager>();
    manager->mutex = &fMutex;
    manager->delegate = std::move(delegate);
    manager->queue = queue;
    fManagers.push_back(manager);
    return manager;
}

void FakeLocation::setCreateFails(bool fails) {
    std::lock_guard<std::mutex> lock(fMutex);
    fCreateFails = fails;
}

size_t FakeLocation::managerCount() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fManagers.size();
}

std::vector<std::string> FakeLocation::bundles() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fBundles;
}

bool FakeLocation::updating() const {
    std::lock_guard<std::mutex> lock(fMutex);
    // Managers stay in the list after clients drop them, so this can still describe one that is no
    // longer used.
    return !fManagers.empty() && fManagers.back()->updating;
}

std::optional<double> FakeLocation::accuracy() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fManagers.empty() ? std::nullopt : fManagers.back()->accuracy;
}

std::vector<std::string> FakeLocation::calls() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fManagers.empty() ? std::vector<std::string>{} : fManagers.back()->calls;
}

namespace {

template <class F>
void post(std::mutex &mutex, const std::vector<std::shared_ptr<FakeLocation::Manager>> &managers, F call) {
    std::weak_ptr<ManagerDelegate> delegate;
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (managers.empty()) {
            return;
        }
        delegate = managers.back()->delegate;
        queue = managers.back()->queue.lock();
    }
    if (queue) {
        queue->async([delegate, call] {
            // The delegate is locked when the block runs, not when it is posted; one destroyed in
            // between is skipped.
            if (auto d = delegate.lock()) {
                call(*d);
            }
        });
    }
}

} // namespace

void FakeLocation::deliverFixes(std::optional<std::vector<Fix>> fixes) {
    // No fixes reaches the delegate as a null pointer, an empty vector as a pointer to an empty
    // list. The pointer leads into the block's own copy and is valid just during the call.
    post(fMutex, fManagers, [fixes](ManagerDelegate &d) { d.didUpdateLocations(fixes ? &*fixes : nullptr); });
}

void FakeLocation::deliverError(const ErrorValue &error) {
    post(fMutex, fManagers, [error](ManagerDelegate &d) { d.didFailWithError(error); });
}

void FakeLocation::deliverAuthorization(int status) {
    post(fMutex, fManagers, [status](ManagerDelegate &d) { d.didChangeAuthorizationStatus(status); });
}

} // namespace platform::testing
