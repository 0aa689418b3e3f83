/*
 * Keeps a cached airplane mode status read from the radio preferences and tells a handler when the
 * preferences report a change. Starting, change notifications and the first status request all go
 * through the same fetch, which stores an on, off or unknown value. fMutex guards the fields for
 * short moments, while the recursive fLock is held for the whole of a start and while the handler
 * runs. Where both are needed, fLock is taken first.
 */
#include "GVSystemSettingsMonitor.h"

#include "LumoLog.h"
#include "platform/assert.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

} // namespace

std::string GVAirplaneModeStatusName(GVAirplaneModeStatus status) {
    switch (status) {
    case GVAirplaneModeStatusUnknown:
        return "GVAirplaneModeStatusUnknown";
    case GVAirplaneModeOn:
        return "GVAirplaneModeOn";
    case GVAirplaneModeOff:
        return "GVAirplaneModeOff";
    }
    // Reached only by a value outside the enumeration, which gives an empty name.
    return {};
}

// The object has to be owned by a shared_ptr, because startMonitoring takes a weak reference to it
// with weak_from_this.
std::shared_ptr<GVSystemSettingsMonitor>
GVSystemSettingsMonitor::initWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                       std::shared_ptr<platform::ConfigurationPreferencesService> service) {
    OSTRAND_PARAMETER_ASSERT(queue, "queue");
    return std::shared_ptr<GVSystemSettingsMonitor>(new GVSystemSettingsMonitor(std::move(queue), std::move(service)));
}

GVSystemSettingsMonitor::GVSystemSettingsMonitor(std::shared_ptr<platform::DispatchQueue> queue,
                                                 std::shared_ptr<platform::ConfigurationPreferencesService> service)
    : fQueue(std::move(queue)), fService(std::move(service)) {}

void GVSystemSettingsMonitor::openPreferences() {
    // Under the lock, so that two first readers do not each open a handle.
    std::lock_guard<std::mutex> lock(fMutex);
    if (fRadioPrefs) {
        return;
    }
    fRadioPrefs = fService->create(kGVRadioPrefsClientName, kGVRadioPrefsFile);
    // The handle stays null after a failure, so the next call tries to create it again.
    if (!fRadioPrefs) {
        log().error("GVSystemSettingsMonitor: Failed to create _radioPrefs.");
    }
}

// Calling it again once monitoring is on changes nothing and returns true. It returns false if
// there is no handle or the callback is refused, and then a later call can try again.
bool GVSystemSettingsMonitor::startMonitoring() {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    if (monitoring()) {
        return true;
    }
    openPreferences();
    const auto prefs = radioPrefs();
    std::weak_ptr<GVSystemSettingsMonitor> weak = weak_from_this();
    // The weak reference keeps the preferences callback from extending the monitor's life; a
    // notification that comes after its destruction does nothing.
    auto changed = [weak] {
        if (auto self = weak.lock()) {
            self->airplaneModeStatusChanged();
        }
    };
    if (!prefs || !prefs->setCallback(changed)) {
        log().error("regulatory,ap,Failed to set Airplane Mode notifications client.");
        return false;
    }
    {
        std::lock_guard<std::mutex> state(fMutex);
        // Starting drops any earlier reading, so a damaged file now counts as airplane mode on
        // instead of leaving an old value in place.
        fStatusInternal.reset();
        fGoodRead = false;
    }
    fetchAndUpdateAirplaneModeStatus();
    if (prefs->setDispatchQueue(fQueue)) {
        log().notice("regulatory,ap,Airplane Mode notifications are successfully scheduled.");
        // Posted, not called, so the handler gets the starting status on the queue. The block
        // reads again, which also picks up a change made since the fetch above.
        fQueue->async(changed);
    } else {
        log().error("regulatory,ap,Failed to schedule Airplane Mode notifications.");
    }
    setMonitoring(true);
    return true;
}

// The handler is called for each notification, even if the status is the same as before. It runs
// under fLock, so a start on another thread waits for it, while the handler itself may call
// startMonitoring because the lock is recursive.
void GVSystemSettingsMonitor::airplaneModeStatusChanged() {
    log().notice("regulatory,ap,Airplane Mode changed notification.");
    fetchAndUpdateAirplaneModeStatus();
    std::lock_guard<std::recursive_mutex> lock(fLock);
    const GVAirplaneModeStatus status = airplaneModeStatus();
    log().notice("regulatory,ap,Airplane Mode changed: %@", GVAirplaneModeStatusName(status));
    // A copy is taken and fMutex is released before the call, so the handler can read the status
    // or replace itself without deadlock.
    if (const Handler handler = airplaneModeChangedHandler()) {
        handler(status);
    }
}

void GVSystemSettingsMonitor::fetchAndUpdateAirplaneModeStatus() {
    const auto prefs = radioPrefs();
    if (!prefs) {
        log().error("regulatory,ap,fetchAndUpdateAirplaneModeStatus failed - _radioPrefs is nil.");
        return;
    }
    prefs->synchronize();
    // A failed lock does not stop the read, but unlock is then skipped, since it must pair with a
    // lock that was obtained.
    const bool locked = prefs->lock();
    if (!locked) {
        log().error("regulatory,ap,Failed to lock the radio preferences; reading them unlocked.");
    }
    const platform::ConfigurationPreferences::Read read = prefs->getValue(kGVAirplaneModeKey);
    if (locked) {
        prefs->unlock();
    }

    // Taken only now, so other threads can still read the cached status during the file access.
    std::lock_guard<std::mutex> state(fMutex);
    // A readable file without the key is a good read and makes the status unknown; it does not
    // fall back to the previous value.
    if (read.fileReadable && (!read.value || read.value->isNumber())) {
        fStatusInternal = read.value ? read.value->boolValue() : std::nullopt;
        fGoodRead = true;
        fDamageLogged.clear();
        return;
    }
    // A damaged file or value: the last good value stands; with none, the most restrictive one.
    if (!fGoodRead) {
        fStatusInternal = true;
    }
    // If the file is readable here, the check above failed on a value that exists but is no
    // number, so read.value can be dereferenced.
    const std::string damage = read.fileReadable ? std::string("\"") + kGVAirplaneModeKey + "\" holds a " +
                                                       read.value->className() + ", not a number"
                                                 : read.error;
    // The same damage is logged once, not at each notification. A good read clears the text, so
    // the damage is logged again if it returns.
    if (damage != fDamageLogged) {
        fDamageLogged = damage;
        log().error("regulatory,ap,Radio preferences do not read (%s); airplane mode stays %s.", damage,
                    !fStatusInternal   ? "unknown"
                    : *fStatusInternal ? "on"
                                       : "off");
    }
}

GVAirplaneModeStatus GVSystemSettingsMonitor::airplaneModeStatus() {
    // Lets the status be asked for before startMonitoring. While no handle can be created, each
    // call tries again and the answer comes from the cached value.
    if (!radioPrefs()) {
        openPreferences();
        fetchAndUpdateAirplaneModeStatus();
    }
    const std::optional<bool> value = airplaneModeStatusInternal();
    if (!value) {
        return GVAirplaneModeStatusUnknown;
    }
    return *value ? GVAirplaneModeOn : GVAirplaneModeOff;
}

GVSystemSettingsMonitor::Handler GVSystemSettingsMonitor::airplaneModeChangedHandler() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fHandler;
}

void GVSystemSettingsMonitor::setAirplaneModeChangedHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(fMutex);
    fHandler = std::move(handler);
}

// Returns a shared reference, so the caller can use the handle after the lock is released even if
// setRadioPrefs replaces it meanwhile.
std::shared_ptr<platform::ConfigurationPreferences> GVSystemSettingsMonitor::radioPrefs() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fRadioPrefs;
}

// A handle set here before the first use is kept, because openPreferences creates one only when
// none exists.
void GVSystemSettingsMonitor::setRadioPrefs(std::shared_ptr<platform::ConfigurationPreferences> prefs) {
    std::lock_guard<std::mutex> lock(fMutex);
    fRadioPrefs = std::move(prefs);
}

std::optional<bool> GVSystemSettingsMonitor::airplaneModeStatusInternal() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fStatusInternal;
}

// Leaves fGoodRead alone, so if no good read has happened yet, a damaged one still overwrites this
// value with on.
void GVSystemSettingsMonitor::setAirplaneModeStatusInternal(std::optional<bool> value) {
    std::lock_guard<std::mutex> lock(fMutex);
    fStatusInternal = value;
}

bool GVSystemSettingsMonitor::monitoring() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fMonitoring;
}

void GVSystemSettingsMonitor::setMonitoring(bool monitoring) {
    std::lock_guard<std::mutex> lock(fMutex);
    fMonitoring = monitoring;
}
