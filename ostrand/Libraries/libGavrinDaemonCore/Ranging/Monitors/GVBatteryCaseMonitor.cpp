/*
 * Two sources feed one filter: the accessories found at start and the later notifications both end
 * in accessoryNotify, which compares the model and calls the handler. startMonitoring and the
 * notification entry points only queue blocks, so this work is serialized by the queue. The blocks
 * and observers hold the monitor weakly and do nothing once it has gone. The mutex covers the
 * flags, tokens, handler and status, and is not held while the handler or the accessory service is
 * called.
 */
#include "GVBatteryCaseMonitor.h"

#include <algorithm>

#include "LumoLog.h"
#include "TxPowerTables.h"
#include "platform/assert.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

} // namespace

std::shared_ptr<GVBatteryCaseMonitor>
GVBatteryCaseMonitor::initWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                    std::shared_ptr<platform::AccessoryManager> accessories,
                                    LumoRegulatoryCompliance &compliance) {
    OSTRAND_PARAMETER_ASSERT(queue, "queue");
    // Shared ownership is required, because weak_from_this() yields an empty pointer without it
    // and the queued blocks would then do nothing.
    return std::shared_ptr<GVBatteryCaseMonitor>(
        new GVBatteryCaseMonitor(std::move(queue), std::move(accessories), compliance));
}

GVBatteryCaseMonitor::GVBatteryCaseMonitor(std::shared_ptr<platform::DispatchQueue> queue,
                                           std::shared_ptr<platform::AccessoryManager> accessories,
                                           LumoRegulatoryCompliance &compliance)
    : fQueue(std::move(queue)), fAccessories(std::move(accessories)), fCompliance(&compliance) {}

// The tokens are read without the lock: a running block holds a strong reference, so destruction
// cannot begin during it. If listening never started, the list is empty.
GVBatteryCaseMonitor::~GVBatteryCaseMonitor() {
    for (uint64_t token : fObserverTokens) {
        fAccessories->removeObserver(token);
    }
}

bool GVBatteryCaseMonitor::startMonitoring() {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // A repeated start queues nothing and still reports true.
        if (fMonitoring) {
            return true;
        }
        fMonitoring = true;
    }
    fQueue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->initAccesoryListener();
        }
    });
    return true;
}

void GVBatteryCaseMonitor::initAccesoryListener() {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // A second guard beside fMonitoring: after setMonitoring(false) a new start queues this
        // again, and without the check each notification would be observed twice.
        if (fListening) {
            return;
        }
        fListening = true;
    }
    fAccessories->registerForLocalNotifications();
    // Observed before the examination, so that an accessory coming or going meanwhile is heard
    // after it (both run on the queue) instead of being missed.
    std::weak_ptr<GVBatteryCaseMonitor> weak = weak_from_this();
    const uint64_t connected = fAccessories->addObserver(platform::kAccessoryDidConnectNotification,
                                                         [weak](const platform::AccessoryNotification &notification) {
                                                             if (auto self = weak.lock()) {
                                                                 self->accessoryConnected(notification);
                                                             }
                                                         });
    const uint64_t disconnected = fAccessories->addObserver(
        platform::kAccessoryDidDisconnectNotification, [weak](const platform::AccessoryNotification &notification) {
            if (auto self = weak.lock()) {
                self->accessoryDisconnected(notification);
            }
        });
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fObserverTokens = {connected, disconnected};
    }
    // An accessory that connects after the observers are added can be in this list and also have a
    // notification queued, so the handler may hear of the same attach twice.
    const std::vector<platform::Accessory> accessories = fAccessories->connectedAccessories();
    log().notice("examining %lu connected accessories", accessories.size());
    for (const platform::Accessory &accessory : accessories) {
        accessoryNotify(accessory, true);
    }
}

void GVBatteryCaseMonitor::accessoryConnected(const platform::AccessoryNotification &notification) {
    handleOnQueue(notification, true);
}

void GVBatteryCaseMonitor::accessoryDisconnected(const platform::AccessoryNotification &notification) {
    handleOnQueue(notification, false);
}

void GVBatteryCaseMonitor::handleOnQueue(const platform::AccessoryNotification &notification, bool isAttached) {
    // The notification is captured by copy, since the caller's reference may be gone when the
    // block runs.
    fQueue->async([weak = weak_from_this(), notification, isAttached] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        const std::string accessory = notification.accessory ? notification.accessory->description() : "(null)";
        log().notice(isAttached ? "regulatory,bc,connected,accessory,%@,userinfo,%@"
                                : "regulatory,bc,disconnected,accessory,%@,userinfo,%@",
                     accessory, notification.userInfoDescription());
        self->accessoryNotify(notification.accessory, isAttached);
    });
}

// A missing accessory or model number is treated as an empty model. The log lines come before the
// filter, so accessories that are not battery cases are logged too.
void GVBatteryCaseMonitor::accessoryNotify(const std::optional<platform::Accessory> &accessory, bool isAttached) {
    const std::string model = accessory && accessory->modelNumber ? *accessory->modelNumber : std::string();
    const std::vector<std::string> &models = fCompliance->getBatteryCaseModels();
    for (const std::string &entry : models) {
        log().notice("regulatory,bc,list,%s", entry);
    }
    log().notice("regulatory,bc,model,[%s]", model);
    const bool isBatteryCase = std::any_of(models.begin(), models.end(), [&](const std::string &entry) {
        // An entry equal to kNoBatteryCaseModel never matches, even if an accessory reports that
        // same text. An empty list matches nothing.
        return entry != kNoBatteryCaseModel && entry == model;
    });
    if (!isBatteryCase) {
        return;
    }
    log().notice("regulatory,bc,%d", isAttached ? 1 : 0);
    // Works on a copy taken under the lock, so the handler may itself call setStateChangedHandler
    // without deadlocking on the non-recursive mutex. A handler replaced just after the copy can
    // still run once more.
    if (const Handler handler = stateChangedHandler()) {
        handler(isAttached, 0);
    }
}

GVBatteryCaseMonitor::Handler GVBatteryCaseMonitor::stateChangedHandler() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fHandler;
}

void GVBatteryCaseMonitor::setStateChangedHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(fMutex);
    fHandler = std::move(handler);
}

std::optional<int64_t> GVBatteryCaseMonitor::batteryCaseStatusInternal() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fStatusInternal;
}

void GVBatteryCaseMonitor::setBatteryCaseStatusInternal(std::optional<int64_t> status) {
    std::lock_guard<std::mutex> lock(fMutex);
    fStatusInternal = status;
}

bool GVBatteryCaseMonitor::monitoring() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fMonitoring;
}

// Changes only the flag: false leaves the observers in place, and true makes a later
// startMonitoring return without queuing the listener.
void GVBatteryCaseMonitor::setMonitoring(bool monitoring) {
    std::lock_guard<std::mutex> lock(fMutex);
    fMonitoring = monitoring;
}
