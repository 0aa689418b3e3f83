// A device-motion manager for tests: the test hands it each sample or error, which it delivers on
// the queue of the running stream, as the platform does. It records what it was asked.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/motion.h"

namespace platform::testing {

class FakeMotionManager : public motion::MotionManager {
public:
    bool isDeviceMotionAvailable() const override { return available; }
    double deviceMotionUpdateInterval() const override;
    void setDeviceMotionUpdateInterval(double seconds) override;
    void startDeviceMotionUpdates(std::shared_ptr<DispatchQueue> queue, motion::Handler handler) override;
    void stopDeviceMotionUpdates() override;

    // Posts the sample or error to the running stream's queue; false when none runs.
    bool deliver(const std::optional<motion::DeviceMotion> &motion, const std::optional<ErrorValue> &error);
    bool isRunning() const;

    std::atomic<bool> available{true};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    void stopStream();

    mutable std::mutex fMutex;
    double fInterval = 0;
    std::shared_ptr<DispatchQueue> fQueue;
    // Shared with the posted deliveries; a stop empties it.
    struct Stream {
        std::mutex mutex;
        motion::Handler handler;
    };
    std::shared_ptr<Stream> fStream;
};

} // namespace platform::testing
