/*
 * Plays the telephony and location sections of a scenario to clients of the platform's service
 * interfaces. Each make function fills a core with its section, schedules that section's entries
 * on the core's timeline queue, and wraps the core in a service that creates clients or managers.
 * Queries work out the state from the section at the world's scenario time, while timeline tasks
 * push news when an entry falls due. Callbacks run on the queue given at creation. The section is
 * read without a lock, so it must not change once its tasks are scheduled.
 */
#include "platform_sources.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "sim/world.h"

namespace sim {
namespace {

namespace tel = platform::telephony;
namespace loc = platform::location;

// Accuracies below this ask for fixes; the bystander accuracy lies above.
constexpr double kActiveAccuracyLimit = 1e6;

// A negative time is clamped to zero, so 1.5 gives 1,500,000,000 ns and -2 gives 0.
std::chrono::nanoseconds after(double seconds) {
    return std::chrono::nanoseconds(static_cast<int64_t>(std::max(seconds, 0.0) * 1e9));
}

// The world is held weakly, so a client may outlive it. Time then reads as 0, and only entries at
// time 0 still count.
double scenarioNow(const std::weak_ptr<World> &world) {
    auto w = world.lock();
    return w ? w->scenarioTimeAt(platform::clock::continuousTicks()) : 0.0;
}

// ---- telephony ----

struct TelephonyCore : std::enable_shared_from_this<TelephonyCore> {
    TelephonySection section;
    std::weak_ptr<World> world;
    std::shared_ptr<platform::DispatchQueue> timeline =
        platform::DispatchQueue::create("com.quenta.ostrand.sim.telephony");
    // Guards the client list and the delegate in each entry. An entry's queue is set before the
    // entry is listed and does not change afterwards.
    std::mutex mutex;
    struct ClientEntry {
        // Weak, so that a listed entry does not keep a queue alive; createClient drops entries
        // whose queue has expired.
        std::weak_ptr<platform::DispatchQueue> queue;
        std::weak_ptr<tel::ClientDelegate> delegate;
    };
    std::vector<std::shared_ptr<ClientEntry>> clients;

    // The slot's code at a scenario time, and the last code it had.
    struct SlotState {
        std::optional<std::string> current, mnc, lastKnown;
    };
    // Replays the entries up to t and lets the last match win, which relies on the list being in
    // time order. If slot 0 has 262 at time 0 and no code at time 10, then t = 12 gives no current
    // code and 262 as lastKnown.
    SlotState slotAt(int slot, double t) const {
        SlotState s;
        for (const SimEntry &e : section.sims) {
            if (e.slot != slot || e.time > t) {
                continue;
            }
            s.current = e.mcc;
            // A network code without a country code is dropped, so mnc is set only while current
            // is.
            s.mnc = e.mcc ? e.mnc : std::nullopt;
            if (e.mcc) {
                s.lastKnown = e.mcc;
            }
        }
        return s;
    }
    // A slot without a code gives an empty cell array, not an error. Codes go out as numbers, so
    // "01" becomes 1. std::stoll throws on text that is not a number, which the digit check in the
    // scenario parser rules out.
    platform::Value cellInfoAt(int slot, double t) const {
        platform::Array cells;
        const SlotState s = slotAt(slot, t);
        if (s.current) {
            platform::Dictionary cell{{tel::kCellTypeKey, platform::Value(tel::kCellTypeServing)},
                                      {tel::kCellRatKey, platform::Value(tel::kRatLte)},
                                      {tel::kCellMccKey, platform::Value(std::stoll(*s.current))}};
            if (s.mnc) {
                cell.emplace(tel::kCellMncKey, platform::Value(std::stoll(*s.mnc)));
            }
            cells.emplace_back(std::move(cell));
        }
        return platform::Value(platform::Dictionary{{tel::kCellsKey, platform::Value(std::move(cells))}});
    }

    // Queues one task per entry. The core owns the timeline, so tasks hold the core weakly; a
    // strong reference would let pending tasks keep it alive.
    void scheduleUpdates() {
        std::weak_ptr<TelephonyCore> weak = weak_from_this();
        for (const SimEntry &e : section.sims) {
            timeline->after(after(e.time), [weak, slot = e.slot, time = e.time] {
                if (auto self = weak.lock()) {
                    // Made before the world started, the timeline may run a little early.
                    self->push(slot, std::max(scenarioNow(self->world), time));
                }
            });
        }
    }
    // Sends the slot's state at t, not the entry that caused the call. When a slot has two entries
    // at the same time, both pushes show the state after the second.
    void push(int slot, double t) {
        const platform::Value info = cellInfoAt(slot, t);
        std::vector<std::shared_ptr<ClientEntry>> targets;
        {
            // Copying the list frees the mutex while blocks are queued, and lets createClient
            // change the vector during the loop.
            std::lock_guard<std::mutex> lock(mutex);
            targets = clients;
        }
        for (const auto &entry : targets) {
            std::weak_ptr<tel::ClientDelegate> delegate;
            {
                // setDelegate writes under this same mutex. The block keeps the delegate seen
                // here, so a later change applies from the next push.
                std::lock_guard<std::mutex> lock(mutex);
                delegate = entry->delegate;
            }
            if (auto queue = entry->queue.lock()) {
                queue->async([delegate, slot, info] {
                    if (auto d = delegate.lock()) {
                        // Slots count from 0 in the scenario and from 1 in the subscription
                        // context.
                        d->cellMonitorUpdate(tel::SubscriptionContext{slot + 1}, info);
                    }
                });
            }
        }
    }
};

// Holds its queue strongly, so the weak queue in its entry stays valid for as long as the client
// exists.
class SimulatedClient final : public tel::Client {
public:
    SimulatedClient(std::shared_ptr<TelephonyCore> core, std::shared_ptr<platform::DispatchQueue> queue,
                    std::shared_ptr<TelephonyCore::ClientEntry> entry)
        : fCore(std::move(core)), fQueue(std::move(queue)), fEntry(std::move(entry)) {}

    void setDelegate(std::weak_ptr<tel::ClientDelegate> delegate) override {
        std::lock_guard<std::mutex> lock(fCore->mutex);
        fEntry->delegate = std::move(delegate);
    }
    // Reads the state at the time of the call and hands both outcomes to the completion through
    // the client's queue. A valid slot that is out of service is not an error here: it gets an
    // empty cell list.
    void copyCellInfo(const tel::SubscriptionContext &context, tel::CellInfoCompletion completion) override {
        const int slot = context.slot - 1;
        if (slot != 0 && slot != 1) {
            fQueue->async([completion] { completion(std::nullopt, tel::makeError(tel::kErrorNoSim, "no such slot")); });
            return;
        }
        platform::Value info = fCore->cellInfoAt(slot, scenarioNow(fCore->world));
        fQueue->async([completion, info] { completion(info, std::nullopt); });
    }
    // Needs no slot check, since a slot without entries has no code and gives the no-SIM error.
    tel::MccAnswer copyMobileCountryCode(const tel::SubscriptionContext &context) override {
        const auto s = fCore->slotAt(context.slot - 1, scenarioNow(fCore->world));
        return answer(s.current);
    }
    // Still answers after the slot has lost its code, and fails only if no entry up to now had
    // one.
    tel::MccAnswer copyLastKnownMobileCountryCode(const tel::SubscriptionContext &context) override {
        const auto s = fCore->slotAt(context.slot - 1, scenarioNow(fCore->world));
        return answer(s.lastKnown);
    }

private:
    static tel::MccAnswer answer(const std::optional<std::string> &mcc) {
        if (!mcc) {
            return {std::nullopt, tel::makeError(tel::kErrorNoSim, "no SIM")};
        }
        return {mcc, std::nullopt};
    }
    std::shared_ptr<TelephonyCore> fCore;
    std::shared_ptr<platform::DispatchQueue> fQueue;
    std::shared_ptr<TelephonyCore::ClientEntry> fEntry;
};

class SimulatedTelephony final : public tel::Service {
public:
    explicit SimulatedTelephony(std::shared_ptr<TelephonyCore> core) : fCore(std::move(core)) {}
    // The client and the core share the new entry, which is how a delegate set on the client
    // reaches push.
    std::shared_ptr<tel::Client> createClient(std::shared_ptr<platform::DispatchQueue> queue) override {
        auto entry = std::make_shared<TelephonyCore::ClientEntry>();
        entry->queue = queue;
        {
            std::lock_guard<std::mutex> lock(fCore->mutex);
            std::erase_if(fCore->clients, [](const auto &c) { return c->queue.expired(); });
            fCore->clients.push_back(entry);
        }
        return std::make_shared<SimulatedClient>(fCore, std::move(queue), std::move(entry));
    }
    std::shared_ptr<tel::ServerConnection> createServerConnection(const std::string &,
                                                                  std::shared_ptr<platform::DispatchQueue>) override {
        return tel::systemServerConnection();
    }

private:
    std::shared_ptr<TelephonyCore> fCore;
};

// ---- location ----

struct LocationCore;

// The core and its managers refer to each other weakly, so the caller's reference decides how long
// a manager lives. The mutex covers accuracy and updating; the other members are set in
// createManager before the manager is shared.
struct SimulatedManager final : loc::Manager {
    std::weak_ptr<LocationCore> core;
    std::weak_ptr<loc::ManagerDelegate> delegate;
    std::weak_ptr<platform::DispatchQueue> queue;
    std::mutex mutex;
    // Zero lies below the limit, so a manager whose accuracy was never set is active once it
    // updates.
    double accuracy = 0;
    bool updating = false;

    bool active() {
        std::lock_guard<std::mutex> lock(mutex);
        return updating && accuracy < kActiveAccuracyLimit;
    }
    // Does not test active(), so callers must do so first. A fix without an altitude is sent with
    // 0.
    void deliver(const LocationFix &f) {
        const auto q = queue.lock();
        if (!q) {
            return;
        }
        const loc::Fix fix{f.latitude, f.longitude, f.altitudeM.value_or(0.0), f.horizontalAccuracyM};
        q->async([d = delegate, fix] {
            if (auto delegate = d.lock()) {
                // The delegate receives a pointer to this local vector, valid only until its call
                // returns.
                const std::vector<loc::Fix> fixes{fix};
                delegate->didUpdateLocations(&fixes);
            }
        });
    }
    void setDesiredAccuracy(double metres) override {
        std::lock_guard<std::mutex> lock(mutex);
        accuracy = metres;
    }
    void startUpdatingLocation() override;
    // A fix that deliver has already queued may still arrive after this returns.
    void stopUpdatingLocation() override {
        std::lock_guard<std::mutex> lock(mutex);
        updating = false;
    }
};

struct LocationCore : std::enable_shared_from_this<LocationCore> {
    LocationSection section;
    std::weak_ptr<World> world;
    std::shared_ptr<platform::DispatchQueue> timeline =
        platform::DispatchQueue::create("com.quenta.ostrand.sim.location");
    std::mutex mutex;
    std::vector<std::weak_ptr<SimulatedManager>> managers;

    // The last fix at or before t wins, given time order; the result is empty while the first fix
    // still lies ahead.
    std::optional<LocationFix> latestAt(double t) const {
        std::optional<LocationFix> latest;
        for (const LocationFix &f : section.fixes) {
            if (f.time <= t) {
                latest = f;
            }
        }
        return latest;
    }
    // Each task sends its own copy of a fix, so unlike the telephony push it does not consult the
    // scenario clock.
    void scheduleFixes() {
        std::weak_ptr<LocationCore> weak = weak_from_this();
        for (const LocationFix &f : section.fixes) {
            timeline->after(after(f.time), [weak, f] {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                std::vector<std::shared_ptr<SimulatedManager>> targets;
                {
                    std::lock_guard<std::mutex> lock(self->mutex);
                    // The strong references keep the managers alive through the loop below, which
                    // runs without the core's mutex.
                    for (const auto &m : self->managers) {
                        if (auto manager = m.lock()) {
                            targets.push_back(std::move(manager));
                        }
                    }
                }
                for (const auto &m : targets) {
                    if (m->active()) {
                        m->deliver(f);
                    }
                }
            });
        }
    }
};

// Defined down here because it needs the complete LocationCore. The lock must end before active(),
// which takes the same non-recursive mutex.
void SimulatedManager::startUpdatingLocation() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        updating = true;
    }
    auto c = core.lock();
    if (!c || !active()) {
        return;
    }
    // Catches up on a fix whose time has passed, as the timeline sends each one only once.
    if (auto fix = c->latestAt(scenarioNow(c->world))) {
        deliver(*fix);
    }
}

class SimulatedLocation final : public loc::Service {
public:
    explicit SimulatedLocation(std::shared_ptr<LocationCore> core) : fCore(std::move(core)) {}
    std::shared_ptr<loc::Manager> createManager(const std::string &, std::weak_ptr<loc::ManagerDelegate> delegate,
                                                std::shared_ptr<platform::DispatchQueue> queue) override {
        auto manager = std::make_shared<SimulatedManager>();
        manager->core = fCore;
        manager->delegate = delegate;
        manager->queue = queue;
        {
            std::lock_guard<std::mutex> lock(fCore->mutex);
            std::erase_if(fCore->managers, [](const auto &m) { return m.expired(); });
            fCore->managers.push_back(manager);
        }
        // As the platform does, the verdict follows the manager's creation.
        queue->async([delegate, status = fCore->section.authorization] {
            if (auto d = delegate.lock()) {
                d->didChangeAuthorizationStatus(status);
            }
        });
        return manager;
    }

private:
    std::shared_ptr<LocationCore> fCore;
};

} // namespace

// The core must belong to a shared_ptr before scheduleUpdates, or weak_from_this would be empty
// and the tasks would do nothing. Section and world come first because an entry at time 0 may fall
// due at once.
std::shared_ptr<tel::Service> makeSimulatedTelephony(const TelephonySection &section, std::weak_ptr<World> world) {
    auto core = std::make_shared<TelephonyCore>();
    core->section = section;
    core->world = std::move(world);
    core->scheduleUpdates();
    return std::make_shared<SimulatedTelephony>(std::move(core));
}

// Needs the same order as the telephony maker: shared_ptr, section and world, then scheduling.
std::shared_ptr<loc::Service> makeSimulatedLocation(const LocationSection &section, std::weak_ptr<World> world) {
    auto core = std::make_shared<LocationCore>();
    core->section = section;
    core->world = std::move(world);
    core->scheduleFixes();
    return std::make_shared<SimulatedLocation>(std::move(core));
}

} // namespace sim
