// The daemon's client of the wireless coexistence manager ("com.quenta.Dunvar"): it registers the
// daemon, tells the manager whether UWB is active, on which channel and with which activity
// pattern, and passes the duty cycle the manager reports to the scheduler through the
// coexistence proxy.
//
// Relays arrive on the scheduler's queue, connection events on the provider's queue; the radio
// state last sent and the connection are shared by both, under one mutex. When the manager's
// connection becomes invalid the provider connects again after a delay that doubles up to a cap,
// registers and sends the last state again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ProxyObjects/Objects/CoexProxyObject.h"
#include "ProxyObjects/Provider.h"
#include "ProxyObjects/ProxyObjectProviderBase.h"
#include "platform/dispatch.h"
#include "platform/messaging.h"
#include "platform/value.h"

// The UWB radio state as message 800 carries it.
struct CoexOutgoingMessage {
    bool powerOn = false;
    uint16_t channelNum = 0; // 5 or 9; 0 before a channel is known
    uint16_t onDuration = 0;
    uint16_t cycleLength = 0;
    uint16_t numberOfCycles = 0;
    uint16_t frameFormat = 0;
    uint16_t useCaseNum = 0;

    bool operator==(const CoexOutgoingMessage &) const = default;
};

class GVCoexProvider : public lumo::proxyobjects::ProxyObjectProviderBase, public lumo::proxyobjects::CoexProvider {
public:
    static constexpr const char *kServiceName = "com.quenta.Dunvar";
    static constexpr uint16_t kInitialDutyCycle = 10;

    // Message ids and keys of the manager's protocol.
    static constexpr int64_t kRegisterMessage = 1;
    static constexpr int64_t kRadioStateMessage = 800;
    static constexpr int64_t kProbeMessage = 801;
    static constexpr int64_t kWiFiStateMessage = 1500;
    static constexpr int64_t kProcessId = 29;

    struct Options {
        std::chrono::nanoseconds reconnectDelay = std::chrono::seconds(1);
        std::chrono::nanoseconds maxReconnectDelay = std::chrono::seconds(60);
    };

    // Connects, registers and sends the all-zero state.
    GVCoexProvider(std::shared_ptr<platform::DispatchQueue> queue, lumo::proxyobjects::CoexProxyObject *coexProxy,
                   Options options);
    GVCoexProvider(std::shared_ptr<platform::DispatchQueue> queue, lumo::proxyobjects::CoexProxyObject *coexProxy)
        : GVCoexProvider(std::move(queue), coexProxy, Options{}) {}
    // No connection event reaches the provider once it returns.
    ~GVCoexProvider() override;
    GVCoexProvider(const GVCoexProvider &) = delete;
    GVCoexProvider &operator=(const GVCoexProvider &) = delete;

    // Sends message 801.
    bool probe() override;
    using lumo::proxyobjects::ProxyObjectProviderBase::relayToProvider;
    bool relayToProvider(const lumo::LumoCoexMessage &message) override;
    bool start() override { return true; }
    bool stop() override { return true; }

    // The connection's event handler: a dictionary from the manager or a connection error. Runs
    // on the provider's queue.
    void handleConnectionEvent(const platform::Value &event);

    CoexOutgoingMessage cachedState() const;

private:
    // Each with fMutex held.
    void connectLocked();
    void sendLocked(int64_t messageId, const platform::Dictionary *arguments);
    void sendStateLocked(const CoexOutgoingMessage &state);
    void registerLocked();
    void registerAndResendLocked();

    void handleMessage(const platform::Dictionary &message);
    void scheduleReconnect();
    void reconnect();

    mutable std::mutex fMutex; // guards the connection and the cached state
    std::shared_ptr<platform::messaging::Connection> fConnection;
    uint16_t fDutyCycle = kInitialDutyCycle; // the provider's queue only
    lumo::proxyobjects::CoexProxyObject *const fCoexProxy;
    CoexOutgoingMessage fCachedState;

    const std::shared_ptr<platform::DispatchQueue> fQueue;
    const Options fOptions;
    // The provider's queue only.
    std::shared_ptr<platform::DispatchTimer> fReconnectTimer;
    std::chrono::nanoseconds fReconnectDelay;
    bool fReconnectPending = false;
};
