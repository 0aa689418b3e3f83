// Shared pieces of the recorders: the replaceable process-wide instance and a bounded history.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <deque>

namespace platform::detail {

template <class Interface, class Default> class ServiceSlot {
public:
    std::shared_ptr<Interface> get() {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fService) {
            fService = std::make_shared<Default>();
        }
        return fService;
    }
    void set(std::shared_ptr<Interface> service) {
        std::lock_guard<std::mutex> lock(fMutex);
        fService = std::move(service);
    }

private:
    std::mutex fMutex;
    std::shared_ptr<Interface> fService;
};

// The one slot of each interface in the process.
template <class Interface, class Default> ServiceSlot<Interface, Default> &serviceSlot() {
    static auto *slot = new ServiceSlot<Interface, Default>; // outlives statics that call at exit
    return *slot;
}

// The default recorders run in the daemon for its whole life, so they keep only the latest
// entries.
inline constexpr size_t kHistoryLimit = 1024;

template <class T> void pushBounded(std::deque<T> &history, T entry) {
    if (history.size() >= kHistoryLimit) {
        history.pop_front();
    }
    history.push_back(std::move(entry));
}

} // namespace platform::detail
