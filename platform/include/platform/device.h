// Device-property questions ("ProductType", "InternalBuild", capability keys). The process
// instance answers from <root>/etc/ostrand/device.plist; tests install their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/value.h"

namespace platform {

class DeviceProperties {
public:
    virtual ~DeviceProperties() = default;
    // The answer to a question, or absent when the device has none.
    virtual std::optional<Value> query(const std::string &question) const = 0;
};

// The process-wide instance.
std::shared_ptr<const DeviceProperties> deviceProperties();
// Replaces the process-wide instance (tests); null restores the default.
void setDeviceProperties(std::shared_ptr<const DeviceProperties> properties);

// The opaque capability question that is answered exactly when the device has the UWB chip.
inline constexpr const char *kSupportedPlatformQuestion = "90mcxP1dimBbbfjvDWKgpQ";

// The disk usage: a dictionary of the bytes available to data and of the disk's size. Settings
// without it answer the file system at the state root's (rootDiskUsage()).
inline constexpr const char *kDiskUsageQuestion = "DiskUsage";
inline constexpr const char *kDiskUsageAvailableKey = "AvailableDataBytes";
inline constexpr const char *kDiskUsageTotalKey = "TotalDiskBytes";
std::optional<Value> rootDiskUsage();

// Where the process instance reads its settings (under the state root).
inline constexpr const char *kDeviceSettingsPath = "/etc/ostrand/device.plist";

// Device properties from a settings dictionary: "ProductType" (string), "InternalBuild" (bool)
// and "SupportsLumo" (bool) fall back to their defaults (W301's product type, false, true) when
// absent or of another kind; every other key is answered as it stands. "SupportsLumo" true also
// answers kSupportedPlatformQuestion.
class DeviceSettings : public DeviceProperties {
public:
    explicit DeviceSettings(Dictionary settings);
    // A missing or unreadable file gives the defaults.
    static std::shared_ptr<DeviceSettings> fromFile(const std::string &path);

    std::optional<Value> query(const std::string &question) const override;

private:
    Dictionary fSettings;
};

} // namespace platform
