// The subscriptions' cellular providers for tests, installed while the object lives.
#pragma once

#include <memory>
#include <mutex>

#include "platform/telephony_network_info.h"

namespace platform::testing {

class FakeNetworkInfo {
public:
    FakeNetworkInfo();
    ~FakeNetworkInfo();
    FakeNetworkInfo(const FakeNetworkInfo &) = delete;
    FakeNetworkInfo &operator=(const FakeNetworkInfo &) = delete;

    void setProviders(telephony::CellularProviders providers);

private:
    class Service;
    std::shared_ptr<Service> fService;
};

} // namespace platform::testing
