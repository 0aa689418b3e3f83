// A small event-driven state machine that an owner embeds: one handler member function per
// state receives every event while its state is current and returns the next state; a change
// runs the old state's handler with Exit and the new one's with Enter. At most one one-shot timer
// per event delivers that event when it expires. Everything runs on the owner's serial queue,
// without locks.
//
// Owner provides the 32-bit enumerations Owner::State and Owner::Event (events 0 and 1 are Enter
// and Exit) and the static name functions Owner::stateName(State) and Owner::eventName(Event).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "LumoLog.h"
#include "platform/assert.h"
#include "platform/dispatch.h"
#include "platform/timers.h"

namespace gvstatemachine_detail {

// Logs the machine's assertion line, then ends the process as the platform's assertion does.
[[noreturn]] inline void assertionFailure(const char *function, int line) {
    lumo::generalLog().fault("%s,%d,Assertion failed", function, line);
    platform::assertionFailure(__FILE__, line, function);
}

} // namespace gvstatemachine_detail

#define GV_SM_ASSERT(cond, function) ((cond) ? (void)0 : ::gvstatemachine_detail::assertionFailure(function, __LINE__))

template <class Owner> class GVStateMachine {
public:
    using State = typename Owner::State;
    using Event = typename Owner::Event;
    using Handler = State (Owner::*)(Event);

    static constexpr Event kEnter = static_cast<Event>(0);
    static constexpr Event kExit = static_cast<Event>(1);
    static constexpr platform::Nanoseconds kLeeway = std::chrono::milliseconds(500);

    // `owner` does not own: the owner makes it with a deleter that does nothing.
    GVStateMachine(const std::string &name, std::shared_ptr<Owner> owner,
                   std::shared_ptr<platform::TimerFactory> timers = platform::timerFactory())
        : fOwner(std::move(owner)), fTimerFactory(std::move(timers)), fAlive(std::make_shared<int>(0)) {
        GV_SM_ASSERT(!name.empty(), "GVStateMachine");
        fPrefix = name + ",";
    }

    ~GVStateMachine() {
        for (auto &[event, timer] : fTimers) {
            timer->schedule(platform::Timer::kForever, platform::DispatchTimer::kNoRepeat, kLeeway);
            timer->cancel();
        }
    }

    GVStateMachine(const GVStateMachine &) = delete;
    GVStateMachine &operator=(const GVStateMachine &) = delete;

    void setStateHandler(State state, Handler handler) {
        GV_SM_ASSERT(handler != nullptr, "setStateHandler");
        log().notice("%sstate,%d,%s", fPrefix, static_cast<int32_t>(state), Owner::stateName(state));
        fHandlers[state] = handler;
    }

    void setCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue) { fQueue = std::move(queue); }

    void start(State initial) {
        fCurrent = initial;
        fStarted = true;
        handleEvent(kEnter);
    }

    // An event raised from inside a handler is logged as nested and delivered once the outer
    // call has finished, so every Exit and Enter pairs with the state really left and entered.
    State handleEvent(Event event) {
        GV_SM_ASSERT(fOwner != nullptr && fStarted, "handleEvent");
        if (fNestingDepth > 0) {
            log().error("%sNested invocation of state machine", fPrefix);
            fDeferred.push_back(event);
            return fCurrent;
        }
        State result = deliver(event);
        while (!fDeferred.empty()) {
            const Event next = fDeferred.front();
            fDeferred.pop_front();
            result = deliver(next);
        }
        return result;
    }

    void setTimeoutEvent(Event event, double seconds) {
        if (!fQueue) {
            log().error("%sInvoking timers without callback queue set", fPrefix);
        }
        GV_SM_ASSERT(fQueue != nullptr, "setTimeoutEvent");
        if (seconds < 0) {
            log().fault("%sCannot start timer, event, %s, timeOutSec, %.2f", fPrefix, Owner::eventName(event), seconds);
            return;
        }
        std::shared_ptr<platform::Timer> timer;
        if (auto it = fTimers.find(event); it != fTimers.end()) {
            timer = it->second;
            log().notice("%sevent,%s,timeout,%.2f,using an existing timer", fPrefix, Owner::eventName(event), seconds);
        } else {
            timer = fTimerFactory ? fTimerFactory->createTimer(fQueue) : nullptr;
            if (!timer) {
                log().fault("%scannot create timer, event, %s", fPrefix, Owner::eventName(event));
                return;
            }
            fTimers[event] = timer;
            timer->schedule(platform::Timer::kForever, platform::DispatchTimer::kNoRepeat, kLeeway);
            std::weak_ptr<int> alive = fAlive;
            timer->setHandler([this, alive, event] {
                if (alive.lock()) {
                    onTimerExpired(event);
                }
            });
            timer->resume();
        }
        timer->schedule(toNanoseconds(seconds), platform::DispatchTimer::kNoRepeat, kLeeway);
        log().notice("%sevent,%s,timeout,%.2f", fPrefix, Owner::eventName(event), seconds);
    }

    void cancelTimeoutEvent(Event event) {
        auto it = fTimers.find(event);
        if (it == fTimers.end()) {
            log().notice("#Warning,%s,cancel timer,notFound, event,%s", fPrefix, Owner::eventName(event));
            return;
        }
        it->second->schedule(platform::Timer::kForever, platform::DispatchTimer::kNoRepeat, kLeeway);
        log().notice("%scancel timer,event,%s", fPrefix, Owner::eventName(event));
    }

    State currentState() const { return fCurrent; }
    uint32_t nestingDepth() const { return fNestingDepth; }

private:
    static const platform::log::Channel &log() { return lumo::generalLog(); }

    static platform::Nanoseconds toNanoseconds(double seconds) {
        const double ns = seconds * 1e9;
        if (ns >= 9.2e18) {
            return platform::Timer::kForever;
        }
        return platform::Nanoseconds(static_cast<int64_t>(ns));
    }

    Handler handlerOf(State state) const {
        auto it = fHandlers.find(state);
        GV_SM_ASSERT(it != fHandlers.end(), "handleEvent");
        return it->second;
    }

    State deliver(Event event) {
        ++fNestingDepth;
        const State current = fCurrent;
        log().notice("%scurrent_state,%s,event,%s", fPrefix, Owner::stateName(current), Owner::eventName(event));
        const State result = (fOwner.get()->*handlerOf(current))(event);
        GV_SM_ASSERT(!((event == kEnter || event == kExit) && result != current), "handleEvent");
        log().notice("%snewState,%s", fPrefix, Owner::stateName(result));
        if (result == current) {
            --fNestingDepth;
            return result;
        }
        const Handler next = handlerOf(result); // a state without a handler fails before Exit runs
        log().notice("%soldState,%s,event,%s", fPrefix, Owner::stateName(current), Owner::eventName(kExit));
        GV_SM_ASSERT((fOwner.get()->*handlerOf(current))(kExit) == current, "handleEvent");
        fCurrent = result;
        log().notice("%snewState,%s,event,%s", fPrefix, Owner::stateName(result), Owner::eventName(kEnter));
        GV_SM_ASSERT((fOwner.get()->*next)(kEnter) == result, "handleEvent");
        --fNestingDepth;
        return result;
    }

    void onTimerExpired(Event event) {
        log().notice("%stimer,%s,expired", fPrefix, Owner::eventName(event));
        handleEvent(event);
    }

    State fCurrent{};
    std::map<State, Handler> fHandlers;
    std::shared_ptr<Owner> fOwner;
    bool fStarted = false;
    std::map<Event, std::shared_ptr<platform::Timer>> fTimers;
    std::shared_ptr<platform::DispatchQueue> fQueue;
    uint32_t fNestingDepth = 0;
    std::string fPrefix;
    std::shared_ptr<platform::TimerFactory> fTimerFactory;
    std::deque<Event> fDeferred;
    std::shared_ptr<int> fAlive; // expiry handlers hold it weakly: none runs on a destroyed machine
};
