/*
 * Plays out a scenario's Bluetooth section in real time: it rolls an advertising address on a
 * repeating timer and steps through timed ranging states. Work started by start() runs on the
 * source's own queue and carries the generation current at that moment, so stop() or a later
 * start() makes it return without effect. Address changes go through the peripheral manager to its
 * property observers, while ranging states go to each live client, which tells its delegate on the
 * queue the client was made with. Clients and the source hold each other weakly, so neither keeps
 * the other alive.
 */
#include "sim/bluetooth_source.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/log.h"

namespace sim {

namespace {

const platform::log::Channel &channel() {
    static const auto *instance = new platform::log::Channel("com.quenta.ostrand.sim", "bluetooth"); // never destroyed
    return *instance;
}

platform::Nanoseconds seconds(double s) {
    return std::chrono::duration_cast<platform::Nanoseconds>(std::chrono::duration<double>(s));
}

} // namespace

class BluetoothSource::Manager final : public platform::bluetooth::PeripheralManager {
public:
    Manager(int state, std::optional<std::vector<uint8_t>> address) : fState(state), fAddress(std::move(address)) {}

    int state() const override { return fState; }
    std::optional<platform::Data> advertisingAddress() const override {
        std::lock_guard<std::mutex> lock(fMutex);
        return fAddress;
    }
    void addObserver(const std::shared_ptr<platform::PropertyObserver> &observer, const std::string &key) override {
        fObservers.add(observer, key);
    }
    void removeObserver(const platform::PropertyObserver *observer, const std::string &key) override {
        fObservers.remove(observer, key);
    }

    // Rolls the address once and notifies on the calling thread.
    void roll() {
        {
            // The lock ends before notify, because an observer that reads advertisingAddress()
            // from its callback takes this same non-recursive mutex. Without an address nothing
            // changes, yet observers are still notified.
            std::lock_guard<std::mutex> lock(fMutex);
            if (fAddress) {
                fAddress = rolled(*fAddress, 1);
            }
        }
        fObservers.notify(platform::bluetooth::kAdvertisingAddressKey, *this);
    }

private:
    const int fState;
    mutable std::mutex fMutex;
    std::optional<std::vector<uint8_t>> fAddress;
    platform::PropertyObservers fObservers;
};

class BluetoothSource::Ranging final : public platform::bluetooth::KSRanging,
                                       public std::enable_shared_from_this<Ranging> {
public:
    Ranging(std::weak_ptr<BluetoothSource> source, std::weak_ptr<platform::bluetooth::KSRangingDelegate> delegate,
            std::shared_ptr<platform::DispatchQueue> queue)
        : fSource(std::move(source)), fDelegate(std::move(delegate)), fQueue(std::move(queue)) {}

    int state() const override {
        const auto source = fSource.lock();
        return source ? source->rangingState() : platform::bluetooth::kRangingStateUnknown;
    }
    // The outcome is settled on the calling thread through answerEnable(); only the completion is
    // deferred to the client's queue. A source that has gone away gives the same error as a
    // refused enable.
    void enableRanging(bool enable, Completion completion) override {
        const auto source = fSource.lock();
        std::optional<platform::ErrorValue> error;
        if (!source || !source->answerEnable(enable)) {
            error = platform::ErrorValue{
                "com.quenta.ostrand.sim.bluetooth", 1,
                std::make_shared<const platform::Dictionary>(platform::Dictionary{
                    {platform::kLocalizedDescriptionKey, platform::Value("SPMI messaging could not be enabled")}})};
        }
        fQueue->async([completion = std::move(completion), error] {
            if (completion) {
                completion(error);
            }
        });
    }
    void isRangingEnabled(EnabledReply reply) override {
        const auto source = fSource.lock();
        // With the source gone the answer is plainly false, with no error.
        const bool enabled = source && source->rangingEnabled();
        fQueue->async([reply = std::move(reply), enabled] {
            if (reply) {
                reply(enabled, std::nullopt);
            }
        });
    }
    // Tells the delegate, on the client's queue.
    void stateChanged() {
        // The block holds client and delegate weakly, so a notice still queued when either goes
        // away is dropped. The delegate is handed the client, not a state: state() read from there
        // gives the source's current state, which may already be a later one.
        fQueue->async([weak = weak_from_this(), delegate = fDelegate] {
            auto self = weak.lock();
            auto d = delegate.lock();
            if (self && d) {
                d->rangingDidUpdateState(*self);
            }
        });
    }

private:
    const std::weak_ptr<BluetoothSource> fSource;
    const std::weak_ptr<platform::bluetooth::KSRangingDelegate> fDelegate;
    const std::shared_ptr<platform::DispatchQueue> fQueue;
};

std::shared_ptr<BluetoothSource> BluetoothSource::create(BluetoothSection section) {
    return std::shared_ptr<BluetoothSource>(new BluetoothSource(std::move(section)));
}

// Members initialise in declaration order, so fSection has to be declared ahead of fManager and
// fFailuresLeft, which read from it after the parameter has been moved out.
BluetoothSource::BluetoothSource(BluetoothSection section)
    : fSection(std::move(section)), fQueue(platform::DispatchQueue::create("com.quenta.ostrand.sim.bluetooth")),
      fManager(std::make_shared<Manager>(fSection.powerState, fSection.address)),
      fFailuresLeft(fSection.failingEnables) {}

BluetoothSource::~BluetoothSource() { stop(); }

std::vector<uint8_t> BluetoothSource::rolled(std::vector<uint8_t> address, uint64_t rolls) {
    // Adds `rolls` to the big-endian number, carrying from the last byte; wraps at its width.
    for (auto it = address.rbegin(); it != address.rend() && rolls != 0; ++it) {
        // The sum is at most 255 + 255, so the carry is 0 or 1 and joins the remaining higher
        // bytes of rolls. Adding 1 to {0x01, 0xff} gives 256 for the last byte, which becomes 0x00
        // with carry 1, and then 0x02 for the first: {0x02, 0x00}.
        const uint64_t sum = *it + (rolls & 0xff);
        *it = static_cast<uint8_t>(sum);
        rolls = (rolls >> 8) + (sum >> 8);
    }
    return address;
}

void BluetoothSource::start() {
    std::lock_guard<std::mutex> lock(fMutex);
    const uint64_t generation = ++fGeneration;
    std::weak_ptr<BluetoothSource> weak = weak_from_this();
    if (fSection.addressRollS > 0) {
        fRollTimer = platform::DispatchTimer::create(fQueue);
        // The source owns this timer, so a strong capture here would form a cycle and the
        // destructor would never run.
        fRollTimer->setHandler([weak, generation] {
            if (auto self = weak.lock()) {
                self->roll(generation);
            }
        });
        fRollTimer->schedule(seconds(fSection.addressRollS), seconds(fSection.addressRollS), seconds(0.001));
        fRollTimer->resume();
    }
    for (size_t i = 0; i < fSection.rangingStates.size(); ++i) {
        // Times count from this call. These blocks are not kept anywhere for cancelling, so the
        // generation check in enterState() is what disarms them after a stop.
        fQueue->after(seconds(fSection.rangingStates[i].time), [weak, i, generation] {
            if (auto self = weak.lock()) {
                self->enterState(i, generation);
            }
        });
    }
}

void BluetoothSource::stop() {
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        ++fGeneration;
        timer = std::exchange(fRollTimer, nullptr);
    }
    // Cancelled outside the lock; a handler already under way is turned back by the raised
    // generation, unless it has passed its check.
    if (timer) {
        timer->cancel();
    }
}

void BluetoothSource::roll(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (generation != fGeneration) {
            return;
        }
    }
    channel().info("advertising address rolls");
    // The cast holds because the constructor always makes fManager as this Manager type.
    static_cast<Manager &>(*fManager).roll();
}

void BluetoothSource::enterState(size_t index, uint64_t generation) {
    std::vector<std::shared_ptr<Ranging>> clients;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (generation != fGeneration) {
            return;
        }
        fRangingState = fSection.rangingStates[index].state;
        // Clients that their owners have released are pruned here, so the list shrinks only when a
        // state is entered.
        std::erase_if(fClients, [](const std::weak_ptr<Ranging> &w) { return w.expired(); });
        for (const auto &weak : fClients) {
            // Strong references keep the clients alive for the loop below, which runs without the
            // lock.
            if (auto client = weak.lock()) {
                clients.push_back(std::move(client));
            }
        }
    }
    channel().info("ranging state %d", fSection.rangingStates[index].state);
    for (const auto &client : clients) {
        client->stateChanged();
    }
}

const std::shared_ptr<platform::bluetooth::PeripheralManager> &BluetoothSource::peripheralManager() const {
    return fManager;
}

platform::bluetooth::RangingFactory BluetoothSource::rangingFactory() {
    // The factory may outlive the source; from then on, or when given no queue, it returns null.
    return [weak = weak_from_this()](
               std::weak_ptr<platform::bluetooth::KSRangingDelegate> delegate,
               std::shared_ptr<platform::DispatchQueue> queue) -> std::shared_ptr<platform::bluetooth::KSRanging> {
        auto self = weak.lock();
        if (!self || !queue) {
            return nullptr;
        }
        auto client = std::make_shared<Ranging>(self, std::move(delegate), std::move(queue));
        bool known;
        {
            std::lock_guard<std::mutex> lock(self->fMutex);
            // Joining the list and reading the state happen under one lock, so a concurrent
            // enterState() either finds this client in the list or has already set the state seen
            // here. No change slips between the two.
            self->fClients.push_back(client);
            known = self->fRangingState != platform::bluetooth::kRangingStateUnknown;
        }
        // A new client learns a state the framework already knows, as it does on the device.
        if (known) {
            client->stateChanged();
        }
        return client;
    };
}

size_t BluetoothSource::enableRequests() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fEnableRequests;
}

bool BluetoothSource::rangingEnabled() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fEnabled;
}

int BluetoothSource::rangingState() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fRangingState;
}

bool BluetoothSource::answerEnable(bool enable) {
    std::lock_guard<std::mutex> lock(fMutex);
    ++fEnableRequests;
    // Requests to disable use up failures too. With two failing enables, the first two requests
    // are refused and leave fEnabled as it was, and the third takes effect.
    if (fFailuresLeft > 0) {
        --fFailuresLeft;
        channel().info("enable request %zu fails", fEnableRequests);
        return false;
    }
    fEnabled = enable;
    return true;
}

} // namespace sim
