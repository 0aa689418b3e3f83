// Between the scheduler and the Bluetooth provider.
#pragma once

#include "ProxyObjects/ProxyObjectBase.h"

namespace lumo::proxyobjects {

class BluetoothProxyObject : public ProxyObjectBase {
public:
    using ProxyObjectBase::ProxyObjectBase;

    bool relayMessage(const LumoBluetoothMessage &message);
    // Dropped while no consumer is set.
    void ingestEvent(const LumoBluetoothEvent &event);
};

} // namespace lumo::proxyobjects
