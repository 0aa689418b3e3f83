/*
 * Builds the peer-to-peer ranging service and supplies the parts its base class asks for: a proxy
 * bound to the service's manager, an interface for calling the client, and the exported interface
 * all connections share. The factory constructs the service and then puts the system error handler
 * on the manager; the constructor alone does not install it.
 */
#include "GVRangingService.h"

#include <stdexcept>
#include <utility>

#include "GVRangingServiceProxy.h"
#include "GVServiceInterfaces.h"
#include "LumoLog.h"
#include "platform/client/GVClientKeys.h"

std::shared_ptr<GVRangingService> GVRangingService::serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    return serviceWithQueue(std::move(queue), GVRangingManager::instance());
}

std::shared_ptr<GVRangingService> GVRangingService::serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                                     GVRangingManager &manager) {
    auto service = std::make_shared<GVRangingService>(std::move(queue), manager);
    service->setupRangingManager();
    return service;
}

// The closing true in the traits has the connection handlers hold the proxy strongly. The manager
// is kept by reference here and in the proxies, so it has to outlive both.
GVRangingService::GVRangingService(std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager)
    : GVRQMService(Traits{"GVRangingService", GVRangingServiceName, kGVRQMEntitlement,
                          "Accepting connection from an entitled client with pid %d",
                          "GVGenericRangingService: RQM connection teardown. Process name: %@, pid: %d", true},
                   std::move(queue)),
      fManager(manager) {}

void GVRangingService::setupRangingManager() {
    // The handler captures nothing, so it does not depend on the service's lifetime. It throws
    // after logging, so the exception leaves through whatever code invoked the handler.
    fManager.setSystemErrorHandler([](const std::optional<platform::ErrorValue> &error) {
        lumo::generalLog().error("GVRangingManager default error handler. Got error: %@",
                                 error ? error->description() : std::string("(null)"));
        throw std::runtime_error("GVRangingManager default error handler.");
    });
}

std::shared_ptr<const platform::ipc::Interface> GVRangingService::sharedExportedInterface() {
    // Built once, safely against concurrent first calls, and never destroyed: connections may
    // still hold it while the process exits.
    static const auto *interface = new std::shared_ptr<const platform::ipc::Interface>(GVMakeRangingServerInterface());
    return *interface;
}

std::shared_ptr<GVClientProxy>
GVRangingService::makeClientProxy(const std::shared_ptr<platform::ipc::Connection> &connection,
                                  const std::shared_ptr<platform::DispatchQueue> &queue) {
    return GVRangingServiceProxy::create(connection, queue, fManager);
}

std::shared_ptr<const platform::ipc::Interface> GVRangingService::makeRemoteObjectInterface() {
    return GVMakeRangingClientInterface();
}
