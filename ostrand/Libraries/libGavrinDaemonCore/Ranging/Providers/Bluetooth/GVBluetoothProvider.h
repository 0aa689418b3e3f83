// The provider behind the Bluetooth proxy. It answers the chip configuration's question for the
// current advertising address, sends an address-roll event up through the proxy each time the
// address rolls (the scheduler then programs the chip's connectionless MAC address), and, through
// the advertising framework's adapter, switches the chip's Bluetooth messaging path on at start
// and whenever the framework turns on. A failed switch is logged and tried again at the next
// "on"; it never ends the daemon.
//
// Address rolls and framework states are handled on the provider's queue.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "GVDebugSettings.h"
#include "GVKestelAdapter.h"
#include "ProxyObjects/Objects/BluetoothProxyObject.h"
#include "ProxyObjects/Provider.h"
#include "ProxyObjects/ProxyObjectProviderBase.h"
#include "platform/bluetooth.h"
#include "platform/dispatch.h"

class GVBluetoothProvider : public lumo::proxyobjects::ProxyObjectProviderBase,
                            public lumo::proxyobjects::BluetoothProvider {
public:
    // What the provider makes its platform objects from; empty members take the process's.
    struct Platform {
        std::shared_ptr<platform::bluetooth::PeripheralManager> peripheralManager;
        platform::bluetooth::RangingFactory makeRanging;
    };

    // The queue and the proxy are required (assertions).
    GVBluetoothProvider(std::shared_ptr<platform::DispatchQueue> dispatchQueue,
                        lumo::proxyobjects::BluetoothProxyObject *btProxyObject, Platform platform);
    GVBluetoothProvider(std::shared_ptr<platform::DispatchQueue> dispatchQueue,
                        lumo::proxyobjects::BluetoothProxyObject *btProxyObject)
        : GVBluetoothProvider(std::move(dispatchQueue), btProxyObject, Platform{}) {}
    // No roll or framework state reaches the provider once it returns.
    ~GVBluetoothProvider() override;
    GVBluetoothProvider(const GVBluetoothProvider &) = delete;
    GVBluetoothProvider &operator=(const GVBluetoothProvider &) = delete;

    bool probe() override;
    // Bluetooth messages from the library are not served.
    using lumo::proxyobjects::ProxyObjectProviderBase::relayToProvider;
    bool relayToProvider(const lumo::LumoBluetoothMessage &message) override;

    // Switches SPMI messaging on and watches the advertising address.
    bool start() override;
    // Ends the address watch; SPMI messaging stays on.
    bool stop() override;
    // The 6-byte address in reverse of the platform's order; nothing unless the peripheral
    // manager is powered on and has an address of that length. Safe on any thread.
    std::optional<std::array<uint8_t, lumo::kBtAdvAddressByteLength>> getAdvertisingAddress() override;

    static const char *managerStateName(int state);
    // Empty for a value outside the framework's states.
    static const char *kestelStateName(int state);

private:
    void addressRolled();
    void kestelStateChanged(int state);
    static void spmiEnableCompleted(const std::optional<platform::ErrorValue> &error);

    const std::shared_ptr<platform::DispatchQueue> fDispatchQueue;
    lumo::proxyobjects::BluetoothProxyObject *const fBtProxyObject;
    const std::shared_ptr<platform::bluetooth::PeripheralManager> fPeripheralManager;
    const std::shared_ptr<GVKestelAdapter> fAdapter;
    const std::shared_ptr<GVSettingsObserving> fSettingsObserver;
    // False from the start of destruction: callbacks already handed out do nothing then.
    const std::shared_ptr<std::atomic<bool>> fAlive = std::make_shared<std::atomic<bool>>(true);
};
