/*
 * Relays messages to the data provider and turns device motion events into measurements for the
 * measurement consumer, holding the mutex for either call.
 */
#include "ProxyObjects/Objects/MotionProxyObject.h"

#include <stdexcept>

#include "platform/assert.h"

namespace lumo::proxyobjects {

bool MotionProxyObject::relayMessage(const LumoMotionMessage &message) {
    OSTRAND_ASSERT_COND(fDataProvider);
    std::lock_guard<std::mutex> lock(fMutex);
    return fDataProvider->relayToProvider(message);
}

void MotionProxyObject::ingestEvent(const LumoMotionEvent &incoming) {
    const LumoMotionEvent event = incoming;
    switch (event.type) {
    case LumoMotionEvent::Type::Unspecified:
        // Thrown before the lock is taken, so the caller has to handle it.
        throw std::runtime_error("[MotionProxyObject] Ingest event of unspecified type.");
    case LumoMotionEvent::Type::DeviceMotionUpdate: {
        std::lock_guard<std::mutex> lock(fMutex);
        if (dropsForDetachedMeasurementConsumer()) {
            return;
        }
        OSTRAND_ASSERT_COND(fMeasurementConsumer != nullptr);
        // The type alone does not guarantee the optional payload, which is dereferenced next.
        OSTRAND_ASSERT_COND(event.device_motion_update.has_value());
        fMeasurementConsumer->ingestMeasurement(*event.device_motion_update);
        break;
    }
    // Other event types are ignored without a log line.
    default:
        break;
    }
}

} // namespace lumo::proxyobjects
