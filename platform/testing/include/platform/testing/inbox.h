// What another thread hands a test, with bounded waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace platform::testing {

template <class T> class Inbox {
public:
    static constexpr std::chrono::seconds kBound{10};

    void add(T value) {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fItems.push_back(std::move(value));
        }
        fChanged.notify_all();
    }
    // The items once there are `count` of them, or once the bound passed.
    std::vector<T> waitFor(size_t count) const {
        return waitUntil([count](const std::vector<T> &items) { return items.size() >= count; });
    }
    // The items once they satisfy `done`, or once the bound passed.
    std::vector<T> waitUntil(const std::function<bool(const std::vector<T> &)> &done) const {
        std::unique_lock<std::mutex> lock(fMutex);
        fChanged.wait_for(lock, kBound, [&] { return done(fItems); });
        return fItems;
    }
    std::vector<T> items() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fItems;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(fMutex);
        fItems.clear();
    }

private:
    mutable std::mutex fMutex;
    mutable std::condition_variable fChanged;
    std::vector<T> fItems;
};

} // namespace platform::testing
