// Between the scheduler and the coexistence provider.
#pragma once

#include "ProxyObjects/ProxyObjectBase.h"

namespace lumo::proxyobjects {

class CoexProxyObject : public ProxyObjectBase {
public:
    using ProxyObjectBase::ProxyObjectBase;

    bool relayMessage(const LumoCoexMessage &message);
    // Dropped while no consumer is set.
    void ingestEvent(const LumoCoexEvent &event);
};

} // namespace lumo::proxyobjects
