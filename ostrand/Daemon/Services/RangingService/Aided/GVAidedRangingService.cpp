/*
 * Supplies what the generic RQM service needs to serve aided ranging clients. Both factories end
 * in the one constructor, which passes the fixed names and log lines to the base and keeps the
 * ranging manager by reference. After that the class only answers the base's hooks:
 * makeClientProxy builds the object behind a connection, and the two interface methods describe
 * the client's side and the daemon's side of the link.
 */
#include "GVAidedRangingService.h"

#include <utility>

#include "GVAidedRangingClientProxy.h"
#include "GVServiceInterfaces.h"
#include "platform/client/GVClientKeys.h"

std::shared_ptr<GVAidedRangingService>
GVAidedRangingService::serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    return serviceWithQueue(std::move(queue), GVRangingManager::instance());
}

std::shared_ptr<GVAidedRangingService>
GVAidedRangingService::serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager) {
    return std::make_shared<GVAidedRangingService>(std::move(queue), manager);
}

GVAidedRangingService::GVAidedRangingService(std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager)
    : GVRQMService(Traits{"GVAidedRangingService", GVAidedRangingServiceName, "",
                          "GVAidedRangingService: accepting connection from client with pid %d",
                          "GVAidedRangingService: RQM connection teardown. Process name: %@, pid: %d", false},
                   std::move(queue)),
      fManager(manager) {}

std::shared_ptr<GVClientProxy>
GVAidedRangingService::makeClientProxy(const std::shared_ptr<platform::ipc::Connection> &connection,
                                       const std::shared_ptr<platform::DispatchQueue> &queue) {
    // The proxy takes the same manager reference, so the manager must outlive the proxies as well
    // as the service.
    return GVAidedRangingClientProxy::create(connection, queue, fManager);
}

std::shared_ptr<const platform::ipc::Interface> GVAidedRangingService::makeRemoteObjectInterface() {
    return GVMakeAidedRangingClientInterface();
}

std::shared_ptr<const platform::ipc::Interface> GVAidedRangingService::exportedInterface() {
    return GVMakeAidedRangingServerInterface();
}
