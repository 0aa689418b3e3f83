/*
 * Hands out motion managers made by a replaceable factory, with a fallback that delivers no motion
 * and answers a start by reference frame with an error.
 */
#include "platform/motion.h"

#include <mutex>
#include <utility>

namespace platform::motion {

namespace {

// Linux has no motion sensors of its own: without the simulated device, no device motion.
class UnavailableMotionManager final : public MotionManager {
public:
    bool isDeviceMotionAvailable() const override { return false; }
    double deviceMotionUpdateInterval() const override {
        std::lock_guard<std::mutex> lock(fMutex);
        return fInterval;
    }
    // Kept just to be read back: no updates run at this interval, and no range is checked.
    void setDeviceMotionUpdateInterval(double seconds) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fInterval = seconds;
    }
    void startDeviceMotionUpdates(std::shared_ptr<DispatchQueue>, Handler) override {}
    // The service answers a start with the reason it gives nothing.
    void startDeviceMotionUpdatesUsingReferenceFrame(int) override {
        std::lock_guard<std::mutex> lock(fMutex);
        // Needs both a handler and a queue; with either missing the start is silent. The task
        // holds its own copy of the handler, so replacing the handler later does not affect an
        // error already queued.
        if (fErrorHandler && fErrorQueue) {
            fErrorQueue->async([handler = fErrorHandler] {
                handler(ErrorValue{kErrorDomain, kErrorMotionNotAvailable, nullptr});
            });
        }
    }
    void stopDeviceMotionUpdates() override {}
    int attitudeReferenceFrame() const override { return 0; }
    std::optional<DeviceMotion> deviceMotion() const override { return std::nullopt; }
    void setErrorHandler(std::shared_ptr<DispatchQueue> queue, ErrorHandler handler) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fErrorQueue = std::move(queue);
        fErrorHandler = std::move(handler);
    }

private:
    mutable std::mutex fMutex;
    double fInterval = 0.01;
    std::shared_ptr<DispatchQueue> fErrorQueue;
    ErrorHandler fErrorHandler;
};

struct FactoryStore {
    std::mutex mutex;
    ManagerFactory factory;
};

FactoryStore &store() {
    static auto *instance = new FactoryStore; // never destroyed: queues may still run at exit
    return *instance;
}

} // namespace

// Does not return null: an unset factory, or one that returns null, leads to the fallback.
std::shared_ptr<MotionManager> MotionManager::create() {
    ManagerFactory factory;
    {
        std::lock_guard<std::mutex> lock(store().mutex);
        // Copied so that the factory runs without the lock and may itself call setManagerFactory.
        factory = store().factory;
    }
    if (factory) {
        if (auto manager = factory()) {
            return manager;
        }
    }
    return std::make_shared<UnavailableMotionManager>();
}

// Affects later calls of create; managers handed out already stay as they are. An empty function
// brings back the fallback.
void setManagerFactory(ManagerFactory factory) {
    std::lock_guard<std::mutex> lock(store().mutex);
    store().factory = std::move(factory);
}

} // namespace platform::motion
