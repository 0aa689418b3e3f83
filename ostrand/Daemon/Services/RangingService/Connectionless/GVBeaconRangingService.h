#pragma once
// The point-to-share beacon service "com.quenta.ostrand.rqm.beacon": an entitled client gets a
// GVBeaconRangingClientProxy on an exported interface of its own.

#include <memory>

#include "GVRQMService.h"
#include "GVRangingManager.h"

class GVBeaconRangingService : public GVRQMService {
public:
    // Over the process's ranging manager.
    static std::shared_ptr<GVBeaconRangingService> serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue);
    // Over a manager of the caller's, which outlives the service.
    static std::shared_ptr<GVBeaconRangingService> serviceWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                                    GVRangingManager &manager);

    GVBeaconRangingService(std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager);

protected:
    std::shared_ptr<GVClientProxy> makeClientProxy(const std::shared_ptr<platform::ipc::Connection> &connection,
                                                   const std::shared_ptr<platform::DispatchQueue> &queue) override;
    std::shared_ptr<const platform::ipc::Interface> makeRemoteObjectInterface() override;
    std::shared_ptr<const platform::ipc::Interface> exportedInterface() override;

private:
    GVRangingManager &fManager;
};
