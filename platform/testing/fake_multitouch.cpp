/*
 * Adds failure injection and callback triggers to a scripted multitouch device, and installs such
 * devices as the process default for the length of a scope. The device's overrides check under
 * fMutex whether a failure was requested and otherwise pass the call to ScriptedDevice.
 * ScopedFakeMultitouch registers a factory that builds a device from the current description and
 * keeps it, so a test can reach the devices that the code under test opened.
 */
#include "platform/testing/fake_multitouch.h"

#include <thread>

namespace platform::testing {

FakeMultitouchDevice::FakeMultitouchDevice(multitouch::Description description)
    : ScriptedDevice(std::move(description)) {}

// Failures are kept per report id, and a stored kSuccess counts as no failure, so passing kSuccess
// for an id restores the scripted behaviour.
void FakeMultitouchDevice::failGet(uint8_t id, multitouch::Status status) {
    std::lock_guard<std::mutex> lock(fMutex);
    fGetFailures[id] = status;
}

void FakeMultitouchDevice::failSet(uint8_t id, multitouch::Status status) {
    std::lock_guard<std::mutex> lock(fMutex);
    fSetFailures[id] = status;
}

void FakeMultitouchDevice::failPowerSet(multitouch::Status status) {
    std::lock_guard<std::mutex> lock(fMutex);
    fPowerSetFailure = status;
}

void FakeMultitouchDevice::setPowerUnreadable(bool unreadable) {
    std::lock_guard<std::mutex> lock(fMutex);
    fPowerUnreadable = unreadable;
}

void FakeMultitouchDevice::failImageRegistration(bool fail) {
    std::lock_guard<std::mutex> lock(fMutex);
    fImageRegistrationFails = fail;
}

bool FakeMultitouchDevice::emitGavrinValue(int32_t value) {
    multitouch::GavrinChangedCallback callback;
    void *context;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        callback = fGavrinCallback;
        context = fGavrinContext;
    }
    if (!callback) {
        return false;
    }
    // Runs the callback on a separate thread, as a client should expect, but joins it so that its
    // effects are complete on return. The join also keeps the by-reference captures valid. The
    // lock is already released, so the callback may call back into the device, but it must not
    // wait for something the emitting thread holds.
    std::thread([&] { callback(this, value, context); }).join();
    return true;
}

bool FakeMultitouchDevice::emitImage(std::vector<uint8_t> image) {
    multitouch::ImageCallback callback;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        callback = fImageCallback;
    }
    // No registered callback means nothing was delivered, which the caller learns from false.
    if (!callback) {
        return false;
    }
    std::thread([&] { callback(this, image.data(), image.size()); }).join();
    return true;
}

multitouch::Status FakeMultitouchDevice::getReport(uint8_t id, uint8_t *buffer, uint32_t capacity, uint32_t &read) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto it = fGetFailures.find(id);
        if (it != fGetFailures.end() && it->second != multitouch::kSuccess) {
            // Zeroed so that a caller does not take an old count for valid bytes in the buffer.
            read = 0;
            return it->second;
        }
    }
    return ScriptedDevice::getReport(id, buffer, capacity, read);
}

multitouch::Status FakeMultitouchDevice::setReport(uint8_t id, const uint8_t *payload, uint32_t length) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto it = fSetFailures.find(id);
        if (it != fSetFailures.end() && it->second != multitouch::kSuccess) {
            // A refused write is still recorded, so tests can check what was attempted.
            fSets.push_back({id, Data(payload, payload + length)});
            return it->second;
        }
    }
    return ScriptedDevice::setReport(id, payload, length);
}

std::optional<bool> FakeMultitouchDevice::powered() {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fPowerUnreadable) {
            return std::nullopt;
        }
    }
    return ScriptedDevice::powered();
}

multitouch::Status FakeMultitouchDevice::setPowered(bool on) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fPowerSetFailure != multitouch::kSuccess) {
            // The attempted change is logged although the scripted failure keeps it from reaching
            // ScriptedDevice.
            fPowerChanges.push_back(on);
            return fPowerSetFailure;
        }
    }
    return ScriptedDevice::setPowered(on);
}

bool FakeMultitouchDevice::registerImageCallback(multitouch::ImageCallback callback, uint32_t first, uint32_t second) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Refusing here means the callback is not passed on to the base class, so this attempt
        // registers nothing.
        if (fImageRegistrationFails) {
            return false;
        }
    }
    return ScriptedDevice::registerImageCallback(callback, first, second);
}

ScopedFakeMultitouch::ScopedFakeMultitouch(multitouch::Description description) : fDescription(std::move(description)) {
    // The factory captures this, so the scope object must stay in place while installed. The
    // destructor replaces the factory for that reason.
    multitouch::setDefaultDeviceFactory([this]() -> std::shared_ptr<multitouch::Device> {
        std::lock_guard<std::mutex> lock(fMutex);
        // A null device is how the factory reports that no hardware is present.
        if (fAbsent) {
            return nullptr;
        }
        // The device gets its own copy of the description, so a later setDescription() affects
        // only devices created after it.
        fCreated.push_back(std::make_shared<FakeMultitouchDevice>(fDescription));
        return fCreated.back();
    });
}

ScopedFakeMultitouch::~ScopedFakeMultitouch() { multitouch::setDefaultDeviceFactory(nullptr); }

void ScopedFakeMultitouch::setAbsent(bool absent) {
    std::lock_guard<std::mutex> lock(fMutex);
    fAbsent = absent;
}

std::vector<std::shared_ptr<FakeMultitouchDevice>> ScopedFakeMultitouch::created() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCreated;
}

std::shared_ptr<FakeMultitouchDevice> ScopedFakeMultitouch::last() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCreated.empty() ? nullptr : fCreated.back();
}

void ScopedFakeMultitouch::setDescription(multitouch::Description description) {
    std::lock_guard<std::mutex> lock(fMutex);
    fDescription = std::move(description);
}

} // namespace platform::testing
