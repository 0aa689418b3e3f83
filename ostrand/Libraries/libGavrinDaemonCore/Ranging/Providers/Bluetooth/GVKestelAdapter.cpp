/*
 * Wraps a ranging client so that its replies and state changes reach plain callbacks.
 * initWithQueue builds the adapter first, then the client that reports to it. Enable and status
 * calls go straight to the client, while a state change is posted to the queue, where the handler
 * is looked up a second time.
 */
#include "GVKestelAdapter.h"

#include <utility>

#include "platform/assert.h"

std::shared_ptr<GVKestelAdapter> GVKestelAdapter::initWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                                platform::bluetooth::RangingFactory makeRanging) {
    OSTRAND_PARAMETER_ASSERT(queue, "queue");
    std::shared_ptr<GVKestelAdapter> adapter(new GVKestelAdapter(queue));
    // Taking a weak pointer needs the adapter to be owned already, so the client is made last;
    // being weak, it forms no ownership cycle with fRanging.
    const std::weak_ptr<platform::bluetooth::KSRangingDelegate> delegate = adapter;
    adapter->fRanging =
        makeRanging ? makeRanging(delegate, queue) : platform::bluetooth::createRanging(delegate, queue);
    OSTRAND_ASSERT_COND(adapter->fRanging != nullptr);
    return adapter;
}

GVKestelAdapter::GVKestelAdapter(std::shared_ptr<platform::DispatchQueue> queue) : fQueue(std::move(queue)) {}

void GVKestelAdapter::enableSPMIMessagingWithHandler(EnableHandler handler) {
    fRanging->enableRanging(true, [handler = std::move(handler)](const std::optional<platform::ErrorValue> &error) {
        if (handler) {
            handler(error);
        }
    });
}

void GVKestelAdapter::querySPMIMessagingStatusWithHandler(StatusHandler handler) {
    fRanging->isRangingEnabled(
        [handler = std::move(handler)](bool enabled, const std::optional<platform::ErrorValue> &error) {
            if (handler) {
                handler(enabled, error);
            }
        });
}

void GVKestelAdapter::rangingDidUpdateState(platform::bluetooth::KSRanging &ranging) {
    if (!kestixStateHandler()) {
        return;
    }
    // The state is read here and travels with the task, so a later change does not alter what this
    // call reports.
    fQueue->async([weak = weak_from_this(), state = ranging.state()] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        // The handler is a copy taken under the lock and called without it, so it may replace or
        // clear itself.
        if (const StateHandler handler = self->kestixStateHandler()) {
            handler(state);
        }
    });
}

GVKestelAdapter::StateHandler GVKestelAdapter::kestixStateHandler() const {
    std::lock_guard<std::mutex> lock(fHandlerMutex);
    return fKestixStateHandler;
}

void GVKestelAdapter::setKestixStateHandler(StateHandler handler) {
    std::lock_guard<std::mutex> lock(fHandlerMutex);
    fKestixStateHandler = std::move(handler);
}
