// A multitouch device for tests: scripted answers, injected failures, and callbacks delivered on
// a thread of its own as the framework does. ScopedFakeMultitouch makes each default-device
// creation hand out a new fake built from one description, or none.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/multitouch.h"

namespace platform::testing {

class FakeMultitouchDevice : public multitouch::ScriptedDevice {
public:
    explicit FakeMultitouchDevice(multitouch::Description description);

    // Injected failures: a get or set of the id answers the status (kSuccess clears it).
    void failGet(uint8_t id, multitouch::Status status);
    void failSet(uint8_t id, multitouch::Status status);
    void failPowerSet(multitouch::Status status);
    void setPowerUnreadable(bool unreadable);
    void failImageRegistration(bool fail);

    // Calls the registered callback on a thread of its own and waits for it to return; false
    // when none is registered.
    bool emitGavrinValue(int32_t value);
    bool emitImage(std::vector<uint8_t> image);

    multitouch::Status getReport(uint8_t id, uint8_t *buffer, uint32_t capacity, uint32_t &read) override;
    multitouch::Status setReport(uint8_t id, const uint8_t *payload, uint32_t length) override;
    std::optional<bool> powered() override;
    multitouch::Status setPowered(bool on) override;
    bool registerImageCallback(multitouch::ImageCallback callback, uint32_t first, uint32_t second) override;

private:
    std::map<uint8_t, multitouch::Status> fGetFailures;
    std::map<uint8_t, multitouch::Status> fSetFailures;
    multitouch::Status fPowerSetFailure = multitouch::kSuccess;
    bool fPowerUnreadable = false;
    bool fImageRegistrationFails = false;
};

class ScopedFakeMultitouch {
public:
    explicit ScopedFakeMultitouch(multitouch::Description description = {});
    ~ScopedFakeMultitouch();
    ScopedFakeMultitouch(const ScopedFakeMultitouch &) = delete;
    ScopedFakeMultitouch &operator=(const ScopedFakeMultitouch &) = delete;

    // While set, creation finds no device.
    void setAbsent(bool absent);
    // Devices made so far, oldest first; each later creation uses this description.
    std::vector<std::shared_ptr<FakeMultitouchDevice>> created() const;
    std::shared_ptr<FakeMultitouchDevice> last() const;
    void setDescription(multitouch::Description description);

private:
    mutable std::mutex fMutex;
    multitouch::Description fDescription;
    bool fAbsent = false;
    std::vector<std::shared_ptr<FakeMultitouchDevice>> fCreated;
};

} // namespace platform::testing
