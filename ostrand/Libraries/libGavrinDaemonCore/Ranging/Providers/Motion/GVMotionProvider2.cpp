/*
 * Drives a platform motion manager from relayed messages and forwards its samples to the motion
 * proxy. Start registers a handler on the provider's queue; each delivery is checked for an error
 * or a missing sample, converted to an event and ingested by the proxy. Stop and interval changes
 * go straight to the manager, and the provider keeps no running state of its own. The proxy is
 * held as a plain pointer and must outlive the provider.
 */
#include "GVMotionProvider2.h"

#include <utility>

#include "LumoLog.h"
#include "platform/assert.h"

using lumo::generalLog;

GVMotionProvider2::GVMotionProvider2(std::shared_ptr<platform::DispatchQueue> dispatchQueue,
                                     lumo::proxyobjects::MotionProxyObject *motionProxyObject, double updateInterval,
                                     std::shared_ptr<platform::motion::MotionManager> motionManager)
    : fDispatchQueue(dispatchQueue), fOperationQueue(dispatchQueue), fMotionProxy(motionProxyObject),
      fMotionManager(std::move(motionManager)) {
    OSTRAND_ASSERT_COND(motionProxyObject);
    OSTRAND_ASSERT_COND(dispatchQueue);
    OSTRAND_ASSERT_COND(updateInterval != 0);
    fMotionManager->setDeviceMotionUpdateInterval(updateInterval);
}

GVMotionProvider2::~GVMotionProvider2() {
    fMotionManager->stopDeviceMotionUpdates();
    // A sample already under way on the queue ends before the provider goes.
    if (!fOperationQueue->isCurrent()) {
        fOperationQueue->sync([] {});
    }
}

bool GVMotionProvider2::probe() { return fMotionManager->isDeviceMotionAvailable(); }

bool GVMotionProvider2::relayToProvider(const lumo::LumoMotionMessage &msg) {
    switch (msg.type) {
    case lumo::LumoMotionMessageType::Unspecified:
        generalLog().error("Message type LumoMotionMessageType::Unspecified");
        return false;
    case lumo::LumoMotionMessageType::Start:
        generalLog().notice("starting motion updates");
        // The handler captures the proxy pointer rather than this, so a sample never touches the
        // provider's members.
        fMotionManager->startDeviceMotionUpdates(
            fOperationQueue,
            [proxy = fMotionProxy](const auto &motion, const auto &error) { handleSample(proxy, motion, error); });
        return true;
    case lumo::LumoMotionMessageType::Stop:
        generalLog().notice("stopping motion updates");
        fMotionManager->stopDeviceMotionUpdates();
        return true;
    case lumo::LumoMotionMessageType::SetUpdateInterval:
        // An interval message without a value is a program error and ends the process.
        OSTRAND_ASSERT_COND(msg.update_interval.has_value());
        fMotionManager->setDeviceMotionUpdateInterval(*msg.update_interval);
        return true;
    }
    // Reached for values outside the enumeration; they count as handled and change nothing.
    return true;
}

lumo::LumoMotionEvent GVMotionProvider2::motionEvent(const platform::motion::DeviceMotion &sample) {
    lumo::LumoMotionEvent event;
    event.time = sample.timestamp;
    event.type = lumo::LumoMotionEvent::Type::DeviceMotionUpdate;
    lumo::LumoDeviceMotion &m = event.device_motion_update.emplace();
    m.timestamp = sample.timestamp;
    m.user_acceleration = {sample.userAcceleration.x, sample.userAcceleration.y, sample.userAcceleration.z};
    m.rotation_rate = {sample.rotationRate.x, sample.rotationRate.y, sample.rotationRate.z};
    // The quaternion is reordered from x, y, z, w: (0.1, 0.2, 0.3, 0.9) becomes {0.9, 0.1, 0.2,
    // 0.3}.
    m.attitude = {sample.attitude.w, sample.attitude.x, sample.attitude.y, sample.attitude.z};
    return event;
}

void GVMotionProvider2::handleSample(lumo::proxyobjects::MotionProxyObject *proxy,
                                     const std::optional<platform::motion::DeviceMotion> &motion,
                                     const std::optional<platform::ErrorValue> &error) {
    // The error is tested first, so a sample that arrives together with one is dropped.
    if (error) {
        generalLog().fault("error receiving DeviceMotion: %@", *error);
        return;
    }
    if (!motion) {
        generalLog().error("Motion is also nil");
        return;
    }
    proxy->ingestEvent(motionEvent(*motion));
}
