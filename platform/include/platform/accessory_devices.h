// The diagnostics support framework's accessory device classes and their identifiers: accessories
// of the accessory framework found by model or serial number (the process's accessory registry),
// and HID and power-source devices found by a device identifier, which answer from
// <root>/etc/ostrand/platform/accessories.json (docs/device-fixtures.md).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/accessories.h"
#include "platform/value.h"

namespace platform::diagnostics {

// Device identifiers and model numbers of the accessories the framework knows, in one table.
inline constexpr const char *kWQIODeviceIsker = "isker";
inline constexpr const char *kWQIODeviceMirren = "mirren";
inline constexpr const char *kWQIODeviceMirren_2018 = "mirren-2018";
// The keyboard covers, one per edition, in the order they are tried.
inline constexpr const char *kWQIODeviceTrevane[] = {"trevane-1", "trevane-2", "trevane-3", "trevane-4", "trevane-5"};
inline constexpr const char *kWQOlvikModelNumber = "OLV-100";
inline constexpr const char *kWQOlvikCaseModelNumber = "OLV-110";

// A connected accessory of the accessory framework.
class EADevice {
public:
    explicit EADevice(Accessory accessory) : fAccessory(std::move(accessory)) {}

    // The first connected accessory with that model or serial number; null when none is.
    static std::shared_ptr<EADevice> deviceWithModelNumber(const std::string &modelNumber);
    static std::shared_ptr<EADevice> deviceWithSerialNumber(const std::string &serialNumber);

    const std::optional<std::string> &serialNumber() const { return fAccessory.serialNumber; }
    const Dictionary &information() const { return fAccessory.information; }

private:
    Accessory fAccessory;
};

// A device found by identifier: its serial number, its attributes, and the texts its HID
// reports carry by report number.
class IdentifiedDevice {
public:
    IdentifiedDevice(std::optional<std::string> serialNumber, std::map<int64_t, std::string> reports,
                     Dictionary information);

    const std::optional<std::string> &serialNumber() const { return fSerialNumber; }
    const Dictionary &information() const { return fInformation; }
    std::optional<std::string> stringFromHIDReport(int64_t reportNumber) const;

private:
    std::optional<std::string> fSerialNumber;
    std::map<int64_t, std::string> fReports;
    Dictionary fInformation;
};

class IOHIDDevice : public IdentifiedDevice {
public:
    using IdentifiedDevice::IdentifiedDevice;
    // Null when no such device is connected.
    static std::shared_ptr<IOHIDDevice> deviceWithDeviceIdentifier(const std::string &identifier);
};

class PowerSourceDevice : public IdentifiedDevice {
public:
    using IdentifiedDevice::IdentifiedDevice;
    static std::shared_ptr<PowerSourceDevice> deviceWithDeviceIdentifier(const std::string &identifier);
};

} // namespace platform::diagnostics
