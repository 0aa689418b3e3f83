// Between the scheduler and the regulatory provider.
#pragma once

#include "ProxyObjects/ProxyObjectBase.h"

namespace lumo::proxyobjects {

class RegulatoryProxyObject : public ProxyObjectBase {
public:
    using ProxyObjectBase::ProxyObjectBase;

    // False without a provider.
    bool relayMessage(const RegulatoryMessage &message);
    // Dropped silently while no consumer is set.
    void ingestEvent(const RegulatoryEvent &event);
};

} // namespace lumo::proxyobjects
