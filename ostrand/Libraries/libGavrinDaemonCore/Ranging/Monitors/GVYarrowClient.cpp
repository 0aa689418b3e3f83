/*
 * Runs one location manager and passes its callbacks on to two replaceable blocks. Starting and
 * stopping switch the manager and fIsMonitoringLocation together, and an accuracy change on a
 * running manager goes through both. In the other direction, fixes are stored and handed to the
 * location block, while authorization changes are remembered and handed on only while monitoring.
 * The stored fix has a mutex; the two flags and the blocks have no lock and depend on calls
 * staying on the queue.
 */
#include "GVYarrowClient.h"

#include "LumoLog.h"
#include "platform/clock.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

std::string describe(const std::vector<platform::location::Fix> &fixes) {
    std::string out = "(";
    for (size_t i = 0; i < fixes.size(); ++i) {
        out += (i ? ", " : "") + fixes[i].description();
    }
    return out + ")";
}

} // namespace

GVYarrowClient::GVYarrowClient(std::shared_ptr<platform::DispatchQueue> queue) : fQueue(std::move(queue)) {}

std::shared_ptr<GVYarrowClient> GVYarrowClient::initWithQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    std::shared_ptr<GVYarrowClient> client(new GVYarrowClient(queue));
    // The manager is made here and not in the constructor because it takes the client as its
    // delegate, which needs a shared pointer that already exists. When no manager comes back the
    // client is still returned, and its start, stop and accuracy calls return false.
    client->fManager = platform::location::service()->createManager(kRegulatoryLocationBundle, client, queue);
    if (client->fManager) {
        client->fManager->setDesiredAccuracy(kBystanderAccuracy);
    }
    return client;
}

bool GVYarrowClient::startMonitoring() {
    if (!fManager) {
        log().notice("regulatory,geo,locmgr,startMonitoring,skipped,reason,notInitialized");
        return false;
    }
    log().notice("regulatory,geo,locmgr,startMonitoring,_isMonitoringLocation,%d", fIsMonitoringLocation);
    if (fIsMonitoringLocation) {
        log().notice("regulatory,geo,locmgr,startMonitoring,skipped,reason,alreadyStarted");
        return true;
    }
    fIsMonitoringLocation = true;
    fManager->startUpdatingLocation();
    log().notice("regulatory,geo,locmgr,startMonitoring,done");
    // The current verdict is queued on every real start, so a listener hears it without waiting
    // for an authorization change. The weak pointer keeps the queued job from holding the client
    // alive.
    std::weak_ptr<GVYarrowClient> weak = weak_from_this();
    fQueue->async([weak] {
        if (auto self = weak.lock()) {
            self->updateLocationAuthorized();
        }
    });
    return true;
}

bool GVYarrowClient::stopMonitoring() {
    if (!fManager) {
        log().notice("regulatory,geo,locmgr,stopMonitoring,skipped,reason,notInitialized");
        return false;
    }
    if (fIsMonitoringLocation) {
        fIsMonitoringLocation = false;
        fManager->stopUpdatingLocation();
        log().notice("regulatory,geo,locmgr,stopMonitoring,done.");
    } else {
        log().notice("regulatory,geo,locmgr,stopMonitoring,skipped,reason,alreadyStopped");
    }
    return true;
}

bool GVYarrowClient::changeAccuracy(double accuracy, const char *name) {
    if (!fManager) {
        log().notice("regulatory,geo,locmgr,%s,skipped,reason,notInitialized", name);
        return false;
    }
    // A stopped manager just keeps the new accuracy for its next start. The restart of a running
    // one also delivers the authorization verdict again.
    fManager->setDesiredAccuracy(accuracy);
    if (fIsMonitoringLocation) {
        stopMonitoring();
        startMonitoring();
    } else {
        log().notice("regulatory,geo,locmgr,%s,skipped,reason,alreadyStopped", name);
    }
    return true;
}

bool GVYarrowClient::upgradeToBestAccuracyMonitoring() {
    return changeAccuracy(kBestAccuracy, "upgradeToBestAccuracyMonitoring");
}

bool GVYarrowClient::dowgradeToBystanderMonitoring() {
    return changeAccuracy(kBystanderAccuracy, "dowgradeToBystanderMonitoring");
}

void GVYarrowClient::updateLocationAuthorized() {
    if (regulatoryLocationAuthorized) {
        regulatoryLocationAuthorized(fIsLocationAuthorized);
    }
}

void GVYarrowClient::didUpdateLocations(const std::vector<platform::location::Fix> *fixes) {
    log().notice("regulatory,geo,locmgr,didUpdateLocations,%@", fixes ? describe(*fixes) : std::string("(null)"));
    if (!fixes || fixes->empty()) {
        return;
    }
    // Of a batch of three fixes the first two are only logged; the last is stored and reported.
    const platform::location::Fix fix = fixes->back();
    {
        // The lock ends before the handler runs, so the handler may call location() without
        // deadlock.
        std::lock_guard<std::mutex> lock(fLocationMutex);
        fLocation = fix;
    }
    if (regulatoryLocationHandler) {
        // The timestamp is the moment of delivery, not the fix's own time: 2500000000 ticks become
        // 2.5.
        const double now = static_cast<double>(platform::clock::continuousTicks()) / 1e9;
        regulatoryLocationHandler(false, fix.latitude, fix.longitude, fix.altitude, fix.horizontalAccuracy, now);
    }
}

void GVYarrowClient::didFailWithError(const platform::ErrorValue &error) {
    log().notice("regulatory,geo,locmgr,didFailWithError,%@", error);
}

void GVYarrowClient::didChangeAuthorizationStatus(int status) {
    log().notice("regulatory,geo,locmgr,didChangeAuthorizationStatus,%d", status);
    // An undetermined status counts as authorized. The verdict is kept even when not monitoring,
    // and the next start reports it.
    fIsLocationAuthorized =
        status == platform::location::kAuthorizationNotDetermined || status == platform::location::kAuthorizationAlways;
    if (fIsMonitoringLocation) {
        updateLocationAuthorized();
    } else {
        log().notice("regulatory,geo,locmgr,didChangeAuthorizationStatus,skipped,reason,notMonitoring");
    }
}

std::optional<platform::location::Fix> GVYarrowClient::location() const {
    std::lock_guard<std::mutex> lock(fLocationMutex);
    return fLocation;
}
