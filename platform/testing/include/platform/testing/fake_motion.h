// A device-motion manager for tests: the test hands it each sample or error, which it delivers on
// the queue of the running stream, as the platform does; for updates in a reference frame it sets
// the latest sample, and it posts service errors to the error handler's queue. It records what it
// was asked.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/motion.h"

namespace platform::testing {

class FakeMotionManager : public motion::MotionManager {
public:
    bool isDeviceMotionAvailable() const override { return available; }
    double deviceMotionUpdateInterval() const override;
    void setDeviceMotionUpdateInterval(double seconds) override;
    void startDeviceMotionUpdates(std::shared_ptr<DispatchQueue> queue, motion::Handler handler) override;
    void startDeviceMotionUpdatesUsingReferenceFrame(int frame) override;
    void stopDeviceMotionUpdates() override;
    int attitudeReferenceFrame() const override;
    std::optional<motion::DeviceMotion> deviceMotion() const override;
    void setErrorHandler(std::shared_ptr<DispatchQueue> queue, motion::ErrorHandler handler) override;

    // Posts the sample or error to the running stream's queue; false when none runs.
    bool deliver(const std::optional<motion::DeviceMotion> &motion, const std::optional<ErrorValue> &error);
    bool isRunning() const;
    // The sample deviceMotion() gives while updates in a frame run.
    void setLatestSample(std::optional<motion::DeviceMotion> sample);
    // Posts the error to the error handler's queue; false without a handler.
    bool deliverError(const ErrorValue &error);
    // Every frame updates were started in, in order.
    std::vector<int> framesStarted() const;

    std::atomic<bool> available{true};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    void stopStream();

    mutable std::mutex fMutex;
    double fInterval = 0;
    int fFrame = 0;
    std::vector<int> fFramesStarted;
    std::optional<motion::DeviceMotion> fLatest;
    std::shared_ptr<DispatchQueue> fErrorQueue;
    motion::ErrorHandler fErrorHandler;
    std::shared_ptr<DispatchQueue> fQueue;
    // Shared with the posted deliveries; a stop empties it.
    struct Stream {
        std::mutex mutex;
        motion::Handler handler;
    };
    std::shared_ptr<Stream> fStream;
};

} // namespace platform::testing
