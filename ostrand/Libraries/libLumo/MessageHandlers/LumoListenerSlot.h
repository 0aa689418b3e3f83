// The one listener a handler may hold, and the posting of its calls to the worker queue.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "DispatchQueue.h"
#include "LumoLogging.h"

namespace Lumo {

// Refuses, with an error log, while a live listener is held; an expired one is replaced.
template <class Listener>
bool setListenerOnce(std::mutex &mutex, std::weak_ptr<Listener> &slot, std::weak_ptr<Listener> incoming,
                     const char *setterName) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!slot.expired()) {
        logError("%s - Listener already set, ignoring coming listener", setterName);
        return false;
    }
    slot = std::move(incoming);
    return true;
}

// The task keeps the listener alive until it has run.
template <class Listener, class Record>
void postToListener(DispatchQueue *queue, std::shared_ptr<Listener> listener,
                    void (Listener::*operation)(const Record &), std::type_identity_t<Record> record) {
    if (queue == nullptr) {
        return;
    }
    queue->post([listener = std::move(listener), operation, record = std::move(record)] {
        // A listener's exception must not reach the worker thread.
        try {
            ((*listener).*operation)(record);
        } catch (const std::exception &e) {
            logError("listener failed: %s", e.what());
        }
    });
}

} // namespace Lumo
