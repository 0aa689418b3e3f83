#pragma once
// The cap on messages a client has not yet taken. Every callback to a client goes through one
// wrapper per connection: each message is counted, a send barrier every 100 messages tells when
// the earlier ones were taken, and at the cap the client is given up: error 2001 to the sender
// and the connection invalidated.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/ipc.h"
#include "platform/value.h"

class GVOBRQMConnection {
public:
    // The remote proxy, or none with the error that kept the message from the client.
    using RemoteObjectBlock = std::function<void(const std::shared_ptr<platform::ipc::Object> &remote,
                                                 const std::optional<platform::ErrorValue> &error)>;

    static constexpr uint64_t kDefaultMaxAllowedOutgoingMessages = 1000;
    static constexpr uint64_t kBarrierInterval = 100;

    explicit GVOBRQMConnection(std::shared_ptr<platform::ipc::Connection> connection);

    // Runs the block once, synchronously. A proxy the connection refuses is not counted. A
    // barrier takes away only the messages counted up to its scheduling, so the count is what
    // the client has not been seen to take.
    void actOnRemoteObjectAndScheduleBarrierBlock(const RemoteObjectBlock &block);
    // Invalidates the connection and lets go of it.
    void invalidate();

    uint64_t maxAllowedOutgoingMessages() const { return fMaxAllowedOutgoingMessages.load(std::memory_order_relaxed); }
    void setMaxAllowedOutgoingMessages(uint64_t cap) {
        fMaxAllowedOutgoingMessages.store(cap, std::memory_order_relaxed);
    }
    std::shared_ptr<platform::ipc::Connection> connection() const;
    void setConnection(std::shared_ptr<platform::ipc::Connection> connection);

    // Messages counted and not yet covered by a barrier that ran.
    uint64_t outgoingMessagesCount() const;

private:
    // Shared with the barrier blocks, which may run after the wrapper is gone.
    struct Counter {
        std::atomic<uint64_t> outgoingMessagesCount{0};
        std::atomic<uint64_t> counted{0}; // every message counted, ever
        std::mutex barrierMutex;
        uint64_t coveredByBarriers = 0; // of `counted`, what the scheduled barriers cover
        // The messages a barrier scheduled now covers: those counted since the previous one.
        uint64_t markBarrier();
        void release(uint64_t covered);
    };

    std::shared_ptr<Counter> fCounter = std::make_shared<Counter>();
    std::atomic<uint64_t> fMaxAllowedOutgoingMessages{kDefaultMaxAllowedOutgoingMessages};
    mutable std::mutex fConnectionMutex;
    std::shared_ptr<platform::ipc::Connection> fConnection;
};
