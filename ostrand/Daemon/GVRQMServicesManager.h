#pragma once
// The object that publishes the daemon's named services: it creates the services in their
// order, opens one listener per service name, and routes every new connection to the service
// that owns the connection's service name.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GVService.h"
#include "platform/dispatch.h"
#include "platform/ipc.h"

class GVRQMServicesManager : public platform::ipc::ListenerDelegate,
                             public std::enable_shared_from_this<GVRQMServicesManager> {
public:
    // Makes one service; the ranging, beacon and aided services take the shared `rqmQueue`.
    using ServiceMaker = std::function<std::shared_ptr<GVService>(const std::shared_ptr<platform::DispatchQueue> &)>;

    // The daemon's services in the order they are created (GVRQMServices.cpp).
    static std::vector<ServiceMaker> daemonServices();

    // Creates `rqmQueue`, the services and their listeners (not yet resumed).
    static std::shared_ptr<GVRQMServicesManager> create(std::shared_ptr<platform::ipc::Backend> backend,
                                                        std::vector<ServiceMaker> services = daemonServices());

    // Resumes the listeners: from here on connections arrive.
    void startServices();

    bool shouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection) override;

    // Filled once before the first listener is resumed, only read afterwards.
    const std::map<std::string, std::shared_ptr<GVService>> &ipcServices() const { return fIpcServices; }
    const std::vector<std::shared_ptr<platform::ipc::Listener>> &listeners() const { return fListeners; }
    const std::shared_ptr<platform::DispatchQueue> &rqmQueue() const { return fRqmQueue; }

private:
    GVRQMServicesManager(std::shared_ptr<platform::ipc::Backend> backend, std::vector<ServiceMaker> services);
    void createServices();
    void setupRQMListeners();

    const std::shared_ptr<platform::ipc::Backend> fBackend;
    const std::vector<ServiceMaker> fServiceMakers;
    const std::shared_ptr<platform::DispatchQueue> fRqmQueue;
    std::map<std::string, std::shared_ptr<GVService>> fIpcServices;
    std::vector<std::shared_ptr<platform::ipc::Listener>> fListeners;
};
