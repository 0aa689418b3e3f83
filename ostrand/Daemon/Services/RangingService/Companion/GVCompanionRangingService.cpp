/*
 * Supplies what the generic RQM service needs to serve companion ranging clients. The factories
 * differ only in where the ranging manager comes from, and both reach the constructor, which gives
 * the base its names, the required entitlement and its log lines. The base then calls the
 * protected hooks to obtain a proxy for a connection and the interfaces of its two ends.
 */
#include "GVCompanionRangingService.h"

#include <utility>

#include "GVCompanionRangingClientProxy.h"
#include "GVServiceInterfaces.h"
#include "platform/client/GVClientKeys.h"

std::shared_ptr<GVCompanionRangingService>
GVCompanionRangingService::serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    return serviceWithQueue(std::move(queue), GVRangingManager::instance());
}

std::shared_ptr<GVCompanionRangingService>
GVCompanionRangingService::serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager) {
    return std::make_shared<GVCompanionRangingService>(std::move(queue), manager);
}

GVCompanionRangingService::GVCompanionRangingService(std::shared_ptr<platform::DispatchQueue> queue,
                                                     GVRangingManager &manager)
    : GVRQMService(Traits{"GVCompanionRangingService", GVCompanionRangingServiceName, kGVRQMEntitlement,
                          "Accepting connection from an entitled client with pid %d",
                          "GVCompanionRangingService: RQM connection teardown. Process name: %@, pid: %d", false},
                   std::move(queue)),
      fManager(manager) {}

std::shared_ptr<GVClientProxy>
GVCompanionRangingService::makeClientProxy(const std::shared_ptr<platform::ipc::Connection> &connection,
                                           const std::shared_ptr<platform::DispatchQueue> &queue) {
    // The proxy keeps a reference to this manager too, so the manager must also outlive the
    // proxies.
    return GVCompanionRangingClientProxy::create(connection, queue, fManager);
}

std::shared_ptr<const platform::ipc::Interface> GVCompanionRangingService::makeRemoteObjectInterface() {
    // The client side uses the general ranging interface, matching the GVRangingClientProtocol
    // calls the proxy sends; only the server side is specific to companions.
    return GVMakeRangingClientInterface();
}

std::shared_ptr<const platform::ipc::Interface> GVCompanionRangingService::exportedInterface() {
    return GVMakeCompanionRangingServerInterface();
}
