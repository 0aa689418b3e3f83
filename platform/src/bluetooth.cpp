/*
 * Creates Bluetooth objects through replaceable factories, with fallbacks that report Bluetooth as
 * unsupported or unavailable. PeripheralManager::create and createRanging copy the installed
 * factory under a shared mutex, call it after unlocking, and use the fallback if there is no
 * factory or it returns null. Both therefore return an object in either case, and setting a
 * factory affects later creations only.
 */
#include "platform/bluetooth.h"

#include <mutex>
#include <utility>

namespace platform::bluetooth {

namespace {

inline constexpr const char *kErrorDomain = "com.quenta.ostrand.platform.bluetooth";

// Without the simulated device: a machine whose Bluetooth cannot serve the chip.
class UnsupportedPeripheralManager final : public PeripheralManager {
public:
    int state() const override { return kManagerStateUnsupported; }
    std::optional<Data> advertisingAddress() const override { return std::nullopt; }
    void addObserver(const std::shared_ptr<PropertyObserver> &observer, const std::string &key) override {
        fObservers.add(observer, key);
    }
    void removeObserver(const PropertyObserver *observer, const std::string &key) override {
        fObservers.remove(observer, key);
    }

private:
    PropertyObservers fObservers;
};

// Answers requests through the queue instead of leaving them waiting, so a completion is not
// called from inside the request itself. The queue must not be null, since both requests use it
// unchecked.
class UnsupportedRanging final : public KSRanging {
public:
    explicit UnsupportedRanging(std::shared_ptr<DispatchQueue> queue) : fQueue(std::move(queue)) {}
    int state() const override { return kRangingStateUnknown; }
    // The flag is ignored: turning ranging on and turning it off both end with error code 1.
    void enableRanging(bool, Completion completion) override {
        ErrorValue error{kErrorDomain, 1,
                         std::make_shared<const Dictionary>(
                             Dictionary{{kLocalizedDescriptionKey, Value("Bluetooth ranging is not available")}})};
        // The completion and the error are captured by value because the block may run after this
        // call has returned. An empty completion is skipped.
        fQueue->async([completion = std::move(completion), error] {
            if (completion) {
                completion(error);
            }
        });
    }
    // Reports false with an empty second argument, whereas enableRanging answers with an error.
    void isRangingEnabled(EnabledReply reply) override {
        fQueue->async([reply = std::move(reply)] {
            if (reply) {
                reply(false, std::nullopt);
            }
        });
    }

private:
    const std::shared_ptr<DispatchQueue> fQueue;
};

// One mutex guards both factories.
struct Sources {
    std::mutex mutex;
    PeripheralManagerFactory peripheralManager;
    RangingFactory ranging;
};

Sources &sources() {
    static auto *instance = new Sources; // never destroyed: queues may still run at exit
    return *instance;
}

} // namespace

std::shared_ptr<PeripheralManager> PeripheralManager::create() {
    PeripheralManagerFactory factory;
    {
        std::lock_guard<std::mutex> lock(sources().mutex);
        // Calling a copy outside the lock lets a factory create other objects or replace a factory
        // without deadlocking on this mutex.
        factory = sources().peripheralManager;
    }
    if (factory) {
        if (auto manager = factory()) {
            return manager;
        }
    }
    return std::make_shared<UnsupportedPeripheralManager>();
}

std::shared_ptr<KSRanging> createRanging(std::weak_ptr<KSRangingDelegate> delegate,
                                         std::shared_ptr<DispatchQueue> queue) {
    RangingFactory factory;
    {
        std::lock_guard<std::mutex> lock(sources().mutex);
        factory = sources().ranging;
    }
    if (factory) {
        // The queue is passed on without being moved, because the fallback below still needs it
        // when the factory returns null.
        if (auto ranging = factory(delegate, queue)) {
            return ranging;
        }
    }
    return std::make_shared<UnsupportedRanging>(std::move(queue));
}

// Passing an empty factory brings the unsupported fallback back for later calls to create.
void setPeripheralManagerFactory(PeripheralManagerFactory factory) {
    std::lock_guard<std::mutex> lock(sources().mutex);
    sources().peripheralManager = std::move(factory);
}

void setRangingFactory(RangingFactory factory) {
    std::lock_guard<std::mutex> lock(sources().mutex);
    // A createRanging call that has already copied the earlier factory goes on using it.
    sources().ranging = std::move(factory);
}

std::shared_ptr<CentralManager> CentralManager::create(std::weak_ptr<CentralManagerDelegate>,
                                                       std::shared_ptr<DispatchQueue>) {
    return std::shared_ptr<CentralManager>(new CentralManager());
}

} // namespace platform::bluetooth
