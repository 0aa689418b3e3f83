/*
 * Counts the messages sent to a client and gives up on the client when too many are outstanding. A
 * send takes the proxy, raises the count and runs the caller's block; at intervals it also
 * schedules a barrier, whose later run lowers the count by the messages it covers. Two totals make
 * this work: one falls as barriers run, the other just grows and tells which messages a new
 * barrier covers. The barrier blocks share ownership of the counter, and the connection pointer
 * has a mutex of its own.
 */
#include "GVOBRQMConnection.h"

#include <algorithm>

#include "GVErrors.h"
#include "LumoLog.h"

// Works from the growing total, since the outstanding count also falls as barriers run. With 100
// messages counted and none covered it returns 100; a next barrier at 200 again returns 100, so no
// message is released twice.
uint64_t GVOBRQMConnection::Counter::markBarrier() {
    std::lock_guard lock(barrierMutex);
    const uint64_t now = counted.load(std::memory_order_acquire);
    const uint64_t covered = now > coveredByBarriers ? now - coveredByBarriers : 0;
    coveredByBarriers = std::max(now, coveredByBarriers);
    return covered;
}

void GVOBRQMConnection::Counter::release(uint64_t covered) {
    uint64_t current = outgoingMessagesCount.load(std::memory_order_acquire);
    // A failed exchange reloads `current`, so the subtraction is redone on the fresh value. With
    // 150 outstanding and 100 covered, 50 remain; the clamp to 0 keeps the unsigned count from
    // wrapping to a huge value that would hit the cap.
    while (!outgoingMessagesCount.compare_exchange_weak(current, current > covered ? current - covered : 0,
                                                        std::memory_order_acq_rel)) {
    }
}

GVOBRQMConnection::GVOBRQMConnection(std::shared_ptr<platform::ipc::Connection> connection)
    : fConnection(std::move(connection)) {
    fCounter->outgoingMessagesCount.store(0, std::memory_order_release);
}

std::shared_ptr<platform::ipc::Connection> GVOBRQMConnection::connection() const {
    std::lock_guard lock(fConnectionMutex);
    return fConnection;
}

void GVOBRQMConnection::setConnection(std::shared_ptr<platform::ipc::Connection> connection) {
    std::lock_guard lock(fConnectionMutex);
    fConnection = std::move(connection);
}

uint64_t GVOBRQMConnection::outgoingMessagesCount() const {
    return fCounter->outgoingMessagesCount.load(std::memory_order_acquire);
}

void GVOBRQMConnection::invalidate() {
    std::shared_ptr<platform::ipc::Connection> connection;
    {
        // The pointer is moved out under the lock and invalidated after it is released, so a
        // handler that calls back into connection() can't deadlock. A second call finds null and
        // does nothing.
        std::lock_guard lock(fConnectionMutex);
        connection = std::move(fConnection);
    }
    if (connection) {
        connection->invalidate();
    }
}

namespace {
// The error handler may run on another thread, after the call that installed it.
struct ErrorSlot {
    void set(const platform::ErrorValue &error) {
        std::lock_guard lock(mutex);
        value = error;
    }
    std::optional<platform::ErrorValue> get() {
        std::lock_guard lock(mutex);
        return value;
    }
    std::mutex mutex;
    std::optional<platform::ErrorValue> value;
};
} // namespace

void GVOBRQMConnection::actOnRemoteObjectAndScheduleBarrierBlock(const RemoteObjectBlock &block) {
    auto slot = std::make_shared<ErrorSlot>();
    // This local reference keeps the connection alive for the whole send, even if invalidate() or
    // setConnection() replaces the member meanwhile.
    const auto wrapped = connection();
    std::shared_ptr<platform::ipc::Object> remote;
    if (wrapped) {
        remote = wrapped->remoteObjectProxyWithErrorHandler([slot](const platform::ErrorValue &e) { slot->set(e); });
    }
    if (auto refused = slot->get()) {
        block(nullptr, refused);
        return;
    }

    // The atomic add gives each sender its own position. With a cap of 1000, the sender that
    // brings the count to 999 goes through and the one that brings it to 1000 is refused.
    const uint64_t n = fCounter->outgoingMessagesCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    fCounter->counted.fetch_add(1, std::memory_order_acq_rel);
    if (n < maxAllowedOutgoingMessages()) {
        block(remote, slot->get());
        if (fCounter->outgoingMessagesCount.load(std::memory_order_acquire) % kBarrierInterval == 0 && wrapped) {
            const uint64_t covered = fCounter->markBarrier();
            wrapped->scheduleSendBarrierBlock([counter = fCounter, covered] { counter->release(covered); });
        }
        return;
    }

    lumo::generalLog().error("FATAL CLIENT ERROR: Client hasn't dequeued %zu rqm messages. Invalidating connection.",
                             fCounter->outgoingMessagesCount.load(std::memory_order_acquire));
    slot->set(GVCreateError(
        2001, platform::Dictionary{{kGVLocalizedDescriptionKey,
                                    platform::Value("FATAL CLIENT ERROR: Client hasn't dequeued rqm messages. "
                                                    "Invalidating connection.")}}));
    // The sender learns of the refusal before the connection is invalidated, and gets no proxy, so
    // nothing more is queued for this client.
    block(nullptr, slot->get());
    if (wrapped) {
        wrapped->invalidate();
    }
}
