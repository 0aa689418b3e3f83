// Bluetooth as the daemon uses it: the LE peripheral manager (its power state and its
// advertising address, which rolls from time to time) and the ranging client of the Bluetooth
// advertising framework, which switches the chip's Bluetooth messaging path on.
//
// Both come from the process's source: the simulated device's while one runs, else a Bluetooth
// that is unsupported and cannot enable ranging.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch.h"
#include "platform/observable.h"
#include "platform/value.h"

namespace platform::bluetooth {

// Power states of the peripheral manager; a platform may report values outside them.
enum ManagerState : int {
    kManagerStateUnknown = 0,
    kManagerStateResetting = 1,
    kManagerStateUnsupported = 2,
    kManagerStateUnauthorized = 3,
    kManagerStatePoweredOff = 4,
    kManagerStatePoweredOn = 5,
};

// The observable key of the advertising address.
inline constexpr const char *kAdvertisingAddressKey = "advertisingAddress";

// Observers of kAdvertisingAddressKey hear of each roll on the thread that rolled the address,
// after it changed.
class PeripheralManager : public ObservableObject {
public:
    // The process's peripheral manager.
    static std::shared_ptr<PeripheralManager> create();

    virtual int state() const = 0;
    // The address as the platform hands it over, of whatever length it has; absent when there is
    // none.
    virtual std::optional<Data> advertisingAddress() const = 0;
};

// States of the advertising framework's ranging client; a platform may report others.
enum RangingState : int {
    kRangingStateUnknown = 0,
    kRangingStateResetting = 1,
    kRangingStateOff = 2,
    kRangingStateOn = 3,
};

class KSRanging;

class KSRangingDelegate {
public:
    virtual ~KSRangingDelegate() = default;
    // The client's state changed; read it from the client.
    virtual void rangingDidUpdateState(KSRanging &ranging) = 0;
};

class KSRanging {
public:
    using Completion = std::function<void(const std::optional<ErrorValue> &error)>;
    using EnabledReply = std::function<void(bool enabled, const std::optional<ErrorValue> &error)>;

    virtual ~KSRanging() = default;

    virtual int state() const = 0;
    virtual void enableRanging(bool enable, Completion completion) = 0;
    virtual void isRangingEnabled(EnabledReply reply) = 0;
};

// Makes a ranging client whose delegate calls and replies run on the queue; the delegate is held
// weakly.
using RangingFactory = std::function<std::shared_ptr<KSRanging>(std::weak_ptr<KSRangingDelegate> delegate,
                                                                std::shared_ptr<DispatchQueue> queue)>;
using PeripheralManagerFactory = std::function<std::shared_ptr<PeripheralManager>()>;

// A ranging client of the process's source.
std::shared_ptr<KSRanging> createRanging(std::weak_ptr<KSRangingDelegate> delegate,
                                         std::shared_ptr<DispatchQueue> queue);

// The sources used from now on; empty restores the default ones.
void setPeripheralManagerFactory(PeripheralManagerFactory factory);
void setRangingFactory(RangingFactory factory);

class CentralManager;

class CentralManagerDelegate {
public:
    virtual ~CentralManagerDelegate() = default;
    virtual void centralManagerDidUpdateState(CentralManager &manager) = 0;
};

// The LE central role. Linux offers plug-ins none here: the manager connects to nothing, its
// state is kManagerStateUnsupported and never changes, so its delegate is never called.
class CentralManager {
public:
    static std::shared_ptr<CentralManager> create(std::weak_ptr<CentralManagerDelegate> delegate,
                                                  std::shared_ptr<DispatchQueue> queue);
    int state() const { return kManagerStateUnsupported; }

private:
    CentralManager() = default;
};

} // namespace platform::bluetooth
