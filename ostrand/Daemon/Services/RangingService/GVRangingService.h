#pragma once
// The peer-to-peer ranging service "com.quenta.ostrand.rqm.ranging": an entitled client gets a
// GVRangingServiceProxy on one shared exported interface. Creating the service takes the ranging
// manager (building the stack on first use) and installs the manager's system error handler.

#include <memory>

#include "GVRQMService.h"
#include "GVRangingManager.h"

class GVRangingService : public GVRQMService {
public:
    // Over the process's ranging manager.
    static std::shared_ptr<GVRangingService> serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue);
    // Over a manager of the caller's, which outlives the service.
    static std::shared_ptr<GVRangingService> serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                              GVRangingManager &manager);

    GVRangingService(std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager);
    void setupRangingManager();

    // The exported interface every ranging connection shares, built on first use.
    static std::shared_ptr<const platform::ipc::Interface> sharedExportedInterface();

protected:
    std::shared_ptr<GVClientProxy> makeClientProxy(const std::shared_ptr<platform::ipc::Connection> &connection,
                                                   const std::shared_ptr<platform::DispatchQueue> &queue) override;
    std::shared_ptr<const platform::ipc::Interface> makeRemoteObjectInterface() override;
    std::shared_ptr<const platform::ipc::Interface> exportedInterface() override { return sharedExportedInterface(); }

private:
    GVRangingManager &fManager;
};
