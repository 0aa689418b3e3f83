// The Wi-Fi framework's client, reached by symbol from the library kLibraryFile in the
// frameworks folder.
#pragma once

#include "platform/value.h"

namespace platform::wlan {

inline constexpr const char *kLibraryFile = "WlanClient.so";
inline constexpr const char *kCreateSymbol = "WlanManagerClientCreate";
inline constexpr const char *kCopyDevicesSymbol = "WlanManagerClientCopyDevices";

// Opaque; the caller deletes what create gives.
class Client {
public:
    virtual ~Client();
};

// (allocator, options) -> a new client, or null when none can be made.
using CreateFunction = Client *(*)(void *allocator, int options);
// (client) -> a new array of the client's devices that the caller deletes, or null.
using CopyDevicesFunction = Array *(*)(Client *client);

} // namespace platform::wlan
