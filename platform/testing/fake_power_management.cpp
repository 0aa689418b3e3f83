/*
 * Answers battery and power queries from data that tests set beforehand. The two asynchronous
 * queries copy their configured Query under the lock and pass it to start(), which counts the call
 * and hands the completion to fDeliveries with the configured delivery mode and delay. Power
 * sources are returned directly instead.
 */
#include "platform/testing/fake_power_management.h"

namespace platform::testing {

void FakePowerManagement::setCycleCountData(Query query) {
    std::lock_guard<std::mutex> lock(fMutex);
    fCycleCountData = std::move(query);
}

void FakePowerManagement::setHeatMap(int type, Query query) {
    std::lock_guard<std::mutex> lock(fMutex);
    fHeatMaps[type] = std::move(query);
}

void FakePowerManagement::setPowerSources(int type, std::optional<Array> sources) {
    std::lock_guard<std::mutex> lock(fMutex);
    fPowerSources[type] = std::move(sources);
}

power::Status FakePowerManagement::copyCycleCountData(const std::shared_ptr<ConcurrentExecutor> &queue,
                                                      power::Completion completion) {
    std::optional<Query> query;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        query = fCycleCountData;
    }
    // start() locks fMutex itself, so the query is copied out and the lock released before this
    // call.
    return start(query, queue, std::move(completion));
}

power::Status FakePowerManagement::copyBatteryHeatMap(int type, const std::shared_ptr<ConcurrentExecutor> &queue,
                                                      power::Completion completion) {
    std::optional<Query> query;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // A type without an entry leaves query empty. With only type 3 configured, asking for type
        // 4 therefore ends in kNotFound.
        if (auto it = fHeatMaps.find(type); it != fHeatMaps.end()) {
            query = it->second;
        }
    }
    return start(query, queue, std::move(completion));
}

std::optional<Array> FakePowerManagement::copyPowerSources(int type) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fPowerSources.find(type);
    // A type that was not configured and one configured with nullopt look the same to the caller.
    return it == fPowerSources.end() ? std::nullopt : it->second;
}

size_t FakePowerManagement::queriesStarted() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fStarted;
}

power::Status FakePowerManagement::start(const std::optional<Query> &query,
                                         const std::shared_ptr<ConcurrentExecutor> &queue,
                                         power::Completion completion) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Counted before the query is examined, so unconfigured queries are included in
        // queriesStarted().
        ++fStarted;
    }
    if (!query) {
        // An unconfigured query reports failure twice: through the returned status and through a
        // completion carrying an empty answer.
        fDeliveries.deliver(Delivery::Answer, Nanoseconds::zero(), queue, [completion] { completion({}); });
        return power::kNotFound;
    }
    fDeliveries.deliver(query->delivery, query->delay, queue,
                        [completion, answer = query->answer] { completion(answer); });
    // The returned status is independent of the delivery, so a test can combine a failing result
    // with a completion that still has an answer.
    return query->result;
}

} // namespace platform::testing
