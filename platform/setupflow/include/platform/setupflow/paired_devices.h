// The paired-device registry: the watches paired with this phone, as
// <root>/etc/ostrand/platform/paired-devices.json describes them (docs/device-fixtures.md).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::setupflow {

class YRDevice {
public:
    // Capabilities are UUID texts in either case.
    YRDevice(std::string name, bool active, const std::vector<std::string> &capabilities);

    const std::string &name() const { return fName; }
    bool isActive() const { return fActive; }
    // Whether the device has the capability; UUIDs compare without regard to case, and a text
    // that is no UUID names none.
    bool supportsCapability(std::string_view uuid) const;

private:
    std::string fName;
    bool fActive;
    std::vector<std::string> fCapabilities; // upper case
};

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in hexadecimal digits of either case.
bool isUUIDText(std::string_view text);

class YRPairedDeviceRegistry {
public:
    using Selector = std::function<bool(const YRDevice &)>;

    // The process's registry. It reads the fixture at first use (again after
    // platform::fixture::resetAll); a missing or malformed file means no paired device (logged).
    static std::shared_ptr<YRPairedDeviceRegistry> sharedInstance();
    // Accepts the active paired device.
    static Selector activePairedDeviceSelectorBlock();

    // The devices the selector accepts, in the file's order.
    std::vector<std::shared_ptr<const YRDevice>> getAllDevicesMatching(const Selector &selector) const;
};

} // namespace platform::setupflow
