/*
 * Exercises LumoSolutionProvider from the measurement going in to the solution coming out, with
 * fakes for the engine, fusion and calculator and a real requests database. A typical test inserts
 * a request to obtain a ticket, registers its computation preference, ingests measurements and
 * then inspects the collected solutions or what the fakes recorded. Much of the work runs on the
 * provider's queues, so a test usually has to wait with drain() or waitFor() before it asserts.
 * The mutex of factory->signal guards the solutions and the recorded state that queue and test
 * share.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "GVCommon.h"
#include "SolutionProviderFakes.h"
#include "platform/analytics.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"

namespace {

using lumo::LumoMeasurementSet;
using lumo::LumoRawMeasurement;
using lumo::LumoSolution;
using lumo::LumoSolutionProvider;
using lumo::LumoSolutionType;
using lumo::RangeResult;
using lumo::serviceattributes::MeasurementType;
using lumo::testing::FakeFactory;
using platform::log::Level;

constexpr uint64_t kPeer = 0x1122334455667788ULL;

// Builds a result that passes as a firmware measurement with one AoA hypothesis. The address goes
// into the event and into the result itself, and the sessionStatus 14 used further down stands for
// an unsuccessful cycle.
RangeResult makeRangeResult(uint16_t ticket, uint16_t sessionStatus = 0, uint64_t mac = kPeer) {
    Lumo::RangeResultEvent event;
    event.sessionStatus = sessionStatus;
    event.deviceMacAddress = mac;
    event.cycleIndex = 3;
    event.aoaHypotheses.push_back(lumo::AoaHypothesis{10.0, 5.0, 0.1, std::nullopt, std::nullopt});
    RangeResult result(lumo::RangeResultSource::Firmware, ticket, event, GVCommonGetHostAbsoluteTimeSec());
    result.macAddress = mac;
    return result;
}

lumo::ResponderSuperframeStats makeSuperframeStats(uint16_t ticket, uint16_t status) {
    lumo::ResponderSuperframeStats stats;
    stats.ticketId = ticket;
    stats.hostAbsoluteTime = GVCommonGetHostAbsoluteTimeSec();
    stats.event.status = status;
    stats.event.macAddress = kPeer;
    return stats;
}

LumoSensorFusion::SensorFusionSolution fusedSolution(uint64_t target, std::set<uint16_t> tickets) {
    LumoSensorFusion::SensorFusionSolution s;
    s.targetId = target;
    s.ticketIds = std::move(tickets);
    s.time = GVCommonGetHostContinuousTimeSec();
    s.range = 2.5;
    s.status = LumoSensorFusion::SensorFusionStatus::Success;
    return s;
}

// A provider over a real database holding requests on channel 9, with fakes for the rest.
class SolutionProviderTest : public ::testing::Test {
protected:
    // Leaves the provider unbuilt, so that a test can still set up or replace the factory first;
    // build() must run before anything touches provider.
    SolutionProviderTest() {
        factory = std::make_shared<FakeFactory>();
        database = std::make_shared<lumo::ServiceRequestsDatabase>();
    }

    // The callback appends through signal.change(), because it may run on the provider's queue
    // while the test thread waits for or reads the same vector.
    void build() {
        provider = std::make_unique<LumoSolutionProvider>(
            [this](const LumoSolution &s) { factory->signal.change([&] { solutions.push_back(s); }); }, database,
            nullptr, factory);
    }

    // Only stores the request and returns its ticket. The preference inside it does not let range
    // results through until the test also calls registerForComputationType(). Passing nullopt
    // leaves the channel absent.
    uint16_t addRequest(MeasurementType preference, std::optional<uint8_t> channel = 1) {
        lumo::LumoServiceRequest request(lumo::serviceattributes::Role::Initiator,
                                         lumo::serviceattributes::MacMode::PeerToPeer, std::nullopt, preference,
                                         lumo::serviceattributes::Priority::UserInitiatedForeground, {});
        request.range_enable_params.rf_channel = channel;
        return database->insertServiceRequest(request)->ticket_id;
    }

    // Two rounds through the solution queue: the first lets the engine's callback re-post the
    // emission, the second waits for it.
    void drain() {
        for (int round = 0; round < 2; ++round) {
            int before;
            {
                std::lock_guard<std::mutex> lock(factory->signal.mutex());
                // The count is taken before the event is posted; read afterwards, it might already
                // include that event and the wait would never be met.
                before = factory->engine->aoaEvents;
            }
            provider->ingestMeasurement(LumoRawMeasurement(lumo::AOACIRDataEvent{}));
            // A failed ASSERT here leaves drain() alone, not the calling test, which carries on
            // with the failure recorded.
            ASSERT_TRUE(factory->signal.waitFor([&] { return factory->engine->aoaEvents > before; }));
        }
    }

    std::vector<LumoSolution> takeSolutions() {
        std::lock_guard<std::mutex> lock(factory->signal.mutex());
        // Moving the vector out leaves the member empty, so the next call sees only what was
        // emitted since.
        return std::move(solutions);
    }

    // Declared first, so it is set up before the factory, database and provider and torn down
    // after them.
    platform::testing::TempStateRoot root;
    std::shared_ptr<FakeFactory> factory;
    std::shared_ptr<lumo::ServiceRequestsDatabase> database;
    std::vector<LumoSolution> solutions; // before the provider, whose queue writes it until it goes
    std::unique_ptr<LumoSolutionProvider> provider;
};

TEST_F(SolutionProviderTest, EmissionPolicyPerPreference) {
    struct Case {
        MeasurementType preference;
        bool okForSensorFusion;
        bool okToPublish;
        bool hasContinuousTime;
        bool fusionYieldsSolution;
        std::optional<LumoSolutionType> expected;
        const char *log;
    };
    // Raw alone depends on okToPublish. The fusion preferences need okForSensorFusion, a
    // continuous time and a fusion solution; when one is missing the raw measurement is emitted
    // instead and the log names the reason. In the last row fusion fails and raw may not be
    // published, so nothing comes out.
    const Case cases[] = {
        {MeasurementType::Raw, true, true, true, true, LumoSolutionType::RawMeasurement, nullptr},
        {MeasurementType::Raw, true, false, true, true, std::nullopt,
         "Raw solution not OK to publish to client, not emitting! Peer: 0x1122334455667788"},
        {MeasurementType::SensorFusion, false, true, true, true, LumoSolutionType::RawMeasurement,
         "Reason: NotOKForSensorFusion"},
        {MeasurementType::RawAndSensorFusion, true, true, true, true, LumoSolutionType::SensorFusionWithRawMeasurement,
         "got sensor fusion solution"},
        {MeasurementType::SensorFusion, true, true, false, true, LumoSolutionType::RawMeasurement,
         "Reason: FailedToConvertHostContinuousTime"},
        {MeasurementType::SensorFusion, true, true, true, false, LumoSolutionType::RawMeasurement,
         "Reason: FailedToGetFilterSolution"},
        {MeasurementType::RawAndSensorFusion, true, false, true, false, std::nullopt,
         "Sensor fusion did not accept measurement (FailedToGetFilterSolution) and raw solution not OK"},
    };
    build();
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.preference));
        SCOPED_TRACE(c.log ? c.log : "");
        platform::log::CaptureSink sink;
        const uint16_t ticket = addRequest(c.preference);
        ASSERT_TRUE(provider->registerForComputationType(ticket, c.preference));
        // Captures the row by value, since the factory keeps this function and the provider can
        // call it from its own queue.
        factory->makeSet = [c](const RangeResult &r) {
            LumoMeasurementSet set{r, {}, {}, {}, c.okForSensorFusion, c.okToPublish};
            if (!c.hasContinuousTime) {
                set.rangeResult.hostContinuousTime.reset();
            }
            return set;
        };
        factory->fusion->solution.reset();
        if (c.fusionYieldsSolution) {
            factory->fusion->solution = fusedSolution(kPeer, {ticket});
        }
        provider->ingestMeasurement(LumoRawMeasurement(makeRangeResult(ticket)));
        drain();
        const auto out = takeSolutions();
        if (c.expected) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].type, *c.expected);
            EXPECT_EQ(out[0].ticket_id, ticket);
        } else {
            EXPECT_TRUE(out.empty());
        }
        if (c.log) {
            EXPECT_TRUE(sink.contains(c.log));
        }
    }
}

TEST_F(SolutionProviderTest, RangeResultIsPreparedOrDroppedBeforeTheEngine) {
    build();
    platform::log::CaptureSink sink;
    // Channel 0 is a present value; the check on seen[0] fails if it is taken for a missing
    // channel. The tickets count up from 1 in this fresh database, which is why the log checks
    // below name 4 for unregistered and 5 for failed.
    const uint16_t raw = addRequest(MeasurementType::Raw, 0);
    const uint16_t fused = addRequest(MeasurementType::SensorFusion);
    const uint16_t both = addRequest(MeasurementType::RawAndSensorFusion);
    const uint16_t unregistered = addRequest(MeasurementType::Raw);
    const uint16_t failed = addRequest(MeasurementType::Raw);
    for (uint16_t t : {raw, fused, failed}) {
        provider->registerForComputationType(t, database->getServiceRequest(t)->request.computation_preference);
    }
    provider->registerForComputationType(both, MeasurementType::RawAndSensorFusion);
    // No preference: dropped although the database has a channel; no entry at all: dropped too.
    provider->ingestMeasurement(LumoRawMeasurement(makeRangeResult(unregistered)));
    // Ticket 77 has neither a database entry nor a preference, and it is the missing channel that
    // gets reported.
    provider->ingestMeasurement(LumoRawMeasurement(makeRangeResult(77)));
    provider->ingestMeasurement(LumoRawMeasurement(makeRangeResult(failed, 14)));
    for (uint16_t t : {raw, fused, both}) {
        provider->ingestMeasurement(LumoRawMeasurement(makeRangeResult(t)));
    }
    drain();
    EXPECT_TRUE(sink.contains(Level::Error, "has no computation preference for ticket ID: 4; ignoring event"));
    EXPECT_TRUE(sink.contains(Level::Error, "has no rf_channel for ticket ID 77; ignoring event"));
    EXPECT_TRUE(
        sink.contains(Level::Default, "[UNSUCCESSFUL RANGING CYCLE] Ticket: 5, ErrorCode: MISSED_RANGING_CYCLE"));

    std::lock_guard<std::mutex> lock(factory->signal.mutex());
    const auto &seen = factory->engine->rangeResults;
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].rfChannel, std::optional<uint8_t>(0));
    // Of the three preferences, only the one that combines raw and fusion turns the outlier check
    // on; the posting order makes index 2 that one.
    EXPECT_FALSE(seen[0].rangeOutlierCheckEnabled);
    EXPECT_FALSE(seen[1].rangeOutlierCheckEnabled);
    EXPECT_TRUE(seen[2].rangeOutlierCheckEnabled);
    EXPECT_TRUE(seen[2].hostContinuousTime.has_value());
}

TEST_F(SolutionProviderTest, StopKeepsThePreferenceAndCancelForgetsIt) {
    build();
    const uint16_t ticket = addRequest(MeasurementType::Raw);
    ASSERT_TRUE(provider->registerForComputationType(ticket, MeasurementType::Raw));
    factory->makeSet = [](const RangeResult &r) { return LumoMeasurementSet{r, {}, {}, {}, true, true}; };

    provider->notifyServiceCancelOrStop(ticket, LumoSolutionProvider::TicketEnd::Stopped);
    provider->ingestMeasurement(LumoRawMeasurement(makeRangeResult(ticket)));
    drain();
    EXPECT_EQ(takeSolutions().size(), 1u);

    platform::log::CaptureSink sink;
    provider->notifyServiceCancelOrStop(ticket, LumoSolutionProvider::TicketEnd::Cancelled);
    // The second cancel finds the preference already gone and logs it once, yet the engine and
    // fusion are told again, so the lists below hold the ticket three times: one stop and two
    // cancels.
    provider->notifyServiceCancelOrStop(ticket, LumoSolutionProvider::TicketEnd::Cancelled);
    provider->ingestMeasurement(LumoRawMeasurement(makeRangeResult(ticket)));
    drain();
    EXPECT_TRUE(takeSolutions().empty());
    EXPECT_EQ(sink.count("No computation preference found for ticket id 1"), 1u);
    std::lock_guard<std::mutex> lock(factory->signal.mutex());
    EXPECT_EQ(factory->engine->clearedTickets, (std::vector<uint16_t>{ticket, ticket, ticket}));
    EXPECT_EQ(factory->fusion->removedTickets, (std::vector<uint16_t>{ticket, ticket, ticket}));
}

TEST_F(SolutionProviderTest, CancelDoesNotForgetTheNextRequestOnTheSameTicket) {
    build();
    const uint16_t ticket = addRequest(MeasurementType::Raw);
    ASSERT_TRUE(provider->registerForComputationType(ticket, MeasurementType::Raw));
    factory->makeSet = [](const RangeResult &r) { return LumoMeasurementSet{r, {}, {}, {}, true, true}; };

    // The solution queue is busy when the request is cancelled and its ticket is handed out again.
    std::promise<void> release;
    {
        std::lock_guard<std::mutex> lock(factory->signal.mutex());
        factory->engine->holdOnAOACIRDataEvent = release.get_future().share();
    }
    // While this event is held, the queue cannot run what is posted after it. The cancel and the
    // new registration therefore both happen first; if forgetting the preference were left to
    // queued work, that work would run later and erase the new registration.
    provider->ingestMeasurement(LumoRawMeasurement(lumo::AOACIRDataEvent{}));
    provider->notifyServiceCancelOrStop(ticket, LumoSolutionProvider::TicketEnd::Cancelled);
    ASSERT_TRUE(provider->registerForComputationType(ticket, MeasurementType::Raw));
    // Has to come before the waits below, since a held queue counts no events.
    release.set_value();
    // The held event is counted late; drain() counts from the next one.
    ASSERT_TRUE(factory->signal.waitFor([&] { return factory->engine->aoaEvents >= 1; }));
    drain();

    provider->ingestMeasurement(LumoRawMeasurement(makeRangeResult(ticket)));
    drain();
    EXPECT_EQ(takeSolutions().size(), 1u);
}

TEST_F(SolutionProviderTest, RangeResultNotFromTheFirmwareIsAFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    build();
    // Built without makeRangeResult(), which always sets the firmware source. The expected message
    // is a regular expression, hence the escaped dots and parentheses.
    RangeResult fromEngine(lumo::RangeResultSource::MeasurementEngine, 1, Lumo::RangeResultEvent{},
                           GVCommonGetHostAbsoluteTimeSec());
    EXPECT_DEATH(provider->ingestMeasurement(LumoRawMeasurement(fromEngine)),
                 "range_rslt\\.source\\(\\) == RangeResultSource::Firmware");
}

TEST_F(SolutionProviderTest, UnspecifiedPreferenceIsRefused) {
    build();
    EXPECT_FALSE(provider->registerForComputationType(1, MeasurementType::Unspecified));
    // The first ticket in a fresh database is 1, the ticket refused above, so an empty engine list
    // shows that the refusal stored no preference.
    provider->ingestMeasurement(LumoRawMeasurement(makeRangeResult(addRequest(MeasurementType::Raw))));
    drain();
    std::lock_guard<std::mutex> lock(factory->signal.mutex());
    EXPECT_TRUE(factory->engine->rangeResults.empty());
}

TEST_F(SolutionProviderTest, MotionSampleEmitsPerTicketInAscendingOrderAndSkipsTargetsWithoutTickets) {
    build();
    auto recorder = std::make_shared<platform::RecordingTracePoints>();
    platform::setTracePoints(recorder);
    // The target without tickets yields nothing. The others keep their order, with tickets
    // ascending within each target: 3 and 7 for 0xBB, then 4 for 0xCC, so the result is not sorted
    // overall.
    factory->fusion->allSolutions = {fusedSolution(0xAA, {}), fusedSolution(0xBB, {7, 3}), fusedSolution(0xCC, {4})};
    lumo::LumoDeviceMotion motion;
    motion.timestamp = GVCommonGetHostAbsoluteTimeSec();
    motion.attitude = {1, 0, 0, 0};
    provider->ingestMeasurement(motion);
    ASSERT_TRUE(factory->signal.waitFor([&] { return solutions.size() == 3; }));
    const auto out = takeSolutions();
    std::vector<uint16_t> tickets;
    for (const auto &s : out) {
        EXPECT_EQ(s.type, LumoSolutionType::SensorFusion);
        tickets.push_back(s.ticket_id);
    }
    EXPECT_EQ(tickets, (std::vector<uint16_t>{3, 7, 4}));

    // No target: zero solutions between the bracketing trace points.
    factory->fusion->allSolutions.clear();
    motion.timestamp = GVCommonGetHostAbsoluteTimeSec();
    provider->ingestMeasurement(motion);
    drain();
    std::vector<uint32_t> codes;
    uint64_t lastCount = 99;
    for (const auto &p : recorder->points()) {
        // The range covers the four bracket codes, which lie 4 apart. Two motion samples give
        // eight entries, and those from index 4 on belong to the sample without targets.
        if (p.code >= 0x2B730018 && p.code <= 0x2B730024) {
            codes.push_back(p.code);
        }
        if (p.code == 0x2B730020) {
            lastCount = p.args[3];
        }
    }
    const std::vector<uint32_t> bracket = {0x2B730018, 0x2B73001C, 0x2B730020, 0x2B730024};
    ASSERT_EQ(codes.size(), 8u);
    EXPECT_EQ(std::vector<uint32_t>(codes.begin() + 4, codes.end()), bracket);
    EXPECT_EQ(lastCount, 0u);
    platform::setTracePoints(nullptr);
}

TEST_F(SolutionProviderTest, SuperframeStatsAndTimestampsNeedNoPreference) {
    build();
    platform::log::CaptureSink sink;
    provider->ingestMeasurement(LumoRawMeasurement(makeSuperframeStats(9, 14)));
    // Read without drain(): the solution is expected by the time ingestMeasurement() returns.
    // Ticket 9 is neither in the database nor registered.
    auto out = takeSolutions();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, LumoSolutionType::ResponderSuperframeStats);
    EXPECT_TRUE(sink.contains("P2S Responder: UNSUCCESSFUL CYCLE (MISSED_RANGING_CYCLE)"));

    const uint16_t ticket = addRequest(MeasurementType::Raw);
    lumo::RangeTimestampEvent event(lumo::RangeTimestampEvent::Source::Remote, GVCommonGetHostAbsoluteTimeSec(), ticket,
                                    lumo::P2PTimestamps{});
    // This ticket is in the database but never registered; the channel 1 checked below comes from
    // its stored request.
    provider->ingestMeasurement(LumoRawMeasurement(event));
    drain();
    std::lock_guard<std::mutex> lock(factory->signal.mutex());
    ASSERT_EQ(factory->engine->timestampEvents.size(), 1u);
    EXPECT_EQ(factory->engine->timestampEvents[0].rfChannel, std::optional<uint8_t>(1));
    EXPECT_TRUE(factory->engine->timestampEvents[0].hostContinuousTime.has_value());
}

TEST_F(SolutionProviderTest, ThrowingEngineDoesNotStopTheQueue) {
    build();
    platform::log::CaptureSink sink;
    const uint16_t ticket = addRequest(MeasurementType::Raw);
    provider->registerForComputationType(ticket, MeasurementType::Raw);
    factory->engine->throwOnRangeResult = true;
    provider->ingestMeasurement(LumoRawMeasurement(makeRangeResult(ticket)));
    // Succeeds only if the queue still handles events after the exception, so this wait is the
    // actual check that it survived.
    drain();
    EXPECT_TRUE(sink.contains(Level::Error, "LumoSolutionProvider: addRangeResult failed: engine failure"));
}

// Writes a file of the given length filled with zero bytes. The path is resolved during the call,
// so the state root must be set up first. The parent directory is created because ofstream does
// not do it, and the temporary stream closes at the end of the statement.
void writeReverseTableFile(size_t size) {
    const std::string path = platform::resolvePath(lumo::kReverseLUTFilePath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, '\0');
}

TEST_F(SolutionProviderTest, ReverseTableFileIsReadOnlyAtItsExactSize) {
    struct Case {
        std::optional<size_t> size;
        bool fileLoads;
        bool readsFile;
        bool installsAtStart;
    };
    // 32856 is the one accepted size; with one byte less, one byte more or no file at all, nothing
    // may be read. The last row has the right size but fails to load, so it is read and the
    // provider then falls back to the forward table.
    const Case cases[] = {
        {32856, true, true, true},          {32855, true, false, false}, {32857, true, false, false},
        {std::nullopt, true, false, false}, {32856, false, true, false}, // a file that does not load is not installed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size ? static_cast<int>(*c.size) : -1);
        // A root of its own for each row keeps a file written for one case from being found by the
        // next.
        platform::testing::TempStateRoot caseRoot;
        if (c.size) {
            writeReverseTableFile(*c.size);
        }
        factory = std::make_shared<FakeFactory>();
        factory->configureCalculator = [c](lumo::testing::FakeCalculator &calc) { calc.fileLoads = c.fileLoads; };
        platform::log::CaptureSink sink;
        build();
        std::lock_guard<std::mutex> lock(factory->signal.mutex());
        EXPECT_EQ(factory->trails.size(), c.readsFile ? 1u : 0u);
        EXPECT_EQ(factory->engine->calculatorsInstalled, c.installsAtStart ? 1 : 0);
        EXPECT_EQ(sink.contains("LumoSolutionProvider: initializing reverse LUTs from forward LUT"),
                  !c.installsAtStart);
        provider.reset();
    }
}

TEST_F(SolutionProviderTest, ForwardTablesAreComputedOrBuiltInTablesUsed) {
    auto tables = [] { return AOAtoPDOAMapping(-1, 1, -1, 1, std::vector<int16_t>(9, 0)); };
    // No forward tables: the built-in ones.
    build();
    {
        LumoCalFileParser parser;
        // One of four tables is not enough: the count stays at the 1 that build() caused with the
        // built-in tables.
        parser.AOAtoPDOAMapping_CV_Ch5 = tables();
        LumoParameterCache::instance().cacheLumoCalFileParser(std::move(parser));
    }
    {
        std::lock_guard<std::mutex> lock(factory->signal.mutex());
        EXPECT_EQ(factory->engine->calculatorsInstalled, 1);
        EXPECT_EQ(factory->engine->calculatorTrail, "builtin;");
    }
    LumoParameterCache::instance().deleteLumoCalFileParser();

    // All four: computed on the calibration queue, loaded from the written file, parser dropped.
    platform::log::CaptureSink sink;
    LumoCalFileParser parser;
    parser.AOAtoPDOAMapping_CV_Ch5 = tables();
    parser.AOAtoPDOAMapping_CH_Ch5 = tables();
    parser.AOAtoPDOAMapping_CV_Ch9 = tables();
    parser.AOAtoPDOAMapping_CH_Ch9 = tables();
    LumoParameterCache::instance().cacheLumoCalFileParser(std::move(parser));
    ASSERT_TRUE(factory->signal.waitFor([&] { return factory->engine->calculatorsInstalled == 2; }));
    std::lock_guard<std::mutex> lock(factory->signal.mutex());
    // There is no builtin entry in this trail, so it describes the second calculator, which
    // computed the tables and then loaded the file.
    EXPECT_EQ(factory->engine->calculatorTrail, "calculate;file;");
    EXPECT_TRUE(sink.contains("DispatchQueueCal: initialized"));
    EXPECT_FALSE(LumoParameterCache::instance().hasLumoCalFileParser());
}

} // namespace
