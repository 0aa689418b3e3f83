// Device motion: samples of how the device moves, at an interval it is given, delivered on a
// queue. A sample carries its time in host absolute seconds, the user acceleration (gravity
// removed) in m/s² and the rotation rate in rad/s, both in the device's body frame, and the
// attitude as a quaternion that turns body-frame vectors into world-frame ones (world x east, y
// north, z up). Body frame: x to the device's right, y out of its boresight (the direction the
// ranging antennas face), z up from its top; a device held level and looking north has the
// identity attitude.
// Updates started in a reference frame with a north (4 magnetic, 8 true) also carry the heading
// of the boresight in that frame with its accuracy, and every sample the gravity in the body
// frame, in units of g; such updates keep only the latest sample, which the client takes when it
// wants one.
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
    double heading = 0;          // degrees clockwise from the frame's north, [0, 360)
    double headingAccuracy = -1; // degrees; negative: no heading (a frame without a north)
    Vector3 gravity{};           // g, body frame
    bool operator==(const DeviceMotion &) const = default;
};

// Reference frames as the platform numbers them.
inline constexpr int kReferenceFrameXArbitraryZVertical = 1;
inline constexpr int kReferenceFrameXMagneticNorthZVertical = 4;
inline constexpr int kReferenceFrameXTrueNorthZVertical = 8;

// Errors of the motion service.
inline constexpr const char *kErrorDomain = "com.quenta.devicemotion";
inline constexpr int64_t kErrorDeviceRequiresMovement = 101; // the compass needs calibration
inline constexpr int64_t kErrorTrueNorthNotAvailable = 102;
inline constexpr int64_t kErrorMotionNotAvailable = 104;
inline constexpr int64_t kErrorMotionNotAuthorized = 105;
inline constexpr int64_t kErrorMotionNotEntitled = 106;

// A sample or an error; a misbehaving source may give neither.
using Handler = std::function<void(const std::optional<DeviceMotion> &motion, const std::optional<ErrorValue> &error)>;
using ErrorHandler = std::function<void(const ErrorValue &error)>;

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
    // Updates in the frame (1, 4 or 8) that keep the latest sample for deviceMotion() instead of
    // calling a handler. Starting again replaces a running stream of either kind.
    virtual void startDeviceMotionUpdatesUsingReferenceFrame(int frame) = 0;
    // Once it returns no handler starts; one already under way on the queue may finish (waiting
    // for it could deadlock a caller that holds what the handler needs).
    virtual void stopDeviceMotionUpdates() = 0;

    // The frame the running updates use; 0 when none run.
    virtual int attitudeReferenceFrame() const = 0;
    // The latest sample of the running updates; none before the first or once they stop.
    virtual std::optional<DeviceMotion> deviceMotion() const = 0;
    // The service's errors (kErrorDomain) go to the handler on the queue from now on; an empty
    // handler withdraws it.
    virtual void setErrorHandler(std::shared_ptr<DispatchQueue> queue, ErrorHandler handler) = 0;
};

using ManagerFactory = std::function<std::shared_ptr<MotionManager>()>;
// The source MotionManager::create uses from now on; empty restores the default one.
void setManagerFactory(ManagerFactory factory);

} // namespace platform::motion
