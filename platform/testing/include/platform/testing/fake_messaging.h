// A messaging service for tests: it records what its clients send and who connected, and sends
// dictionaries to every connected client. Register it with messaging::registerService.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/messaging.h"

namespace platform::testing {

class FakeMessagingService : public messaging::Service {
public:
    void connected(const std::shared_ptr<messaging::Peer> &peer) override;
    void received(messaging::Peer &peer, const Dictionary &message) override;
    void disconnected(messaging::Peer &peer) override;

    std::vector<Dictionary> messages() const;
    // Waits until at least `count` messages arrived; false after the timeout.
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clear();
    void sendToAll(const Dictionary &message);
    size_t connectedCount() const;
    size_t connections() const; // every connection so far, reconnections included

private:
    mutable std::mutex fMutex;
    mutable std::condition_variable fChanged;
    std::vector<Dictionary> fMessages;
    std::vector<std::shared_ptr<messaging::Peer>> fPeers;
    size_t fConnections = 0;
};

} // namespace platform::testing
