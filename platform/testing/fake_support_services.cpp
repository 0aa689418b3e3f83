#include "platform/testing/fake_support_services.h"

#include <thread>

namespace platform::testing {

void FakeSupportServices::setDravikActive(bool active) {
    std::lock_guard<std::mutex> lock(fMutex);
    fDravik = active;
}

void FakeSupportServices::setCallStatistics(std::optional<Dictionary> statistics, Nanoseconds delay) {
    std::lock_guard<std::mutex> lock(fMutex);
    fStatistics = std::move(statistics);
    fDelay = delay;
}

bool FakeSupportServices::isDravikActive() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDravik;
}

std::optional<Dictionary> FakeSupportServices::aggregateCallStatistics() {
    std::optional<Dictionary> statistics;
    Nanoseconds delay;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        ++fAggregations;
        statistics = fStatistics;
        delay = fDelay;
    }
    std::this_thread::sleep_for(delay);
    return statistics;
}

size_t FakeSupportServices::aggregations() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fAggregations;
}

} // namespace platform::testing
