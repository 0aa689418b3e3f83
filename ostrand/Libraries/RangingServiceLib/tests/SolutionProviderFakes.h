// Fakes of the solution provider's neighbours: an engine that turns each range result into a
// measurement set chosen by the test, a sensor-fusion manager with scripted answers, and a
// calculator whose loads succeed or fail on request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "SolutionProvider/LumoSolutionProvider.h"
#include "SolutionProvider/LumoSolutionProviderDefaultFactory.h"

namespace lumo::testing {

// Waits (bounded) until the predicate holds; all state of the fakes changes under one mutex.
class Signal {
public:
    // f runs with the mutex held and the mutex isn't recursive, so f must not call change() or
    // waitFor(). The notification comes after the unlock, so a woken waiter can take the mutex
    // straight away.
    template <class F> void change(F f) {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            f();
        }
        fCondition.notify_all();
    }
    // The predicate runs under the mutex, so it can read the fakes' fields directly. It is checked
    // before waiting, so a change made earlier isn't missed. Returns false if it still doesn't
    // hold at the timeout.
    template <class P> bool waitFor(P predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(fMutex);
        return fCondition.wait_for(lock, timeout, predicate);
    }
    std::mutex &mutex() { return fMutex; }

private:
    std::mutex fMutex;
    std::condition_variable fCondition;
};

// Answers each load from a flag and appends the step to the trail before answering, so failed
// attempts show too. If the file load fails and the built-in one is tried next, the trail reads
// "file;builtin;".
struct FakeCalculator : AoaHypothesesCalculatorInterface {
    bool fileLoads = true;
    bool builtInLoads = true;
    bool calculates = true;
    std::string *trail = nullptr; // what happened, in order

    void note(const char *what) {
        if (trail) {
            *trail += what;
        }
    }
    bool initWithFile() override {
        note("file;");
        return fileLoads;
    }
    bool initWithBuiltInLUTs() override {
        note("builtin;");
        return builtInLoads;
    }
    bool calculateReverseLUTs(const LumoCalFileParser &) override {
        note("calculate;");
        return calculates;
    }
    std::vector<AoaAnglePair> getAoaHypotheses(uint8_t, double, double) override { return {}; }
    int deviceType() const override { return 0; }
    const ReverseLUT *reverseLUTs(size_t) const override { return nullptr; }
};

// Stands in for the measurement engine and keeps what it is given. The signal has no null check,
// so it must be set before the first event; FakeFactory does this.
struct FakeEngine : LumoMeasurementEngineInterface {
    std::function<void(const LumoMeasurementSet &)> callback;
    Signal *signal = nullptr;
    // Turns a range result into the set the engine reports; none reports nothing.
    std::function<std::optional<LumoMeasurementSet>(const RangeResult &)> makeSet;
    bool throwOnRangeResult = false;
    // While valid, an AoA CIR event holds the solution queue until it is ready.
    std::shared_future<void> holdOnAOACIRDataEvent;

    MeasurementEngineDefaults defaults;
    std::vector<RangeResult> rangeResults;
    std::vector<RangeTimestampEvent> timestampEvents;
    // Raised only once an event is through, after any hold, so a test can wait on it to know the
    // event has been handled.
    int aoaEvents = 0;
    std::vector<uint16_t> clearedTickets;
    int calculatorsInstalled = 0;
    std::string calculatorTrail;

    void setEngineDefaults(const MeasurementEngineDefaults &d) override { defaults = d; }
    void addRangeResult(const RangeResult &result) override {
        // Throws before recording, so a failing result never appears in rangeResults.
        if (throwOnRangeResult) {
            throw std::runtime_error("engine failure");
        }
        // Recorded before the callback runs, and the mutex is free again by then, so the callback
        // may use the signal itself.
        signal->change([&] { rangeResults.push_back(result); });
        if (makeSet) {
            // The callback runs on the calling thread, before addRangeResult returns. An empty set
            // means no report.
            if (auto set = makeSet(result)) {
                callback(*set);
            }
        }
    }
    void addRangeTimestampEvent(const RangeTimestampEvent &event) override {
        signal->change([&] { timestampEvents.push_back(event); });
    }
    void addAOACIRDataEvent(const AOACIRDataEvent &) override {
        std::shared_future<void> hold;
        {
            std::lock_guard<std::mutex> lock(signal->mutex());
            // Takes the future and leaves an empty one behind, so a hold stops one event and later
            // ones pass.
            hold = std::exchange(holdOnAOACIRDataEvent, {});
        }
        // An empty future must not be waited on. The wait happens outside the mutex; otherwise a
        // test would block in waitFor() while the event is held.
        if (hold.valid()) {
            hold.wait();
        }
        signal->change([&] { ++aoaEvents; });
    }
    void addTOACIRDataEvent(const TOACIRDataEvent &) override {}
    void addRangeResultDebugEvent(const RangeResultDebugEvent &) override {}
    void clearState(uint16_t ticket) override {
        signal->change([&] { clearedTickets.push_back(ticket); });
    }
    void setAoaHypothesesCalculator(std::unique_ptr<AoaHypothesesCalculatorInterface> calculator) override {
        signal->change([&] {
            ++calculatorsInstalled;
            // Copies the trail as it stands at the moment of installing; the calculator itself is
            // destroyed when the call ends. The cast requires a FakeCalculator whose trail is set,
            // which is what FakeFactory makes.
            calculatorTrail = *static_cast<FakeCalculator *>(calculator.get())->trail;
        });
    }
};

// Gives scripted answers from plain fields. Motion samples and removed tickets are recorded
// through the signal; measurements are accepted or refused but not kept.
struct FakeSensorFusion : LumoSensorFusionManagerInterface {
    Signal *signal = nullptr;
    bool acceptsMeasurements = true;
    bool acceptsMotion = true;
    std::optional<LumoSensorFusion::SensorFusionSolution> solution; // for getSolutionFromTrackingTargetSet
    std::vector<LumoSensorFusion::SensorFusionSolution> allSolutions;
    std::vector<uint16_t> removedTickets;
    int imuSamples = 0;

    bool addIMUdata(const LumoSensorFusion::IMUData &) override {
        // Counted even when acceptsMotion is false, so a test can see that a refused sample did
        // arrive.
        signal->change([&] { ++imuSamples; });
        return acceptsMotion;
    }
    bool addLumoMeasurementsToTrackingTargetSet(const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &,
                                                uint16_t) override {
        return acceptsMeasurements;
    }
    bool getSolutionFromTrackingTargetSet(uint64_t, LumoSensorFusion::SensorFusionSolution &out) override {
        // Without a scripted solution, out is left untouched.
        if (!solution) {
            return false;
        }
        out = *solution;
        return true;
    }
    std::optional<std::vector<LumoSensorFusion::TrackingTargetState>> getTrackingTargetStates(uint64_t) override {
        return std::nullopt;
    }
    std::vector<LumoSensorFusion::SensorFusionSolution> getAllSolutionsFromTrackingTargetSets() override {
        return allSolutions;
    }
    bool getEKFStateAndCovariance(uint64_t, LumoSensorFusion::EKFStateAndCovariance &) override { return false; }
    void removeService(uint16_t ticket) override {
        signal->change([&] { removedTickets.push_back(ticket); });
    }
    // One measurement per hypothesis.
    std::vector<LumoSensorFusion::RangeAndAoaMeasurement> toRangeAndAoaMeasurements(const LumoMeasurementSet &set,
                                                                                    double time) override {
        std::vector<LumoSensorFusion::RangeAndAoaMeasurement> out;
        // A set with no hypotheses gives an empty list. Two hypotheses give two entries with the
        // same target and time, differing in azimuth; the other fields keep their defaults.
        for (const auto &h : set.rangeResult.rangeResultEvent.aoaHypotheses) {
            LumoSensorFusion::RangeAndAoaMeasurement m;
            m.targetId = set.rangeResult.macAddress;
            m.time = time;
            m.azimuth = h.azimuthDeg;
            out.push_back(m);
        }
        return out;
    }
};

// Hands out the fakes and keeps pointers to them; the provider owns what it was handed.
struct FakeFactory : LumoSolutionProviderFactory {
    // The fakes hold a plain pointer to this signal, so the factory must outlive the provider that
    // owns them.
    Signal signal;
    // Null until the provider asks for an engine, and valid only while the provider keeps it. A
    // second request would make this point to the newer one.
    FakeEngine *engine = nullptr;
    FakeSensorFusion *fusion = nullptr;
    // Applied to each calculator made.
    std::function<void(FakeCalculator &)> configureCalculator;
    // Each string is allocated separately, so its address stays valid when the vector grows. The
    // factory owns the trails, so they can be read after a calculator is gone.
    std::vector<std::unique_ptr<std::string>> trails;
    std::function<std::optional<LumoMeasurementSet>(const RangeResult &)> makeSet;

    std::unique_ptr<LumoMeasurementEngineInterface>
    makeMeasurementEngine(std::function<void(const LumoMeasurementSet &)> callback, int) override {
        auto e = std::make_unique<FakeEngine>();
        e->callback = std::move(callback);
        e->signal = &signal;
        // Looks up the factory's makeSet at each call, so a test can set or replace it after the
        // engine was made. With none set, no result is reported.
        e->makeSet = [this](const RangeResult &r) { return makeSet ? makeSet(r) : std::nullopt; };
        engine = e.get();
        return e;
    }
    std::unique_ptr<LumoSensorFusionManagerInterface>
    makeSensorFusionManager(int, const LumoSensorFusion::SensorLeverArms &) override {
        auto f = std::make_unique<FakeSensorFusion>();
        f->signal = &signal;
        fusion = f.get();
        return f;
    }
    std::unique_ptr<AoaHypothesesCalculatorInterface> makeAoaHypothesesCalculator(int) override {
        auto c = std::make_unique<FakeCalculator>();
        // Held to the end of the function, so configureCalculator must not use the signal. The
        // trail is attached before it runs.
        std::lock_guard<std::mutex> lock(signal.mutex());
        trails.push_back(std::make_unique<std::string>());
        c->trail = trails.back().get();
        if (configureCalculator) {
            configureCalculator(*c);
        }
        return c;
    }
};

// The production engine and calculator, with a fake sensor-fusion manager on the factory's signal.
struct ProductionFactoryWithFakeFusion : LumoSolutionProviderDefaultFactory {
    // Must outlive the provider, since the fusion fake keeps a pointer to it.
    Signal signal;
    std::unique_ptr<LumoSensorFusionManagerInterface>
    makeSensorFusionManager(int, const LumoSensorFusion::SensorLeverArms &) override {
        // No pointer to the fake is kept, so it runs on its defaults: it accepts all input and has
        // no solution to give.
        auto fusion = std::make_unique<FakeSensorFusion>();
        fusion->signal = &signal;
        return fusion;
    }
};

} // namespace lumo::testing
