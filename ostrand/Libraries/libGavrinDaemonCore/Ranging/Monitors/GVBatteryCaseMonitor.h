// Tells its handler, on the monitor's queue, when one of the maker's battery cases is attached or
// detached: an accessory counts as a battery case when its model number is, byte for byte, one of
// the compliance database's battery-case models. At start it examines the accessories already
// connected, then follows the accessory service's connect and disconnect notifications, which may
// come from any thread. It keeps no count: each attach and detach of a case is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "LumoRegulatoryCompliance.h"
#include "platform/accessories.h"
#include "platform/dispatch.h"

// What the regulatory provider uses of the battery-case monitor.
class GVBatteryCaseMonitoring {
public:
    // The second argument is always 0.
    using Handler = std::function<void(bool attached, unsigned int second)>;
    virtual ~GVBatteryCaseMonitoring() = default;
    // None removes the handler.
    virtual void setStateChangedHandler(Handler handler) = 0;
    virtual bool startMonitoring() = 0;
};

class GVBatteryCaseMonitor final : public GVBatteryCaseMonitoring,
                                   public std::enable_shared_from_this<GVBatteryCaseMonitor> {
public:
    // A null queue ends the process.
    static std::shared_ptr<GVBatteryCaseMonitor>
    initWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                  std::shared_ptr<platform::AccessoryManager> accessories = platform::AccessoryManager::shared(),
                  LumoRegulatoryCompliance &compliance = LumoRegulatoryCompliance::instance());
    // Withdraws the notification observers.
    ~GVBatteryCaseMonitor() override;

    // Starts listening on the queue; true, at once.
    bool startMonitoring() override;
    // On the queue: the connected accessories, then the notifications.
    void initAccesoryListener();
    void accessoryNotify(const std::optional<platform::Accessory> &accessory, bool isAttached);
    // From any thread; the accessory is handled on the queue.
    void accessoryConnected(const platform::AccessoryNotification &notification);
    void accessoryDisconnected(const platform::AccessoryNotification &notification);

    Handler stateChangedHandler() const;
    void setStateChangedHandler(Handler handler) override;
    std::optional<platform::Accessory> currentCase() const { return std::nullopt; }
    std::optional<int64_t> batteryCaseStatusInternal() const;
    void setBatteryCaseStatusInternal(std::optional<int64_t> status);
    bool monitoring() const;
    void setMonitoring(bool monitoring);

private:
    GVBatteryCaseMonitor(std::shared_ptr<platform::DispatchQueue> queue,
                         std::shared_ptr<platform::AccessoryManager> accessories, LumoRegulatoryCompliance &compliance);
    void handleOnQueue(const platform::AccessoryNotification &notification, bool isAttached);

    const std::shared_ptr<platform::DispatchQueue> fQueue;
    const std::shared_ptr<platform::AccessoryManager> fAccessories;
    LumoRegulatoryCompliance *const fCompliance;

    mutable std::mutex fMutex; // guards the members below
    bool fListening = false;   // the accessory service has been taken
    std::vector<uint64_t> fObserverTokens;
    bool fMonitoring = false;
    Handler fHandler;
    std::optional<int64_t> fStatusInternal;
};
