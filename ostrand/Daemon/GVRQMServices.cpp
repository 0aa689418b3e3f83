// The daemon's services, in the order they are created. Creating the ranging service builds the
// ranging stack, so it exists before the first listener opens. The companion service has no entry:
// no connection can reach it.
#include "GVDiagnosticsService.h"
#include "GVRQMServicesManager.h"
#include "GVRangingService.h"

std::vector<GVRQMServicesManager::ServiceMaker> GVRQMServicesManager::daemonServices() {
    return {
        // The beacon and aided services come first, in that order.
        [](const std::shared_ptr<platform::DispatchQueue> &) -> std::shared_ptr<GVService> {
            return GVDiagnosticsService::create();
        },
        [](const std::shared_ptr<platform::DispatchQueue> &rqmQueue) {
            return GVRangingService::serviceWithQueue(rqmQueue);
        },
    };
}
