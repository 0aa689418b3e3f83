/*
 * Carries messages to the data provider and events to the event consumer under one mutex, which is
 * held until the receiver returns.
 */
#include "ProxyObjects/Objects/CoexProxyObject.h"

#include <iostream>

#include "LumoLog.h"
#include "platform/assert.h"

namespace lumo::proxyobjects {

bool CoexProxyObject::relayMessage(const LumoCoexMessage &message) {
    OSTRAND_ASSERT_COND(fDataProvider != nullptr);
    std::lock_guard<std::mutex> lock(fMutex);
    return fDataProvider->relayToProvider(message);
}

void CoexProxyObject::ingestEvent(const LumoCoexEvent &event) {
    std::cout << "Ingest event CoexProxyObject" << std::endl;
    // The copy is made outside the lock, and the consumer gets this copy.
    const LumoCoexEvent copy = event;
    std::lock_guard<std::mutex> lock(fMutex);
    if (dropsForDetachedEventConsumer()) {
        return;
    }
    // An event that comes too early is logged and dropped, not kept for later.
    if (fEventConsumer == nullptr) {
        generalLog().error("CoexProxy: skip event because EventConsumer is not ready yet");
        return;
    }
    fEventConsumer->handleEvent(copy);
}

} // namespace lumo::proxyobjects
