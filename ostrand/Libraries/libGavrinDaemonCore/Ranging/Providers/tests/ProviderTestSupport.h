// What the providers' tests share: a consumer of the proxies' events that keeps each one, and a
// measurement consumer that keeps the motion samples, with bounded waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "ProxyObjects/LumoMeasurementConsumer.h"
#include "ProxyObjects/ProxyObjectConsumerBase.h"

namespace providertests {

// Collects values delivered on one thread so that a test on another can wait for them and read
// them. Every access to the vector takes the mutex, and readers get a copy, so a test can walk the
// result while more values arrive.
template <class T> class Recorded {
public:
    void add(const T &value) {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fValues.push_back(value);
        }
        fChanged.notify_all();
    }
    std::vector<T> values() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fValues;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fValues.size();
    }
    // True as soon as at least count values are held, at once if they already are; false on
    // timeout. The count is the total since the last clear, not the number of new arrivals: with
    // two values held, waitFor(3) waits for one more.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock<std::mutex> lock(fMutex);
        return fChanged.wait_for(lock, timeout, [&] { return fValues.size() >= count; });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(fMutex);
        fValues.clear();
    }

private:
    // Mutable because the const readers and waitFor must lock and wait.
    mutable std::mutex fMutex;
    mutable std::condition_variable fChanged;
    std::vector<T> fValues;
};

// Keeps Bluetooth and coexistence events in separate recorders; the other kinds are dropped, so a
// test cannot wait for them here.
class RecordingConsumer : public lumo::proxyobjects::ProxyObjectConsumerBase {
public:
    void handleEvent(const lumo::AOPLumoEvent &) override {}
    void handleEvent(const lumo::LumoBluetoothEvent &event) override { bluetooth.add(event); }
    void handleEvent(const lumo::LumoCoexEvent &event) override { coex.add(event); }
    void handleEvent(const lumo::LumoSecureElementEvent &) override {}
    void handleEvent(const lumo::RegulatoryEvent &) override {}
    void handleEvent(const lumo::LumoPeerMessage &) override {}

    Recorded<lumo::LumoBluetoothEvent> bluetooth;
    Recorded<lumo::LumoCoexEvent> coex;
};

class MotionConsumer : public lumo::LumoMeasurementConsumer {
public:
    void ingestMeasurement(const lumo::LumoRawMeasurement &) override {}
    void ingestMeasurement(const lumo::LumoDeviceMotion &motion) override { motions.add(motion); }
    Recorded<lumo::LumoDeviceMotion> motions;
};

} // namespace providertests
