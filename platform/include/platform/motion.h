// Device motion: samples of how the device moves, at an interval it is given, delivered on a
// queue. A sample carries its time in host absolute seconds, the user acceleration (gravity
// removed) in m/s² and the rotation rate in rad/s, both in the device's body frame, and the
// attitude as a quaternion that turns body-frame vectors into world-frame ones (world x east, y
// north, z up). Body frame: x to the device's right, y out of its boresight (the direction the
// ranging antennas face), z up from its top; a device held level and looking north has the
// identity attitude.
//
// A manager comes from the process's source: the simulated device's while one runs, else one
// that reports no device motion.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch.h"
#include "platform/value.h"

namespace platform::motion {

struct Vector3 {
    double x = 0;
    double y = 0;
    double z = 0;
    bool operator==(const Vector3 &) const = default;
};

// In the platform's order: x, y, z, then w.
struct Quaternion {
    double x = 0;
    double y = 0;
    double z = 0;
    double w = 1;
    bool operator==(const Quaternion &) const = default;
};

struct DeviceMotion {
    double timestamp = 0; // host absolute seconds
    Vector3 userAcceleration;
    Vector3 rotationRate;
    Quaternion attitude;
    bool operator==(const DeviceMotion &) const = default;
};

// A sample or an error; a misbehaving source may give neither.
using Handler = std::function<void(const std::optional<DeviceMotion> &motion, const std::optional<ErrorValue> &error)>;

class MotionManager {
public:
    virtual ~MotionManager() = default;

    // A new manager of the process's source.
    static std::shared_ptr<MotionManager> create();

    virtual bool isDeviceMotionAvailable() const = 0;
    virtual double deviceMotionUpdateInterval() const = 0;
    // Seconds between samples; a running stream changes pace from its next sample.
    virtual void setDeviceMotionUpdateInterval(double seconds) = 0;
    // Samples run the handler on the queue until stopped. Starting again replaces the queue and
    // the handler.
    virtual void startDeviceMotionUpdates(std::shared_ptr<DispatchQueue> queue, Handler handler) = 0;
    // Once it returns no handler starts; one already under way on the queue may finish (waiting
    // for it could deadlock a caller that holds what the handler needs).
    virtual void stopDeviceMotionUpdates() = 0;
};

using ManagerFactory = std::function<std::shared_ptr<MotionManager>()>;
// The source MotionManager::create uses from now on; empty restores the default one.
void setManagerFactory(ManagerFactory factory);

} // namespace platform::motion
