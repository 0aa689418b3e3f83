// Signals as dispatch sources: a signal that every thread blocks is read from a signalfd on a
// thread of the source's own, and its handler runs on the queue or executor the source was given.
// Block the signal first thing in main (blockSignals), before any thread starts: threads inherit
// the mask, and a thread that does not block it could take the signal's default action instead.
#pragma once

#include <initializer_list>
#include <memory>

#include "platform/dispatch.h"

namespace platform {

// Blocks the signals in the calling thread (and the threads it starts from now on).
bool blockSignals(std::initializer_list<int> signals);

class DispatchSignalSource {
public:
    // Created suspended and without a handler; nothing when the signalfd cannot be made. The
    // signal is blocked in the calling thread too.
    static std::shared_ptr<DispatchSignalSource> create(int signal, std::shared_ptr<DispatchQueue> queue);
    static std::shared_ptr<DispatchSignalSource> create(int signal, std::shared_ptr<ConcurrentExecutor> executor);

    ~DispatchSignalSource();
    DispatchSignalSource(const DispatchSignalSource &) = delete;
    DispatchSignalSource &operator=(const DispatchSignalSource &) = delete;

    int signal() const;
    void setHandler(Block handler);
    // Signals that arrive while suspended are delivered (as one) on resume.
    void resume();
    void suspend();
    // Stops reading the signal; the handler never runs again.
    void cancel();

    struct State;

private:
    explicit DispatchSignalSource(std::shared_ptr<State> state);
    std::shared_ptr<State> fState;
};

} // namespace platform
