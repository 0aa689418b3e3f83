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

} // namespace platform
