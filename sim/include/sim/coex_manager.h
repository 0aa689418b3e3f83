// The simulated wireless coexistence manager: the messaging service "com.quenta.Dunvar". It
// records every dictionary its clients send, sends each message of the scenario's "coex"
// timeline to every connected client at its time, and answers a client's registration (message
// 1) with the timeline's latest message so far, as a manager reports its current state. Tests can
// make it restart (its clients are interrupted) or withdraw (its clients become invalid) and
// come back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch.h"
#include "platform/messaging.h"
#include "sim/scenario.h"

namespace sim {

class CoexManager : public std::enable_shared_from_this<CoexManager> {
public:
    static constexpr const char *kServiceName = "com.quenta.Dunvar";

    // Registered under kServiceName until withdrawn or destroyed; throws std::runtime_error when
    // the name is taken.
    static std::shared_ptr<CoexManager> create(std::vector<CoexEntry> timeline);
    ~CoexManager();
    CoexManager(const CoexManager &) = delete;
    CoexManager &operator=(const CoexManager &) = delete;

    // Timeline time 0 is now.
    void start();
    // Messages not sent yet are dropped.
    void stop();

    // Every dictionary received so far, in order.
    std::vector<platform::Dictionary> receivedMessages() const;
    bool waitForReceived(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clearReceived();

    // Sends a dictionary to every connected client now.
    void sendToClients(const platform::Dictionary &message);

    void restart();
    void withdraw();
    // False when another service took the name meanwhile.
    bool reappear();

    // The timeline's dictionary of an entry: "kMessageId", and "kMessageArgs" when it has fields.
    static platform::Dictionary messageOf(const CoexEntry &entry);

private:
    class Forwarder;
    explicit CoexManager(std::vector<CoexEntry> timeline);
    void connected(const std::shared_ptr<platform::messaging::Peer> &peer);
    void received(platform::messaging::Peer &peer, const platform::Dictionary &message);
    void disconnected(platform::messaging::Peer &peer);
    void sendEntry(size_t index, uint64_t generation);

    const std::vector<CoexEntry> fTimeline;
    const std::shared_ptr<platform::DispatchQueue> fQueue;

    // Taken around the registration only: the registry calls the manager back under it.
    std::mutex fRegistrationMutex;
    platform::messaging::ServiceRegistration fRegistration;

    mutable std::mutex fMutex;
    mutable std::condition_variable fChanged;
    std::vector<std::shared_ptr<platform::messaging::Peer>> fPeers;
    std::vector<platform::Dictionary> fReceived;
    std::optional<platform::Dictionary> fLatest;
    uint64_t fGeneration = 0;
};

} // namespace sim
