// The delegate object given to the telephony client: it hands each cell-monitor update to its
// block and only logs cell changes.
#pragma once

#include <functional>

#include "platform/telephony.h"

class QYClientDelegate : public platform::telephony::ClientDelegate {
public:
    // Either argument may be absent.
    using CellMonitorUpdateBlock =
        std::function<void(const platform::telephony::SubscriptionContext *context, const platform::Value *info)>;

    ~QYClientDelegate() override;

    void cellMonitorUpdate(const platform::telephony::SubscriptionContext &context,
                           const platform::Value &info) override;
    void cellChanged(const platform::telephony::SubscriptionContext &context, const platform::Value &cell) override;

    CellMonitorUpdateBlock fOnCellMonitorUpdateCb;
};
