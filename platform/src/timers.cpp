/*
 * Puts dispatch timers behind the replaceable timer interface. The factory creates a DispatchTimer
 * on the caller's queue and wraps it in an adapter that passes each call straight on. Tests or
 * other hosts can swap the factory through the shared slot, which affects timers created
 * afterwards and not those already handed out.
 */
#include "platform/timers.h"

#include "recorder_support.h"

namespace platform {
namespace {

class DispatchTimerAdapter final : public Timer {
public:
    explicit DispatchTimerAdapter(std::shared_ptr<DispatchTimer> timer) : fTimer(std::move(timer)) {}
    void setHandler(Block handler) override { fTimer->setHandler(std::move(handler)); }
    void schedule(Nanoseconds start, Nanoseconds interval, Nanoseconds leeway) override {
        fTimer->schedule(start, interval, leeway);
    }
    void resume() override { fTimer->resume(); }
    void suspend() override { fTimer->suspend(); }
    void cancel() override { fTimer->cancel(); }

private:
    std::shared_ptr<DispatchTimer> fTimer;
};

class DispatchTimerFactory final : public TimerFactory {
public:
    std::shared_ptr<Timer> createTimer(const std::shared_ptr<DispatchQueue> &queue) override {
        if (!queue) {
            return nullptr;
        }
        auto timer = DispatchTimer::create(queue);
        // The adapter calls its timer without a null check, so it is built only around a timer
        // that exists.
        return timer ? std::make_shared<DispatchTimerAdapter>(std::move(timer)) : nullptr;
    }
};

} // namespace

std::shared_ptr<TimerFactory> timerFactory() { return detail::serviceSlot<TimerFactory, DispatchTimerFactory>().get(); }

void setTimerFactory(std::shared_ptr<TimerFactory> factory) {
    detail::serviceSlot<TimerFactory, DispatchTimerFactory>().set(std::move(factory));
}

} // namespace platform
