// A Wi-Fi client library for the link tests: one client with three devices.
#include "platform/wlan.h"

namespace {
class Client : public platform::wlan::Client {};
} // namespace

extern "C" __attribute__((visibility("default"))) platform::wlan::Client *WlanManagerClientCreate(void *, int) {
    return new Client;
}

extern "C" __attribute__((visibility("default"))) platform::Array *
WlanManagerClientCopyDevices(platform::wlan::Client *) {
    return new platform::Array{platform::Value("a"), platform::Value("b"), platform::Value("c")};
}
