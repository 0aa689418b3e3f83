#pragma once
// The aided ranging service "com.quenta.ostrand.rqm.aided": every client is accepted, without an
// entitlement, and gets a GVAidedRangingClientProxy; the connection's handlers hold it weakly.

#include <memory>

#include "GVRQMService.h"
#include "GVRangingManager.h"

class GVAidedRangingService : public GVRQMService {
public:
    // Over the process's ranging manager.
    static std::shared_ptr<GVAidedRangingService> serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue);
    // Over a manager of the caller's, which outlives the service.
    static std::shared_ptr<GVAidedRangingService> serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                                   GVRangingManager &manager);

    GVAidedRangingService(std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager);

protected:
    std::shared_ptr<GVClientProxy> makeClientProxy(const std::shared_ptr<platform::ipc::Connection> &connection,
                                                   const std::shared_ptr<platform::DispatchQueue> &queue) override;
    std::shared_ptr<const platform::ipc::Interface> makeRemoteObjectInterface() override;
    std::shared_ptr<const platform::ipc::Interface> exportedInterface() override;

private:
    GVRangingManager &fManager;
};
