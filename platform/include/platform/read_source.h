// A read source: runs its event handler on an executor whenever a descriptor is readable (never
// two at once), and its cancel handler once, after cancel and after any running event handler.
#pragma once

#include <memory>

#include "platform/dispatch.h"

namespace platform {

class DispatchReadSource {
public:
    // Created suspended; nothing when its descriptors cannot be made. The descriptor stays the
    // caller's and must stay open until the cancel handler has run.
    static std::shared_ptr<DispatchReadSource> create(int fd, std::shared_ptr<ConcurrentExecutor> executor);

    ~DispatchReadSource();
    DispatchReadSource(const DispatchReadSource &) = delete;
    DispatchReadSource &operator=(const DispatchReadSource &) = delete;

    void setEventHandler(Block handler);
    void setCancelHandler(Block handler);
    void resume();
    // From any thread, also from the event handler. The handlers are let go after the cancel
    // handler ran.
    void cancel();

    struct State;

private:
    explicit DispatchReadSource(std::shared_ptr<State> state);
    std::shared_ptr<State> fState;
};

} // namespace platform
