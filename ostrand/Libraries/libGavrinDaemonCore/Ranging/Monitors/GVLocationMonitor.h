// The location source of the geo monitor: each fix becomes the device's grid region
// ("_SPL::RM::DISABLED" in a restricted cell of the global grid, "_SPL::RM::UNDETERMINED"
// otherwise), passed on with the authorization verdicts. Holds the location client, made on the
// queue right after the monitor, and the grid map. Everything runs on the one queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "GVRegulatoryGridMap.h"
#include "GVYarrowClient.h"
#include "LumoRegulatoryCompliance.h"
#include "platform/dispatch.h"

inline constexpr const char *kRegionRestricted = "_SPL::RM::DISABLED";
inline constexpr const char *kRegionUndetermined = "_SPL::RM::UNDETERMINED";

class GVLocationMonitor {
public:
    using RegionCallback = std::function<void(const std::string &region, bool isLastKnown, double timestamp)>;
    using AuthorizedCallback = std::function<void(bool authorized)>;

    GVLocationMonitor(std::shared_ptr<platform::DispatchQueue> queue, RegionCallback onRegulatoryRegion,
                      AuthorizedCallback onLocationAuthorized,
                      LumoRegulatoryCompliance &compliance = LumoRegulatoryCompliance::instance(),
                      GVRegulatoryFileManager::Options downloadOptions = {});
    ~GVLocationMonitor();
    GVLocationMonitor(const GVLocationMonitor &) = delete;
    GVLocationMonitor &operator=(const GVLocationMonitor &) = delete;

    bool startMonitoring();
    bool stopMonitoring();
    bool upgradeMonitoring();
    bool downgradeMonitoring();
    void processLocationAuthorized(bool authorized);
    void processLocation(bool isLastKnown, double latitude, double longitude, double altitude, double uncertainty,
                         double timestamp);
    std::string regionForLocation(double latitude, double longitude);

    GVRegulatoryGridMap &gridMap() { return fGridMap; }
    const std::string &region() const { return fRegion; }

private:
    // Posts a client operation; skipped while the client does not exist.
    void postToClient(bool (GVYarrowClient::*operation)());

    std::shared_ptr<platform::DispatchQueue> fQueue;
    std::string fRegion;
    RegionCallback fOnRegulatoryRegion;
    AuthorizedCallback fOnLocationAuthorized;
    std::shared_ptr<GVYarrowClient> fClient;
    LumoRegulatoryCompliance &fCompliance;
    GVRegulatoryGridMap fGridMap;
    std::shared_ptr<int> fAlive; // work posted to the queue holds it weakly
};
