// Motion samples, measurement batches, service stops and queries from arbitrary bytes into the
// sensor-fusion manager: a few peers and tickets, up to three hypotheses a cycle, any values.
// After every step the manager keeps its own rules: a set exactly while its peer has tickets,
// at most 500 samples in strictly increasing time, and every fused solution with its tickets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "LumoSensorFusionManager.h"
#include "platform/log.h"

namespace {

using LumoSensorFusion::IMUData;
using LumoSensorFusion::RangeAndAoaMeasurement;
using LumoSensorFusion::SensorFusionSolution;

class Input {
public:
    Input(const uint8_t *data, size_t size) : fData(data), fSize(size) {}
    bool empty() const { return fPos >= fSize; }
    template <class T> T take() {
        uint8_t bytes[sizeof(T)] = {};
        for (size_t i = 0; i < sizeof(T) && fPos < fSize; ++i) {
            bytes[i] = fData[fPos++];
        }
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
    bool flag() { return (take<uint8_t>() & 1) != 0; }
    // Mostly a small number (steps of 1/32 within +-4), sometimes any double.
    double small() { return take<uint8_t>() < 230 ? static_cast<int8_t>(take<uint8_t>()) / 32.0 : take<double>(); }
    // Mostly one of the usual values, sometimes anything.
    uint64_t pick(std::initializer_list<uint64_t> usual) {
        const uint8_t b = take<uint8_t>();
        return b < 240 ? usual.begin()[b % usual.size()] : take<uint64_t>();
    }

private:
    const uint8_t *fData;
    size_t fSize;
    size_t fPos = 0;
};

uint16_t ticket(Input &in) { return static_cast<uint16_t>(in.pick({1, 2, 3})); }

std::vector<double> zones(Input &in) {
    switch (in.take<uint8_t>() % 4) {
    case 0:
        return {};
    case 1: {
        std::vector<double> p(6);
        for (double &v : p) {
            v = in.take<uint8_t>() / 255.0;
        }
        return p;
    }
    case 2:
        return std::vector<double>(in.take<uint8_t>() % 6, 0.95);
    default: {
        std::vector<double> p(in.take<uint8_t>() % 9);
        for (double &v : p) {
            v = in.small();
        }
        return p;
    }
    }
}

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

void checkRules(const LumoSensorFusionManager &m) {
    for (const auto &[target, set] : m.estimatorArrayMap) {
        const auto tickets = m.targetServiceMap.find(target);
        check(tickets != m.targetServiceMap.end() && !tickets->second.empty());
        // A track outlives its last assignment by at most five cycles of at most three new tracks.
        check(set.targets.size() <= 30);
    }
    for (const auto &[target, tickets] : m.targetServiceMap) {
        check(m.estimatorArrayMap.count(target) == 1 && !tickets.empty());
    }
    const IMUHistory &h = m.fIMUHistory;
    check(h.size() <= LumoSensorFusionManager::kHistoryCapacity);
    for (size_t i = 1; i < h.size(); ++i) {
        check(h.timeBuffer[i] > h.timeBuffer[i - 1]);
    }
    check(m.estimatorMap.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setThreshold(platform::log::Level::Fault); // every refusal logs a line
    Input in(data, size);
    LumoSensorFusionManager manager(static_cast<int>(in.take<uint8_t>() % 6), {});
    double now = 1.0;
    for (int step = 0; step < 400 && !in.empty(); ++step) {
        switch (in.take<uint8_t>() % 4) {
        case 0: {
            now += in.flag() ? 0.02 : in.small();
            const double a = in.small(), r = 0.25 * in.small();
            IMUData sample({a, 0, 0}, {0.25 * in.small(), r, 0.25 * in.small()}, {1, 0, 0, 0}, now);
            if (in.flag()) {
                sample.setQuaternion({in.small(), in.small(), in.small(), in.small()});
            }
            (void)manager.addIMUdata(sample);
            break;
        }
        case 1: {
            const uint64_t target = in.pick({0xA1, 0xB2});
            const std::vector<double> p = zones(in);
            std::vector<RangeAndAoaMeasurement> batch(in.take<uint8_t>() % 4);
            for (RangeAndAoaMeasurement &m : batch) {
                m.targetId = in.take<uint8_t>() < 240 ? target : in.pick({0xA1, 0xB2, 0xC3});
                m.time = now + 0.05 * in.small();
                m.range = 2 + in.small();
                m.elevation = 0.4 * in.small();
                m.azimuth = 0.4 * in.small();
                const bool usual = in.flag();
                m.rangeSigma = usual ? 0.1 : in.small();
                m.elevationSigma = usual ? 0.05 : in.small();
                m.azimuthSigma = usual ? 0.05 : in.small();
                m.zoneProbabilities = p;
            }
            (void)manager.addLumoMeasurementsToTrackingTargetSet(batch, ticket(in));
            break;
        }
        case 2:
            manager.removeService(ticket(in));
            break;
        default: {
            SensorFusionSolution s;
            (void)manager.getSolutionFromTrackingTargetSet(in.pick({0xA1, 0xB2}), s);
            for (const SensorFusionSolution &all : manager.getAllSolutionsFromTrackingTargetSets()) {
                check(!all.ticketIds.empty());
            }
            (void)manager.getTrackingTargetStates(in.pick({0xA1, 0xB2}));
            break;
        }
        }
        checkRules(manager);
    }
    return 0;
}
