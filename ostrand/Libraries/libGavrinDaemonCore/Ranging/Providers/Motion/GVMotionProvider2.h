// The provider behind the motion proxy: on the scheduler's Start and Stop it starts and stops the
// platform's device-motion updates, and turns each sample into a motion event for the proxy,
// which hands it to the solution provider. Samples run on the provider's queue.
#pragma once

#include <memory>

#include "ProxyObjects/Objects/MotionProxyObject.h"
#include "ProxyObjects/Provider.h"
#include "ProxyObjects/ProxyObjectProviderBase.h"
#include "platform/dispatch.h"
#include "platform/motion.h"

class GVMotionProvider2 : public lumo::proxyobjects::ProxyObjectProviderBase,
                          public lumo::proxyobjects::MotionProvider {
public:
    // The proxy, the queue and a non-zero interval (seconds) are required (assertions).
    GVMotionProvider2(
        std::shared_ptr<platform::DispatchQueue> dispatchQueue,
        lumo::proxyobjects::MotionProxyObject *motionProxyObject, double updateInterval,
        std::shared_ptr<platform::motion::MotionManager> motionManager = platform::motion::MotionManager::create());
    // Stops the updates first: no sample reaches the proxy once it returns.
    ~GVMotionProvider2() override;
    GVMotionProvider2(const GVMotionProvider2 &) = delete;
    GVMotionProvider2 &operator=(const GVMotionProvider2 &) = delete;

    // Whether the device has device motion.
    bool probe() override;
    using lumo::proxyobjects::ProxyObjectProviderBase::relayToProvider;
    bool relayToProvider(const lumo::LumoMotionMessage &msg) override;
    // Updates run on the scheduler's Start only.
    bool start() override { return true; }
    bool stop() override { return true; }

    // The event of one sample: its time stamp as the event's time, the attitude stored w first.
    static lumo::LumoMotionEvent motionEvent(const platform::motion::DeviceMotion &sample);

private:
    static void handleSample(lumo::proxyobjects::MotionProxyObject *proxy,
                             const std::optional<platform::motion::DeviceMotion> &motion,
                             const std::optional<platform::ErrorValue> &error);

    const std::shared_ptr<platform::DispatchQueue> fDispatchQueue;
    // Where samples are delivered: the dispatch queue itself, which serial queues here can be.
    const std::shared_ptr<platform::DispatchQueue> fOperationQueue;
    lumo::proxyobjects::MotionProxyObject *const fMotionProxy;
    const std::shared_ptr<platform::motion::MotionManager> fMotionManager;
};
