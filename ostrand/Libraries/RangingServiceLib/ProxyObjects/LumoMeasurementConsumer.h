// Where the measurement-providing proxy objects deliver: the solution provider.
#pragma once

#include "LumoRangingRecords.h"
#include "ProxyObjects/ProxyObjectMessages.h"

namespace lumo {

class LumoMeasurementConsumer {
public:
    virtual ~LumoMeasurementConsumer() = default;
    virtual void ingestMeasurement(const LumoRawMeasurement &measurement) = 0;
    virtual void ingestMeasurement(const LumoDeviceMotion &motion) = 0;
};

} // namespace lumo
