/*
 * Turns the device poses of a simulated World into motion samples and gives them out in two ways:
 * pushed to a handler by a timer, or computed when deviceMotion is asked. Both ways go through
 * deviceMotionAt, which differentiates poses one interval apart. Samples lie on a grid of whole
 * multiples of the interval in absolute seconds, and fLastIndex or fStartIndex marks the grid
 * point already passed. fMutex guards the mode, timer and indices. Each stop raises fGeneration,
 * so that work begun for an earlier start gives up, and either kind of start stops the previous
 * one first.
 */
#include "sim/motion_source.h"

#include <cmath>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace sim {

namespace {

constexpr double kNanosecondsPerSecond = 1e9;

double absoluteSecondsNow() { return static_cast<double>(platform::clock::absoluteTicks()) / kNanosecondsPerSecond; }

// The scenario time of a sample stamped in host absolute seconds. Absolute time stops while the
// host sleeps; the world runs on continuous time.
double scenarioTimeOfStamp(const World &world, double stamp) {
    // Both clocks are read at the moment of the call, and their difference is the time slept so
    // far. With absolute time 100 s and continuous time 110 s, a stamp of 99.5 becomes 109.5 s,
    // passed on as 109500000000 ns.
    const double continuousOffset = (static_cast<double>(platform::clock::continuousTicks()) -
                                     static_cast<double>(platform::clock::absoluteTicks())) /
                                    kNanosecondsPerSecond;
    return world.scenarioTimeAt(static_cast<uint64_t>(std::llround((stamp + continuousOffset) * 1e9)));
}

Vec3 rotationVector(const Quaternion &q) {
    // The shorter way round.
    const double sign = q.w < 0 ? -1.0 : 1.0;
    // q and -q are the same rotation, so flipping the sign to make w non-negative keeps the angle
    // between 0 and pi.
    const Vec3 v{sign * q.x, sign * q.y, sign * q.z};
    const double s = norm(v);
    // For a tiny turn the angle is about 2s, so 2v is the limit of the formula below and avoids
    // dividing zero by zero.
    if (s < 1e-15) {
        return 2.0 * v;
    }
    // The vector part has length sin(angle/2) and w is cos(angle/2). A quarter turn about z has w
    // and z of 0.7071, so atan2 gives pi/4 and the result is (0, 0, 1.5708).
    const double angle = 2.0 * std::atan2(s, sign * q.w);
    return (angle / s) * v;
}

} // namespace

Quaternion bodyAttitude(const Quaternion &deviceAttitude) {
    // Turns body-frame vectors into device-frame ones: body y (boresight) is device z, body z (up)
    // is device -y.
    static const Quaternion deviceFromBody = axisAngle({1, 0, 0}, 90);
    // The right-hand factor acts first: body to device, then device to world. Swapping the factors
    // would turn about the wrong axes.
    return deviceAttitude * deviceFromBody;
}

// The sample is built from three poses, one step before, at, and one step after the given time, so
// it looks ahead by one step. With a step of zero or less the rates and acceleration keep their
// defaults, which also avoids a division by zero.
platform::motion::DeviceMotion deviceMotionAt(const World &world, double scenarioTime, double step, int frame) {
    // Before the world started the device holds its first keyframes.
    const World::DeviceState before = world.deviceAt(scenarioTime - step);
    const World::DeviceState now = world.deviceAt(scenarioTime);
    const World::DeviceState after = world.deviceAt(scenarioTime + step);
    const Quaternion attitude = bodyAttitude(now.attitude);

    platform::motion::DeviceMotion motion;
    if (step > 0) {
        // Body rates: the turn from before to after, in the body frame.
        const Vec3 rate =
            (0.5 / step) * rotationVector(conjugate(bodyAttitude(before.attitude)) * bodyAttitude(after.attitude));
        // The relative turn spans two steps, hence the factor 0.5 / step. With a step of 0.01 s, a
        // turn of 0.02 rad gives 50 * 0.02 = 1 rad/s.
        motion.rotationRate = {rate.x, rate.y, rate.z};
        // User acceleration: the position's second difference, turned into the body frame.
        const Vec3 accel = (1.0 / (step * step)) * (after.position - 2.0 * now.position + before.position);
        // The attitude takes body vectors to the world, so its conjugate brings world vectors into
        // the body frame.
        const Vec3 inBody = rotate(conjugate(attitude), accel);
        motion.userAcceleration = {inBody.x, inBody.y, inBody.z};
    }
    motion.attitude = {attitude.x, attitude.y, attitude.z, attitude.w};
    const Vec3 gravity = rotate(conjugate(attitude), Vec3{0, 0, -1});
    motion.gravity = {gravity.x, gravity.y, gravity.z};

    const bool trueNorth = frame == platform::motion::kReferenceFrameXTrueNorthZVertical;
    const bool magneticNorth = frame == platform::motion::kReferenceFrameXMagneticNorthZVertical;
    const Vec3 boresight = rotate(attitude, Vec3{0, 1, 0});
    // A boresight straight up or down has no heading.
    if ((trueNorth || magneticNorth) && std::hypot(boresight.x, boresight.y) > 1e-9) {
        const CompassSection &compass = world.scenario().compass;
        // With x as the first argument the angle runs clockwise from the y axis towards x: a
        // boresight along -x gives -90, which ends as 270.
        double heading = std::atan2(boresight.x, boresight.y) * 180 / M_PI;
        if (magneticNorth) {
            heading -= compass.declinationDeg;
        }
        heading = std::fmod(heading, 360.0);
        heading = heading < 0 ? heading + 360 : heading;
        // A tiny negative heading plus 360 can round to exactly 360, so that case becomes 0 and
        // the range stays from 0 up to but not including 360.
        motion.heading = heading >= 360 ? 0 : heading;
        motion.headingAccuracy = compass.headingAccuracyDeg;
    }
    return motion;
}

std::shared_ptr<SimulatedMotionManager> SimulatedMotionManager::create(std::weak_ptr<const World> world) {
    // The object has to be owned by a shared_ptr, because startDeviceMotionUpdates hands the timer
    // a weak_from_this.
    return std::shared_ptr<SimulatedMotionManager>(new SimulatedMotionManager(std::move(world)));
}

SimulatedMotionManager::SimulatedMotionManager(std::weak_ptr<const World> world) : fWorld(std::move(world)) {}

SimulatedMotionManager::~SimulatedMotionManager() { stopDeviceMotionUpdates(); }

bool SimulatedMotionManager::isDeviceMotionAvailable() const {
    const auto world = fWorld.lock();
    // Once the world is gone this answers false, so a later start is refused as if the device had
    // no motion sensor.
    return world && world->scenario().device.motionAvailable;
}

double SimulatedMotionManager::deviceMotionUpdateInterval() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fInterval;
}

void SimulatedMotionManager::setDeviceMotionUpdateInterval(double seconds) {
    // The negated comparison also catches NaN, and a refused value leaves the old interval in
    // place.
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        return;
    }
    std::lock_guard<std::mutex> lock(fMutex);
    // The index counts intervals, so it has to be converted along with them. Index 103 at 0.01 s
    // is 1.03 s; at 0.02 s that becomes 51, and the next sample falls at 1.04 s. The small addend
    // keeps a quotient just under a whole number from losing a step.
    const double lastTime = static_cast<double>(fLastIndex) * fInterval;
    fInterval = seconds;
    fLastIndex = static_cast<int64_t>(std::floor(lastTime / fInterval + 1e-6));
    if (fTimer) {
        scheduleLocked();
    }
}

void SimulatedMotionManager::startDeviceMotionUpdates(std::shared_ptr<platform::DispatchQueue> queue,
                                                      platform::motion::Handler handler) {
    // This takes fMutex itself, so it has to come before the lock below.
    stopDeviceMotionUpdates();
    if (!queue || !isDeviceMotionAvailable()) {
        return;
    }
    std::lock_guard<std::mutex> lock(fMutex);
    fFrame = platform::motion::kReferenceFrameXArbitraryZVertical;
    fQueue = std::move(queue);
    fHandler = std::move(handler);
    // The grid point at or before now counts as delivered, so the first sample is stamped at the
    // next one.
    fLastIndex = static_cast<int64_t>(std::floor(absoluteSecondsNow() / fInterval));
    fTimer = platform::DispatchTimer::create(fQueue);
    // The timer's handler carries the generation of this start, and fire drops the call if a stop
    // has raised it since. The weak pointer keeps the timer from holding its own manager alive.
    const uint64_t generation = fGeneration;
    fTimer->setHandler([weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) {
            self->fire(generation);
        }
    });
    scheduleLocked();
    fTimer->resume();
}

void SimulatedMotionManager::scheduleLocked() {
    // Called with fMutex held. With an interval of 0.01, last index 100 and now at 1.004, the
    // first firing comes after 6 ms and then every 10 ms, with 0.5 ms of leeway. A grid point
    // already past gives a delay of zero.
    const double next = static_cast<double>(fLastIndex + 1) * fInterval - absoluteSecondsNow();
    const auto toNs = [](double s) { return platform::Nanoseconds(static_cast<int64_t>(std::ceil(s * 1e9))); };
    fTimer->schedule(toNs(std::max(next, 0.0)), toNs(fInterval), toNs(fInterval / 20));
}

void SimulatedMotionManager::startDeviceMotionUpdatesUsingReferenceFrame(int frame) {
    stopDeviceMotionUpdates();
    std::lock_guard<std::mutex> lock(fMutex);
    if (!isDeviceMotionAvailable()) {
        if (fErrorHandler && fErrorQueue) {
            // The handler is copied into the block and run on its own queue, so it is not called
            // under fMutex.
            fErrorQueue->async([handler = fErrorHandler] {
                handler(platform::ErrorValue{platform::motion::kErrorDomain, platform::motion::kErrorMotionNotAvailable,
                                             nullptr});
            });
        }
        return;
    }
    fFrame = frame;
    fPolled = true;
    // No timer is made in this mode: deviceMotion works out the sample when asked, and gives
    // nothing until the grid has moved past this index.
    fStartIndex = static_cast<int64_t>(std::floor(absoluteSecondsNow() / fInterval));
}

int SimulatedMotionManager::attitudeReferenceFrame() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fFrame;
}

std::optional<platform::motion::DeviceMotion> SimulatedMotionManager::deviceMotion() const {
    const auto world = fWorld.lock();
    std::lock_guard<std::mutex> lock(fMutex);
    if (!world || !fPolled) {
        return std::nullopt;
    }
    // The latest sample on the interval's grid since the start.
    const int64_t index = static_cast<int64_t>(std::floor(absoluteSecondsNow() / fInterval + 1e-9));
    if (index <= fStartIndex) {
        return std::nullopt;
    }
    // Calls within one interval share the same stamp.
    const double stamp = static_cast<double>(index) * fInterval;
    platform::motion::DeviceMotion motion =
        deviceMotionAt(*world, scenarioTimeOfStamp(*world, stamp), fInterval, fFrame);
    motion.timestamp = stamp;
    return motion;
}

void SimulatedMotionManager::setErrorHandler(std::shared_ptr<platform::DispatchQueue> queue,
                                             platform::motion::ErrorHandler handler) {
    std::lock_guard<std::mutex> lock(fMutex);
    fErrorQueue = std::move(queue);
    fErrorHandler = std::move(handler);
}

void SimulatedMotionManager::stopDeviceMotionUpdates() {
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fFrame = 0;
        fPolled = false;
        // Raising the generation ends a delivery loop in fire before its next sample. A handler
        // call that has already passed its check may still be running when this returns.
        ++fGeneration;
        // The timer is taken out under the lock and cancelled after it is released.
        timer = std::exchange(fTimer, nullptr);
        fHandler = nullptr;
        fQueue.reset();
    }
    if (timer) {
        timer->cancel();
    }
}

void SimulatedMotionManager::fire(uint64_t generation) {
    const auto world = fWorld.lock();
    if (!world) {
        return;
    }
    const double nowAbsolute = absoluteSecondsNow();
    std::vector<platform::motion::DeviceMotion> samples;
    platform::motion::Handler handler;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (generation != fGeneration || !fHandler) {
            return;
        }
        const int64_t due = static_cast<int64_t>(std::floor(nowAbsolute / fInterval + 1e-9));
        // After a long delay only the newest kMaxBacklog samples are made up; older grid points
        // are skipped.
        if (due - fLastIndex > kMaxBacklog) {
            fLastIndex = due - kMaxBacklog;
        }
        for (int64_t k = fLastIndex + 1; k <= due; ++k) {
            const double stamp = static_cast<double>(k) * fInterval;
            platform::motion::DeviceMotion motion =
                deviceMotionAt(*world, scenarioTimeOfStamp(*world, stamp), fInterval);
            motion.timestamp = stamp;
            samples.push_back(motion);
        }
        // If the timer fires before the next grid point, due may not exceed the last index.
        // Keeping the larger one prevents a stamp from being delivered twice.
        fLastIndex = std::max(fLastIndex, due);
        handler = fHandler;
    }
    for (const auto &sample : samples) {
        {
            // The lock is held only for the check, so the handler may itself stop updates or
            // change the interval. The check is repeated for each sample, because an earlier one
            // may have led to a stop.
            std::lock_guard<std::mutex> lock(fMutex);
            if (generation != fGeneration) {
                return;
            }
        }
        handler(sample, std::nullopt);
    }
}

} // namespace sim
