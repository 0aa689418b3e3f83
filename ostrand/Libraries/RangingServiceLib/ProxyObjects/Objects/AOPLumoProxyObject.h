// Between the scheduler and the chip provider; the chip's measurements go to the solution
// provider.
#pragma once

#include "ProxyObjects/ProxyObjectBase.h"

namespace lumo::proxyobjects {

class AOPLumoProxyObject : public MeasurementProvidingProxyObject {
public:
    using MeasurementProvidingProxyObject::MeasurementProvidingProxyObject;

    bool relayMessage(const AOPLumoCommandMessage &message);
    bool relayMessage(const AOPLumoPropertyMessage &message);
    void ingestEvent(const AOPLumoEvent &event);
    void ingestEvent(const LumoRawMeasurement &measurement);
};

} // namespace lumo::proxyobjects
