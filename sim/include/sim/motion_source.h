// Device motion of the simulated device: samples of the world's device motion (its attitude and
// position keyframes) at the manager's interval, stamped on the interval's grid in host absolute
// time (sample k at k times the interval). Rotation rate and user acceleration are central
// differences over one interval, so a sample sees the velocity changes of the interval around it.
// Samples are in the platform's body frame (platform/motion.h), not the world's device frame: body
// x is device x, body y is device z, body z is device -y; the attitude turns body vectors into the
// world, so a device at rest has the identity attitude. Gravity is the world's down in the
// body frame. Updates in a frame with a north carry the boresight's heading: true north in frame
// 8, minus the scenario's compass declination in frame 4, with the compass's heading accuracy;
// they are sampled when asked for. A scenario whose device has "motionAvailable": false has no
// device motion, and says so to the error handler when updates in a frame start.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/motion.h"
#include "sim/world.h"

namespace sim {

// The sample of the world's device at a scenario time, differences taken over `step` seconds, the
// heading in `frame`; its timestamp is left 0.
platform::motion::DeviceMotion deviceMotionAt(const World &world, double scenarioTime, double step,
                                              int frame = platform::motion::kReferenceFrameXArbitraryZVertical);

// The body frame's attitude (body to world) of a device attitude (device to world).
Quaternion bodyAttitude(const Quaternion &deviceAttitude);

class SimulatedMotionManager : public platform::motion::MotionManager,
                               public std::enable_shared_from_this<SimulatedMotionManager> {
public:
    // At most this many samples catch up after a late timer; older ones are skipped.
    static constexpr int64_t kMaxBacklog = 50;

    static std::shared_ptr<SimulatedMotionManager> create(std::weak_ptr<const World> world);
    ~SimulatedMotionManager() override;

    bool isDeviceMotionAvailable() const override;
    double deviceMotionUpdateInterval() const override;
    void setDeviceMotionUpdateInterval(double seconds) override;
    void startDeviceMotionUpdates(std::shared_ptr<platform::DispatchQueue> queue,
                                  platform::motion::Handler handler) override;
    void startDeviceMotionUpdatesUsingReferenceFrame(int frame) override;
    void stopDeviceMotionUpdates() override;
    int attitudeReferenceFrame() const override;
    std::optional<platform::motion::DeviceMotion> deviceMotion() const override;
    void setErrorHandler(std::shared_ptr<platform::DispatchQueue> queue,
                         platform::motion::ErrorHandler handler) override;

private:
    explicit SimulatedMotionManager(std::weak_ptr<const World> world);
    // With fMutex held.
    void scheduleLocked();
    void fire(uint64_t generation);

    const std::weak_ptr<const World> fWorld;
    mutable std::mutex fMutex;
    double fInterval = 0.01;
    std::shared_ptr<platform::DispatchQueue> fQueue;
    platform::motion::Handler fHandler;
    std::shared_ptr<platform::DispatchTimer> fTimer;
    uint64_t fGeneration = 0; // a stream's; a stop or a new start moves it on
    int64_t fLastIndex = 0;   // grid index of the last sample sent
    int fFrame = 0;           // of the running updates
    bool fPolled = false;     // updates in a frame, sampled when asked for
    int64_t fStartIndex = 0;  // grid index at their start
    std::shared_ptr<platform::DispatchQueue> fErrorQueue;
    platform::motion::ErrorHandler fErrorHandler;
};

} // namespace sim
