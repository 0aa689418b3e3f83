// The device's accessories as <root>/etc/ostrand/platform/accessories.json describes them: the
// connected accessories (kept in the process's accessory registry), HID and power-source
// devices by identifier, and the audio route's output port types.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace platform::accessories_fixture {

struct ConnectedAccessory {
    std::optional<std::string> modelNumber;
    std::optional<std::string> serialNumber;
    Dictionary information;
};

struct Device {
    std::optional<std::string> serialNumber;
    std::map<int64_t, std::string> reports; // report strings by report number
    Dictionary information;
};

struct Model {
    std::vector<ConnectedAccessory> connected;
    std::map<std::string, Device> hidDevices;
    std::map<std::string, Device> powerSources;
    std::vector<std::string> audioOutputs;
};

// Null when the file is missing or does not describe the accessories.
std::shared_ptr<const Model> model();

} // namespace platform::accessories_fixture
