// The path to remote peers. No transport exists, so nothing is ever relayed.
#pragma once

#include "ProxyObjects/ProxyObjectBase.h"

namespace lumo::proxyobjects {

class TransportProxyObject : public ProxyObjectBase {
public:
    using ProxyObjectBase::ProxyObjectBase;

    // Always false.
    bool relayMessage(const LumoPeerMessage &message);
};

} // namespace lumo::proxyobjects
