/*
 * Simulates a telephony service with per-slot cell data, country code lookups and pushed cell
 * updates. FakeTelephony hands out clients and server connections that share its State, so tests
 * configure the answers and read the call counts in one place, and clients can outlive the fake.
 * Cell info and pushed updates arrive asynchronously on the client's queue, while country code
 * queries answer directly. The mutex in State guards the shared data, including the delegates.
 */
#include "platform/testing/fake_telephony.h"

namespace platform::testing {

using namespace platform::telephony;

struct FakeTelephony::State {
    mutable std::mutex mutex;
    std::map<int, FakeTelephony::Slot> slots;
    std::map<std::string, IsoAnswer> iso;
    bool connectionFails = false;
    Counts counts;
    std::vector<std::string> names;
    // Records where pushed updates should go. Both pointers are weak, so the list keeps neither a
    // client's queue nor its delegate alive.
    struct ClientEntry {
        std::weak_ptr<platform::DispatchQueue> queue;
        std::weak_ptr<ClientDelegate> delegate;
    };
    std::vector<std::shared_ptr<ClientEntry>> clients;
};

namespace {

// Client whose answers come from the shared State. It shares its ClientEntry with the State's
// list, which is how a delegate set here becomes visible to pushCellMonitorUpdate().
class FakeClient final : public Client {
public:
    FakeClient(std::shared_ptr<FakeTelephony::State> state, std::shared_ptr<DispatchQueue> queue,
               std::shared_ptr<FakeTelephony::State::ClientEntry> entry)
        : fState(std::move(state)), fQueue(std::move(queue)), fEntry(std::move(entry)) {}

    void setDelegate(std::weak_ptr<ClientDelegate> delegate) override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        fEntry->delegate = std::move(delegate);
    }
    void copyCellInfo(const SubscriptionContext &context, CellInfoCompletion completion) override {
        std::optional<Value> info;
        std::optional<ErrorValue> error;
        {
            std::lock_guard<std::mutex> lock(fState->mutex);
            ++fState->counts.cellInfo[context.slot];
            // Indexing creates a default Slot for a number that was not configured, so such a
            // query gives that Slot's initial values. The reference is valid only under the lock,
            // hence the copies.
            const FakeTelephony::Slot &slot = fState->slots[context.slot];
            info = slot.cellInfo;
            error = slot.cellInfoError;
        }
        // Queued after the lock is released, so the completion may query the client again without
        // deadlocking.
        fQueue->async([completion, info, error] { completion(info, error); });
    }
    MccAnswer copyMobileCountryCode(const SubscriptionContext &context) override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        // Current and last known lookups have separate counters, so a test can tell whether the
        // fallback was used.
        ++fState->counts.current[context.slot];
        return fState->slots[context.slot].current;
    }
    MccAnswer copyLastKnownMobileCountryCode(const SubscriptionContext &context) override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        ++fState->counts.lastKnown[context.slot];
        return fState->slots[context.slot].lastKnown;
    }

private:
    std::shared_ptr<FakeTelephony::State> fState;
    std::shared_ptr<DispatchQueue> fQueue;
    std::shared_ptr<FakeTelephony::State::ClientEntry> fEntry;
};

class FakeConnection final : public ServerConnection {
public:
    explicit FakeConnection(std::shared_ptr<FakeTelephony::State> state) : fState(std::move(state)) {}
    IsoAnswer copyIsoForMcc(const std::string &mcc) override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        ++fState->counts.iso[mcc];
        auto it = fState->iso.find(mcc);
        // An unconfigured country code gives zero in both numeric fields and an empty string, and
        // the lookup is still counted.
        return it != fState->iso.end() ? it->second : IsoAnswer{0, 0, std::string()};
    }

private:
    std::shared_ptr<FakeTelephony::State> fState;
};

} // namespace

FakeTelephony::FakeTelephony() : fState(std::make_shared<State>()) {}

std::shared_ptr<FakeTelephony> FakeTelephony::install() {
    auto fake = std::make_shared<FakeTelephony>();
    // The service registry receives the same object the test gets back, so later changes by the
    // test affect the installed service.
    setService(fake);
    return fake;
}

FakeTelephony::~FakeTelephony() = default;

std::shared_ptr<Client> FakeTelephony::createClient(std::shared_ptr<DispatchQueue> queue) {
    auto entry = std::make_shared<State::ClientEntry>();
    // Must happen before queue is moved into the client below, otherwise the entry would refer to
    // an empty pointer and get no updates.
    entry->queue = queue;
    {
        std::lock_guard<std::mutex> lock(fState->mutex);
        fState->clients.push_back(entry);
    }
    return std::make_shared<FakeClient>(fState, std::move(queue), std::move(entry));
}

std::shared_ptr<ServerConnection> FakeTelephony::createServerConnection(const std::string &clientName,
                                                                        std::shared_ptr<DispatchQueue>) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    // The name is recorded even when the connection is set to fail, so connectionNames() lists
    // attempts.
    fState->names.push_back(clientName);
    return fState->connectionFails ? nullptr : std::make_shared<FakeConnection>(fState);
}

void FakeTelephony::setSlot(int slot, Slot state) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    // Replaces the whole slot, so parts that the new value leaves at their defaults do not keep
    // earlier settings.
    fState->slots[slot] = std::move(state);
}

void FakeTelephony::setIso(const std::string &mcc, IsoAnswer answer) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->iso[mcc] = std::move(answer);
}

void FakeTelephony::setConnectionFails(bool fails) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->connectionFails = fails;
}

void FakeTelephony::pushCellMonitorUpdate(int slot, const Value &info) {
    std::vector<std::shared_ptr<State::ClientEntry>> clients;
    {
        std::lock_guard<std::mutex> lock(fState->mutex);
        // Works on a copy of the list so that fState->mutex is not held while blocks are queued.
        // The shared entries stay valid even if clients are added meanwhile.
        clients = fState->clients;
    }
    for (const auto &entry : clients) {
        auto queue = entry->queue.lock();
        // Entries are not removed from the list, so one whose queue is gone is skipped here.
        if (!queue) {
            continue;
        }
        std::weak_ptr<ClientDelegate> delegate;
        {
            std::lock_guard<std::mutex> lock(fState->mutex);
            // Locked again because setDelegate() may write this pointer from another thread. The
            // delegate is chosen at push time, so changing it later does not redirect an update
            // already queued.
            delegate = entry->delegate;
        }
        queue->async([delegate, slot, info] {
            // The delegate may have been destroyed while the block waited, in which case the
            // update is dropped.
            if (auto d = delegate.lock()) {
                d->cellMonitorUpdate(SubscriptionContext{slot}, info);
            }
        });
    }
}

FakeTelephony::Counts FakeTelephony::counts() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->counts;
}

std::vector<std::string> FakeTelephony::connectionNames() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->names;
}

Value servingCell(std::optional<int64_t> mcc, const char *rat) {
    Dictionary cell{{kCellTypeKey, Value(kCellTypeServing)}, {kCellRatKey, Value(rat)}};
    // An absent country code leaves the key out altogether, so parsers can be tested against a
    // cell that lacks it.
    if (mcc) {
        cell.emplace(kCellMccKey, Value(*mcc));
    }
    return Value(std::move(cell));
}

// Wraps the cells in the dictionary layout used for cell info, so servingCell() results can be
// combined and passed to setSlot() or pushCellMonitorUpdate().
Value cellInfo(Array cells) { return Value(Dictionary{{kCellsKey, Value(std::move(cells))}}); }

} // namespace platform::testing
