// The accessory service: the accessories connected to the device, and notifications of their
// coming and going. Observers run on the thread that attached or detached the accessory. On
// Linux the accessories are those attached to the process's registry: by the simulated world at
// its scenario's times, or by tests; the process's registry also holds, first, those that
// <root>/etc/ostrand/platform/accessories.json lists as connected (docs/device-fixtures.md).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace platform {

inline constexpr const char *kAccessoryDidConnectNotification = "AccessoryDidConnectNotification";
inline constexpr const char *kAccessoryDidDisconnectNotification = "AccessoryDidDisconnectNotification";

struct Accessory {
    uint32_t connectionID = 0;
    std::optional<std::string> modelNumber; // none when the accessory reports none
    std::optional<std::string> serialNumber;
    Dictionary information; // the accessory's attributes, as the accessory framework gives them
    std::string description() const;
};

struct AccessoryNotification {
    std::string name;
    std::optional<Accessory> accessory; // the accessory it is about, when it names one
    // The notification's user information, for logs.
    std::string userInfoDescription() const;
};

class AccessoryManager {
public:
    using Observer = std::function<void(const AccessoryNotification &)>;

    virtual ~AccessoryManager() = default;

    // The process's registry.
    static std::shared_ptr<AccessoryManager> shared();

    // Until the process has registered, no notification is delivered.
    virtual void registerForLocalNotifications() = 0;
    virtual std::vector<Accessory> connectedAccessories() = 0;
    // A token for removeObserver.
    virtual uint64_t addObserver(const std::string &notification, Observer observer) = 0;
    // Once it returns, the observer is not called again.
    virtual void removeObserver(uint64_t token) = 0;
};

class AccessoryRegistry : public AccessoryManager {
public:
    // A registry of its own; with `followsDeviceFixture`, it also lists the accessories of the
    // device fixture, connected before anything was attached, and follows the file when it is
    // read again.
    explicit AccessoryRegistry(bool followsDeviceFixture = false);

    // The process's registry, which AccessoryManager::shared() also returns.
    static std::shared_ptr<AccessoryRegistry> shared();

    // Connects an accessory and posts the did-connect notification on the calling thread.
    // Returns its connection ID, which no other accessory of this registry gets.
    uint32_t attach(std::optional<std::string> modelNumber);
    uint32_t attach(std::optional<std::string> modelNumber, std::optional<std::string> serialNumber,
                    Dictionary information);
    // Disconnects the accessory and posts the did-disconnect notification; false when it is not
    // connected.
    bool detach(uint32_t connectionID);
    // The one attached last with this model number.
    bool detachModel(const std::string &modelNumber);

    void registerForLocalNotifications() override;
    std::vector<Accessory> connectedAccessories() override;
    uint64_t addObserver(const std::string &notification, Observer observer) override;
    void removeObserver(uint64_t token) override;

private:
    struct Registration {
        uint64_t token;
        std::string notification;
        std::shared_ptr<Observer> observer;
    };
    void post(const std::string &name, const Accessory &accessory);
    // Brings the fixture's accessories up to date with the file; fMutex held.
    void followFixture();

    std::mutex fMutex;
    std::vector<Accessory> fConnected; // the fixture's first, then in attach order
    const bool fFollowsFixture;
    std::shared_ptr<const void> fFixture; // the fixture model the list follows
    std::vector<uint32_t> fFixtureIDs;
    uint32_t fNextConnectionID = 1;
    bool fRegistered = false;
    std::vector<Registration> fObservers;
    uint64_t fNextToken = 1;
    // Held while observers run, so that removeObserver can wait for a call under way.
    std::recursive_mutex fDelivery;
};

} // namespace platform
