/*
 * Drives the GVStateMachine template through a small owner whose handlers record each event they
 * get and return the state to move to. Tests start the machine in a state, deliver events on the
 * owner's queue, then compare the recorded trace, the nesting depth and the captured log lines.
 * Timer tests swap real time for a manual clock, except one that waits on a real dispatch timer.
 * The death tests at the end break one rule at a time and match the message the process dies with.
 * Start has to come before any event, and a callback queue has to be set before any timer.
 */
#include "GVStateMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/testing/manual_timers.h"

namespace {

using platform::log::CaptureSink;

// A small owner: three states; events that move, stay, raise a nested event or break the rules.
class Owner {
public:
    enum class State : int32_t { A = 0, B = 1, C = 2, Orphan = 9 };
    enum class Event : int32_t {
        Enter = 0,
        Exit = 1,
        Stay = 2,
        ToB = 3,
        ToC = 4,
        RaiseToC = 5,
        ToOrphan = 6,
        Ping = 7,
        Pong = 8,
    };

    static const char *stateName(State s) {
        switch (s) {
        case State::A:
            return "A";
        case State::B:
            return "B";
        case State::C:
            return "C";
        default:
            return "Unknown";
        }
    }
    static const char *eventName(Event e) {
        static const char *const names[] = {"Enter",    "Exit",     "Stay", "ToB", "ToC",
                                            "RaiseToC", "ToOrphan", "Ping", "Pong"};
        const auto i = static_cast<int32_t>(e);
        return i >= 0 && i < 9 ? names[i] : "Unknown";
    }

    // The machine is a member of the owner it calls back, so it gets a shared_ptr with an empty
    // deleter: a real deleter would delete an object that lives on the test's stack. Passing false
    // leaves the callback queue unset, which the timer death test needs.
    explicit Owner(bool withQueue = true)
        : machine("test,sm", std::shared_ptr<Owner>(this, [](Owner *) {})),
          queue(platform::DispatchQueue::create("test.sm")) {
        machine.setStateHandler(State::A, &Owner::onA);
        machine.setStateHandler(State::B, &Owner::onB);
        machine.setStateHandler(State::C, &Owner::onC);
        if (withQueue) {
            machine.setCallbackQueue(queue);
        }
    }

    State onA(Event e) { return common("A", State::A, e); }
    State onB(Event e) { return common("B", State::B, e); }
    State onC(Event e) {
        // Breaks the rule that an Enter handler returns its own state. This path records the trace
        // but no depth, so the two vectors differ in length when the flag is set.
        if (e == Event::Enter && enterCReturnsA) {
            trace.push_back("C:Enter");
            return State::A;
        }
        return common("C", State::C, e);
    }

    // Shared body of the three handlers: it records the call and the depth seen during it, then
    // answers with the next state. Returning self means stay. The three flags are down by default,
    // so Exit and Enter return self unless a test asks for a violation.
    State common(const char *name, State self, Event e) {
        trace.push_back(std::string(name) + ":" + eventName(e));
        depths.push_back(machine.nestingDepth());
        switch (e) {
        case Event::Exit:
            return exitMoves ? State::C : self;
        case Event::ToB:
            return State::B;
        case Event::ToC:
            return State::C;
        case Event::RaiseToC:
            // Calls back into the machine from inside a handler. The call returns before ToC is
            // handled, so B is still the outcome of this event and ToC then goes to B's handler.
            machine.handleEvent(Event::ToC);
            return State::B;
        case Event::ToOrphan:
            return State::Orphan;
        case Event::Enter:
            return enterMoves ? State::B : self;
        default:
            return self;
        }
    }

    GVStateMachine<Owner> machine;
    std::shared_ptr<platform::DispatchQueue> queue;
    std::vector<std::string> trace;
    std::vector<uint32_t> depths;
    bool exitMoves = false;
    bool enterMoves = false;
    bool enterCReturnsA = false;

    // Runs f on the queue and waits for it, so the test thread can read trace and depths as soon
    // as this returns.
    void on(const std::function<void()> &f) { queue->sync(f); }
};

TEST(GVStateMachine, TransitionsRunExitThenEnterWithTheirLogLines) {
    // Made before the owner, so that lines logged during construction and start are caught too.
    CaptureSink sink;
    Owner o;
    o.machine.start(Owner::State::A);
    o.on([&] { o.machine.handleEvent(Owner::Event::ToB); });
    EXPECT_EQ(o.machine.currentState(), Owner::State::B);
    // The first entry comes from start, which delivers Enter to the initial state. ToB then goes
    // to A, whose answer B differs from A, so A gets Exit and B gets Enter.
    EXPECT_EQ(o.trace, (std::vector<std::string>{"A:Enter", "A:ToB", "A:Exit", "B:Enter"}));
    for (const char *line : {"test,sm,state,0,A", "test,sm,state,2,C", "test,sm,current_state,A,event,ToB",
                             "test,sm,newState,B", "test,sm,oldState,A,event,Exit", "test,sm,newState,B,event,Enter"}) {
        EXPECT_TRUE(sink.contains(line)) << line;
    }
    EXPECT_EQ(o.machine.nestingDepth(), 0u);
}

TEST(GVStateMachine, SameStateRunsNeitherExitNorEnter) {
    CaptureSink sink;
    Owner o;
    o.machine.start(Owner::State::A);
    // Drops the A:Enter that start recorded, leaving only what Stay causes.
    o.trace.clear();
    o.on([&] { o.machine.handleEvent(Owner::Event::Stay); });
    EXPECT_EQ(o.trace, (std::vector<std::string>{"A:Stay"}));
    EXPECT_TRUE(sink.contains("test,sm,newState,A"));
    EXPECT_FALSE(sink.contains("test,sm,oldState"));
    EXPECT_EQ(o.machine.nestingDepth(), 0u);
}

// A nested event keeps its error line but runs after the outer transition, so the Exit and
// Enter calls pair with what was really left and entered.
TEST(GVStateMachine, NestedEventRunsAfterTheOuterCall) {
    CaptureSink sink;
    Owner o;
    o.machine.start(Owner::State::A);
    o.trace.clear();
    o.depths.clear();
    o.on([&] { o.machine.handleEvent(Owner::Event::RaiseToC); });
    // RaiseToC returns B, so A is left and B entered first. The held-back ToC then reaches B, not
    // A, which gives B:Exit and C:Enter.
    EXPECT_EQ(o.trace, (std::vector<std::string>{"A:RaiseToC", "A:Exit", "B:Enter", "B:ToC", "B:Exit", "C:Enter"}));
    // Depth is 1 in all six calls, the deferred ones included, because ToC does not run inside the
    // handler that raised it.
    EXPECT_EQ(o.depths, (std::vector<uint32_t>{1, 1, 1, 1, 1, 1}));
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "test,sm,Nested invocation of state machine"));
    EXPECT_EQ(o.machine.currentState(), Owner::State::C);
    EXPECT_EQ(o.machine.nestingDepth(), 0u);
}

TEST(GVStateMachine, TimersFireOnceAtTheirLatestDeadline) {
    // In place before the owner arms anything, so its timers run on manual time.
    platform::testing::ScopedManualTime time;
    CaptureSink sink;
    Owner o;
    o.machine.start(Owner::State::A);
    o.trace.clear();
    struct Case {
        const char *name;
        std::function<void()> arm;
        double advance;
        std::vector<std::string> trace;
    };
    // The cases share one owner and one clock, so their order matters: a timer left pending by one
    // case is still there in the next. Ping and Pong return self, which keeps the machine in A
    // throughout.
    const std::vector<Case> cases = {
        // Armed twice: one timer, firing at the second call's deadline.
        {"rearmed",
         [&] {
             o.machine.setTimeoutEvent(Owner::Event::Ping, 10);
             o.machine.setTimeoutEvent(Owner::Event::Ping, 20);
         },
         19.9,
         {}},
        {"rearmed, due", [] {}, 0.1, {"A:Ping"}},
        {"zero seconds: next turn", [&] { o.machine.setTimeoutEvent(Owner::Event::Pong, 0); }, 0, {"A:Pong"}},
        {"cancelled",
         [&] {
             o.machine.setTimeoutEvent(Owner::Event::Ping, 5);
             o.machine.cancelTimeoutEvent(Owner::Event::Ping);
         },
         100,
         {}},
        {"negative: nothing armed", [&] { o.machine.setTimeoutEvent(Owner::Event::Stay, -1); }, 100, {}},
        {"deadline order",
         [&] {
             // Armed later deadline first: after 5 seconds both are due, and Ping at 2 has to come
             // before Pong at 3.
             o.machine.setTimeoutEvent(Owner::Event::Pong, 3);
             o.machine.setTimeoutEvent(Owner::Event::Ping, 2);
         },
         5,
         {"A:Ping", "A:Pong"}},
    };
    for (const Case &c : cases) {
        o.trace.clear();
        o.on(c.arm);
        // The first case stops at 19.9, past the replaced deadline of 10 but short of 20; the next
        // case adds 0.1 and Ping fires.
        time.advance(c.advance);
        EXPECT_EQ(o.trace, c.trace) << c.name;
    }
    EXPECT_EQ(time.timers().createdCount(), 2u); // Ping and Pong; never one for the negative timeout
    EXPECT_EQ(sink.count("test,sm,event,Ping,timeout,20.00,using an existing timer"), 1u);
    // Once at 20 seconds and once in the deadline order case; the cancelled Ping adds none.
    EXPECT_EQ(sink.count("test,sm,timer,Ping,expired"), 2u);
    EXPECT_TRUE(sink.contains("test,sm,cancel timer,event,Ping"));
    EXPECT_TRUE(
        sink.contains(platform::log::Level::Fault, "test,sm,Cannot start timer, event, Stay, timeOutSec, -1.00"));
    EXPECT_TRUE(sink.contains("test,sm,event,Pong,timeout,0.00"));
}

TEST(GVStateMachine, CancelOfAnEventWithoutATimerOnlyWarns) {
    CaptureSink sink;
    Owner o;
    o.machine.start(Owner::State::A);
    o.on([&] { o.machine.cancelTimeoutEvent(Owner::Event::Pong); });
    EXPECT_TRUE(sink.contains("#Warning,test,sm,,cancel timer,notFound, event,Pong"));
}

TEST(GVStateMachine, ATimerThatCannotBeMadeIsLogged) {
    platform::testing::ScopedManualTime time;
    CaptureSink sink;
    Owner o;
    o.machine.start(Owner::State::A);
    // Set after start and before arming, so the failure hits the timer for Ping. The process goes
    // on: the fault is logged and no Ping arrives.
    time.timers().setCreateFails(true);
    o.on([&] { o.machine.setTimeoutEvent(Owner::Event::Ping, 1); });
    time.advance(2);
    EXPECT_TRUE(sink.contains(platform::log::Level::Fault, "test,sm,cannot create timer, event, Ping"));
    EXPECT_EQ(o.trace, (std::vector<std::string>{"A:Enter"}));
}

TEST(GVStateMachine, DestructionDisarmsItsTimers) {
    platform::testing::ScopedManualTime time;
    {
        Owner o;
        o.machine.start(Owner::State::A);
        o.on([&] { o.machine.setTimeoutEvent(Owner::Event::Ping, 1); });
        EXPECT_EQ(time.timers().pending().size(), 1u);
    }
    EXPECT_TRUE(time.timers().pending().empty());
    time.advance(5); // would touch the destroyed owner
}

// Real dispatch timers: a zero timeout arrives on the queue's next turn.
TEST(GVStateMachine, DispatchTimerDeliversOnTheQueue) {
    CaptureSink sink;
    Owner o;
    o.machine.start(Owner::State::A);
    o.on([&] { o.machine.setTimeoutEvent(Owner::Event::ToB, 0); });
    ASSERT_TRUE(sink.waitFor("test,sm,newState,B,event,Enter", std::chrono::seconds(5)));
    // The awaited line can appear while the timer's block is still running. This empty block waits
    // for that one to end, so currentState is read after the transition.
    o.on([] {});
    EXPECT_EQ(o.machine.currentState(), Owner::State::B);
}

class GVStateMachineDeath : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary afresh for each death statement instead of going
    // on from a plain fork, which matters because dispatch queues bring threads with them.
    GVStateMachineDeath() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The least a type needs for the template to be built here: the two enums and their name
// functions. It has no handlers, and the tests pair it with a null owner.
struct Bare {
    enum class State : int32_t { A };
    enum class Event : int32_t { Enter, Exit };
    static const char *stateName(State) { return "A"; }
    static const char *eventName(Event) { return "E"; }
};

TEST_F(GVStateMachineDeath, EachAssertionEndsTheProcess) {
    // The empty name is what fails here: the later case with the name x and the same null owner
    // gets past construction and dies in handleEvent.
    EXPECT_DEATH(GVStateMachine<Bare>("", nullptr), "GVStateMachine,[0-9]+,Assertion failed");
    EXPECT_DEATH(
        {
            Owner o;
            o.machine.setStateHandler(Owner::State::A, nullptr);
        },
        "assertion failure in setStateHandler");
    EXPECT_DEATH(
        {
            Owner o(false);
            o.machine.start(Owner::State::A);
            o.machine.setTimeoutEvent(Owner::Event::Ping, 1);
        },
        "Invoking timers without callback queue set(.|\n)*assertion failure in setTimeoutEvent");
    EXPECT_DEATH(
        {
            Owner o;
            o.machine.handleEvent(Owner::Event::Stay);
        },
        "assertion failure in handleEvent");
    EXPECT_DEATH(
        {
            GVStateMachine<Bare> m("x", nullptr);
            m.start(Bare::State::A);
        },
        "assertion failure in handleEvent");
    // Each entry runs in its own child process on a new owner, so a flag raised in one does not
    // reach the next.
    const std::vector<std::function<void(Owner &)>> broken = {
        [](Owner &o) { o.machine.handleEvent(Owner::Event::ToOrphan); }, // a state without a handler
        [](Owner &o) { o.machine.start(Owner::State::Orphan); },         // started in one
        [](Owner &o) {                                                   // Exit handler moves
            // A answers ToB with B, so A gets Exit and now returns C instead of A.
            o.exitMoves = true;
            o.machine.handleEvent(Owner::Event::ToB);
        },
        [](Owner &o) { // Enter delivered directly moves
            // Raised after start, because start delivers an Enter of its own that has to return A.
            o.enterMoves = true;
            o.machine.handleEvent(Owner::Event::Enter);
        },
        [](Owner &o) { // Enter handler returns another state
            o.enterCReturnsA = true;
            o.machine.handleEvent(Owner::Event::ToC);
        },
    };
    for (size_t i = 0; i < broken.size(); ++i) {
        EXPECT_DEATH(
            {
                Owner o;
                if (i != 1) {
                    o.machine.start(Owner::State::A);
                }
                broken[i](o);
            },
            "handleEvent,[0-9]+,Assertion failed(.|\n)*assertion failure in handleEvent")
            << i;
    }
}

} // namespace
