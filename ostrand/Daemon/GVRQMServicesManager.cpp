/*
 * Owns the daemon's services and one listener for each service name, and routes incoming
 * connections between them. Creation builds the services first, since the listeners are opened
 * under the names they report, and starting is a separate step that resumes the listeners. A new
 * connection is matched by its service name and then handed to that service, which makes the
 * decision.
 */
#include "GVRQMServicesManager.h"

#include <utility>

#include "LumoLog.h"

namespace {
const platform::log::Channel &log() { return lumo::generalLog(); }
} // namespace

std::shared_ptr<GVRQMServicesManager> GVRQMServicesManager::create(std::shared_ptr<platform::ipc::Backend> backend,
                                                                   std::vector<ServiceMaker> services) {
    std::shared_ptr<GVRQMServicesManager> manager(new GVRQMServicesManager(std::move(backend), std::move(services)));
    // Both steps run after the shared_ptr has taken ownership, because the listeners are given a
    // weak reference to the manager, which would be empty inside the constructor.
    manager->createServices();
    manager->setupRQMListeners();
    return manager;
}

GVRQMServicesManager::GVRQMServicesManager(std::shared_ptr<platform::ipc::Backend> backend,
                                           std::vector<ServiceMaker> services)
    : fBackend(std::move(backend)), fServiceMakers(std::move(services)),
      fRqmQueue(platform::DispatchQueue::create("com.quenta.ostrand.rqmQueue")) {}

void GVRQMServicesManager::createServices() {
    fIpcServices.clear();
    fListeners.clear();
    for (const ServiceMaker &make : fServiceMakers) {
        std::shared_ptr<GVService> service = make(fRqmQueue);
        // Stored under the name the service reports, whatever the order.
        fIpcServices[service->ipcServiceName()] = std::move(service);
    }
}

void GVRQMServicesManager::setupRQMListeners() {
    log().notice("[GVRQMServicesManager] setting up RQM listeners");
    for (const auto &[name, service] : fIpcServices) {
        log().notice("[GVRQMServicesManager] setting up RQM listener for IPC service: %@", name);
        std::shared_ptr<platform::ipc::Listener> listener = fBackend->listenerForService(name);
        // The manager owns the listeners, so a strong reference back would form a cycle and keep
        // both alive.
        listener->setDelegate(weak_from_this());
        fListeners.push_back(std::move(listener));
    }
}

// Called after create, when every service and delegate is in place, so the first connection
// already finds its service.
void GVRQMServicesManager::startServices() {
    for (const auto &listener : fListeners) {
        log().notice("[GVRQMServicesManager] resuming listener for IPC service: %@", listener->serviceName());
        listener->resume();
    }
}

bool GVRQMServicesManager::shouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection) {
    const std::string description = GVConnectionDescription(*connection);
    log().notice("[GVRQMServicesManager] listener shouldAcceptNewConnection. Connection: %@", description);
    // The lookup uses the name on the connection, so one delegate can serve all the listeners. An
    // unknown name is logged and refused.
    const auto it = fIpcServices.find(connection->serviceName());
    if (it == fIpcServices.end()) {
        log().error("[GVRQMServicesManager] no service listening for %@, connection: %@", connection->serviceName(),
                    description);
        return false;
    }
    return it->second->shouldAcceptNewConnection(connection);
}
