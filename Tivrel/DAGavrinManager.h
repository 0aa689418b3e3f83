// The process-wide reader of the gavrin sensor on the default multitouch device: its region on
// the touch grid and, on request, a stream of value changes to a handler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/multitouch.h"
#include "platform/value.h"

class DAGavrinManager {
public:
    // Called on the framework's thread with each value and its time.
    using Handler = std::function<void(int32_t value, platform::Date timestamp)>;

    static std::shared_ptr<DAGavrinManager> sharedInstance();
    // Creates the default device (not started) and reads its sensor region of type 3.
    DAGavrinManager();
    ~DAGavrinManager();

    // NO when already updating (the first handler stays).
    bool startGavrinSensorUpdatesWithHandler(Handler handler);
    // NO when not updating. Once it returns, no handler call is running or will start.
    bool stopGavrinSensorUpdates();
    void handleNewGavrinValue(int32_t value);

    void deviceStart();
    void deviceStop();
    void registerGavrinChangedCallback();
    void unregisterGavrinChangedCallback();
    void deviceSetDataStream(uint8_t mode);

    // Keys "sensorType", "startRow", "rows", "rowSkip", "startCol", "cols", "hardwareColoffset";
    // empty when the device has no region.
    platform::Dictionary sensorRegion() const;
    bool updating() const;
    void setUpdating(bool updating);
    std::shared_ptr<platform::multitouch::Device> deviceRef() const;
    void setDeviceRef(std::shared_ptr<platform::multitouch::Device> device);
    Handler handler() const;
    void setHandler(Handler handler);

private:
    // Held while a handler runs, so that a stop waits for it; recursive so a handler may stop.
    mutable std::recursive_mutex fMutex;
    bool fUpdating = false;
    platform::Dictionary fSensorRegion;
    std::shared_ptr<platform::multitouch::Device> fDeviceRef;
    Handler fHandler;
};

// The framework's callback for a sensor change: passes the value to the shared manager.
void MTGavrinChangedCallbackFunc(platform::multitouch::Device *device, int32_t value, void *context);
