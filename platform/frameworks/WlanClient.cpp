// Stand-in for the Wi-Fi framework's client library: the devices listed in the fixture
// wlan.json ({"devices": [{...}, ...]}); without that file no client can be made.
#include "platform/fixture.h"
#include "platform/wlan.h"

namespace {

class FixtureClient : public platform::wlan::Client {
public:
    explicit FixtureClient(platform::Array devices) : fDevices(std::move(devices)) {}
    const platform::Array &devices() const { return fDevices; }

private:
    platform::Array fDevices;
};

std::optional<platform::Array> readDevices() {
    auto value = platform::fixture::read("wlan");
    if (!value) {
        return std::nullopt;
    }
    platform::fixture::Reader reader("wlan");
    const platform::Array *devices = nullptr;
    if (!value->isDictionary() || value->dictionary()->size() != 1) {
        reader.refuse("", "not an object holding only \"devices\"");
    } else {
        devices = reader.array(*value, "devices", "", true);
    }
    if (!reader.finish()) {
        return std::nullopt;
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
