// The daemon's services, in the order they are created. Creating the ranging service builds the
// ranging stack, so it exists before the first listener opens. The companion service has no entry:
// no connection can reach it.
#include "GVAidedRangingService.h"
#include "GVBeaconRangingService.h"
#include "GVDiagnosticsService.h"
#include "GVRQMServicesManager.h"
#include "GVRangingService.h"

std::vector<GVRQMServicesManager::ServiceMaker> GVRQMServicesManager::daemonServices() {
    return {
        [](const std::shared_ptr<platform::DispatchQueue> &rqmQueue) {
            return GVBeaconRangingService::serviceWithQueue(rqmQueue);
        },
        [](const std::shared_ptr<platform::DispatchQueue> &rqmQueue) {
            return GVAidedRangingService::serviceWithQueue(rqmQueue);
        },
        [](const std::shared_ptr<platform::DispatchQueue> &) -> std::shared_ptr<GVService> {
            return GVDiagnosticsService::create();
        },
        [](const std::shared_ptr<platform::DispatchQueue> &rqmQueue) {
            return GVRangingService::serviceWithQueue(rqmQueue);
        },
    };
}
