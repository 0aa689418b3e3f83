#include "platform/hid.h"

#include <algorithm>
#include <atomic>

#include "platform/log.h"
#include "platform/registry.h"

namespace platform::hid {

namespace {

struct Clients {
    std::mutex mutex;
    std::vector<std::weak_ptr<EventSystemClient>> clients;
};

Clients &clients() {
    static auto *instance = new Clients; // never destroyed: queues may still run at exit
    return *instance;
}

std::vector<std::shared_ptr<EventSystemClient>> liveClients() {
    Clients &c = clients();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::vector<std::shared_ptr<EventSystemClient>> live;
    std::erase_if(c.clients, [](const auto &weak) { return weak.expired(); });
    for (const auto &weak : c.clients) {
        if (auto client = weak.lock()) {
            live.push_back(std::move(client));
        }
    }
    return live;
}

} // namespace

EventSystemClient::EventSystemClient(Type type) : fType(type) {}

std::shared_ptr<EventSystemClient> EventSystemClient::create(Type type) {
    std::shared_ptr<EventSystemClient> client(new EventSystemClient(type));
    client->fSelf = client;
    Clients &c = clients();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.clients.push_back(client);
    return client;
}

EventSystemClient::~EventSystemClient() = default;

void EventSystemClient::setDispatchQueue(std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard<std::mutex> lock(fMutex);
    fQueue = std::move(queue);
}

void EventSystemClient::setMatching(Dictionary matching) {
    std::lock_guard<std::mutex> lock(fMutex);
    fMatching = std::move(matching);
}

void EventSystemClient::setEventHandler(EventHandler handler) {
    std::lock_guard<std::recursive_mutex> delivery(fDeliveryMutex);
    std::lock_guard<std::mutex> lock(fMutex);
    fEventHandler = std::move(handler);
}

void EventSystemClient::setResetHandler(Block handler) {
    std::lock_guard<std::mutex> lock(fMutex);
    fResetHandler = std::move(handler);
}

void EventSystemClient::setCancelHandler(Block handler) {
    std::lock_guard<std::mutex> lock(fMutex);
    fCancelHandler = std::move(handler);
}

void EventSystemClient::activate() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fQueue) {
        log::platformChannel().error("HID event system client activated without a dispatch queue");
        return;
    }
    fActive = true;
}

void EventSystemClient::cancel() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fActive) {
        return;
    }
    fActive = false;
    if (fQueue && fCancelHandler) {
        fQueue->async(fCancelHandler);
    }
}

bool EventSystemClient::isActive() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fActive;
}

bool EventSystemClient::selects(const Dictionary &properties) const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fActive && registry::propertiesMatch(properties, fMatching);
}

void EventSystemClient::deliver(const std::shared_ptr<ServiceClient> &service, const std::shared_ptr<Event> &event) {
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        queue = fQueue;
    }
    if (!queue) {
        return;
    }
    std::weak_ptr<EventSystemClient> weak = fSelf;
    queue->async([weak, service, event] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        std::lock_guard<std::recursive_mutex> delivery(self->fDeliveryMutex);
        EventHandler handler;
        {
            std::lock_guard<std::mutex> lock(self->fMutex);
            if (!self->fActive) {
                return; // cancelled after the event was posted
            }
            handler = self->fEventHandler;
        }
        if (handler) {
            handler(service.get(), event.get());
        }
    });
}

Service::Service(uint64_t registryID, Dictionary properties)
    : fRegistryID(registryID), fProperties(std::move(properties)) {}

std::shared_ptr<Service> Service::create(Dictionary properties) {
    static std::atomic<uint64_t> nextID{0x100000001ULL};
    return std::shared_ptr<Service>(new Service(nextID++, std::move(properties)));
}

void Service::dispatch(Event event) {
    auto shared = std::make_shared<Event>(std::move(event));
    auto serviceClient = std::make_shared<ServiceClient>(fRegistryID, fProperties);
    for (const auto &client : liveClients()) {
        if (client->selects(fProperties)) {
            client->deliver(serviceClient, shared);
        }
    }
}

size_t Service::matchedClientCount() const {
    size_t count = 0;
    for (const auto &client : liveClients()) {
        if (client->selects(fProperties)) {
            ++count;
        }
    }
    return count;
}

} // namespace platform::hid
