/*
 * Runs the manager against a simulated device and adds up the squared errors of its solutions. The
 * client object stores states and solutions under a mutex as the callbacks deliver them, while the
 * calling thread copies the world's truth into a map ordered by host time. The manager has to be
 * connected, probed and ready before the request is registered, and registration yields the ticket
 * that starting and stopping need. Records are compared only after ranging has stopped and the
 * last truth has been collected.
 */
#include "manager_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "GVRangingDaemonStack.h"
#include "GVRangingManager.h"
#include "sim/device.h"

namespace accuracy {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadyTimeout = 60s;
constexpr uint64_t kReadyState = 2;
// A record belongs to the latest cycle measured before it, when that cycle is this recent.
constexpr double kLatestCycleWithinS = 0.1;

class RecordingClient : public GVRangingClientProtocol {
public:
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const platform::ErrorValue &) override {}
    void rangingServiceDidUpdateState(uint64_t state) override {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fState = state;
        }
        // Notified after the lock is released, so the woken waiter does not run straight into a
        // held mutex.
        fChanged.notify_all();
    }
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &s) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fRecords.insert(fRecords.end(), s.begin(), s.end());
    }

    bool waitUntilReady() {
        std::unique_lock<std::mutex> lock(fMutex);
        // The predicate is tested before sleeping, so a ready state that came before this call is
        // not missed, and spurious wakeups are ignored. False means the timeout passed first.
        return fChanged.wait_for(lock, kReadyTimeout, [this] { return fState == kReadyState; });
    }
    std::vector<GVLumoSolution> records() {
        std::lock_guard<std::mutex> lock(fMutex);
        // Returns a copy made under the lock, so the caller can walk it while callbacks may still
        // append.
        return fRecords;
    }

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    uint64_t fState = 0;
    std::vector<GVLumoSolution> fRecords;
};

lumo::LumoServiceRequest peerToPeerRequest(uint64_t mac) {
    lumo::LumoDeviceDescriptor peer;
    peer.type = 1;
    std::array<uint8_t, 8> address{};
    for (size_t i = 0; i < address.size(); ++i) {
        // Lowest byte first: a mac of 0x0102 gives address[0] = 0x02 and address[1] = 0x01.
        address[i] = static_cast<uint8_t>(mac >> (8 * i));
    }
    peer.lumo_mac_address = address;
    lumo::LumoServiceRequest request = lumo::defaultPeerToPeerInitiatorRequest(peer);
    request.computation_preference = lumo::serviceattributes::MeasurementType::RawAndSensorFusion;
    request.range_enable_params.rf_channel = 1; // channel 9
    return request;
}

double wrapDegrees(double d) {
    // Brings an angle into [-180, 180). fmod keeps the sign of its first operand, hence the
    // correction below: 350 gives 170 and then -10, while -190 gives -10, then 350, then 170.
    d = std::fmod(d + 180.0, 360.0);
    return (d < 0 ? d + 360.0 : d) - 180.0;
}

// The truth of the latest cycle measured at or before `hostAbs`, when recent enough.
const sim::TruthRecord *cycleBefore(const std::map<double, sim::TruthRecord> &truth, double hostAbs) {
    // upper_bound finds the first cycle strictly later than the record, so the one before it is
    // the latest at or before. An empty map also ends in the null return. The result points into
    // the map.
    auto after = truth.upper_bound(hostAbs);
    if (after == truth.begin()) {
        return nullptr;
    }
    const sim::TruthRecord &t = std::prev(after)->second;
    // A cycle at 12.00 s serves a record at 12.05 s but not one at 12.15 s.
    return hostAbs - t.hostAbsoluteTime <= kLatestCycleWithinS ? &t : nullptr;
}

} // namespace

ManagerErrors measureThroughTheManager(double seconds) {
    std::shared_ptr<sim::Device> device = sim::Device::start();
    // at() throws if the scenario has no peers.
    const uint64_t peer = device->world()->scenario().peers.at(0).mac;
    auto manager = std::make_unique<GVRangingManager>(GVRangingDaemonStackFactory());
    auto client = std::make_shared<RecordingClient>();
    auto adapter = std::make_shared<GVRangingManagerClient>(client);
    manager->connect(adapter);
    manager->probe(adapter);
    if (!client->waitUntilReady()) {
        throw std::runtime_error("the ranging stack never became ready");
    }
    const lumo::LumoServiceRequest request = peerToPeerRequest(peer);
    const auto ticket = manager->registerForService(adapter, request);
    if (!ticket) {
        throw std::runtime_error("the peer-to-peer request was refused");
    }
    lumo::LumoStartRangingOptions start;
    start.peer = request.peer;
    start.start_time_base = 1;
    if (!manager->startUserTriggeredRanging(adapter, *ticket, start)) {
        throw std::runtime_error("ranging did not start");
    }

    // The world keeps a bounded history: collect it as it grows.
    std::map<double, sim::TruthRecord> truth;
    uint64_t sequence = 0;
    const auto collect = [&] {
        for (const sim::TruthRecord &t : device->world()->truthSince(sequence)) {
            // Advanced for other peers' records too, so the next call does not start again from
            // them.
            sequence = t.sequence;
            if (t.mac == peer) {
                truth.insert_or_assign(t.hostAbsoluteTime, t);
            }
        }
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The end is checked between sleeps, so the run can last about half a second longer than
        // asked.
        std::this_thread::sleep_for(500ms);
        collect();
    }
    manager->stopRanging(adapter, *ticket);
    manager->unregisterForService(adapter, *ticket);
    // Picks up the cycles measured since the last poll, which the final records may need.
    collect();

    ManagerErrors e;
    e.seconds = seconds;
    for (const GVLumoSolution &r : client->records()) {
        const bool raw = r.variant == GVLumoSolutionNotSensorFused;
        // A fused record carries the cycle's RSSI only when the cycle's measurement brought it.
        if (!raw && !r.soiRssiValid) {
            continue;
        }
        // Counted before matching, so the gap between records and matched shows how many had no
        // recent cycle.
        ++(raw ? e.rawRecords : e.fusedRecords);
        const sim::TruthRecord *t = cycleBefore(truth, r.hostAbsTime_sec);
        if (t == nullptr) {
            continue;
        }
        if (raw) {
            ++e.rawMatched;
            e.rawRange += std::pow(r.range_m - t->rangeM, 2);
        } else {
            ++e.fusedMatched;
            e.fusedRange += std::pow(r.range_m - t->rangeM, 2);
            // Azimuth is a circle: 179 against -179 differs by 358, which wraps to -2 and adds 4
            // instead of 128164.
            e.fusedAzimuth += std::pow(wrapDegrees(r.az_deg - t->azimuthDeg), 2);
            e.fusedElevation += std::pow(r.el_deg - t->elevationDeg, 2);
        }
    }
    manager->disconnect(adapter);
    // The manager goes before the simulated device it ranges on, the same order in which the
    // locals unwind after a throw.
    manager.reset();
    device.reset();
    return e;
}

} // namespace accuracy
