// A Wi-Fi client library for the link tests that lacks the device-list function.
#include "platform/wlan.h"

namespace {
class Client : public platform::wlan::Client {};
} // namespace

extern "C" __attribute__((visibility("default"))) platform::wlan::Client *WlanManagerClientCreate(void *, int) {
    return new Client;
}
