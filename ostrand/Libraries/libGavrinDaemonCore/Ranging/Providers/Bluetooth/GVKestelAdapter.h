// A small adapter over the Bluetooth advertising framework's ranging client: it switches the
// chip's Bluetooth messaging path (SPMI messages) on, asks whether it is on, and passes the
// client's state changes to a handler on its queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/bluetooth.h"
#include "platform/dispatch.h"
#include "platform/value.h"

class GVKestelAdapter : public platform::bluetooth::KSRangingDelegate,
                        public std::enable_shared_from_this<GVKestelAdapter> {
public:
    using StateHandler = std::function<void(int state)>;
    using EnableHandler = std::function<void(const std::optional<platform::ErrorValue> &error)>;
    using StatusHandler = std::function<void(bool enabled, const std::optional<platform::ErrorValue> &error)>;

    // A null queue fails the parameter assertion. The client comes from `makeRanging`, else from
    // the process's source.
    static std::shared_ptr<GVKestelAdapter> initWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                          platform::bluetooth::RangingFactory makeRanging = {});

    // The handler gets the reply's error, where the framework delivers it.
    void enableSPMIMessagingWithHandler(EnableHandler handler);
    void querySPMIMessagingStatusWithHandler(StatusHandler handler);

    // Posts a call of the state handler with the client's state; a handler cleared before the
    // call runs is not called.
    void rangingDidUpdateState(platform::bluetooth::KSRanging &ranging) override;

    StateHandler kestixStateHandler() const;
    void setKestixStateHandler(StateHandler handler);

private:
    explicit GVKestelAdapter(std::shared_ptr<platform::DispatchQueue> queue);

    std::shared_ptr<platform::bluetooth::KSRanging> fRanging;
    const std::shared_ptr<platform::DispatchQueue> fQueue;
    mutable std::mutex fHandlerMutex;
    StateHandler fKestixStateHandler;
};
