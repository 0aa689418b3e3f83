// Power management for tests: each query answers as the test set it (a result code, an answer,
// and a delivery that can be late, never, or held), and the calls are counted.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "platform/power_management.h"
#include "platform/testing/fake_deliveries.h"

namespace platform::testing {

class FakePowerManagement : public power::PowerManagement {
public:
    struct Query {
        power::Status result = power::kSuccess;
        Dictionary answer;
        Delivery delivery = Delivery::Answer;
        Nanoseconds delay{0};
    };

    // A query that was not set fails at once with kNotFound and completes with an empty answer.
    void setCycleCountData(Query query);
    void setHeatMap(int type, Query query);
    void setPowerSources(int type, std::optional<Array> sources);

    power::Status copyCycleCountData(const std::shared_ptr<ConcurrentExecutor> &queue,
                                     power::Completion completion) override;
    power::Status copyBatteryHeatMap(int type, const std::shared_ptr<ConcurrentExecutor> &queue,
                                     power::Completion completion) override;
    std::optional<Array> copyPowerSources(int type) override;

    FakeDeliveries &deliveries() { return fDeliveries; }
    size_t queriesStarted() const;

private:
    power::Status start(const std::optional<Query> &query, const std::shared_ptr<ConcurrentExecutor> &queue,
                        power::Completion completion);

    mutable std::mutex fMutex;
    std::optional<Query> fCycleCountData;
    std::map<int, Query> fHeatMaps;
    std::map<int, std::optional<Array>> fPowerSources;
    size_t fStarted = 0;
    FakeDeliveries fDeliveries;
};

} // namespace platform::testing
