/*
 * Installs a process-wide network info service for the lifetime of a FakeNetworkInfo and answers
 * provider queries from a mutex-guarded table that tests replace as a whole through
 * setProviders().
 */
#include "platform/testing/fake_network_info.h"

namespace platform::testing {

class FakeNetworkInfo::Service : public telephony::NetworkInfoService {
public:
    telephony::CellularProviders serviceSubscriberCellularProviders() override {
        std::lock_guard<std::mutex> lock(fMutex);
        return fProviders;
    }
    std::mutex fMutex;
    telephony::CellularProviders fProviders;
};

FakeNetworkInfo::FakeNetworkInfo() : fService(std::make_shared<Service>()) {
    telephony::setNetworkInfoService(fService);
}

// Uninstalls the service so that it does not remain in place for later tests.
FakeNetworkInfo::~FakeNetworkInfo() { telephony::setNetworkInfoService(nullptr); }

void FakeNetworkInfo::setProviders(telephony::CellularProviders providers) {
    std::lock_guard<std::mutex> lock(fService->fMutex);
    fService->fProviders = std::move(providers);
}

} // namespace platform::testing
