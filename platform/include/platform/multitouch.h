// The multitouch framework's default device: start modes, feature reports by id, power, the
// registry entry behind it, force support, sensor regions, and image and gavrin-changed
// callbacks. Without a factory installed by a test, the default device is described by the
// fixture <root>/etc/ostrand/platform/multitouch.json (docs/device-fixtures.md); a device
// without that file has no multitouch device.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/registry.h"
#include "platform/value.h"

namespace platform::multitouch {

using Status = int32_t;
inline constexpr Status kSuccess = 0;
inline constexpr Status kNoAnswer = registry::kNotFound;

// Report ids whose answer depends on a request: a get of kAnswerReport answers the last payload
// set on kRequestReport.
inline constexpr uint8_t kRequestReport = 0x2C;
inline constexpr uint8_t kAnswerReport = 0x2D;

inline constexpr size_t kRegionSize = 7;

class Device;
// Called on the framework's own thread.
using ImageCallback = void (*)(Device *device, const uint8_t *image, size_t length);
using GavrinChangedCallback = void (*)(Device *device, int32_t value, void *context);

class Device {
public:
    virtual ~Device();

    virtual Status start(uint32_t mode) = 0;
    virtual Status stop() = 0;
    // The entry whose properties describe the device; null when it has none.
    virtual std::shared_ptr<registry::Service> registryService() = 0;
    // Absent when unreadable.
    virtual std::optional<uint32_t> firmwareVersion() = 0;
    // Copies at most `capacity` bytes of the answer; `read` is what was copied.
    virtual Status getReport(uint8_t id, uint8_t *buffer, uint32_t capacity, uint32_t &read) = 0;
    virtual Status setReport(uint8_t id, const uint8_t *payload, uint32_t length) = 0;
    // Absent when unreadable.
    virtual std::optional<bool> powered() = 0;
    virtual Status setPowered(bool on) = 0;
    virtual void setInputDetectionMode(uint32_t mode) = 0;
    virtual void setKelmarParameter(uint32_t parameter, uint32_t value) = 0;
    virtual bool registerImageCallback(ImageCallback callback, uint32_t first, uint32_t second) = 0;
    virtual bool unregisterImageCallback(ImageCallback callback) = 0;
    virtual bool supportsForce() = 0;
    virtual Status sensorRegion(uint32_t type, std::array<uint8_t, kRegionSize> &region) = 0;
    virtual void registerGavrinChangedCallback(GavrinChangedCallback callback, void *context) = 0;
    virtual void unregisterGavrinChangedCallback(GavrinChangedCallback callback) = 0;
};

// A new handle on the default device, or null when there is none.
std::shared_ptr<Device> createDefaultDevice();
// Replaces where default devices come from (tests); null restores the fixture.
void setDefaultDeviceFactory(std::function<std::shared_ptr<Device>()> factory);

// What a scripted device answers.
struct Description {
    // Name of the device's registry entry; empty for none.
    std::string registryEntry;
    std::optional<uint32_t> firmwareVersion;
    Status startResult = kSuccess;
    bool powered = true;
    bool supportsForce = false;
    std::map<uint8_t, Data> reports;
    // Answers of kAnswerReport by the payload last set on kRequestReport.
    std::map<Data, Data> answers;
    std::map<uint32_t, std::array<uint8_t, kRegionSize>> regions;
};

// A device that answers from a description and records what it is asked. Thread-safe.
class ScriptedDevice : public Device {
public:
    explicit ScriptedDevice(Description description);

    struct Set {
        uint8_t id;
        Data payload;
        bool operator==(const Set &) const = default;
    };
    std::vector<Set> sets() const;
    std::vector<uint32_t> starts() const;
    size_t stops() const;
    std::vector<bool> powerChanges() const;
    std::vector<uint32_t> inputDetectionModes() const;
    std::vector<std::pair<uint32_t, uint32_t>> kelmarParameters() const;
    bool hasImageCallback() const;
    bool hasGavrinCallback() const;

    Status start(uint32_t mode) override;
    Status stop() override;
    std::shared_ptr<registry::Service> registryService() override;
    std::optional<uint32_t> firmwareVersion() override;
    Status getReport(uint8_t id, uint8_t *buffer, uint32_t capacity, uint32_t &read) override;
    Status setReport(uint8_t id, const uint8_t *payload, uint32_t length) override;
    std::optional<bool> powered() override;
    Status setPowered(bool on) override;
    void setInputDetectionMode(uint32_t mode) override;
    void setKelmarParameter(uint32_t parameter, uint32_t value) override;
    bool registerImageCallback(ImageCallback callback, uint32_t first, uint32_t second) override;
    bool unregisterImageCallback(ImageCallback callback) override;
    bool supportsForce() override;
    Status sensorRegion(uint32_t type, std::array<uint8_t, kRegionSize> &region) override;
    void registerGavrinChangedCallback(GavrinChangedCallback callback, void *context) override;
    void unregisterGavrinChangedCallback(GavrinChangedCallback callback) override;

protected:
    mutable std::mutex fMutex;
    Description fDescription;
    Data fLastRequest;
    std::vector<Set> fSets;
    std::vector<uint32_t> fStarts;
    size_t fStops = 0;
    std::vector<bool> fPowerChanges;
    std::vector<uint32_t> fInputDetectionModes;
    std::vector<std::pair<uint32_t, uint32_t>> fKelmarParameters;
    ImageCallback fImageCallback = nullptr;
    GavrinChangedCallback fGavrinCallback = nullptr;
    void *fGavrinContext = nullptr;
};

// The description in multitouch.json; absent when the device has none or the file is bad.
std::optional<Description> fixtureDescription();

} // namespace platform::multitouch
