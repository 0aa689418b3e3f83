/*
 * Records what peers send to a messaging service and can send to the connected ones. The callbacks
 * add and remove peers and append messages under one mutex, and a condition variable wakes tests
 * waiting for messages.
 */
#include "platform/testing/fake_messaging.h"

#include <algorithm>

namespace platform::testing {

void FakeMessagingService::connected(const std::shared_ptr<messaging::Peer> &peer) {
    std::lock_guard<std::mutex> lock(fMutex);
    fPeers.push_back(peer);
    // A running total that disconnects do not lower: after one peer connects, leaves and
    // reconnects, connections() is 2 and connectedCount() is 1.
    ++fConnections;
}

void FakeMessagingService::received(messaging::Peer &, const Dictionary &message) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fMessages.push_back(message);
    }
    fChanged.notify_all();
}

void FakeMessagingService::disconnected(messaging::Peer &peer) {
    std::lock_guard<std::mutex> lock(fMutex);
    // Matched by identifier, since the callback receives a reference and not the stored pointer.
    std::erase_if(fPeers, [&](const auto &p) { return p->identifier() == peer.identifier(); });
}

std::vector<Dictionary> FakeMessagingService::messages() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fMessages;
}

bool FakeMessagingService::waitForMessages(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(fMutex);
    // Counts messages stored since the last clear(), including those that arrived before the wait
    // began.
    return fChanged.wait_for(lock, timeout, [&] { return fMessages.size() >= count; });
}

void FakeMessagingService::clear() {
    std::lock_guard<std::mutex> lock(fMutex);
    fMessages.clear();
}

void FakeMessagingService::sendToAll(const Dictionary &message) {
    std::vector<std::shared_ptr<messaging::Peer>> peers;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Sending from a copy leaves the mutex free for callbacks and keeps peers alive if they
        // disconnect meanwhile.
        peers = fPeers;
    }
    for (const auto &peer : peers) {
        peer->send(message);
    }
}

size_t FakeMessagingService::connectedCount() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fPeers.size();
}

size_t FakeMessagingService::connections() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fConnections;
}

} // namespace platform::testing
