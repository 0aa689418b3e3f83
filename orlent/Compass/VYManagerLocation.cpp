// The location half of the manager: authorization, starting and stopping updates, one raise of
// the desired accuracy at the first start without readings, and fixes turned into locations and
// altitudes that replace the held ones only when better. Everything here runs on the main queue.
#include "CompassLog.h"
#include "VYManager.h"

namespace {

// Seconds a fix may have aged when its reading was made before the reading counts as suspect.
constexpr double kSuspectAge = 180;

const platform::log::Channel &log() { return orlent::locationLog(); }

} // namespace

// Must run once the object is owned by a shared_ptr: during construction weak_from_this() would be
// empty and the delegate could never be reached. If no location manager results, fLocationManager
// stays null, and the other methods test it before each call; clients still get tokens and the
// running flag still changes.
void VYManager::createLocationManager() {
    fLocationAuthorizationStatus = platform::yarrow::kAuthorizationNotDetermined;
    if (!fEnv.location) {
        log().error("no location service");
        return;
    }
    // The location manager is given a weak pointer, so it doesn't keep its owner alive through a
    // cycle.
    fLocationManager = fEnv.location->createManager(kLocationIdentity, weak_from_this(), fEnv.mainQueue);
    if (!fLocationManager) {
        log().error("the location service made no manager");
        return;
    }
    fLocationManager->setGroundAltitudeEnabled(true);
    fLocationManager->setDesiredAccuracy(platform::yarrow::kAccuracyHundredMeters);
}

// Returns a token in either style, but the complication style keeps no record of the handler, so
// the single delivery queued below is all such a client gets. With an unusable authorization
// status, the new handler is called with nulls from inside this method, before the caller has its
// token.
std::optional<VYManagerLocationToken> VYManager::startLocationUpdates(LocationHandler handler) {
    if (!handler) {
        log().error("a location client needs a handler");
        return std::nullopt;
    }
    // Values count up from 0, so the first client's token is 0 and zero can't be used to mean "no
    // token".
    const VYManagerLocationToken token = VYManagerLocationToken::tokenWithValue(fLocationToken++);
    if (!fComplicationStyle) {
        fLocationUpdateHandlers[token.value()] = handler;
        updateLocationRunning();
    }
    // Gives the new client the readings held when the block runs, which may be null, rather than
    // making it wait for the next fix. The weak capture lets the manager go while the block is
    // pending. A client that stops before the block runs still gets this one call.
    fEnv.mainQueue->async([weak = weak_from_this(), handler] {
        if (auto self = weak.lock()) {
            handler(self->location(), self->altitude());
        }
    });
    return token;
}

// Only the number is compared, so a motion token with the same value would remove the location
// client. An unknown value erases nothing.
void VYManager::stopLocationUpdates(const VYManagerToken &token) {
    if (fComplicationStyle) {
        return;
    }
    fLocationUpdateHandlers.erase(token.value());
    updateLocationRunning();
}

// Acts only when the wish and the running flag differ. With two clients, stopping the first
// changes nothing and stopping the second ends the updates.
void VYManager::updateLocationRunning() {
    if (fEnv.showingIdealizedData || fComplicationStyle) {
        return;
    }
    const bool wanted = !fLocationUpdateHandlers.empty() && !fExternallyPaused;
    if (fRunningLocation && !wanted) {
        stopLocationUpdatesNow();
    } else if (!fRunningLocation && wanted) {
        updateLocationManagerWithCurrentAuthorizationStatus();
    }
}

void VYManager::updateLocationManagerWithCurrentAuthorizationStatus() {
    if (fComplicationStyle) {
        return;
    }
    const int status = fLocationAuthorizationStatus;
    if (status == platform::yarrow::kAuthorizationAlways || status == platform::yarrow::kAuthorizationWhenInUse) {
        if (!fRunningLocation && !fExternallyPaused) {
            startLocationUpdatesNow();
        }
    } else if (status == platform::yarrow::kAuthorizationNotDetermined) {
        // The flag has to be false when the user's answer arrives through the delegate, or the
        // authorized branch above would take the updates as already running.
        fRunningLocation = false;
        log().notice("requesting When In Use Auth");
        if (fLocationManager) {
            fLocationManager->requestWhenInUseAuthorization();
        }
    } else {
        log().notice("unusable authorization status: %d", status);
        // Readings are cleared before the handlers are told, so clients receive nulls instead of
        // the last known place.
        stopLocationUpdatesNow();
        setLocation(nullptr);
        setAltitude(nullptr);
        notifyLocationUpdateHandlers();
    }
}

// The first start that lacks either reading goes through requestBetterLocation; every other start
// just resumes with the accuracy last set. Holding a location but no altitude still counts as
// lacking.
void VYManager::startLocationUpdatesNow() {
    if (fComplicationStyle) {
        return;
    }
    log().notice("starting location updates");
    // Set ahead of requestBetterLocation, which reads this flag when it decides whether to restart
    // updates.
    fRunningLocation = true;
    if ((location() && altitude()) || fTriedInitialLocation) {
        if (fLocationManager) {
            fLocationManager->startUpdatingLocation();
        }
        return;
    }
    log().notice("don't yet have a location on first start");
    fTriedInitialLocation = true;
    requestBetterLocation();
}

void VYManager::stopLocationUpdatesNow() {
    log().notice("stopping location updates");
    fRunningLocation = false;
    if (fLocationManager) {
        fLocationManager->stopUpdatingLocation();
    }
}

void VYManager::requestBetterLocation() {
    const int64_t step = fLocationAccuracyState;
    const platform::Date now = fEnv.now ? fEnv.now() : platform::Date::now();
    const auto age = [&](platform::Date then) {
        return now.secondsSinceReferenceDate - then.secondsSinceReferenceDate;
    };
    const auto held = location();
    const auto heldAltitude = altitude();
    // The null test must come first, since the later tests dereference the reading. An age exactly
    // at the limit is not yet stale.
    const bool locationStale =
        !held || !held->hasAcceptibleAccuracy() || age(held->timestamp()) > VYManagerLocationStaleTime;
    // Relies on the order of the type constants: a type below kTypeDEM counts as stale however
    // fresh or accurate it is.
    const bool altitudeStale = !heldAltitude || heldAltitude->type() < VYAltitude::kTypeDEM ||
                               !heldAltitude->hasAcceptibleAccuracy() ||
                               age(heldAltitude->timestamp()) > VYManagerLocationStaleTime;
    const bool needBetter = locationStale || altitudeStale;
    auto &manager = fLocationManager;
    if (step == 2 || !needBetter) {
        if (manager) {
            manager->stopUpdatingLocation();
        }
        log().notice(needBetter ? "we already tried highest accuracy, go back to default"
                                : "we have good location values");
        log().notice("back to default accuracy");
        fLocationAccuracyState = 0;
        if (manager) {
            manager->setDesiredAccuracy(platform::yarrow::kAccuracyHundredMeters);
            // Going back to the default must not start updates for a manager that is stopped.
            if (fRunningLocation) {
                manager->startUpdatingLocation();
            }
        }
        return;
    }
    log().notice("requesting a higher accuracy location update");
    if (manager) {
        manager->stopUpdatingLocation();
    }
    double accuracy = platform::yarrow::kAccuracyHundredMeters;
    if (step != 1) {
        log().notice("try better accuracy");
        fLocationAccuracyState = 1;
    } else {
        log().notice("we already tried better accuracy, go to highest");
        fLocationAccuracyState = 2;
        accuracy = platform::yarrow::kAccuracyBest;
    }
    if (manager) {
        manager->setDesiredAccuracy(accuracy);
        manager->startUpdatingLocation();
    }
}

void VYManager::locationManagerDidChangeAuthorizationStatus(int status) {
    log().notice("didChangeAuthorizationStatus: %d", status);
    fLocationAuthorizationStatus = status;
    updateLocationManagerWithCurrentAuthorizationStatus();
}

void VYManager::locationManagerDidUpdateLocations(const std::vector<platform::yarrow::Fix> &fixes) {
    log().notice("locationManager:didUpdateLocations:");
    // Only the last fix of a batch is used: of three, the third. An empty batch passes on neither
    // fix nor error.
    updateLocation(fixes.empty() ? std::nullopt : std::optional(fixes.back()), std::nullopt);
}

void VYManager::locationManagerDidFailWithError(const platform::ErrorValue &error) {
    log().notice("locationManager:didFailWithError:");
    updateLocation(std::nullopt, error);
}

// Denial and an unknown location are handled first and return early; any other error goes on into
// the new readings. Location and altitude are then judged separately, so the held pair may come
// from different fixes.
void VYManager::updateLocation(const std::optional<platform::yarrow::Fix> &fix,
                               const std::optional<platform::ErrorValue> &error) {
    log().notice("updated location: %s error: %s", fix ? fix->description() : std::string("(null)"),
                 error ? error->description() : std::string("(null)"));
    // The domain is checked first because a code has meaning only within its own domain.
    if (error && error->domain == platform::yarrow::kErrorDomain) {
        if (error->code == platform::yarrow::kErrorDenied) {
            log().notice("location denied error");
            // Recording the denial as a status lets the shared authorization path stop updates,
            // clear the readings and tell the clients.
            fLocationAuthorizationStatus = platform::yarrow::kAuthorizationDenied;
            updateLocationManagerWithCurrentAuthorizationStatus();
            return;
        }
        if (error->code == platform::yarrow::kErrorLocationUnknown) {
            // The held readings stay and updates keep running, so a later fix can still arrive.
            return;
        }
    }
    const platform::Date now = fEnv.now ? fEnv.now() : platform::Date::now();
    const auto seconds = [](platform::Date a, platform::Date b) {
        return a.secondsSinceReferenceDate - b.secondsSinceReferenceDate;
    };

    const auto newLocation = VYLocation::locationWithLocation(fix, error, now);
    log().notice("new latlng: %@", *newLocation);
    bool stored = false;
    // These starting values stand for a reading that was not taken over. The four flags only
    // choose log messages; storing and notifying don't depend on them.
    bool locationAcceptable = false, locationSuspect = true;
    const auto held = location();
    // The held pointer is null until a first reading is stored, and again after a denial.
    if (newLocation->isBetterThan(held.get())) {
        log().notice("new latlng better than old: %s", held ? held->description() : std::string("(null)"));
        setLocation(newLocation);
        stored = true;
        locationAcceptable = newLocation->hasAcceptibleAccuracy();
        // A fix stamped 12:00:00 and reported at 12:03:01 is 181 seconds old and suspect; at
        // 12:03:00 it is not.
        locationSuspect = seconds(newLocation->reportedTimestamp(), newLocation->timestamp()) > kSuspectAge;
    }

    const auto newAltitude = VYAltitude::altitudeWithLocation(fix, error, now);
    log().notice("new altitude: %@", *newAltitude);
    bool altitudeAcceptable = false, altitudeSuspect = true;
    const auto heldAltitude = altitude();
    if (newAltitude->isBetterThan(heldAltitude.get())) {
        log().notice("new altitude better than old: %s",
                     heldAltitude ? heldAltitude->description() : std::string("(null)"));
        setAltitude(newAltitude);
        stored = true;
        altitudeAcceptable = newAltitude->hasAcceptibleAccuracy();
        altitudeSuspect = newAltitude->type() < VYAltitude::kTypeDEM ||
                          seconds(newAltitude->reportedTimestamp(), newAltitude->timestamp()) > kSuspectAge;
    }

    if (locationAcceptable && altitudeAcceptable) {
        log().notice("both new latlng and altitude have acceptible accuracy");
        if (locationSuspect || altitudeSuspect) {
            log().notice("  but location's timestamp is old or values are suspect, don't reset timeout/activity timer");
        } else if (fLocationAccuracyState != 0) {
            log().notice("  but waiting for higher accuracy timer to finish");
        }
    }
    // Waits until both readings are settled, so clients get one call per update, and none if
    // neither reading was replaced.
    if (stored) {
        notifyLocationUpdateHandlers();
    }
}

void VYManager::notifyLocationUpdateHandlers() {
    // Read once, so each client in this round gets the same pair even if a handler causes a
    // change.
    const auto l = location();
    const auto a = altitude();
    // A handler may stop its own token.
    const auto handlers = fLocationUpdateHandlers;
    // Runs in token order, oldest client first. A client removed by an earlier handler is still
    // called in this round; one added meanwhile is not.
    for (const auto &[value, handler] : handlers) {
        handler(l, a);
    }
}
