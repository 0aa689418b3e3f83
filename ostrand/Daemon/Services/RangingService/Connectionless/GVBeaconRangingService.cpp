/*
 * Supplies the beacon-specific parts of a ranging service, while the base class accepts
 * connections and tracks sessions. The traits given to the constructor set the entitlement, the
 * log lines and the handler ownership, and the three overrides supply the proxy and the interfaces
 * for both directions of a connection.
 */
#include "GVBeaconRangingService.h"

#include <utility>

#include "GVBeaconRangingClientProxy.h"
#include "GVServiceInterfaces.h"
#include "platform/client/GVClientKeys.h"

std::shared_ptr<GVBeaconRangingService>
GVBeaconRangingService::serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    return serviceWithQueue(std::move(queue), GVRangingManager::instance());
}

// Shared ownership matters here: the base class's connection handlers reach the service through
// weak_from_this(), which yields nothing for an object no shared_ptr owns, and the disconnection
// would then be logged without ending the session.
std::shared_ptr<GVBeaconRangingService>
GVBeaconRangingService::serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager) {
    return std::make_shared<GVBeaconRangingService>(std::move(queue), manager);
}

GVBeaconRangingService::GVBeaconRangingService(std::shared_ptr<platform::DispatchQueue> queue,
                                               GVRangingManager &manager)
    : GVRQMService(Traits{"GVBeaconRangingService", GVBeaconRangingServiceName, kGVRQMEntitlement,
                          "Accepting connection from an entitled client with pid %d",
                          "GVBeaconRangingService: RQM connection teardown. Process name: %@, pid: %d", true},
                   std::move(queue)),
      fManager(manager) {}

std::shared_ptr<GVClientProxy>
GVBeaconRangingService::makeClientProxy(const std::shared_ptr<platform::ipc::Connection> &connection,
                                        const std::shared_ptr<platform::DispatchQueue> &queue) {
    return GVBeaconRangingClientProxy::create(connection, queue, fManager);
}

// The direction from daemon to client: callbacks are sent through this interface, while
// exportedInterface() describes the calls the client may make.
std::shared_ptr<const platform::ipc::Interface> GVBeaconRangingService::makeRemoteObjectInterface() {
    return GVMakeRangingClientInterface();
}

std::shared_ptr<const platform::ipc::Interface> GVBeaconRangingService::exportedInterface() {
    return GVMakeBeaconRangingServerInterface();
}
