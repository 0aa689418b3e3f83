// Test side of the driver: finds the "lumo" service as the daemon does, takes its driver and
// records every callback, with waits that give up after a generous bound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/lumo_driver.h"
#include "platform/registry.h"

namespace sim::testing {

// Connects a test to the driver through the registry and turns its callbacks, which run on a
// dispatch queue, into lists the test can wait on. connect() looks up the service, creates the
// plug-in and registers four static callbacks with the harness as context; each goes through
// record(), which appends under the mutex and then wakes waitFor(). command() takes the direct
// path instead: it calls the driver and hands back the reply bytes. It dereferences the driver, so
// connect() must have succeeded first. The five seconds here bound waitFor(), so a missing
// callback ends in a false result and not in a hang.
inline constexpr auto kGenerous = std::chrono::seconds(5);

class DriverHarness {
public:
    // Holds its own copy of the payload, so it stays readable after the callback has returned. A
    // null payload is kept as an empty vector.
    struct Error {
        uint32_t code;
        std::vector<uint8_t> payload;
    };

    DriverHarness() : fQueue(platform::DispatchQueue::create("sim.test.LumoQueue")) {}
    // The driver keeps the queue alive, and a callback already running holds the driver: drop
    // it, then let that callback end, before the records it writes go.
    ~DriverHarness() {
        driver.reset();
        drain();
    }
    // The driver holds this object's address as its callback context, so the object must stay
    // where it is.
    DriverHarness(const DriverHarness &) = delete;
    DriverHarness &operator=(const DriverHarness &) = delete;

    // False when the service or its driver is missing.
    bool connect() {
        auto service = platform::registry::getMatchingService(platform::registry::nameMatching("lumo"));
        if (!service) {
            return false;
        }
        std::shared_ptr<platform::registry::DriverEntry> child;
        std::shared_ptr<platform::registry::DriverPlugIn> plugIn;
        // The test stops at the first failure, so child is dereferenced only after firstChild()
        // has returned 0.
        if (service->firstChild(child) != 0 || child->createPlugIn(platform::kLumoDriverPlugInType, plugIn) != 0) {
            return false;
        }
        driver = plugIn->queryInterface(platform::kLumoDriverInterfaceID);
        if (!driver) {
            return false;
        }
        driver->setDispatchQueue(fQueue);
        driver->registerEventCallback(&DriverHarness::onEvent, this);
        driver->registerCrashCallback(&DriverHarness::onCrash, this);
        driver->registerFirmwareStateCallback(&DriverHarness::onState, this);
        driver->registerErrorReportCallback(&DriverHarness::onError, this);
        return true;
    }

    // The reply to one command, or empty when the driver refused it (status in `status`).
    std::vector<uint8_t> command(const std::vector<uint8_t> &bytes, int32_t *status = nullptr) {
        // Offers the driver 112 bytes and later cuts the vector to the length it reports, so a
        // 68-byte reply comes back as exactly 68 bytes.
        std::vector<uint8_t> reply(112, 0);
        uint64_t length = 0;
        const int32_t result = driver->performCommand(bytes.data(), bytes.size(), reply.data(), reply.size(), &length);
        // Stored before the failure return, since the empty vector alone can't tell a refusal from
        // an empty reply.
        if (status != nullptr) {
            *status = result;
        }
        if (result != 0) {
            return {};
        }
        reply.resize(length);
        return reply;
    }

    // The list must be one of this harness's own, because record() guards and signals those alone.
    // Entries already there satisfy the wait at once. The caller must not hold the mutex.
    template <class T> bool waitFor(const std::vector<T> &list, size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return fChanged.wait_for(lock, kGenerous, [&] { return list.size() >= count; });
    }
    template <class T> std::vector<T> copy(const std::vector<T> &list) {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    // Everything posted so far has run.
    void drain() {
        fQueue->sync([] {});
    }
    const std::shared_ptr<platform::DispatchQueue> &queue() const { return fQueue; }

    std::shared_ptr<platform::LumoDriver> driver;
    // Lets a test read the lists in place while callbacks may still come. waitFor() and copy()
    // lock it themselves, and it is not recursive.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> events;
    std::vector<std::vector<uint8_t>> crashes;
    std::vector<uint32_t> states;
    std::vector<Error> errors;

private:
    template <class F> static void record(void *context, F &&add) {
        auto *self = static_cast<DriverHarness *>(context);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            add(*self);
        }
        // Notifies after the lock is released, so a woken waiter doesn't run straight into a held
        // mutex.
        self->fChanged.notify_all();
    }
    static void onEvent(void *context, const uint8_t *bytes, size_t count) {
        record(context, [&](DriverHarness &h) { h.events.emplace_back(bytes, bytes + count); });
    }
    static void onCrash(void *context, const uint8_t *descriptor) {
        record(context, [&](DriverHarness &h) {
            // The callback gets no length, so the fixed descriptor size decides how much is
            // copied.
            h.crashes.emplace_back(descriptor, descriptor + platform::LumoDriver::kCrashlogDescriptorSize);
        });
    }
    static void onState(void *context, uint32_t state) {
        record(context, [&](DriverHarness &h) { h.states.push_back(state); });
    }
    static void onError(void *context, uint32_t code, const void *payload, size_t size) {
        record(context, [&](DriverHarness &h) {
            const auto *p = static_cast<const uint8_t *>(payload);
            h.errors.push_back({code, p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + size)});
        });
    }

    std::shared_ptr<platform::DispatchQueue> fQueue;
    std::condition_variable fChanged;
};

// memcpy allows any alignment and keeps the host's byte order. There is no bounds check: offset +
// 4 must lie within the vector.
inline uint32_t u32(const std::vector<uint8_t> &b, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}
inline uint16_t u16(const std::vector<uint8_t> &b, size_t offset) {
    uint16_t v = 0;
    std::memcpy(&v, b.data() + offset, 2);
    return v;
}
inline uint64_t u64(const std::vector<uint8_t> &b, size_t offset) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + offset, 8);
    return v;
}

} // namespace sim::testing
