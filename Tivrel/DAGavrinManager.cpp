/*
 * Streams sensor values from a multitouch device to one handler. Starting switches the device on,
 * registers a C-style callback and stores the handler; each value then enters through that
 * callback, goes to the shared instance and reaches the handler with a timestamp. One recursive
 * mutex guards the flag, the device and the handler, and it stays locked during the handler call.
 * Without a device, starting and stopping still succeed, but no values arrive.
 */
#include "DAGavrinManager.h"

#include <chrono>

using platform::Value;

namespace {

constexpr uint32_t kRegionType = 3;
constexpr uint32_t kStartMode = 0x10000000;
constexpr uint8_t kDataStreamReport = 0xAC;

platform::Date now() {
    using namespace std::chrono;
    // Shifts Unix seconds to an epoch 978307200 seconds later: Unix time 978307260 becomes 60.
    const double unix = duration<double>(system_clock::now().time_since_epoch()).count();
    return platform::Date{unix - 978307200.0};
}

} // namespace

std::shared_ptr<DAGavrinManager> DAGavrinManager::sharedInstance() {
    static const std::shared_ptr<DAGavrinManager> instance = std::make_shared<DAGavrinManager>();
    return instance;
}

DAGavrinManager::DAGavrinManager() {
    fDeviceRef = platform::multitouch::createDefaultDevice();
    std::array<uint8_t, platform::multitouch::kRegionSize> region{};
    if (fDeviceRef && fDeviceRef->sensorRegion(kRegionType, region) == platform::multitouch::kSuccess) {
        static const char *const kKeys[] = {"sensorType", "startRow",         "rows", "rowSkip", "startCol",
                                            "cols",       "hardwareColoffset"};
        // The keys are in the order of the region's bytes, and kKeys needs at least kRegionSize
        // names because the loop runs over the region. A failed read leaves the dictionary empty.
        for (size_t i = 0; i < region.size(); ++i) {
            fSensorRegion[kKeys[i]] = Value(region[i]).withNumberWidth(1);
        }
    }
}

DAGavrinManager::~DAGavrinManager() {
    // After a stop the flag is false and the callback is already unregistered, so it is not taken
    // back twice.
    if (fUpdating && fDeviceRef) {
        fDeviceRef->unregisterGavrinChangedCallback(MTGavrinChangedCallbackFunc);
    }
}

bool DAGavrinManager::startGavrinSensorUpdatesWithHandler(Handler handler) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (fUpdating) {
        return false;
    }
    deviceStart();
    // The callback goes in before the handler is set. A value arriving on another thread meanwhile
    // waits for the mutex and then finds both the handler and the flag in place.
    registerGavrinChangedCallback();
    fHandler = std::move(handler);
    fUpdating = true;
    return true;
}

bool DAGavrinManager::stopGavrinSensorUpdates() {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (!fUpdating) {
        return false;
    }
    // The lock is held throughout, so a value that arrives during the stop waits, then sees the
    // flag cleared and is dropped.
    deviceStop();
    unregisterGavrinChangedCallback();
    fUpdating = false;
    fHandler = nullptr;
    return true;
}

void DAGavrinManager::handleNewGavrinValue(int32_t value) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (fUpdating && fHandler) {
        Handler handler = fHandler; // a handler that stops the updates clears fHandler
        handler(value, now());
    }
}

void DAGavrinManager::deviceStart() {
    // Already held when called from the start method; the recursive mutex allows that and lets
    // this step be called on its own too.
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (fDeviceRef) {
        fDeviceRef->start(kStartMode);
    }
    deviceSetDataStream(1);
}

void DAGavrinManager::deviceStop() {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (fDeviceRef) {
        fDeviceRef->stop();
    }
    deviceSetDataStream(2);
}

void DAGavrinManager::registerGavrinChangedCallback() {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (fDeviceRef) {
        fDeviceRef->registerGavrinChangedCallback(MTGavrinChangedCallbackFunc, nullptr);
    }
}

void DAGavrinManager::unregisterGavrinChangedCallback() {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (fDeviceRef) {
        fDeviceRef->unregisterGavrinChangedCallback(MTGavrinChangedCallbackFunc);
    }
}

void DAGavrinManager::deviceSetDataStream(uint8_t mode) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (fDeviceRef) {
        fDeviceRef->setReport(kDataStreamReport, &mode, 1);
    }
}

platform::Dictionary DAGavrinManager::sensorRegion() const {
    // Returns a copy made under the lock, so the caller can use it without holding the mutex.
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fSensorRegion;
}

bool DAGavrinManager::updating() const {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fUpdating;
}

// Changes the flag alone, without touching the device or its callback. Once it is false, incoming
// values are dropped and a stop returns false without doing its work.
void DAGavrinManager::setUpdating(bool updating) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fUpdating = updating;
}

std::shared_ptr<platform::multitouch::Device> DAGavrinManager::deviceRef() const {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fDeviceRef;
}

// The callback registration and the sensor region stay those of the former device; neither is
// renewed here.
void DAGavrinManager::setDeviceRef(std::shared_ptr<platform::multitouch::Device> device) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fDeviceRef = std::move(device);
}

DAGavrinManager::Handler DAGavrinManager::handler() const {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fHandler;
}

void DAGavrinManager::setHandler(Handler handler) {
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fHandler = std::move(handler);
}

// The callback is registered with a null context, so values go to the shared instance whichever
// manager registered it.
void MTGavrinChangedCallbackFunc(platform::multitouch::Device *, int32_t value, void *) {
    DAGavrinManager::sharedInstance()->handleNewGavrinValue(value);
}
