/*
 * Ties Bluetooth to the daemon: it watches for changes of the advertising address, passes each new
 * address to the proxy object as an event, and keeps SPMI messaging enabled through the ranging
 * adapter. Starting enables messaging and begins observing; a ranging state of on enables
 * messaging again. Callbacks share a flag with the provider that the destructor clears, so a late
 * one does nothing.
 */
#include "GVBluetoothProvider.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "GVSettingsObserver.h"
#include "LumoLog.h"
#include "platform/assert.h"

using lumo::generalLog;

namespace {

// Uses the manager handed in, or creates one when the pointer is null.
std::shared_ptr<platform::bluetooth::PeripheralManager>
peripheralManagerOf(std::shared_ptr<platform::bluetooth::PeripheralManager> given) {
    return given ? std::move(given) : platform::bluetooth::PeripheralManager::create();
}

// Before any member is made from them.
std::shared_ptr<platform::DispatchQueue> checked(std::shared_ptr<platform::DispatchQueue> queue,
                                                 const lumo::proxyobjects::BluetoothProxyObject *proxy) {
    const auto &fDispatchQueue = queue;
    const auto *fBtProxyObject = proxy;
    OSTRAND_ASSERT_COND(fDispatchQueue);
    OSTRAND_ASSERT_COND(fBtProxyObject);
    return queue;
}

} // namespace

// The adapter and the observer are built from members set up earlier, and members are initialized
// in the order of their declaration. The queue therefore has to be declared before both, and the
// peripheral manager before the observer. The proxy is held as a plain pointer that is not deleted
// here, so it has to outlive the provider.
GVBluetoothProvider::GVBluetoothProvider(std::shared_ptr<platform::DispatchQueue> dispatchQueue,
                                         lumo::proxyobjects::BluetoothProxyObject *btProxyObject, Platform platform)
    : fDispatchQueue(checked(std::move(dispatchQueue), btProxyObject)), fBtProxyObject(btProxyObject),
      fPeripheralManager(peripheralManagerOf(std::move(platform.peripheralManager))),
      fAdapter(GVKestelAdapter::initWithQueue(fDispatchQueue, std::move(platform.makeRanging))),
      fSettingsObserver(GVSettingsObserver::create(fPeripheralManager, fDispatchQueue)) {
    // The adapter stores this handler, so capturing it by shared pointer would make it keep itself
    // alive; hence the weak one.
    fAdapter->setKestixStateHandler(
        [weakAdapter = std::weak_ptr<GVKestelAdapter>(fAdapter), this, alive = fAlive](int state) {
            // The shared flag is read first because it stays valid when the provider is gone,
            // while the call below needs the provider itself.
            if (*alive && !weakAdapter.expired()) {
                kestelStateChanged(state);
            }
        });
}

GVBluetoothProvider::~GVBluetoothProvider() {
    *fAlive = false;
    // The flag is already down, so a callback that starts during this teardown returns without
    // touching the provider.
    fSettingsObserver->stopObserving(platform::bluetooth::kAdvertisingAddressKey);
    fAdapter->setKestixStateHandler(nullptr);
    // A callback running on the queue now ends before the members go.
    if (!fDispatchQueue->isCurrent()) {
        // The empty block waits behind whatever is running. On the queue itself this would wait
        // for its own caller and hang, so that case is left out.
        fDispatchQueue->sync([] {});
    }
}

const char *GVBluetoothProvider::managerStateName(int state) {
    switch (state) {
    case platform::bluetooth::kManagerStateResetting:
        return "BQManagerStateResetting";
    case platform::bluetooth::kManagerStateUnsupported:
        return "BQManagerStateUnsupported";
    case platform::bluetooth::kManagerStateUnauthorized:
        return "BQManagerStateUnauthorized";
    case platform::bluetooth::kManagerStatePoweredOff:
        return "BQManagerStatePoweredOff";
    case platform::bluetooth::kManagerStatePoweredOn:
        return "BQManagerStatePoweredOn";
    default:
        return "BQManagerStateUnknown";
    }
}

// An unlisted value gives an empty string, not the unknown name, so the log line in
// kestelStateChanged then ends after its colon.
const char *GVBluetoothProvider::kestelStateName(int state) {
    switch (state) {
    case platform::bluetooth::kRangingStateUnknown:
        return "KSStateUnknown";
    case platform::bluetooth::kRangingStateResetting:
        return "KSStateResetting";
    case platform::bluetooth::kRangingStateOff:
        return "KSStateOff";
    case platform::bluetooth::kRangingStateOn:
        return "KSStateOn";
    default:
        return "";
    }
}

bool GVBluetoothProvider::probe() {
    generalLog().notice("GVBluetoothProvider: Probe");
    return true;
}

bool GVBluetoothProvider::relayToProvider(const lumo::LumoBluetoothMessage &message) {
    switch (message.type) {
    case lumo::LumoBluetoothMessage::Type::Unspecified:
        generalLog().error("Got LumoBluetoothMessage::Type::Unspecified.");
        break;
    case lumo::LumoBluetoothMessage::Type::GetAdvAddress:
        generalLog().error("LumoBluetoothMessage GetAdvAddress - not yet implemented");
        break;
    }
    return false;
}

// Returns true before the outcome of enabling is known: an error arrives later in
// spmiEnableCompleted and does not change the result.
bool GVBluetoothProvider::start() {
    fAdapter->enableSPMIMessagingWithHandler(spmiEnableCompleted);
    fSettingsObserver->startObserving(platform::bluetooth::kAdvertisingAddressKey, false,
                                      [this, alive = fAlive](const std::string &) {
                                          if (*alive) {
                                              addressRolled();
                                          }
                                      });
    return true;
}

// Ends the address observation alone. The adapter keeps its state handler, so a change to on still
// enables messaging after this.
bool GVBluetoothProvider::stop() {
    fSettingsObserver->stopObserving(platform::bluetooth::kAdvertisingAddressKey);
    return true;
}

std::optional<std::array<uint8_t, lumo::kBtAdvAddressByteLength>> GVBluetoothProvider::getAdvertisingAddress() {
    if (fPeripheralManager->state() != platform::bluetooth::kManagerStatePoweredOn) {
        generalLog().error(
            "GVBluetoothProvider: cannot get BT advertising address because BQManager is not powered on.");
        return std::nullopt;
    }
    // A missing address becomes an empty one, so it fails the length check below and takes the
    // same way out as an address of the wrong size.
    const platform::Data address = fPeripheralManager->advertisingAddress().value_or(platform::Data{});
    if (address.size() != static_cast<size_t>(lumo::kBtAdvAddressByteLength)) {
        generalLog().error("advertisingAddress.length (%lu) != lumo::kBtAdvAddressByteLength (%d)", address.size(),
                           lumo::kBtAdvAddressByteLength);
        return std::nullopt;
    }
    generalLog().notice("GVBluetoothProvider: BT Adv Address = %@", platform::Value(address));
    std::array<uint8_t, lumo::kBtAdvAddressByteLength> reversed{};
    // The first byte goes last: 01 02 03 would become 03 02 01. The copy writes as many bytes as
    // the address has, so the length check above is what keeps it inside the array. The log line
    // shows the order before reversing.
    std::reverse_copy(address.begin(), address.end(), reversed.begin());
    return reversed;
}

// The notification serves as a signal: the address is read again from the manager. If that read
// fails, no event is sent.
void GVBluetoothProvider::addressRolled() {
    generalLog().notice("BT address roll event.");
    const auto address = getAdvertisingAddress();
    if (!address) {
        generalLog().error("BT Advertising Address was nullopt. BQManager state is %s",
                           managerStateName(fPeripheralManager->state()));
        return;
    }
    lumo::LumoBluetoothEvent event;
    // The steady clock does not jump with the wall clock, but its count is no time of day. The
    // number is in the clock's own ticks.
    event.time = static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count());
    event.type = lumo::LumoBluetoothEvent::Type::AddressRoll;
    event.roll_evt = *address;
    fBtProxyObject->ingestEvent(event);
}

void GVBluetoothProvider::kestelStateChanged(int state) {
    const char *name = kestelStateName(state);
    if (state == platform::bluetooth::kRangingStateOn) {
        // Runs on every report of on, including the first one after Bluetooth was off when start
        // tried to enable.
        fAdapter->enableSPMIMessagingWithHandler(spmiEnableCompleted);
    }
    generalLog().notice("Kestix changed state: %s", name);
}

// Handed over without an object, so it depends on no provider and needs no check of the shared
// flag.
void GVBluetoothProvider::spmiEnableCompleted(const std::optional<platform::ErrorValue> &error) {
    if (!error) {
        return;
    }
    // Bluetooth that is off when the daemon starts fails the first enable; the framework's next
    // "on" enables again, so the daemon goes on rather than end in a restart loop.
    generalLog().error("Failed to enable SPMI messages via Kestix with error: %@", *error);
}
