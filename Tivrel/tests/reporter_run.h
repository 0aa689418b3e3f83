// Running one reporter the way the host does, on a device a test describes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/value.h"

namespace tivrel::testing {

struct Outcome {
    bool present = false;
    platform::Dictionary attributes;
};

template <class Reporter> Outcome run() {
    Reporter reporter;
    Outcome out;
    out.present = reporter.isPresent();
    reporter.populateAttributes(out.attributes);
    return out;
}

// Device properties for the rest of the test (a fixture write puts the file's back).
inline void setDevice(platform::Dictionary properties) {
    platform::setDeviceProperties(std::make_shared<platform::DeviceSettings>(std::move(properties)));
}

// A registry.json of device-tree entries with these names, then the further entries given.
inline std::string deviceTree(const std::vector<std::string> &names, const std::string &more = "") {
    std::string entries;
    for (const auto &name : names) {
        entries += (entries.empty() ? "" : ",") + std::string(R"({"name": ")") + name + R"(", "deviceTree": true})";
    }
    if (!more.empty()) {
        entries += (entries.empty() ? "" : ",") + more;
    }
    return R"({"entries": [)" + entries + "]}";
}

} // namespace tivrel::testing
