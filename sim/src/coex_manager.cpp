/*
 * Plays a timeline of messages to the clients of a messaging service and records what they send
 * back. start queues one timed callback per entry; a callback keeps its message in fLatest and
 * sends it to the connected peers, and a client that registers later is answered from fLatest.
 * fMutex guards the peers, the received messages, fLatest and the run number fGeneration, while
 * fRegistrationMutex guards the registration. The manager must be owned by a shared_ptr, since
 * timed callbacks and the registry's forwarder reach it through weak pointers.
 */
#include "sim/coex_manager.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/log.h"

namespace sim {

namespace {

const platform::log::Channel &channel() {
    static const auto *instance = new platform::log::Channel("com.quenta.ostrand.sim", "coex"); // never destroyed
    return *instance;
}

constexpr int64_t kRegisterMessage = 1;

} // namespace

// What the registry holds: the manager's calls, for as long as the manager lives.
class CoexManager::Forwarder final : public platform::messaging::Service {
public:
    explicit Forwarder(std::weak_ptr<CoexManager> manager) : fManager(std::move(manager)) {}
    void connected(const std::shared_ptr<platform::messaging::Peer> &peer) override {
        if (auto m = fManager.lock()) {
            m->connected(peer);
        }
    }
    void received(platform::messaging::Peer &peer, const platform::Dictionary &message) override {
        if (auto m = fManager.lock()) {
            m->received(peer, message);
        }
    }
    void disconnected(platform::messaging::Peer &peer) override {
        if (auto m = fManager.lock()) {
            m->disconnected(peer);
        }
    }

private:
    // A strong pointer here would let the registry keep the manager alive, and the destructor,
    // which withdraws the service, would not run.
    const std::weak_ptr<CoexManager> fManager;
};

// Registration follows construction because weak_from_this yields nothing until a shared_ptr owns
// the object.
std::shared_ptr<CoexManager> CoexManager::create(std::vector<CoexEntry> timeline) {
    std::shared_ptr<CoexManager> manager(new CoexManager(std::move(timeline)));
    if (!manager->reappear()) {
        throw std::runtime_error(std::string("simulated coexistence manager: ") + kServiceName + " is taken");
    }
    return manager;
}

CoexManager::CoexManager(std::vector<CoexEntry> timeline)
    : fTimeline(std::move(timeline)), fQueue(platform::DispatchQueue::create("com.quenta.ostrand.sim.coex")) {}

CoexManager::~CoexManager() {
    stop();
    withdraw();
}

platform::Dictionary CoexManager::messageOf(const CoexEntry &entry) {
    platform::Dictionary message{{"kMessageId", platform::Value(entry.message)}};
    if (!entry.fields.empty()) {
        message["kMessageArgs"] = platform::Value(entry.fields);
    }
    return message;
}

// Starting again replaces the run in progress: with fGeneration at 4 the new run gets 5, and
// callbacks still carrying 4 give up in sendEntry.
void CoexManager::start() {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        generation = ++fGeneration;
        // A client that registers before the new run's first entry must not be answered from the
        // old run.
        fLatest.reset();
    }
    std::weak_ptr<CoexManager> weak = weak_from_this();
    // Delays count from this call, not from the previous entry, so times 1.5 and 2 fire half a
    // second apart.
    for (size_t i = 0; i < fTimeline.size(); ++i) {
        const auto delay =
            std::chrono::duration_cast<platform::Nanoseconds>(std::chrono::duration<double>(fTimeline[i].time));
        fQueue->after(delay, [weak, i, generation] {
            if (auto self = weak.lock()) {
                self->sendEntry(i, generation);
            }
        });
    }
}

void CoexManager::stop() {
    std::lock_guard<std::mutex> lock(fMutex);
    ++fGeneration;
}

void CoexManager::sendEntry(size_t index, uint64_t generation) {
    const platform::Dictionary message = messageOf(fTimeline[index]);
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // The check and the write to fLatest share one lock, so stop or a new start cannot slip in
        // between and leave an old message there.
        if (generation != fGeneration) {
            return;
        }
        fLatest = message;
    }
    channel().info("sending message %lld of the timeline", static_cast<long long>(fTimeline[index].message));
    sendToClients(message);
}

void CoexManager::sendToClients(const platform::Dictionary &message) {
    std::vector<std::shared_ptr<platform::messaging::Peer>> peers;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Sending from a copy leaves fMutex free for connected, disconnected and received during
        // the sends.
        peers = fPeers;
    }
    for (const auto &peer : peers) {
        peer->send(message);
    }
}

std::vector<platform::Dictionary> CoexManager::receivedMessages() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fReceived;
}

bool CoexManager::waitForReceived(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(fMutex);
    // Counts what has arrived since the last clearReceived, even before this call, so the wait may
    // end at once.
    return fChanged.wait_for(lock, timeout, [&] { return fReceived.size() >= count; });
}

void CoexManager::clearReceived() {
    std::lock_guard<std::mutex> lock(fMutex);
    fReceived.clear();
}

void CoexManager::restart() {
    channel().notice("restarting");
    std::lock_guard<std::mutex> lock(fRegistrationMutex);
    fRegistration.interruptClients();
}

void CoexManager::withdraw() {
    std::lock_guard<std::mutex> lock(fRegistrationMutex);
    if (fRegistration.isRegistered()) {
        channel().notice("withdrawing");
    }
    fRegistration = platform::messaging::ServiceRegistration();
}

bool CoexManager::reappear() {
    std::lock_guard<std::mutex> lock(fRegistrationMutex);
    if (!fRegistration.isRegistered()) {
        fRegistration =
            platform::messaging::registerService(kServiceName, std::make_shared<Forwarder>(weak_from_this()));
    }
    return fRegistration.isRegistered();
}

void CoexManager::connected(const std::shared_ptr<platform::messaging::Peer> &peer) {
    std::lock_guard<std::mutex> lock(fMutex);
    fPeers.push_back(peer);
}

void CoexManager::received(platform::messaging::Peer &peer, const platform::Dictionary &message) {
    std::optional<platform::Dictionary> answer;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fReceived.push_back(message);
        const auto it = message.find("kMessageId");
        if (it != message.end() && it->second.int64Value() == kRegisterMessage) {
            // Still empty if this run has sent nothing yet, and then the client gets no answer.
            answer = fLatest;
        }
    }
    fChanged.notify_all();
    if (answer) {
        peer.send(*answer);
    }
}

void CoexManager::disconnected(platform::messaging::Peer &peer) {
    std::lock_guard<std::mutex> lock(fMutex);
    std::erase_if(fPeers, [&](const auto &p) { return p->identifier() == peer.identifier(); });
}

} // namespace sim
