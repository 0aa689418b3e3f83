// The HID service plug-in of the Ostrel game controller: turns its input reports into
// game-controller, consumer-key and motion events, and disconnects the controller once it has
// been idle for the timeout.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "OstrelInputReport.h"
#include "platform/bluetooth.h"
#include "platform/hid.h"
#include "platform/timers.h"

namespace marrek {

inline constexpr const char *kOstrelPluginClassName = "OstrelHIDServicePlugin";
inline constexpr const char *kPreferencesSuite = "com.quenta.GameController.HID";
inline constexpr const char *kDisableIdleDetectionKey = "OstrelDisableIdleDetection";
inline constexpr const char *kServicePluginDebugKey = "ServicePluginDebug";
// Host settings (seconds) that shorten the idle waits.
inline constexpr const char *kIdleCheckIntervalSetting = "IdleCheckInterval";
inline constexpr const char *kIdleTimeoutSetting = "IdleTimeout";

class OstrelHIDServicePlugin final : public platform::hid::ServicePlugin,
                                     public platform::bluetooth::CentralManagerDelegate,
                                     public std::enable_shared_from_this<OstrelHIDServicePlugin> {
public:
    struct IdleTiming {
        double checkIntervalSeconds = 30.0;
        float timeoutSeconds = 300.0f;
        // Positive finite values of the settings replace the defaults.
        static IdleTiming fromSettings(const platform::Dictionary &settings);
    };

    static bool matchService(platform::hid::ServiceHandle service, const platform::Dictionary &options, int32_t &score);
    // Null when no device can be made for the service.
    static std::shared_ptr<OstrelHIDServicePlugin> initWithService(platform::hid::ServiceHandle service,
                                                                   IdleTiming timing);
    ~OstrelHIDServicePlugin() override;

    void setDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) override;
    void setEventDispatcher(std::shared_ptr<platform::hid::EventDispatcher> dispatcher) override;
    void setCancelHandler(platform::Block handler) override;
    void activate() override;
    void cancel() override;
    void clientNotification(std::shared_ptr<platform::hid::Connection> connection, bool added) override;
    std::optional<platform::hid::NumericEvent>
    eventMatching(const platform::Dictionary *matching,
                  const std::shared_ptr<platform::hid::Connection> &client) override;
    std::optional<platform::Value> propertyForKey(const std::string &key,
                                                  const std::shared_ptr<platform::hid::Connection> &client) override;
    bool setProperty(const platform::Value &value, const std::string &key,
                     const std::shared_ptr<platform::hid::Connection> &client) override;
    std::string description() const override { return kOstrelPluginClassName; }
    void centralManagerDidUpdateState(platform::bluetooth::CentralManager &) override {}

    std::shared_ptr<platform::hid::Connection> client() const;
    void setClient(const std::shared_ptr<platform::hid::Connection> &client);
    std::shared_ptr<platform::hid::EventDispatcher> dispatcher() const;
    void setDispatcher(const std::shared_ptr<platform::hid::EventDispatcher> &dispatcher);

private:
    explicit OstrelHIDServicePlugin(IdleTiming timing);
    void scheduleIdleTimer();
    void disconnectIfIdle();
    bool isIdle() const;
    void disconnect();
    void setupRawReportHandling();
    void handleInputReport(uint32_t reportID, std::span<const uint8_t> report);
    platform::hid::NumericEvent makeEvent(uint32_t type, uint32_t options = 0) const;
    void dispatch(const platform::hid::NumericEvent &event) const;

    const IdleTiming fTiming;
    mutable std::mutex fMutex; // the handler, queue, timer and weak references

    platform::Block _cancelHandler;
    std::shared_ptr<platform::DispatchQueue> _queue;
    std::shared_ptr<platform::hid::Device> _device;
    std::atomic<bool> _activated{false};
    std::atomic<bool> _clientAdded{false};
    uint64_t _regID = 0;
    platform::hid::ServiceHandle _service = 0;
    bool _serviceRetained = false;
    bool _disableIdleDetection = false;
    // Written by the report queue, read by the idle check on the main queue.
    std::atomic<uint64_t> _lastActiveEventTime{0};
    float _idleTimeoutInSeconds = 300.0f;
    std::shared_ptr<platform::Timer> _idleTimer;
    std::shared_ptr<platform::bluetooth::CentralManager> _centralManager;
    // Touched only on the report queue.
    OstrelInputReport _ostrelInputReportPrev{};
    OstrelInputReport _ostrelInputReportCur{};
    uint64_t _motionSequenceCount = 0;
    std::weak_ptr<platform::hid::Connection> _client;
    std::weak_ptr<platform::hid::EventDispatcher> _dispatcher;
};

} // namespace marrek
