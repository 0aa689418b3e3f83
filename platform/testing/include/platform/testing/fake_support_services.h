// The diagnostics support services for tests: the Dravik mode as set, and call statistics that
// answer after a delay, or not at all. Aggregations are counted.
#pragma once

#include <mutex>
#include <optional>

#include "platform/diagnostics_support.h"
#include "platform/dispatch.h"

namespace platform::testing {

class FakeSupportServices : public diagnostics::SupportServices {
public:
    void setDravikActive(bool active);
    void setCallStatistics(std::optional<Dictionary> statistics, Nanoseconds delay = Nanoseconds::zero());

    bool isDravikActive() override;
    std::optional<Dictionary> aggregateCallStatistics() override;
    size_t aggregations() const;

private:
    mutable std::mutex fMutex;
    bool fDravik = false;
    std::optional<Dictionary> fStatistics;
    Nanoseconds fDelay{0};
    size_t fAggregations = 0;
};

} // namespace platform::testing
