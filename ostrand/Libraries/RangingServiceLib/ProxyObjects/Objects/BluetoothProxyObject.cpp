/*
 * Relays messages to the data provider and events to the consumer, one at a time under a shared
 * mutex that stays locked during the outside call.
 */
#include "ProxyObjects/Objects/BluetoothProxyObject.h"

#include "LumoLog.h"
#include "platform/assert.h"

namespace lumo::proxyobjects {

bool BluetoothProxyObject::relayMessage(const LumoBluetoothMessage &message) {
    OSTRAND_ASSERT_COND(fDataProvider != nullptr);
    std::lock_guard<std::mutex> lock(fMutex);
    return fDataProvider->relayToProvider(message);
}

void BluetoothProxyObject::ingestEvent(const LumoBluetoothEvent &event) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (dropsForDetachedEventConsumer()) {
        return;
    }
    // Reached when the consumer is missing but not detached; the event is then lost with an error
    // line, not queued.
    if (fEventConsumer == nullptr) {
        generalLog().error("BluetoothProxyObject received event before event consumer defined. Dropping event.");
        return;
    }
    fEventConsumer->handleEvent(event);
}

} // namespace lumo::proxyobjects
