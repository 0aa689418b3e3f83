// Stand-in for the Wi-Fi framework's client library: the devices listed in the fixture
// wlan.json ({"devices": [{...}, ...]}); without that file, the machine's wireless devices
// (<root>/sys/class/ieee80211/*), and with none of those no client can be made.
#include <algorithm>
#include <filesystem>

#include "platform/fixture.h"
#include "platform/paths.h"
#include "platform/wlan.h"

namespace {

class FixtureClient : public platform::wlan::Client {
public:
    explicit FixtureClient(platform::Array devices) : fDevices(std::move(devices)) {}
    const platform::Array &devices() const { return fDevices; }

private:
    platform::Array fDevices;
};

// One {"name": "phy0"} per entry of the folder, by name; none when there are none.
std::optional<platform::Array> machineDevices() {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(platform::resolvePath("/sys/class/ieee80211"), ec), end;
         !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (names.empty()) {
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    platform::Array devices;
    for (const auto &name : names) {
        devices.push_back(platform::Dictionary{{"name", platform::Value(name)}});
    }
    return devices;
}

std::optional<platform::Array> readDevices() {
    auto value = platform::fixture::read("wlan");
    if (!value) {
        return machineDevices();
    }
    platform::fixture::Reader reader("wlan");
    const platform::Array *devices = nullptr;
    if (!value->isDictionary() || value->dictionary()->size() != 1) {
        reader.refuse("", "not an object holding only \"devices\"");
    } else {
        devices = reader.array(*value, "devices", "", true);
    }
    if (!reader.finish()) {
        return machineDevices(); // as without the file
    }
    return *devices;
}

} // namespace

extern "C" __attribute__((visibility("default"))) platform::wlan::Client *WlanManagerClientCreate(void *, int) {
    auto devices = readDevices();
    return devices ? new FixtureClient(std::move(*devices)) : nullptr;
}

extern "C" __attribute__((visibility("default"))) platform::Array *
WlanManagerClientCopyDevices(platform::wlan::Client *client) {
    auto *fixture = dynamic_cast<FixtureClient *>(client);
    return fixture ? new platform::Array(fixture->devices()) : nullptr;
}
