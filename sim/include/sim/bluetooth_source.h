// Bluetooth of the simulated device, as the scenario's "bluetooth" section says: the peripheral
// manager's power state and advertising address, which rolls with the section's period (each roll
// adds one to the address read as a big-endian number, so the sequence is known in advance), and
// the advertising framework's ranging clients, whose state follows the section's timeline and
// whose first enables fail as many times as the section says.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/bluetooth.h"
#include "platform/dispatch.h"
#include "sim/scenario.h"

namespace sim {

class BluetoothSource : public std::enable_shared_from_this<BluetoothSource> {
public:
    static std::shared_ptr<BluetoothSource> create(BluetoothSection section);
    ~BluetoothSource();
    BluetoothSource(const BluetoothSource &) = delete;
    BluetoothSource &operator=(const BluetoothSource &) = delete;

    // Timeline time 0 is now: the rolls and the ranging states start.
    void start();
    void stop();

    const std::shared_ptr<platform::bluetooth::PeripheralManager> &peripheralManager() const;
    platform::bluetooth::RangingFactory rangingFactory();

    // The address after `rolls` rolls of `address`.
    static std::vector<uint8_t> rolled(std::vector<uint8_t> address, uint64_t rolls);
    // Enable requests received so far, and whether ranging is enabled.
    size_t enableRequests() const;
    bool rangingEnabled() const;
    int rangingState() const;

private:
    class Manager;
    class Ranging;
    explicit BluetoothSource(BluetoothSection section);
    void roll(uint64_t generation);
    void enterState(size_t index, uint64_t generation);
    // Whether an enable request succeeds; counts it.
    bool answerEnable(bool enable);

    const BluetoothSection fSection;
    const std::shared_ptr<platform::DispatchQueue> fQueue;
    std::shared_ptr<platform::bluetooth::PeripheralManager> fManager;

    mutable std::mutex fMutex;
    uint64_t fGeneration = 0;
    std::shared_ptr<platform::DispatchTimer> fRollTimer;
    int fRangingState = platform::bluetooth::kRangingStateUnknown;
    size_t fEnableRequests = 0;
    unsigned fFailuresLeft = 0;
    bool fEnabled = false;
    std::vector<std::weak_ptr<Ranging>> fClients;
};

} // namespace sim
