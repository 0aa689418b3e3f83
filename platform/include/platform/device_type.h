// The device types the chip library distinguishes, and the one table from product type to them.
// The chip library converts this to its own enumeration; the values match it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value.h"

namespace platform {

enum class DeviceType : int32_t { W301 = 0, M521 = 1, M531 = 2, Other = 3, Unknown = 4 };

// The product type of a W301 device, which a device without settings reports.
inline constexpr const char *kDefaultProductType = "W301";

// No answer gives Unknown; an answer that is no known product type gives Other.
DeviceType deviceTypeForProductType(const std::optional<Value> &productType);

// The model number of the battery case made for a device type; none for Other and Unknown.
std::optional<std::string> batteryCaseModelNumber(DeviceType type);

// The device type of this device, from the process-wide device properties.
DeviceType currentDeviceType();

} // namespace platform
