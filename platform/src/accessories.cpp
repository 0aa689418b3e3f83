/*
 * Keeps the list of connected accessories and tells observers when one is attached or detached.
 * The list mixes two sources: entries of the device fixture, which followFixture merges in before
 * a lookup or change, and accessories added by attach. attach and detach change the list under
 * fMutex, release it and then call post, which runs the observers under fDelivery. Code that needs
 * both mutexes takes fDelivery first, so post must not be called with fMutex held.
 */
#include "platform/accessories.h"

#include <algorithm>

#include "accessories_fixture.h"
#include "platform/format.h"

namespace platform {

std::string Accessory::description() const {
    // A missing model number prints as (none) without quotes, which keeps it apart from an
    // accessory whose model number is that very text.
    return format("<Accessory connectionID=%u modelNumber=%s>", connectionID,
                  modelNumber ? "\"" + *modelNumber + "\"" : std::string("(none)"));
}

std::string AccessoryNotification::userInfoDescription() const {
    return accessory ? "{accessory = " + accessory->description() + "}" : std::string("{}");
}

std::shared_ptr<AccessoryManager> AccessoryManager::shared() { return AccessoryRegistry::shared(); }

std::shared_ptr<AccessoryRegistry> AccessoryRegistry::shared() {
    // Never destroyed: a thread still running at exit may attach or observe.
    static const auto *registry = new std::shared_ptr<AccessoryRegistry>(std::make_shared<AccessoryRegistry>(true));
    return *registry;
}

AccessoryRegistry::AccessoryRegistry(bool followsDeviceFixture) : fFollowsFixture(followsDeviceFixture) {}

// The caller must hold fMutex. Models are compared by pointer; a new one replaces the old fixture
// entries but leaves attached accessories alone, and no notification is posted. If the fixture
// gave IDs 1 and 2 and attach gave 3, a new model with one entry gets ID 4 and the list becomes 4,
// 3.
void AccessoryRegistry::followFixture() {
    if (!fFollowsFixture) {
        return;
    }
    auto model = accessories_fixture::model();
    if (model == fFixture) {
        return;
    }
    std::erase_if(fConnected, [this](const Accessory &a) {
        return std::find(fFixtureIDs.begin(), fFixtureIDs.end(), a.connectionID) != fFixtureIDs.end();
    });
    fFixtureIDs.clear();
    std::vector<Accessory> listed;
    for (const auto &entry : model ? model->connected : std::vector<accessories_fixture::ConnectedAccessory>{}) {
        listed.push_back({fNextConnectionID++, entry.modelNumber, entry.serialNumber, entry.information});
        fFixtureIDs.push_back(listed.back().connectionID);
    }
    fConnected.insert(fConnected.begin(), listed.begin(), listed.end());
    fFixture = std::move(model);
}

uint32_t AccessoryRegistry::attach(std::optional<std::string> modelNumber) {
    return attach(std::move(modelNumber), std::nullopt, {});
}

uint32_t AccessoryRegistry::attach(std::optional<std::string> modelNumber, std::optional<std::string> serialNumber,
                                   Dictionary information) {
    Accessory accessory;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        followFixture();
        accessory = {fNextConnectionID++, std::move(modelNumber), std::move(serialNumber), std::move(information)};
        fConnected.push_back(accessory);
    }
    post(kAccessoryDidConnectNotification, accessory);
    return accessory.connectionID;
}

bool AccessoryRegistry::detach(uint32_t connectionID) {
    Accessory accessory;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        followFixture();
        auto it = std::find_if(fConnected.begin(), fConnected.end(),
                               [connectionID](const Accessory &a) { return a.connectionID == connectionID; });
        if (it == fConnected.end()) {
            return false;
        }
        accessory = *it;
        fConnected.erase(it);
    }
    post(kAccessoryDidDisconnectNotification, accessory);
    return true;
}

bool AccessoryRegistry::detachModel(const std::string &modelNumber) {
    std::optional<uint32_t> id;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        followFixture();
        // Searches from the back, so of several accessories with this model the last attached goes
        // first; fixture entries stand at the front.
        auto it = std::find_if(fConnected.rbegin(), fConnected.rend(),
                               [&](const Accessory &a) { return a.modelNumber == modelNumber; });
        if (it != fConnected.rend()) {
            id = it->connectionID;
        }
    }
    // detach locks fMutex itself, so it runs after the block. It looks the ID up again and returns
    // false if another thread has removed it meanwhile.
    return id && detach(*id);
}

void AccessoryRegistry::registerForLocalNotifications() {
    std::lock_guard<std::mutex> lock(fMutex);
    fRegistered = true;
}

std::vector<Accessory> AccessoryRegistry::connectedAccessories() {
    std::lock_guard<std::mutex> lock(fMutex);
    followFixture();
    return fConnected;
}

uint64_t AccessoryRegistry::addObserver(const std::string &notification, Observer observer) {
    std::lock_guard<std::mutex> lock(fMutex);
    const uint64_t token = fNextToken++;
    fObservers.push_back({token, notification, std::make_shared<Observer>(std::move(observer))});
    return token;
}

void AccessoryRegistry::removeObserver(uint64_t token) {
    // Waits for a delivery on another thread to end, so the observer is not running there once
    // this returns. The mutex is recursive, which lets an observer remove itself.
    std::lock_guard<std::recursive_mutex> delivery(fDelivery);
    std::lock_guard<std::mutex> lock(fMutex);
    std::erase_if(fObservers, [token](const Registration &r) { return r.token == token; });
}

void AccessoryRegistry::post(const std::string &name, const Accessory &accessory) {
    std::lock_guard<std::recursive_mutex> delivery(fDelivery);
    std::vector<std::pair<uint64_t, std::shared_ptr<Observer>>> observers;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Until registerForLocalNotifications has run, notifications are dropped, not kept for
        // later.
        if (!fRegistered) {
            return;
        }
        for (const Registration &r : fObservers) {
            if (r.notification == name) {
                observers.emplace_back(r.token, r.observer);
            }
        }
    }
    // Observers run without fMutex, so they can call back into the registry.
    const AccessoryNotification notification{name, accessory};
    for (const auto &[token, observer] : observers) {
        // An observer that an earlier one removed is skipped.
        bool present;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            present = std::any_of(fObservers.begin(), fObservers.end(),
                                  [token = token](const Registration &r) { return r.token == token; });
        }
        if (present) {
            (*observer)(notification);
        }
    }
}

} // namespace platform
