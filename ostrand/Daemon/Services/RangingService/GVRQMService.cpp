/*
 * Accepts connections for a ranging service and keeps one proxy per accepted connection until it
 * ends. A new connection passes the entitlement check, gets a proxy from the subclass, is
 * configured and then resumed. Interruption and invalidation both lead to the same teardown, which
 * terminates the proxy and drops it from the session set. That set is guarded by a mutex that is
 * not held while a proxy is being terminated.
 */
#include "GVRQMService.h"

#include <utility>

#include "LumoLog.h"
#include "platform/assert.h"
#include "platform/client/GVClientKeys.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

void logDisconnection(const char *what, int32_t pid) { log().notice("connection %s for pid: %d", what, pid); }

} // namespace

GVRQMService::GVRQMService(Traits traits, std::shared_ptr<platform::DispatchQueue> queue)
    : fTraits(std::move(traits)), fQueue(std::move(queue)) {
    // Checks the member, because the parameter has already been moved from.
    OSTRAND_PARAMETER_ASSERT(fQueue, "queue");
}

bool GVRQMService::validateClientEntitlements(const platform::ipc::Connection &connection) const {
    // Traits with an empty entitlement skip the check, so every client passes.
    return fTraits.entitlement.empty() || GVValidateClientEntitlement(connection, fTraits.entitlement);
}

bool GVRQMService::shouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection) {
    log().debug("[%s] shouldAcceptNewConnection", fTraits.className);
    const int32_t pid = connection->processIdentifier();
    if (!validateClientEntitlements(*connection)) {
        log().error("Entitlement check failed! - rejecting unentitled client with pid %d", pid);
        return false;
    }
    log().debug(fTraits.acceptLine, pid);

    std::shared_ptr<GVClientProxy> proxy = makeClientProxy(connection, fQueue);
    {
        // The set holds a strong reference that keeps the proxy alive for the session; it is in
        // place before the connection is resumed, so a disconnection finds it there.
        std::lock_guard<std::mutex> lock(fSessionsMutex);
        fRqmSessions.insert(proxy);
    }
    connection->setRemoteObjectInterface(makeRemoteObjectInterface());
    connection->setExportedInterface(exportedInterface());
    connection->setExportedObject(proxy);
    connection->setQueue(fQueue);
    installHandlers(*connection, proxy);
    // Resuming comes last: messages and handlers can run from here on, and they need the
    // interfaces, exported object, queue and handlers already set.
    connection->resume();
    return true;
}

void GVRQMService::installHandlers(platform::ipc::Connection &connection, const std::shared_ptr<GVClientProxy> &proxy) {
    const int32_t pid = connection.processIdentifier();
    // A weak reference, so an open connection does not keep the service alive. If the service is
    // gone when a handler runs, the event is just logged.
    const std::weak_ptr<GVRQMService> service = weak_from_this();
    const auto handler = [&](const char *what) -> platform::Block {
        // With the strong form the proxy lives as long as the handlers do, so it can still be
        // terminated after leaving the set. With the weak form a proxy already released is
        // skipped.
        if (fTraits.handlersHoldProxyStrongly) {
            return [what, pid, service, proxy] {
                logDisconnection(what, pid);
                if (auto s = service.lock()) {
                    s->handleRQMDisconnection(proxy);
                }
            };
        }
        return [what, pid, service, weakProxy = std::weak_ptr<GVClientProxy>(proxy)] {
            logDisconnection(what, pid);
            auto s = service.lock();
            auto p = weakProxy.lock();
            if (s && p) {
                s->handleRQMDisconnection(p);
            }
        };
    };
    connection.setInterruptionHandler(handler("interrupted"));
    connection.setInvalidationHandler(handler("invalidated"));
}

void GVRQMService::handleRQMDisconnection(const std::shared_ptr<GVClientProxy> &proxy) {
    OSTRAND_PARAMETER_ASSERT(proxy, "proxy");
    // A client that never sent its information gets no teardown line, but its proxy is still
    // terminated and removed below.
    if (const std::optional<platform::Dictionary> info = proxy->clientInfo()) {
        const auto name = info->find(GVProcessNameKey);
        const auto pid = info->find(GVProcessIdentifierKey);
        log().notice(fTraits.teardownLine, name == info->end() ? platform::Value() : name->second,
                     pid == info->end() ? 0 : pid->second.int32Value().value_or(0));
    }
    proxy->terminate();
    // The set's reference may be the last: it goes once the lock is released.
    std::set<std::shared_ptr<GVClientProxy>>::node_type removed;
    {
        std::lock_guard<std::mutex> lock(fSessionsMutex);
        // A second disconnection for the same proxy, such as an invalidation after an
        // interruption, extracts an empty node and changes nothing in the set.
        removed = fRqmSessions.extract(proxy);
    }
}

// Returns a copy taken under the lock, so callers can iterate while sessions come and go; the copy
// keeps its proxies alive until it is destroyed.
std::set<std::shared_ptr<GVClientProxy>> GVRQMService::rqmSessions() const {
    std::lock_guard<std::mutex> lock(fSessionsMutex);
    return fRqmSessions;
}
