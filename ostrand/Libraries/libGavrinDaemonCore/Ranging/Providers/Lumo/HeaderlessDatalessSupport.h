// Takes range timestamp events that did not come from the chip into the measurement path.
#pragma once

#include "LumoRangingRecords.h"

class HeaderlessDatalessSupport {
public:
    virtual ~HeaderlessDatalessSupport() = default;
    virtual void pushRangeTimestampEvent(const lumo::RangeTimestampEvent &event) = 0;
};
