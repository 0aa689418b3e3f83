/*
 * Runs the whole engine from incoming events to the delivered measurement set. A test adds CIR
 * data and timestamp events or a range result, and the engine calls back with a set once the cycle
 * is complete; the fixture collects these sets and the log. Engine defaults, a fake angle
 * calculator and a fake classifier switch the optional steps on, so their effect can be seen in
 * the set. CIR data is added before the event that completes its cycle, and the tests read the
 * collected sets right after that event, so delivery has to happen within the call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestEvents.h"
#include "LumoConversions.h"
#include "LumoMeasurementEngine.h"
#include "platform/log.h"

namespace {

using lumo::AoaAnglePair;
using lumo::LumoMeasurementEngine;
using lumo::LumoMeasurementSet;
using lumo::MeasurementEngineDefaults;
using namespace lumo::testing;
using platform::log::Level;

// Keeps the arguments of one lookup in the order the interface passes them, elevation before
// azimuth, so that a swap of the two angles is noticed.
struct CalculatorCall {
    uint8_t channel;
    double elevationPdoa, azimuthPdoa;
};

// Returns a fixed list of angle pairs instead of searching tables. An empty list is what the
// engine takes to mean that the tables are not ready.
struct FakeCalculator : lumo::AoaHypothesesCalculatorInterface {
    std::vector<AoaAnglePair> answer;
    // Not owned. It points to a vector in the test, which must exist for as long as lookups run;
    // null means that nothing is recorded.
    std::vector<CalculatorCall> *calls = nullptr;

    bool initWithFile() override { return true; }
    bool initWithBuiltInLUTs() override { return true; }
    bool calculateReverseLUTs(const LumoCalFileParser &) override { return true; }
    std::vector<AoaAnglePair> getAoaHypotheses(uint8_t channel, double el, double az) override {
        if (calls) {
            calls->push_back({channel, el, az});
        }
        return answer;
    }
    int deviceType() const override { return 0; }
    const lumo::ReverseLUT *reverseLUTs(size_t) const override { return nullptr; }
};

// Gives a fixed answer and remembers its input. Clearing ready or the answer plays the two ways in
// which a classifier can fail to deliver probabilities.
struct FakeClassifier : lumo::FieldOfViewClassifierInterface {
    bool ready = true;
    std::optional<std::vector<double>> answer = std::vector<double>{0.5, 0.1, 0.1, 0.1, 0.1, 0.1, 0.0};
    // Mutable because classify is const in the interface but has to store what it was given.
    mutable std::vector<std::vector<std::complex<double>>> lastSamples;

    bool initialized() const override { return ready; }
    std::optional<std::vector<double>> classify(const std::vector<std::vector<std::complex<double>>> &samples, double a,
                                                double b) const override {
        EXPECT_EQ(a, 0.0);
        EXPECT_EQ(b, 0.0);
        lastSamples = samples;
        return answer;
    }
};

// Collects whatever the engine delivers. The engine is declared last, so it is destroyed first,
// and its callback, which writes to sets, cannot outlive that vector.
class EngineTest : public ::testing::Test {
protected:
    // Replaces the engine with a new one, which drops its stored slots, range histories, defaults
    // and calculator. A test that builds again has to set the defaults again. The collected sets
    // and the log are not cleared.
    void build(std::unique_ptr<lumo::FieldOfViewClassifierInterface> classifier = nullptr) {
        engine = std::make_unique<LumoMeasurementEngine>([this](const LumoMeasurementSet &s) { sets.push_back(s); },
                                                         std::move(classifier));
    }
    EngineTest() { build(); }

    platform::log::CaptureSink log;
    std::vector<LumoMeasurementSet> sets;
    std::unique_ptr<LumoMeasurementEngine> engine;
};

// With empty defaults neither the table lookup nor the phase checks run, and the chip's two
// hypotheses go through with their angles unchanged. Confidences are full, so the uncertainty
// depends on the raw metric alone: 0.6 * 350 + 10 = 220 degrees, as in the log line below.
TEST_F(EngineTest, DefaultsKeepTheChipsHypotheses) {
    engine->setEngineDefaults({});
    RangeFields f;
    f.rawUncertainties = {0.2, 0.6};
    engine->addRangeResult(rangeResult(1, f));
    ASSERT_EQ(sets.size(), 1u);
    const LumoMeasurementSet &s = sets[0];
    const Lumo::RangeResultEvent &e = s.rangeResult.rangeResultEvent;
    EXPECT_EQ(e.rangeMeters, 0.5);
    EXPECT_EQ(*e.fieldOfViewConfidence, 1.0);
    EXPECT_DOUBLE_EQ(*e.rangeUncMeters, 0.1);
    ASSERT_EQ(e.aoaHypotheses.size(), 2u);
    EXPECT_EQ(e.aoaHypotheses[0].azimuthDeg, 10);
    EXPECT_EQ(e.aoaHypotheses[1].azimuthDeg, 30);
    for (const auto &h : e.aoaHypotheses) {
        EXPECT_NEAR(*h.measEngAzimuthUncertaintyDegrees, h.rawUncertaintyMetric * 350 + 10, 1e-4);
        EXPECT_NEAR(*h.measEngElevationUncertaintyDegrees, h.rawUncertaintyMetric * 350 + 10, 1e-4);
    }
    EXPECT_TRUE(s.okForSensorFusion);
    EXPECT_TRUE(s.okToPublishToClient);
    EXPECT_TRUE(e.aoaHypotheses.size() == 2 && s.rangeResult.zoneProbabilities.empty());
    // The steps log when they run, so the absence of their lines shows they were skipped and did
    // not merely leave the values as they were.
    EXPECT_FALSE(log.contains("LumoMeasurementEngine::checkPDOA"));
    EXPECT_FALSE(log.contains("calculateAoAHypotheses"));
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::handleReceivedLumoMeasurements: hypothesis 2 uncertainties: "
                             "rangeM 0.100 azDeg 220.000 elDeg 220.000 fovConf 1.000"));
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::handleReceivedLumoMeasurements: okForSensorFusion_checkCIRs 1"));
    EXPECT_TRUE(
        log.contains("LumoMeasurementEngine::handleReceivedLumoMeasurements: checkPDOAFpsnr okForSensorFusion 1"));
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::handleReceivedLumoMeasurements: okToPublishToClient 1"));
}

TEST_F(EngineTest, MEChecksLowerConfidencesFromThePDOAs) {
    // The first default turns on the table lookup, the second the phase checks. Here only the
    // checks run, and an azimuth phase of 135 halves both the azimuth and the field of view
    // confidence, giving 0.5 * 350 + 10 = 185 degrees.
    engine->setEngineDefaults({false, true});
    RangeFields f;
    f.azimuthPdoa = 135;
    f.elevationPdoa = 0;
    f.rawUncertainties = {0};
    engine->addRangeResult(rangeResult(1, f));
    ASSERT_EQ(sets.size(), 1u);
    const Lumo::RangeResultEvent &e = sets[0].rangeResult.rangeResultEvent;
    EXPECT_DOUBLE_EQ(*e.fieldOfViewConfidence, 0.5);
    EXPECT_NEAR(*e.aoaHypotheses[0].measEngAzimuthUncertaintyDegrees, 185, 1e-9);
    EXPECT_NEAR(*e.aoaHypotheses[0].measEngElevationUncertaintyDegrees, 10, 1e-9);
}

// The chip's hypotheses are kept unless the lookup really yields something. Three rows fail in
// different ways, by no calculator, an empty answer or a missing phase angle, and each must fall
// back to the chip's values and still deliver a set.
TEST_F(EngineTest, ReverseTableHypothesesReplaceTheChipsWhenThereAreAny) {
    struct Case {
        const char *what;
        bool installCalculator;
        std::vector<AoaAnglePair> answer;
        bool withPdoa;
        const char *line;
        bool replaced;
    } cases[] = {
        {"no calculator", false, {}, true, "calculateAoAHypotheses: no AoaHypothesesCalculator", false},
        {"tables not ready", true, {}, true, "Reverse LUT in ostrand is not ready, use Lumo AoA instead", false},
        {"no PDOA", true, {{60, 20}}, false, "calculateAoAHypotheses: invalid PDOA", false},
        {"answer", true, {{60, 20}, {90, -45}}, true, "Lumo AoA Hypothesis 1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new engine for each row, because a calculator installed by an earlier one would
        // otherwise stay in place.
        build();
        sets.clear();
        log.clear();
        engine->setEngineDefaults({true, false});
        std::vector<CalculatorCall> calls;
        if (c.installCalculator) {
            auto calculator = std::make_unique<FakeCalculator>();
            calculator->answer = c.answer;
            // The vector lives in this loop pass, and the lookups that write to it end before the
            // pass does.
            calculator->calls = &calls;
            engine->setAoaHypothesesCalculator(std::move(calculator));
        }
        RangeFields f;
        f.channel = 0;
        if (!c.withPdoa) {
            // One missing angle is enough to skip the lookup, although the calculator has an
            // answer ready.
            f.elevationPdoa.reset();
        }
        engine->addRangeResult(rangeResult(1, f));
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_TRUE(log.contains(c.line));
        const auto &hypotheses = sets[0].rangeResult.rangeResultEvent.aoaHypotheses;
        if (!c.replaced) {
            ASSERT_EQ(hypotheses.size(), 2u);
            EXPECT_EQ(hypotheses[0].azimuthDeg, 10);
            EXPECT_EQ(hypotheses[0].rawUncertaintyMetric, 0.2);
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].channel, 0);
        // These are the default phase angles of RangeFields. They differ in size and sign, so
        // passing them in the wrong order would show.
        EXPECT_EQ(calls[0].elevationPdoa, -30);
        EXPECT_EQ(calls[0].azimuthPdoa, 20);
        ASSERT_EQ(hypotheses.size(), c.answer.size());
        for (size_t i = 0; i < hypotheses.size(); ++i) {
            double az, el;
            sphericalToAzEl(az, el, c.answer[i].phiDeg, c.answer[i].thetaDeg);
            EXPECT_DOUBLE_EQ(hypotheses[i].azimuthDeg, az);
            EXPECT_DOUBLE_EQ(hypotheses[i].elevationDeg, el);
            // Hypotheses from the tables have no quality figure of their own and get a raw metric
            // of 0, which gives the smallest uncertainty, 10 degrees.
            EXPECT_EQ(hypotheses[i].rawUncertaintyMetric, 0.0);
            EXPECT_NEAR(*hypotheses[i].measEngAzimuthUncertaintyDegrees, 10, 1e-9);
        }
        // 0.6 is the metric of the chip's second hypothesis. It can only come from the chip, as
        // the new ones have 0, so the replaced values are still logged.
        EXPECT_TRUE(log.contains("    raw_uncertainty_metric = 0.600000"));
        // The pair {90, -45} converts to azimuth 45 and elevation 90. This line counts hypotheses
        // from 0, unlike the uncertainty lines, which count from 1.
        EXPECT_TRUE(
            log.contains("LumoMeasurementEngine::aoa hypothesis 1: azimuth = 45.00 deg, elevation = 90.00 deg"));
    }
}

// A calculator replaced from another thread is never destroyed under a lookup.
TEST_F(EngineTest, CalculatorReplacedWhileCyclesRun) {
    engine->setEngineDefaults({true, false});
    std::atomic<bool> done{false};
    // Installs new calculators as fast as it can until told to stop, so that replacements fall in
    // the middle of lookups. These fakes have no calls vector, as recording from here would add
    // shared state of the test's own.
    std::thread installer([&] {
        while (!done) {
            auto calculator = std::make_unique<FakeCalculator>();
            calculator->answer = {{60, 20}};
            engine->setAoaHypothesesCalculator(std::move(calculator));
        }
    });
    // A new cycle index each time makes every result a cycle of its own. Cycles that run before
    // the first calculator is installed keep the chip's hypotheses and still give a set, so the
    // total is 200 either way.
    for (uint16_t cycle = 0; cycle < 200; ++cycle) {
        RangeFields f;
        f.cycle = cycle;
        engine->addRangeResult(rangeResult(1, f));
    }
    done = true;
    // Joined before the test ends, since the thread uses the engine and the local flag by
    // reference.
    installer.join();
    EXPECT_EQ(sets.size(), 200u);
}

// Failed checks mark a set but do not hold it back. The phase angle is out of range, the index and
// SNR spreads are too wide, and the CIR has nothing at taps 3 and 4, yet the set arrives with
// okForSensorFusion false. Publishing is decided separately and stays allowed.
TEST_F(EngineTest, SetComesWhenEveryCheckFails) {
    engine->setEngineDefaults({false, true});
    RangeFields f;
    f.azimuthPdoa = 181;
    f.fpIdxH = 200;
    f.snrV = 170;
    engine->addAOACIRDataEvent(aoaCir(1, 1, 1000, taps({1, 1, 1, 0, 0, 1, 1, 1})));
    engine->addRangeResult(rangeResult(1, f));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_FALSE(sets[0].okForSensorFusion);
    EXPECT_TRUE(sets[0].okToPublishToClient);
    EXPECT_TRUE(sets[0].aoaCirDataEvent);
    EXPECT_EQ(*sets[0].rangeResult.rangeResultEvent.fieldOfViewConfidence, 0.0);
    EXPECT_TRUE(log.contains("okForSensorFusion_checkCIRs 0"));

    // The PDOA verdict alone passing is logged against the CIR verdict.
    sets.clear();
    RangeFields g;
    // Only the index spread is bad here, and the first path SNRs are good. Both verdicts have to
    // pass for sensor fusion, so the set is still marked as not usable for it.
    g.fpIdxH = 200;
    engine->addRangeResult(rangeResult(1, g));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_FALSE(sets[0].okForSensorFusion);
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::handleReceivedLumoMeasurements: okForSensorFusion==1 while "
                             "okForSensorFusion_checkCIRs==0"));
}

TEST_F(EngineTest, CyclesThatGiveNoSet) {
    RangeFields f;
    // Without a channel the cycle is dropped with an error before a set is made.
    f.channel.reset();
    engine->addRangeResult(rangeResult(1, f));
    EXPECT_TRUE(log.contains(Level::Error, "LumoMeasurementEngine::handleReceivedLumoMeasurements: rfChannel "
                                           "unavailable, ignoring measurement set"));
    // One timestamp event is no cycle; a pair with no range is one that fails.
    engine->addRangeTimestampEvent(localEvent(2, {}));
    EXPECT_TRUE(sets.empty());
    LocalReportFields zero;
    zero.rtt = 0;
    zero.tat = 0;
    // A cycle index of its own keeps this pair apart from the lone event above, which belongs to
    // cycle 1. The pair is complete, but its zero times give NaN and so no range result.
    zero.cycle = 2;
    engine->addRangeTimestampEvent(localEvent(2, zero));
    engine->addRangeTimestampEvent(remoteEvent(2, 2, 0, 0));
    EXPECT_TRUE(
        log.contains(Level::Error, "LumoMeasurementEngine::handleReceivedLumoMeasurements: getRangeResult failed"));
    EXPECT_TRUE(sets.empty());
}

// Two timestamp events take the place of a range result, and the second one completes the cycle.
// The CIR is stamped one tick after the anchor, 5001 against 5000, and must still be matched to
// it.
TEST_F(EngineTest, TimestampCycleGivesAMeasurementEngineResult) {
    LocalReportFields f;
    f.anchorTicks = 5000;
    engine->addAOACIRDataEvent(aoaCir(3, 1, 5001));
    engine->addRangeTimestampEvent(localEvent(3, f));
    engine->addRangeTimestampEvent(remoteEvent(3, 1));
    ASSERT_EQ(sets.size(), 1u);
    const lumo::RangeResult &r = sets[0].rangeResult;
    EXPECT_EQ(r.source(), lumo::RangeResultSource::MeasurementEngine);
    EXPECT_NEAR(r.rangeResultEvent.rangeMeters, 0.150196, 5e-7);
    EXPECT_TRUE(sets[0].aoaCirDataEvent);
    EXPECT_TRUE(sets[0].okToPublishToClient);
    // Results made from timestamps leave the outlier check off, so nothing is added to the range
    // history.
    EXPECT_FALSE(log.contains("addRangeMeasurement for ticket"));
}

// Nine ranges of 1.0 m fill the history, and the tenth decides. An offset of exactly 1 m from the
// median may be published, so 2.0 and 0.0 pass, while 2.1 and -0.1 are 1.1 away and do not. The
// set is delivered in both cases with only its flag changed.
TEST_F(EngineTest, RangeOutlierHistoryDecidesPublishing) {
    struct Case {
        double lastRange;
        bool ok;
    } cases[] = {{2.0, true}, {2.1, false}, {0.0, true}, {-0.1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lastRange);
        // The rows share one engine, so the ticket's history has to be emptied for the next nine
        // results to count as the first ones.
        engine->clearState(1);
        sets.clear();
        log.clear();
        RangeFields f;
        f.outlierCheck = true;
        for (int i = 0; i < 10; ++i) {
            f.cycle = static_cast<uint16_t>(i);
            // Steps of 0.1 s keep all ten results within the history's three seconds and their
            // times rising.
            f.hostAbs = 100.0 + 0.1 * i;
            f.rangeMeters = i < 9 ? 1.0 : c.lastRange;
            engine->addRangeResult(rangeResult(1, f));
        }
        ASSERT_EQ(sets.size(), 10u);
        for (int i = 0; i < 9; ++i) {
            EXPECT_TRUE(sets[i].okToPublishToClient);
        }
        EXPECT_EQ(sets[9].okToPublishToClient, c.ok);
        // The first nine results have too few predecessors for a median. They are published
        // without a comparison, and the line is logged once for each.
        EXPECT_EQ(log.count("LumoMeasurementEngine::handleReceivedLumoMeasurements: no rangeOffsetFromMedian"), 9u);
        EXPECT_TRUE(
            log.contains("LumoMeasurementEngine::handleReceivedLumoMeasurements: addRangeMeasurement for ticket 1 mac "
                         "0xb1b2b3b4b5b6b7b8"));
        EXPECT_EQ(log.contains("exceeds max 1.000 - not okToPublishToClient"), !c.ok);
    }
    // Another ticket's history is its own, and clearState starts the ticket afresh.
    log.clear();
    engine->clearState(1);
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::clearState: erasing slot with mac addr b1b2b3b4b5b6b7b8"));
    sets.clear();
    RangeFields f;
    f.outlierCheck = true;
    // 50 m is far from the earlier ranges, but the first result after a clear has no median to be
    // compared with and is published.
    f.rangeMeters = 50;
    f.hostAbs = 200;
    engine->addRangeResult(rangeResult(1, f));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(sets[0].okToPublishToClient);
}

// The uncertainty is the 0.1 m of full confidence plus the 0.3 m the range was moved. The clamp
// therefore has to come after the step that sets the uncertainty from the confidences, or the
// addition would be lost.
TEST_F(EngineTest, NegativeRangeIsClampedInTheSet) {
    RangeFields f;
    f.rangeMeters = -0.8;
    engine->addRangeResult(rangeResult(1, f));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].rangeResult.rangeResultEvent.rangeMeters, -0.5);
    EXPECT_NEAR(*sets[0].rangeResult.rangeResultEvent.rangeUncMeters, 0.4, 1e-12);
}

// Probabilities are written only when a classifier is present and initialized, the cycle has an
// AoA CIR, and classify returns a value. Each of the later rows takes away one of these, and the
// set must then arrive with an empty list instead of failing.
TEST_F(EngineTest, ClassifierWritesZoneProbabilities) {
    struct Case {
        const char *what;
        bool withClassifier, ready, withCir, answers;
        bool written;
    } cases[] = {
        {"classified", true, true, true, true, true},        {"no classifier", false, true, true, true, false},
        {"not initialised", true, false, true, true, false}, {"no AoA CIR", true, true, false, true, false},
        {"no answer", true, true, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeClassifier *classifier = nullptr;
        if (c.withClassifier) {
            auto owned = std::make_unique<FakeClassifier>();
            owned->ready = c.ready;
            if (!c.answers) {
                owned->answer.reset();
            }
            // Taken before ownership moves to the engine, to look at the recorded samples later.
            // It is valid until the next build, and it is used only in rows where a classifier was
            // installed.
            classifier = owned.get();
            build(std::move(owned));
        } else {
            build();
        }
        sets.clear();
        log.clear();
        if (c.withCir) {
            engine->addAOACIRDataEvent(aoaCir(1, 4, 1000));
        }
        RangeFields f;
        // Has to equal the cycle given to the CIR above, so that the two events end up in the same
        // set.
        f.cycle = 4;
        engine->addRangeResult(rangeResult(1, f));
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].rangeResult.zoneProbabilities.size(), c.written ? 7u : 0u);
        if (c.written) {
            EXPECT_EQ(classifier->lastSamples.size(), 3u);
            // The fake returns seven values, and the expected text covers the first six of them.
            EXPECT_TRUE(log.contains("LumoMeasurementEngine::handleReceivedLumoMeasurements cycle index 4, neural "
                                     "network output is 0.500, 0.100, 0.100, 0.100, 0.100, 0.100"));
        }
    }
}

// The local event waits for its remote partner. Once the ticket is cleared, the matching remote
// event finds nothing to pair with, so no set may come. The two log lines show that the call is
// passed on to the aggregator, which has to forget its slots too.
TEST_F(EngineTest, ClearStateForgetsTheTicketsSlots) {
    engine->addRangeTimestampEvent(localEvent(1, {}));
    engine->clearState(1);
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::clearState: ticketId 1"));
    EXPECT_TRUE(log.contains("LumoMeasurementAggregator::clearState: ticketId 1"));
    engine->addRangeTimestampEvent(remoteEvent(1, 1));
    EXPECT_TRUE(sets.empty());
}

} // namespace
