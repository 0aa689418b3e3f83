// Between the scheduler and the motion provider; motion samples go to the solution provider.
#pragma once

#include "ProxyObjects/ProxyObjectBase.h"

namespace lumo::proxyobjects {

class MotionProxyObject : public MeasurementProvidingProxyObject {
public:
    using MeasurementProvidingProxyObject::MeasurementProvidingProxyObject;

    bool relayMessage(const LumoMotionMessage &message);
    // Throws std::runtime_error for an event of unspecified type.
    void ingestEvent(const LumoMotionEvent &event);
};

} // namespace lumo::proxyobjects
