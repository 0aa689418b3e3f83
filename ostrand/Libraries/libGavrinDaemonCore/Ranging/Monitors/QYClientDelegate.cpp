/*
 * Hands the telephony client's cell-monitor updates to an optional block as pointers to the
 * caller's own objects, so a block that needs them after the call must copy them; without a block
 * an update is only logged.
 */
#include "QYClientDelegate.h"

#include "LumoLog.h"

QYClientDelegate::~QYClientDelegate() { fOnCellMonitorUpdateCb = nullptr; }

void QYClientDelegate::cellMonitorUpdate(const platform::telephony::SubscriptionContext &context,
                                         const platform::Value &info) {
    lumo::generalLog().notice("regulatory,mcc,qyspi,cellMonitorUpdate,%@,%@", context, info);
    if (fOnCellMonitorUpdateCb) {
        fOnCellMonitorUpdateCb(&context, &info);
    }
}

void QYClientDelegate::cellChanged(const platform::telephony::SubscriptionContext &context,
                                   const platform::Value &cell) {
    lumo::generalLog().notice("regulatory,mcc,qyspi,cellChanged,%@,%@", context, cell);
}
