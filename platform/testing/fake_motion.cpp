/*
 * Stands in for a device motion source so that tests decide when samples and errors reach the
 * client. Starting creates a Stream that holds the client's handler, deliver() queues a block
 * sharing that Stream, and stopping empties the handler, so blocks still waiting in the queue do
 * nothing. Starting with a reference frame serves polling through deviceMotion() instead. The
 * manager's fields are guarded by fMutex, while a Stream has its own mutex because queued blocks
 * use it without touching the manager.
 */
#include "platform/testing/fake_motion.h"

#include <utility>

namespace platform::testing {

double FakeMotionManager::deviceMotionUpdateInterval() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fInterval;
}

void FakeMotionManager::setDeviceMotionUpdateInterval(double seconds) {
    std::lock_guard<std::mutex> lock(fMutex);
    fInterval = seconds;
}

void FakeMotionManager::startDeviceMotionUpdates(std::shared_ptr<DispatchQueue> queue, motion::Handler handler) {
    ++starts;
    // Must run before the lock below is taken, because stopStream() locks fMutex itself and
    // std::mutex is not recursive.
    stopStream();
    std::lock_guard<std::mutex> lock(fMutex);
    fQueue = std::move(queue);
    fStream = std::make_shared<Stream>();
    fStream->handler = std::move(handler);
    fFrame = motion::kReferenceFrameXArbitraryZVertical;
}

// Installs no handler, and stopStream() has cleared the old queue, so deliver() returns false in
// this mode and samples are read by polling deviceMotion().
void FakeMotionManager::startDeviceMotionUpdatesUsingReferenceFrame(int frame) {
    ++starts;
    stopStream();
    std::lock_guard<std::mutex> lock(fMutex);
    fStream = std::make_shared<Stream>();
    fFrame = frame;
    fFramesStarted.push_back(frame);
}

int FakeMotionManager::attitudeReferenceFrame() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fFrame;
}

std::optional<motion::DeviceMotion> FakeMotionManager::deviceMotion() const {
    std::lock_guard<std::mutex> lock(fMutex);
    // A stored sample stays hidden until updates start, and is hidden again once they stop.
    return fStream ? fLatest : std::nullopt;
}

void FakeMotionManager::setLatestSample(std::optional<motion::DeviceMotion> sample) {
    std::lock_guard<std::mutex> lock(fMutex);
    fLatest = std::move(sample);
}

void FakeMotionManager::setErrorHandler(std::shared_ptr<DispatchQueue> queue, motion::ErrorHandler handler) {
    std::lock_guard<std::mutex> lock(fMutex);
    fErrorQueue = std::move(queue);
    fErrorHandler = std::move(handler);
}

bool FakeMotionManager::deliverError(const ErrorValue &error) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fErrorHandler || !fErrorQueue) {
        return false;
    }
    fErrorQueue->async([handler = fErrorHandler, error] { handler(error); });
    return true;
}

std::vector<int> FakeMotionManager::framesStarted() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fFramesStarted;
}

void FakeMotionManager::stopDeviceMotionUpdates() {
    ++stops;
    stopStream();
}

void FakeMotionManager::stopStream() {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Detaching the stream under fMutex and clearing its handler afterwards means the two
        // mutexes are not held together here.
        stream = std::exchange(fStream, nullptr);
        fQueue.reset();
        fFrame = 0;
    }
    if (stream) {
        std::lock_guard<std::mutex> lock(stream->mutex);
        stream->handler = nullptr;
    }
}

bool FakeMotionManager::isRunning() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fStream != nullptr;
}

bool FakeMotionManager::deliver(const std::optional<motion::DeviceMotion> &motion,
                                const std::optional<ErrorValue> &error) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fStream || !fQueue) {
        return false;
    }
    // The block owns a share of the stream it was queued for, so after a restart it still looks at
    // the old, emptied stream and cannot reach the new handler.
    fQueue->async([stream = fStream, motion, error] {
        motion::Handler call;
        {
            std::lock_guard<std::mutex> lock(stream->mutex);
            // Copied out so that the handler runs unlocked and may itself stop or restart updates.
            call = stream->handler;
        }
        if (call) {
            call(motion, error);
        }
    });
    return true;
}

} // namespace platform::testing
