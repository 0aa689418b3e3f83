// The solution provider writing the diagnostic log through the real logger under a temporary
// state root: every kind of record it writes reads back with the generated classes and with
// protoc. The measurement engine and the AoA calculator are the real ones; sensor fusion is a fake.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "GVCommon.h"
#include "LogTestSupport.h"
#include "LumoProtobufLogger.h"
#include "SampleRecords.h"
#include "ServiceProvider/ServiceRequestsDatabase.h"
#include "SolutionProvider/LumoSolutionProvider.h"
#include "SolutionProvider/LumoSolutionProviderDefaultFactory.h"
#include "TQBLumoLogEntry.pb.h"
#include "TQBPrivateDataCapture.pb.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace lumo;
using namespace lumo::protobuf::testing;
using lumo::serviceattributes::MeasurementType;

// One address serves the range results, the debug events and the fused solution's target id, so
// everything the test ingests for a cycle and gets back from fusion belongs to the same target.
constexpr uint64_t kPeer = 0x1122334455667788ull;
constexpr int64_t kFixedWallSeconds = 1614834367;

// The host's clocks, with the wall clock held at one second so that two loggers name one file.
class FixedWallClock : public platform::clock::HostClockSource {
public:
    platform::clock::WallTime wallTime() const override { return {kFixedWallSeconds, 0}; }
    std::optional<platform::clock::SimultaneousSample> simultaneousSample() const override {
        // Only the wall reading is replaced. The other clocks of the sample keep running, and an
        // empty sample is passed on empty, so callers still meet the case where no sample could be
        // taken.
        auto sample = HostClockSource::simultaneousSample();
        if (sample) {
            sample->wall = wallTime();
        }
        return sample;
    }
};

// Counts events of the provider's queues so that the test waits for them.
struct Progress {
    // Guards both counts below. They are raised from the provider's callbacks and read by the
    // waiting test thread.
    std::mutex mutex;
    std::condition_variable changed;
    int solutions = 0;
    int removedServices = 0;

    // Runs the change under the lock, so a waiter can't check its predicate and fall asleep
    // between the change and the notification.
    template <class F> void bump(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        // The lock is released first, so a woken waiter can take the mutex at once.
        changed.notify_all();
    }
    // The predicate runs with the mutex held and may read the counts directly, but must not lock
    // the mutex again. The result is false if the predicate still fails after five seconds, so a
    // lost event fails the test instead of hanging it.
    template <class P> bool waitFor(P predicate) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), predicate);
    }
};

// Answers with one target's solution; its internal states are there on every other call.
struct Fusion : LumoSensorFusionManagerInterface {
    // Borrowed from the fixture through the factory. It has to be set before removeService runs,
    // which dereferences it without a check.
    Progress *progress = nullptr;
    uint16_t ticket = 0;
    // One counter serves both getters below, so the alternation runs across them: call 0 answers,
    // call 1 has nothing, call 2 answers again, whichever getter is asked.
    int stateCalls = 0;

    bool addIMUdata(const LumoSensorFusion::IMUData &) override { return true; }
    bool addLumoMeasurementsToTrackingTargetSet(const std::vector<LumoSensorFusion::RangeAndAoaMeasurement> &,
                                                uint16_t) override {
        return true;
    }
    bool getSolutionFromTrackingTargetSet(uint64_t, LumoSensorFusion::SensorFusionSolution &out) override {
        out = solution();
        return true;
    }
    std::optional<std::vector<LumoSensorFusion::TrackingTargetState>> getTrackingTargetStates(uint64_t) override {
        // The increment comes after the comparison, so the very first call sees 0 and gets states;
        // an odd count gives the empty optional.
        if (stateCalls++ % 2 != 0) {
            return std::nullopt;
        }
        return sampleTrackingStates();
    }
    std::vector<LumoSensorFusion::SensorFusionSolution> getAllSolutionsFromTrackingTargetSets() override {
        return {solution()};
    }
    bool getEKFStateAndCovariance(uint64_t, LumoSensorFusion::EKFStateAndCovariance &state) override {
        // Takes its turn from the same counter as the track states. On a refused turn the caller's
        // state is left untouched.
        if (stateCalls++ % 2 != 0) {
            return false;
        }
        state = sampleFilterState();
        return true;
    }
    void removeService(uint16_t) override {
        // The test waits for this count to learn that a cancelled ticket has got as far as fusion.
        progress->bump([&] { ++progress->removedServices; });
    }
    std::vector<LumoSensorFusion::RangeAndAoaMeasurement> toRangeAndAoaMeasurements(const LumoMeasurementSet &,
                                                                                    double) override {
        return sampleMeasurements();
    }

    // Starts from the shared sample and replaces what ties it to this run: the target, the ticket
    // and the time. The remaining values stay as in the sample.
    LumoSensorFusion::SensorFusionSolution solution() const {
        auto s = sampleSolution();
        s.targetId = kPeer;
        s.ticketIds = {ticket};
        // Taken anew on each call, so two solutions differ in time even though the rest of their
        // content is the same.
        s.time = GVCommonGetHostContinuousTimeSec();
        return s;
    }
};

// The production measurement engine and AoA calculator; a fake for sensor fusion.
struct Factory : LumoSolutionProviderDefaultFactory {
    Progress *progress = nullptr;
    uint16_t ticket = 0;

    // The one override of the default factory. Fusion gets its progress and ticket by copy at this
    // moment, so a value set on the factory later doesn't reach a manager that already exists.
    std::unique_ptr<LumoSensorFusionManagerInterface>
    makeSensorFusionManager(int, const LumoSensorFusion::SensorLeverArms &) override {
        auto fusion = std::make_unique<Fusion>();
        fusion->progress = progress;
        fusion->ticket = ticket;
        return fusion;
    }
};

// The members are built before the constructor body runs, so the temporary root is already in
// place when the body resolves its first path. The body then prepares what a provider needs:
// clock, directory, table file and a registered ticket.
class ProtobufLogFromSolutionProvider : public ::testing::Test {
protected:
    ProtobufLogFromSolutionProvider() {
        // The source is set outside the fixture and would outlive it, which is why the destructor
        // takes it back. It has to be in place before a logger is made, because the file's name
        // depends on the wall clock.
        platform::clock::setSource(std::make_shared<FixedWallClock>());
        // An output file stream doesn't create missing directories, so this has to come before the
        // table file is written.
        std::filesystem::create_directories(platform::resolvePath("/var/db/ostrand/"));
        // A reverse-table file of the complete size: the calculator loads it at the provider's construction.
        std::ofstream(platform::resolvePath(kReverseLUTFilePath), std::ios::binary)
            << std::string(static_cast<size_t>(kReverseLUTFileSize), '\0');
        LumoServiceRequest request(serviceattributes::Role::Initiator, serviceattributes::MacMode::PeerToPeer,
                                   std::nullopt, MeasurementType::SensorFusion,
                                   serviceattributes::Priority::UserInitiatedForeground, {});
        // The value 1 stands for channel 9.
        request.range_enable_params.rf_channel = 1;
        // The ticket comes from the database and is not chosen here. Range results, events and
        // fused solutions all carry it, so that they refer to a request the provider can find.
        ticket = database->insertServiceRequest(request)->ticket_id;
        // Both factory fields are filled before makeProvider is called, since the factory hands
        // them on when it builds the fusion manager.
        factory->progress = &progress;
        factory->ticket = ticket;
    }
    ~ProtobufLogFromSolutionProvider() override { platform::clock::setSource(nullptr); }

    // The directory, the prefix and the held clock are the same on every call, so a second logger
    // gets the path of the first. The fake settings switch logging on by its key.
    std::shared_ptr<protobuf::Logger> makeLogger() {
        return std::make_shared<protobuf::Logger>(
            "/var/db/ostrand/", "ostrand-new-",
            std::make_shared<FakeDebugSettings>(protobuf::kProtobufLoggingEnabledKey, platform::Value(true)));
    }
    // The callback captures the fixture and counts each solution delivered. The provider must
    // therefore be gone before the fixture is, which the test ensures by keeping it in an inner
    // scope.
    std::unique_ptr<LumoSolutionProvider> makeProvider(std::shared_ptr<protobuf::Logger> logger) {
        return std::make_unique<LumoSolutionProvider>(
            [this](const LumoSolution &) { progress.bump([&] { ++progress.solutions; }); }, database, logger, factory);
    }

    // Builds a result for the fixture's ticket. The status decides its fate: 14 is the failed
    // cycle, 0 the good one. The default cycle 77 stays clear of the fused cycles, which use 100
    // and 101.
    RangeResult rangeResult(uint16_t status, uint16_t cycle = 77) const {
        RangeResult r(RangeResultSource::Firmware, ticket, sampleRangeResultEvent(status),
                      GVCommonGetHostAbsoluteTimeSec());
        r.rangeResultEvent.cycleIndex = cycle;
        // Strong first paths on all three antennas: a measurement fit for fusion.
        r.rangeResultEvent.aoaFirstPathSnrCenterDb = 20;
        r.rangeResultEvent.aoaFirstPathSnrVerticalDb = 20;
        r.rangeResultEvent.aoaFirstPathSnrHorizontalDb = 20;
        // The address stands both in the firmware event and in the result around it, and the two
        // are kept equal.
        r.rangeResultEvent.deviceMacAddress = kPeer;
        r.macAddress = kPeer;
        return r;
    }
    // Stamped with the same host clock as the range results, so motion and ranging share one time
    // base.
    LumoDeviceMotion motion() const {
        return {GVCommonGetHostAbsoluteTimeSec(), {0.1, 0.2, 9.8}, {0.01, 0.02, 0.03}, {1, 0, 0, 0}};
    }

    // Declared first, so it is built before and destroyed after the other members, and paths
    // resolve under the temporary root for the whole life of the fixture.
    platform::testing::TempStateRoot root;
    Progress progress;
    std::shared_ptr<ServiceRequestsDatabase> database = std::make_shared<ServiceRequestsDatabase>();
    std::shared_ptr<Factory> factory = std::make_shared<Factory>();
    uint16_t ticket = 0;
};

// The first run feeds one input after another and waits where the provider answers later; the
// second only starts and ends. The file is then read twice, once by counting records by kind and
// once by searching the decoded text.
TEST_F(ProtobufLogFromSolutionProvider, EveryRecordKindReadsBackAndASecondRunAppends) {
    auto logger = makeLogger();
    // Kept beyond the logger's life, to compare with the second logger's path and to open the file
    // at the end.
    const std::string path = logger->path();
    {
        auto provider = makeProvider(logger);
        // The ticket must be registered for sensor fusion before its measurements arrive, since
        // the solutions counted below are the fused ones.
        ASSERT_TRUE(provider->registerForComputationType(ticket, MeasurementType::SensorFusion));
        // A cycle that failed: logged at once and dropped.
        provider->ingestMeasurement(LumoRawMeasurement(rangeResult(14)));
        provider->ingestMeasurement(LumoRawMeasurement(sampleCirData()));
        // The local event as the chip provider builds it from the chip's report.
        const RangeTimestampEvent local(ticket, localReportMessage([](size_t i) { return i + 1; }),
                                        GVCommonGetHostAbsoluteTimeSec());
        provider->ingestMeasurement(LumoRawMeasurement(local));
        provider->ingestMeasurement(LumoRawMeasurement(sampleRemoteEvent()));
        // Two fused cycles (with and without track states), the first with its AoA CIR event, the
        // second with its ToA one, both with a debug event; then two motion samples.
        for (uint16_t cycle = 0; cycle < 2; ++cycle) {
            // Gives cycles 100 and 101. The CIR, debug and range result records of a cycle share
            // this index, which is what relates them.
            const uint16_t index = 100 + cycle;
            // rangeResult builds on the same sample event, so the CIR events made here refer to
            // the same anchor time as the result of their cycle.
            const double anchor = *sampleRangeResultEvent().anchorTimeOffsetSec;
            if (cycle == 0) {
                AOACIRDataEvent aoa = sampleAoaCirEvent();
                aoa.ticketId = ticket;
                aoa.cycleIndex = index;
                aoa.anchorTimeOffsetSec = anchor;
                provider->ingestMeasurement(LumoRawMeasurement(aoa));
            } else {
                TOACIRDataEvent toa = sampleToaCirEvent();
                toa.ticketId = ticket;
                toa.cycleIndex = index;
                toa.anchorTimeOffsetSec = anchor;
                provider->ingestMeasurement(LumoRawMeasurement(toa));
            }
            // The debug event goes in ahead of the range result, as the CIR event did, so both are
            // there when the result that completes the cycle arrives.
            RangeResultDebugEvent debug = sampleDebugEvent();
            debug.ticketId = ticket;
            debug.rangeDebugEvent.macAddress = kPeer;
            debug.rangeDebugEvent.cycleIndex = index;
            provider->ingestMeasurement(LumoRawMeasurement(debug));
            provider->ingestMeasurement(LumoRawMeasurement(rangeResult(0, index)));
            // Waits for 1, then 2, so that the second cycle doesn't start before the first is
            // solved. Equality also catches a surplus: a count already past the expected one never
            // matches, and the wait runs out.
            ASSERT_TRUE(progress.waitFor([&] { return progress.solutions == cycle + 1; }));
        }
        for (int sample = 0; sample < 2; ++sample) {
            provider->ingestMeasurement(motion());
            // The two cycles gave two solutions, so the motion samples bring the count to 3 and
            // then 4. Waiting after each keeps the samples from being taken together.
            ASSERT_TRUE(progress.waitFor([&] { return progress.solutions == 3 + sample; }));
        }
        // Cancelling is handled later on the provider's queue, so the test waits for fusion to
        // drop the service before the provider is destroyed.
        provider->notifyServiceCancelOrStop(ticket, LumoSolutionProvider::TicketEnd::Cancelled);
        ASSERT_TRUE(progress.waitFor([&] { return progress.removedServices == 1; }));
    }
    // The provider went with its scope, so this gives up the test's own hold on the first logger
    // before the second one opens the same file.
    logger.reset();

    // A second run in the same second: the same file, appended to.
    logger = makeLogger();
    ASSERT_EQ(logger->path(), path);
    // Building a provider is enough to write the start-up records. It is destroyed at once, so
    // this run adds only the kinds counted twice in the table below.
    makeProvider(logger).reset();
    // Released before reading, so the test holds no logger while it looks at the file.
    logger.reset();

    const auto file = readLogFile(path);
    ASSERT_TRUE(file.has_value());
    std::map<std::string, int> kinds;
    for (const auto &entry : file->entry()) {
        std::vector<std::string> undeclared;
        collectUndeclaredEnums(entry, undeclared);
        // The streamed text is evaluated only when the expectation fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(undeclared.empty()) << undeclared.front();
        EXPECT_TRUE(entry.has_event_record_time());
        const auto &capture = entry.private_data_capture();
        // Finds the message whose fields name the record: the ostrand entry if present, else the
        // message event inside the lumo entry, else the lumo entry itself. The casts give the
        // three branches one common type, which the conditional operator needs.
        const google::protobuf::Message &payload =
            capture.has_ostrand_log_entry()
                ? static_cast<const google::protobuf::Message &>(capture.ostrand_log_entry())
            : capture.lumo_log_entry().has_lumo_message_event()
                ? static_cast<const google::protobuf::Message &>(capture.lumo_log_entry().lumo_message_event())
                : static_cast<const google::protobuf::Message &>(capture.lumo_log_entry());
        std::vector<const google::protobuf::FieldDescriptor *> fields;
        // ListFields returns only the fields that are set, so each name counted is one the record
        // really carries.
        payload.GetReflection()->ListFields(payload, &fields);
        for (const auto *field : fields) {
            // These two fields accompany a payload and are no record kind of their own, so
            // counting them would spoil the comparison.
            if (field->name() != "message_category" && field->name() != "message_type") {
                ++kinds[field->name()];
            }
        }
    }
    const std::map<std::string, int> expected = {
        {"device_type", 2},               // one per run
        {"me_defaults_writes", 2},        //
        {"cal_reverse_luts", 2},          //
        {"range_result_event", 3},        // the failed cycle and the two fused ones
        {"range_cir_event", 1},           //
        {"aoa_cir_data_event", 1},        // with the cycles' sets
        {"toa_cir_data_event", 1},        //
        {"range_debug_event", 2},         //
        {"local_p2p_timestamp_event", 1}, //
        {"remote_p2p_timestamp_event", 1},
        {"range_and_aoa_solution", 4}, // two cycles, two motion samples
        {"motion_event", 2},           //
        {"solution_provider_event", 1},
    };
    // The maps are compared whole, so a kind that isn't expected fails the test just like a wrong
    // count.
    EXPECT_EQ(kinds, expected);

    const auto decoded = decodeWithProtoc(OSTRAND_PROTOC, OSTRAND_LOGSCHEMA_DIR, path);
    // A non-zero exit code ends the test here, with protoc's output as the message, before the
    // text is searched.
    ASSERT_EQ(decoded.exitCode, 0) << decoded.text;
    // The snippets reach into nested messages, enum names and numbers, which the count by kind
    // can't see. Each is searched anywhere in the text, so neither order nor number of occurrences
    // is checked.
    for (const char *text : {"device_type: DEVICE_TYPE_",
                             "aoa_hypotheses_enabled",
                             "num_luts: 3",
                             "lut_data {",
                             "error_code: MISSED_RANGING_CYCLE",
                             "tof_picosec: 10000",
                             "source: LUMO_RANGE_RESULT_EVENT_SOURCE_FW",
                             "rx_chain2_samples {",
                             "aoa_center_antenna_samples {",
                             "cir_samples {",
                             "rx2_soi_rssi_dbm_chain3: -61",
                             "cfo_ppt: 30",
                             "round_trip_time_lumo_fast_ticks: 123456789",
                             "unit_quaternion {",
                             "raw_lumo_measurements {",
                             "tracking_target_status: Confirmed",
                             "state_covariance_matrix_in_meters_sq {",
                             "status: SUCCESS",
                             "event_type: NOTIFY_SERVICE_CANCEL_OR_STOP",
                             "host_continuous_time_s:"}) {
        EXPECT_NE(decoded.text.find(text), std::string::npos) << text;
    }
}

} // namespace
