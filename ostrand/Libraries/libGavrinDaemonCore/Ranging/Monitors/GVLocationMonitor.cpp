/*
 * Feeds location fixes from a GVYarrowClient through a grid map and passes on a region, restricted
 * or undetermined, with the fix's time. The client is created, and its operations are run, in
 * blocks posted to the queue. Those blocks and the client's handlers hold a weak reference to
 * fAlive, which ends with the monitor, and do nothing once it is gone.
 */
#include "GVLocationMonitor.h"

#include "LumoLog.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

} // namespace

GVLocationMonitor::GVLocationMonitor(std::shared_ptr<platform::DispatchQueue> queue, RegionCallback onRegulatoryRegion,
                                     AuthorizedCallback onLocationAuthorized, LumoRegulatoryCompliance &compliance,
                                     GVRegulatoryFileManager::Options downloadOptions)
    : fQueue(queue), fOnRegulatoryRegion(std::move(onRegulatoryRegion)),
      fOnLocationAuthorized(std::move(onLocationAuthorized)), fCompliance(compliance),
      fGridMap(queue, compliance, downloadOptions), fAlive(std::make_shared<int>(0)) {
    std::weak_ptr<int> alive = fAlive;
    // Requests made right after construction are posted to the same queue behind this block, so
    // fClient is set up ahead of them.
    fQueue->async([this, alive] {
        if (!alive.lock()) {
            return;
        }
        fClient = GVYarrowClient::initWithQueue(fQueue);
        fClient->regulatoryLocationHandler = [this, alive](bool isLastKnown, double latitude, double longitude,
                                                           double altitude, double accuracy, double timestamp) {
            if (!alive.lock()) {
                return;
            }
            log().notice("regulatory,geo,loc,newLocation,%.2f,%.2f,%.2f,%.2f,%d,%.2f", latitude, longitude, altitude,
                         accuracy, isLastKnown, timestamp);
            processLocation(isLastKnown, latitude, longitude, altitude, accuracy, timestamp);
        };
        fClient->regulatoryLocationAuthorized = [this, alive](bool authorized) {
            if (alive.lock()) {
                processLocationAuthorized(authorized);
            }
        };
    });
}

GVLocationMonitor::~GVLocationMonitor() {
    // fClient is still null if the creation block never ran. Otherwise the handlers are removed,
    // because they capture this and the client must not call them afterwards.
    if (fClient) {
        fClient->regulatoryLocationHandler = nullptr;
        fClient->regulatoryLocationAuthorized = nullptr;
    }
}

// The operation's own result is dropped, as it runs after this call has returned. The four methods
// below therefore return true to say that the request was posted, not that it succeeded.
void GVLocationMonitor::postToClient(bool (GVYarrowClient::*operation)()) {
    std::weak_ptr<int> alive = fAlive;
    fQueue->async([this, alive, operation] {
        if (alive.lock() && fClient) {
            ((*fClient).*operation)();
        }
    });
}

bool GVLocationMonitor::startMonitoring() {
    log().notice("regulatory,geo,loc,startMonitoring");
    postToClient(&GVYarrowClient::startMonitoring);
    return true;
}

bool GVLocationMonitor::stopMonitoring() {
    log().notice("regulatory,geo,loc,stopMonitoring");
    postToClient(&GVYarrowClient::stopMonitoring);
    return true;
}

bool GVLocationMonitor::upgradeMonitoring() {
    log().notice("regulatory,geo,loc,upgradeMonitoring");
    postToClient(&GVYarrowClient::upgradeToBestAccuracyMonitoring);
    return true;
}

bool GVLocationMonitor::downgradeMonitoring() {
    log().notice("regulatory,geo,loc,downgradeMonitoring");
    postToClient(&GVYarrowClient::dowgradeToBystanderMonitoring);
    return true;
}

void GVLocationMonitor::processLocationAuthorized(bool authorized) {
    log().notice("regulatory,geo,loc,processLocationAuthorized,%d", authorized);
    if (fOnLocationAuthorized) {
        fOnLocationAuthorized(authorized);
    }
}

// Undetermined covers two cases: there is no grid file to consult, or the cell is unrestricted.
// Only a cell that the map does not call unrestricted gives the restricted region.
std::string GVLocationMonitor::regionForLocation(double latitude, double longitude) {
    if (!fGridMap.gridFileExists()) {
        return kRegionUndetermined;
    }
    return fGridMap.isUnrestrictedGrid(latitude, longitude) ? kRegionUndetermined : kRegionRestricted;
}

void GVLocationMonitor::processLocation(bool isLastKnown, double latitude, double longitude, double altitude,
                                        double uncertainty, double timestamp) {
    log().notice(
        "regulatory,geo,loc,processLocation,lat,%.6f,lon,%.6f,alt,%.2f,unc,%.2f,isLastKnownLocation,%d,ts,%.2f",
        latitude, longitude, altitude, uncertainty, isLastKnown, timestamp);
    // Its answer says whether the fix was replaced; the coordinates tell all that is needed.
    fCompliance.getTestLocation(latitude, longitude, altitude, uncertainty);
    // Must follow the call above, which can overwrite the coordinates, so that a test position
    // decides the region. The timestamp and the last-known flag remain those of the real fix.
    fRegion = regionForLocation(latitude, longitude);
    if (fOnRegulatoryRegion) {
        log().notice("regulatory,geo,loc,fOnRegulatoryRegion,%s,ll,%.6f,%.6f", fRegion, latitude, longitude);
        fOnRegulatoryRegion(fRegion, isLastKnown, timestamp);
    }
}
