// The library side of the proxy objects: whoever takes their events.
#pragma once

#include <tuple>

#include "ProxyObjects/ProxyObjectMessages.h"

namespace lumo::proxyobjects {

class AOPLumoProxyObject;
class MotionProxyObject;
class CoexProxyObject;
class BluetoothProxyObject;
class TransportProxyObject;
class RegulatoryProxyObject;

// The six proxy objects, not owned, in this order.
using ProxyObjects = std::tuple<AOPLumoProxyObject *, MotionProxyObject *, CoexProxyObject *, BluetoothProxyObject *,
                                TransportProxyObject *, RegulatoryProxyObject *>;

class ProxyObjectConsumerBase {
public:
    virtual ~ProxyObjectConsumerBase() = default;

    // Called with the proxy's mutex held: must not relay through the same proxy.
    virtual void handleEvent(const AOPLumoEvent &event) = 0;
    virtual void handleEvent(const LumoBluetoothEvent &event) = 0;
    virtual void handleEvent(const LumoCoexEvent &event) = 0;
    virtual void handleEvent(const LumoSecureElementEvent &event) = 0;
    virtual void handleEvent(const RegulatoryEvent &event) = 0;
    virtual void handleEvent(const LumoPeerMessage &event) = 0;

    // Makes this object the event consumer of every proxy; each must exist.
    bool SetupProxyObjects(const ProxyObjects &proxies);
};

} // namespace lumo::proxyobjects
