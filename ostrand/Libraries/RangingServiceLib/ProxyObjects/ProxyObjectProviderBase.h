// The platform side of a proxy object. A provider overrides the relays of the messages it
// takes; every other relay refuses.
#pragma once

#include "ProxyObjects/ProxyObjectMessages.h"

namespace lumo::proxyobjects {

class ProxyObjectProviderBase {
public:
    virtual ~ProxyObjectProviderBase() = default;

    virtual bool probe() = 0;
    virtual bool relayToProvider(const AOPLumoCommandMessage &) { return false; }
    virtual bool relayToProvider(const AOPLumoPropertyMessage &) { return false; }
    virtual bool relayToProvider(const LumoBluetoothMessage &) { return false; }
    virtual bool relayToProvider(const LumoCoexMessage &) { return false; }
    virtual bool relayToProvider(const LumoMotionMessage &) { return false; }
    virtual bool relayToProvider(const RegulatoryMessage &) { return false; }
};

} // namespace lumo::proxyobjects
