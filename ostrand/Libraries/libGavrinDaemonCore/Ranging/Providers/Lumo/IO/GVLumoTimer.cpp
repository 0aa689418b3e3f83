/*
 * Adapts the platform's dispatch timers to the controller's timer interface: the returned source
 * creates a timer on the queue it is given and wraps it in an object that forwards each call.
 */
#include "GVLumoTimer.h"

namespace {

class PlatformTimer : public GVLumoTimer {
public:
    explicit PlatformTimer(std::shared_ptr<platform::DispatchTimer> timer) : fTimer(std::move(timer)) {}

    void setHandler(platform::Block handler) override { fTimer->setHandler(std::move(handler)); }
    void schedule(platform::Nanoseconds start, platform::Nanoseconds interval, platform::Nanoseconds leeway) override {
        fTimer->schedule(start, interval, leeway);
    }
    void resume() override { fTimer->resume(); }
    void cancel() override { fTimer->cancel(); }

private:
    std::shared_ptr<platform::DispatchTimer> fTimer;
};

} // namespace

GVLumoTimerSource platformTimerSource() {
    return [](const std::shared_ptr<platform::DispatchQueue> &queue) -> std::shared_ptr<GVLumoTimer> {
        auto timer = platform::DispatchTimer::create(queue);
        // Null is passed on bare; a wrapper around it would look valid and crash at its first
        // call.
        if (!timer) {
            return nullptr;
        }
        return std::make_shared<PlatformTimer>(std::move(timer));
    };
}
