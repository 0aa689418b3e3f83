// The diagnostics support framework's services: whether the device is in the Dravik diagnostic
// boot mode, and the call statistics it aggregates. The process's services answer from
// <root>/etc/ostrand/platform/diagnostics.json (docs/device-fixtures.md): the mode is off, and
// there are no call statistics, unless the file says otherwise. Tests install their own.
#pragma once

#include <memory>
#include <optional>

#include "platform/value.h"

namespace platform::diagnostics {

class SupportServices {
public:
    virtual ~SupportServices() = default;
    virtual bool isDravikActive() = 0;
    // Aggregates the call statistics on the calling thread; none when there are none.
    virtual std::optional<Dictionary> aggregateCallStatistics() = 0;
};

std::shared_ptr<SupportServices> supportServices();
// Replaces them (tests); null restores the default.
void setSupportServices(std::shared_ptr<SupportServices> services);

// Whether the Dravik diagnostic boot mode is active.
bool isDravikActive();

// One aggregation of the call statistics: begun, then read synchronously.
class CallStatisticsAggregator {
public:
    void beginAggregation();
    // None before beginAggregation, or when there are no statistics.
    std::optional<Dictionary> getSynchronousResult();

private:
    bool fBegun = false;
};

} // namespace platform::diagnostics
