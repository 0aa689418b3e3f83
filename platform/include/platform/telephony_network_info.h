// The telephony framework's network information: the cellular provider of each subscription,
// keyed by the subscription's identifier and listed in key order. The process's providers come
// from <root>/etc/ostrand/platform/telephony.json (docs/device-fixtures.md); none without it.
// Tests install their own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform::telephony {

struct CellularProvider {
    std::optional<std::string> carrierName;
};

using CellularProviders = std::map<std::string, CellularProvider>;

class NetworkInfoService {
public:
    virtual ~NetworkInfoService() = default;
    virtual CellularProviders serviceSubscriberCellularProviders() = 0;
};

std::shared_ptr<NetworkInfoService> networkInfoService();
// Replaces it (tests); null restores the default.
void setNetworkInfoService(std::shared_ptr<NetworkInfoService> service);

// One client's view of the network information.
class NetworkInfo {
public:
    CellularProviders serviceSubscriberCellularProviders() const;
};

} // namespace platform::telephony
