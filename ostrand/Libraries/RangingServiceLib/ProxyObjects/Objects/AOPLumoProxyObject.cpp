/*
 * Passes commands and property messages down to the data provider and returns its result, and
 * hands events and raw measurements up to their separate consumers. Both directions hold the same
 * mutex during the outside call, so a provider or consumer must not call back into this object on
 * the same thread.
 */
#include "ProxyObjects/Objects/AOPLumoProxyObject.h"

#include "LumoLog.h"
#include "platform/assert.h"

namespace lumo::proxyobjects {

bool AOPLumoProxyObject::relayMessage(const AOPLumoCommandMessage &message) {
    generalLog().debug("[AOP Proxy Object] Send AOPLumoCommandMessage message");
    OSTRAND_ASSERT_COND(fDataProvider != nullptr);
    std::lock_guard<std::mutex> lock(fMutex);
    return fDataProvider->relayToProvider(message);
}

bool AOPLumoProxyObject::relayMessage(const AOPLumoPropertyMessage &message) {
    generalLog().debug("[AOP Proxy Object] Send AOPLumoPropertyMessage message");
    OSTRAND_ASSERT_COND(fDataProvider != nullptr);
    std::lock_guard<std::mutex> lock(fMutex);
    return fDataProvider->relayToProvider(message);
}

void AOPLumoProxyObject::ingestEvent(const AOPLumoEvent &event) {
    generalLog().debug("[AOP Proxy Object] Ingest Event");
    // Copied before the lock is taken, so the consumer works on this call's own copy.
    const AOPLumoEvent copy = event;
    std::lock_guard<std::mutex> lock(fMutex);
    // Tested before the assertion: a detached consumer means a quiet drop, while one that is
    // missing without being detached is a broken precondition.
    if (dropsForDetachedEventConsumer()) {
        return;
    }
    OSTRAND_ASSERT_COND(fEventConsumer != nullptr);
    fEventConsumer->handleEvent(copy);
}

void AOPLumoProxyObject::ingestEvent(const LumoRawMeasurement &measurement) {
    generalLog().debug("[AOP Proxy Object] AOPLumoProxyObject Ingest LumoMeasurement");
    const LumoRawMeasurement copy = measurement;
    std::lock_guard<std::mutex> lock(fMutex);
    // Measurements have their own detached check, apart from the one for events.
    if (dropsForDetachedMeasurementConsumer()) {
        return;
    }
    OSTRAND_ASSERT_COND(fMeasurementConsumer != nullptr);
    fMeasurementConsumer->ingestMeasurement(copy);
}

} // namespace lumo::proxyobjects
