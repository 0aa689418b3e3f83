/*
 * Passes regulatory messages down to the provider and events up to the consumer, holding the
 * proxy's mutex for the whole call in both directions.
 */
#include "ProxyObjects/Objects/RegulatoryProxyObject.h"

namespace lumo::proxyobjects {

bool RegulatoryProxyObject::relayMessage(const RegulatoryMessage &message) {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDataProvider != nullptr && fDataProvider->relayToProvider(message);
}

void RegulatoryProxyObject::ingestEvent(const RegulatoryEvent &event) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fEventConsumer != nullptr) {
        fEventConsumer->handleEvent(event);
    }
}

} // namespace lumo::proxyobjects
