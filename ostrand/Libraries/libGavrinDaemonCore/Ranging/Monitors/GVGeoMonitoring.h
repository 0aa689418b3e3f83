// What the regulatory provider uses of the geographic monitor, which decides the current
// regulatory area from the SIM country codes, the location and the last known area, and reports
// it through the area callback on the queue it was made with.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch.h"

class GVGeoMonitoring {
public:
    // A country code or special key; empty when no area is known.
    using AreaCallback = std::function<void(const std::string &code)>;

    virtual ~GVGeoMonitoring() = default;

    virtual bool startMonitoring() = 0;
    virtual void processAirplaneMode(bool on) = 0;
    // A fresh arbitration, then a location request.
    virtual void refreshAndTriggerLocation() = 0;
    // Taken as the current mobile country code of SIM slot 0.
    virtual void forwardTestMcc(const std::string &mcc) = 0;
};

// Makes the geographic monitor on the queue, reporting through the callback.
using GVGeoMonitorFactory = std::function<std::unique_ptr<GVGeoMonitoring>(
    std::shared_ptr<platform::DispatchQueue> queue, GVGeoMonitoring::AreaCallback areaCallback)>;
