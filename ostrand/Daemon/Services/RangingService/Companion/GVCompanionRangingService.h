#pragma once
// The companion ranging service "com.quenta.ostrand.rqm.companion": an entitled client gets a
// GVCompanionRangingClientProxy; the connection's handlers hold it weakly. The daemon does not
// publish it.

#include <memory>

#include "GVRQMService.h"
#include "GVRangingManager.h"

class GVCompanionRangingService : public GVRQMService {
public:
    // Over the process's ranging manager.
    static std::shared_ptr<GVCompanionRangingService> serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue);
    // Over a manager of the caller's, which outlives the service.
    static std::shared_ptr<GVCompanionRangingService> serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                                       GVRangingManager &manager);

    GVCompanionRangingService(std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager);

protected:
    std::shared_ptr<GVClientProxy> makeClientProxy(const std::shared_ptr<platform::ipc::Connection> &connection,
                                                   const std::shared_ptr<platform::DispatchQueue> &queue) override;
    std::shared_ptr<const platform::ipc::Interface> makeRemoteObjectInterface() override;
    std::shared_ptr<const platform::ipc::Interface> exportedInterface() override;

private:
    GVRangingManager &fManager;
};
