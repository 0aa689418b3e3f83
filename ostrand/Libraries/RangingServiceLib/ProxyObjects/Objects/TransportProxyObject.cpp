/*
 * Refuses each peer message without looking at provider or consumer.
 */
#include "ProxyObjects/Objects/TransportProxyObject.h"

namespace lumo::proxyobjects {

bool TransportProxyObject::relayMessage(const LumoPeerMessage &) { return false; }

} // namespace lumo::proxyobjects
