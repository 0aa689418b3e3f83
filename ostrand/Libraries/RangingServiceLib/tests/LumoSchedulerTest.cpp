/*
 * Drives a LumoScheduler through real proxy objects with fake providers behind them, and checks
 * both ends: the messages the providers record and the updates the callback collects. The
 * scheduler works on a queue, so a test posts requests or ingests events and then calls drain()
 * before it reads results. drain() sends its marker through the AOP proxy, so tests call setUp()
 * first. The database is shared with the scheduler, which lets tests insert or change entries
 * directly and look at their state afterwards. The last test drives a LumoRemotePeerScheduler
 * alone, with lambdas as its senders.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ProxyFakes.h"
#include "ProxyObjects/Objects/AOPLumoProxyObject.h"
#include "ProxyObjects/Objects/BluetoothProxyObject.h"
#include "ProxyObjects/Objects/CoexProxyObject.h"
#include "ProxyObjects/Objects/MotionProxyObject.h"
#include "ProxyObjects/Objects/RegulatoryProxyObject.h"
#include "ProxyObjects/Objects/TransportProxyObject.h"
#include "Scheduler/LumoRemotePeerScheduler.h"
#include "Scheduler/LumoScheduler.h"
#include "platform/log.h"

namespace {

using namespace lumo;
using namespace lumo::proxyobjects;
using platform::log::CaptureSink;
using platform::log::Level;
using serviceattributes::MacMode;
using serviceattributes::MeasurementType;
using serviceattributes::Priority;
using serviceattributes::Role;
using serviceattributes::Ticket;
using CommandType = AOPLumoCommandMessage::Type;
using Status = LumoServiceRequestStatus;

constexpr auto kPatience = std::chrono::seconds(10); // only bounds a failing test

// The channel stays unset unless a test names one; the coexistence checks depend on that
// difference.
LumoServiceRequest makeRequest(MacMode mode, MeasurementType preference = MeasurementType::Raw,
                               std::optional<uint8_t> channel = std::nullopt) {
    RangeEnableParameters params;
    params.rf_channel = channel;
    // The multi-session form checks nothing, so every mode can be built.
    return LumoServiceRequest(Role::Initiator, mode, std::nullopt, preference, Priority::UserInitiatedForeground,
                              std::vector<LumoChainedServiceRequest>{}, params);
}

// The number marks which options a start carried: tests pass 1 with the call and store 2 in the
// database entry.
LumoStartRangingOptions options(uint32_t param) {
    LumoStartRangingOptions result;
    result.start_param = param;
    return result;
}

// The 7 only has to come through unchanged: the status test expects it again in each reported
// update.
AOPLumoEvent statusEvent(Ticket ticket, Status status) {
    AOPLumoEvent event;
    event.type = AOPLumoEvent::Type::SchedulingTaskStatusUpdate;
    event.task_status_update = LumoServiceRequestStatusUpdate{ticket, status, 7};
    return event;
}

AOPLumoEvent infraEvent(LumoInfrastructureEvent what) {
    AOPLumoEvent event;
    event.type = AOPLumoEvent::Type::InfrastructureStatusUpdate;
    event.lumo_infra_status_update = LumoInfraStatusUpdate{what};
    return event;
}

// The last two values differ in sign so that the log check can tell them apart as "Arg1: 5, Arg2:
// -6".
AOPLumoEvent errorEvent(uint16_t status) {
    AOPLumoEvent event;
    event.type = AOPLumoEvent::Type::SchedulerError;
    event.error = AOPLumoError{status, 1, 5, -6};
    return event;
}

class SchedulerTest : public testing::Test {
protected:
    // The callback uses the journal, the mutex and the update list, so these must be declared
    // above the scheduler. Members are built in declaration order, whatever the initialiser list
    // says.
    explicit SchedulerTest(std::chrono::nanoseconds readinessWait = LumoScheduler::kDefaultReadinessWait)
        : scheduler([this](const LumoSchedulerUpdate &update) { onUpdate(update); }, database, readinessWait) {}

    // Not gtest's SetUp, so it runs only where a test calls it; one test needs a scheduler without
    // proxies first. A failed ASSERT here leaves this helper, not the calling test.
    void setUp() {
        ASSERT_TRUE(scheduler.SetupProxyObjects({&aop, &motion, &coex, &bluetooth, &transport, &regulatory}));
    }

    // Runs when the scheduler reports. Jobs-reset events are counted instead of stored, so that
    // drains don't show up in updates() or in waitForUpdates(); they do appear in the journal, as
    // "update 2". One condition variable serves both waits, hence notify_all.
    void onUpdate(const LumoSchedulerUpdate &update) {
        journal.add("update " + std::to_string(static_cast<int>(update.type)));
        std::lock_guard<std::mutex> lock(fMutex);
        if (update.type == LumoSchedulerUpdate::Type::InfrastructureStatus &&
            update.infra_status_update->event == LumoInfrastructureEvent::AOPJobsReset) {
            ++fBarriers;
        } else {
            fUpdates.push_back(update);
        }
        fCondition.notify_all();
    }

    // Waits until the queue has run everything posted before: a jobs-reset event changes
    // nothing but is reported, after all earlier work.
    void drain() {
        int target = 0;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            // Read before the event is posted. With 2 barriers seen, the target is 3; read
            // afterwards, the count could already be 3, and the wait would look for a fourth that
            // never comes. The lock ends with this block because onUpdate() takes the same mutex.
            target = fBarriers + 1;
        }
        aop.ingestEvent(infraEvent(LumoInfrastructureEvent::AOPJobsReset));
        std::unique_lock<std::mutex> lock(fMutex);
        ASSERT_TRUE(fCondition.wait_for(lock, kPatience, [&] { return fBarriers >= target; }));
    }

    // For results that must be awaited without drain(). The count covers all stored updates since
    // the test began, not just those after this call.
    void waitForUpdates(size_t count) {
        std::unique_lock<std::mutex> lock(fMutex);
        ASSERT_TRUE(fCondition.wait_for(lock, kPatience, [&] { return fUpdates.size() >= count; }));
    }

    // Returns a copy made under the lock, so a test can walk through it while the queue still
    // delivers.
    std::vector<LumoSchedulerUpdate> updates() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fUpdates;
    }

    // Keeps the order of arrival and skips updates that carry no request status, such as
    // infrastructure ones.
    std::vector<Status> statuses() {
        std::vector<Status> result;
        for (const auto &update : updates()) {
            if (update.service_request_status_update) {
                result.push_back(update.service_request_status_update->status);
            }
        }
        return result;
    }

    // Touches the database only: the scheduler is not told, so no create command or status
    // follows. Tests use it to get a ticket without that noise, and create() when the command
    // itself matters. A refused insert fails the test and gives ticket 0, since ASSERT cannot be
    // used in a function that returns a value.
    Ticket insert(const LumoServiceRequest &request) {
        const auto internal = database->insertServiceRequest(request);
        EXPECT_TRUE(internal);
        return internal ? internal->ticket_id : 0;
    }

    Ticket create(const LumoServiceRequest &request) {
        const Ticket ticket = insert(request);
        scheduler.handleServiceRequestAsync(*database->getServiceRequest(ticket));
        return ticket;
    }

    // Lists all motion messages since the fixture was built, so expectations grow from step to
    // step.
    std::vector<LumoMotionMessageType> motionTypes() {
        std::vector<LumoMotionMessageType> result;
        for (const auto &message : motionProvider.messages.values()) {
            result.push_back(message.type);
        }
        return result;
    }

private:
    // What the update callback touches. Declared before the scheduler, so that it is still there
    // while the scheduler's destructor waits for a report that its queue is delivering.
    std::mutex fMutex;
    std::condition_variable fCondition;
    std::vector<LumoSchedulerUpdate> fUpdates;
    int fBarriers = 0;

protected:
    // Written by both the update callback and the chip provider, which gives one common order of
    // commands and updates. It comes before that provider, whose initialiser takes its address.
    fakes::Journal journal;
    fakes::FakeLumoProvider lumoProvider{&journal};
    fakes::FakeMotionProvider motionProvider;
    fakes::FakeCoexProvider coexProvider;
    fakes::FakeBluetoothProvider bluetoothProvider;
    fakes::FakeRegulatoryProvider regulatoryProvider;
    // Each proxy here points at a provider declared above it, and the scheduler comes last.
    // Destruction runs backwards, so the scheduler goes while the proxies it was set up with still
    // exist. Keep the order of providers, proxies, scheduler when adding one.
    AOPLumoProxyObject aop{&lumoProvider};
    MotionProxyObject motion{&motionProvider};
    CoexProxyObject coex{&coexProvider};
    BluetoothProxyObject bluetooth{&bluetoothProvider};
    TransportProxyObject transport{nullptr};
    RegulatoryProxyObject regulatory{&regulatoryProvider};
    std::shared_ptr<ServiceRequestsDatabase> database = std::make_shared<ServiceRequestsDatabase>();
    LumoScheduler scheduler;
};

TEST(LumoSchedulerConstruction, RefusesMissingDatabaseThenMissingCallback) {
    // Turns the outcome into text: the exception's message, or "no error" if the constructor let
    // the arguments through.
    auto text = [](auto make) {
        try {
            make();
        } catch (const std::runtime_error &error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    // Both arguments are missing here, and the database message is the one expected, which proves
    // the database is checked first. The texts are compared character for character.
    EXPECT_EQ(text([] { LumoScheduler({}, nullptr); }),
              "[LumoScheduler] database is nullptr. Normal opreation is not possible.");
    EXPECT_EQ(text([] { LumoScheduler({}, std::make_shared<ServiceRequestsDatabase>()); }),
              "[LumoScheduler] Scheduler callback is nullptr. Normal opreation is not possible.");
}

// Create, start, stop and cancel of one request per mode: the commands the chip provider sees
// and the statuses reported. The remote-peer modes start with the options stored in the entry.
struct ModeRow {
    MacMode mode;
    // Also decides the reported status and whether the entry is still in the database at the end.
    bool created;
    std::optional<uint32_t> startParam; // the options the start sends; none when it is refused
};

// gtest finds this by argument-dependent lookup, so it must stay in ModeRow's namespace; without
// it a failing row is printed as raw bytes.
void PrintTo(const ModeRow &row, std::ostream *out) { *out << "mac mode " << static_cast<int>(row.mode); }

class SchedulerCommandsPerMode : public SchedulerTest, public testing::WithParamInterface<ModeRow> {};

TEST_P(SchedulerCommandsPerMode, CreateStartStopCancel) {
    const ModeRow row = GetParam();
    setUp();
    if (row.mode == MacMode::Jask) {
        lumoProvider.refuse(CommandType::CreateRequest); // its packet cannot be built
    }
    const auto request = makeRequest(row.mode);
    const Ticket ticket = create(request);
    drain();
    // The entry now holds 2 while the start below passes 1, so the number in the start command
    // shows which options were used: 1 for PointToShare, 2 for PeerToPeer and MultiSession. The
    // drain before it lets the create finish first.
    database->applyToEntry(
        ticket, [](ServiceRequestsDatabase::Entry &entry) { entry.internal_request.start_options = options(2); });
    // Opened after the create has drained, so the mac mode error checked below can only come from
    // the start, stop or cancel.
    CaptureSink sink;
    scheduler.handleStartServiceAsync(ticket, options(1));
    scheduler.handleStopServiceAsync(ticket);
    scheduler.handleCancelServiceAsync(ticket);
    drain();
    EXPECT_EQ(sink.contains(Level::Error, "Unsupported or unspecified mac mode."), row.mode == MacMode::IB2);

    // The provider records a command even when it refuses it, so the create is expected for Jask
    // too. Nothing follows it there, because the denied create has removed the entry.
    std::vector<CommandType> expected{CommandType::CreateRequest};
    if (row.created) {
        if (row.startParam) {
            expected.push_back(CommandType::StartRequest);
        }
        expected.push_back(CommandType::StopRequest);
        expected.push_back(CommandType::CancelRequest);
    }
    std::vector<CommandType> types;
    for (const auto &command : lumoProvider.commands.values()) {
        types.push_back(command.type);
        EXPECT_EQ(command.ticket_id, ticket);
        EXPECT_EQ(command.request, request);
        EXPECT_FALSE(command.raw_bytes_cmd);
        // Must stop the test on a mismatch, as the options are dereferenced next.
        ASSERT_EQ(command.start_options.has_value(), command.type == CommandType::StartRequest);
        if (command.start_options) {
            EXPECT_EQ(command.start_options->start_param, *row.startParam);
        }
    }
    EXPECT_EQ(types, expected);
    // A single status for the whole sequence: start, stop and cancel commands that go out add none
    // of their own.
    EXPECT_EQ(statuses(), std::vector<Status>{row.created ? Status::ServiceRequestReceived_Internal
                                                          : Status::NewServiceRequestDenied_Internal});
    // Sending a cancel leaves the entry in place; here only the denied create removes it.
    EXPECT_EQ(database->getEntry(ticket).has_value(), row.created);
}

INSTANTIATE_TEST_SUITE_P(Modes, SchedulerCommandsPerMode,
                         testing::Values(ModeRow{MacMode::PointToShare, true, 1},
                                         ModeRow{MacMode::IB2, true, std::nullopt},
                                         ModeRow{MacMode::PeerToPeer, true, 2},
                                         ModeRow{MacMode::Jask, false, std::nullopt},
                                         ModeRow{MacMode::MultiSession, true, 2}),
                         [](const testing::TestParamInfo<ModeRow> &info) {
                             // gtest wants unique names made of letters, digits and underscores,
                             // which the mode's number gives.
                             return "Mode" + std::to_string(static_cast<int>(info.param.mode));
                         });

// Undeliverable commands: the direct path reports each denial, the remote-peer path only its
// create; a create that fails also deletes the ticket.
TEST_F(SchedulerTest, UndeliveredCommandsAreDeniedOnTheDirectPathOnly) {
    {
        // Before the proxy setup nothing can be sent.
        CaptureSink sink;
        const Ticket ticket = create(makeRequest(MacMode::PeerToPeer));
        // The denial must arrive before setUp() runs; otherwise the queued create could find the
        // proxies connected and succeed.
        waitForUpdates(1);
        setUp();
        EXPECT_TRUE(sink.contains(Level::Error, "Proxy objects are not ready"));
        EXPECT_TRUE(sink.contains(Level::Error, "[AP Scheduler] Cannot send scheduling message to AOP."));
        EXPECT_FALSE(database->getEntry(ticket));
        EXPECT_EQ(statuses(), std::vector<Status>{Status::NewServiceRequestDenied_Internal});
    }
    // Inserted without a create, so the statuses below come from the start, stop and cancel alone.
    const Ticket direct = insert(makeRequest(MacMode::PointToShare));
    const Ticket remote = insert(makeRequest(MacMode::PeerToPeer));
    // Without stored options the remote start could not be built and would fail before it reached
    // the refusing provider.
    database->applyToEntry(
        remote, [](ServiceRequestsDatabase::Entry &entry) { entry.internal_request.start_options = options(2); });
    for (auto type : {CommandType::StartRequest, CommandType::StopRequest, CommandType::CancelRequest}) {
        lumoProvider.refuse(type);
    }
    CaptureSink sink;
    for (Ticket ticket : {direct, remote}) {
        scheduler.handleStartServiceAsync(ticket, options(1));
        scheduler.handleStopServiceAsync(ticket);
        scheduler.handleCancelServiceAsync(ticket);
    }
    drain();
    // The first status belongs to the create in the block above, the other three to the direct
    // ticket. The remote ticket's three failures show up only in the log.
    EXPECT_EQ(statuses(), (std::vector<Status>{
                              Status::NewServiceRequestDenied_Internal, Status::TriggerRangingStartDenied_Internal,
                              Status::TriggerRangingStopDenied_Internal, Status::CancelServiceRequestDenied_Internal}));
    for (const auto &update : updates()) {
        EXPECT_NE(update.service_request_status_update->ticket_id, remote);
    }
    EXPECT_TRUE(sink.contains(platform::format("Failed to schedule P2P ranging start for ticket ID: %d", remote)));
    EXPECT_TRUE(sink.contains(platform::format("Failed to schedule P2P ranging stop for ticket ID: %d", remote)));
    EXPECT_TRUE(sink.contains(platform::format(
        "[AP Scheduler] Cancel Service: Failed to schedule P2P ranging cancel for ticket ID: %d", remote)));
    // A denied cancel keeps the entry on both paths, unlike a denied create.
    EXPECT_TRUE(database->getEntry(direct) && database->getEntry(remote));

    // Unknown tickets are logged and dropped.
    scheduler.handleStartServiceAsync(999, options(1));
    scheduler.handleStopServiceAsync(999);
    scheduler.handleCancelServiceAsync(999);
    drain();
    EXPECT_TRUE(sink.contains(Level::Error, "fRequestsDatabase does not have an entry with ticket_id 999"));
    EXPECT_TRUE(sink.contains("Stop Service: No service request matches ticket id 999"));
    EXPECT_TRUE(sink.contains("[AP Scheduler] Cancel Service: No service request matches ticket id 999"));
    // Still the same four: the three calls for ticket 999 report nothing to the callback.
    EXPECT_EQ(statuses().size(), 4u);
}

// Chip statuses move the database state, tell the coexistence provider, and are reported as
// they came.
TEST_F(SchedulerTest, StatusUpdatesMoveDatabaseStates) {
    setUp();
    const Ticket ch9 = insert(makeRequest(MacMode::PointToShare, MeasurementType::Raw, 1));
    const Ticket none = insert(makeRequest(MacMode::PointToShare));
    const struct {
        Ticket ticket;
        Status status;
        ServiceRequestState state;
    } steps[] = {
        {ch9, Status::RangingDidStart, ServiceRequestState::Active},
        {ch9, Status::RangingStopped, ServiceRequestState::Inactive},
        {ch9, Status::JobStart, ServiceRequestState::Active},
        {ch9, Status::JobStop, ServiceRequestState::Inactive},
        {none, Status::JobStart, ServiceRequestState::Active},
        {none, Status::RequestInvalidated, ServiceRequestState::Inactive},
    };
    // Each step is drained and checked on its own, because the next event for the same ticket
    // overwrites the state.
    for (const auto &step : steps) {
        aop.ingestEvent(statusEvent(step.ticket, step.status));
        drain();
        EXPECT_EQ(database->getEntry(step.ticket)->state, step.state) << toString(step.status);
    }
    const auto reported = updates();
    ASSERT_EQ(reported.size(), std::size(steps));
    for (size_t i = 0; i < reported.size(); ++i) {
        EXPECT_EQ(reported[i].type, LumoSchedulerUpdate::Type::ServiceRequestStatus);
        EXPECT_EQ(*reported[i].service_request_status_update,
                  (LumoServiceRequestStatusUpdate{steps[i].ticket, steps[i].status, 7}));
    }
    const auto coexMessages = coexProvider.messages.values();
    ASSERT_EQ(coexMessages.size(), std::size(steps));
    EXPECT_EQ(coexMessages[0].type, LumoCoexMessage::Type::RadioState);
    // The rf_channel of 1 arrives as channel9 true. Index 4 is the first step of the ticket
    // without a channel, where the field stays unset rather than false.
    EXPECT_EQ(coexMessages[0].channel9, std::optional<bool>(true));
    EXPECT_TRUE(coexMessages[0].radio_activity.has_value());
    EXPECT_EQ(coexMessages[4].channel9, std::nullopt);
}

// Reports from the chip must not end the daemon: a job status the map could not place and a
// job started or stopped for a ticket a cancel already deleted are logged and dropped.
TEST_F(SchedulerTest, ChipStatusesThatCannotBeAppliedAreDropped) {
    setUp();
    CaptureSink sink;
    const struct {
        Status status;
        const char *log;
    } rows[] = {
        {static_cast<Status>(0),
         "LumoScheduler::handleServiceRequestStatusUpdate got unexpected status update Unspecified"},
        {Status::RangingDidStart, "RangingDidStart: Failed to update service request state to Active. Ticket ID: 42"},
        {Status::RangingStopped, "RangingStopped: Failed to update service request state to Inactive. Ticket ID: 42"},
        {Status::JobStart, "JobStart: Failed to update service request state to Active. Ticket ID: 42"},
        {Status::JobStop, "JobStop: Failed to update service request state to Inactive. Ticket ID: 42"},
    };
    for (const auto &row : rows) {
        // Nothing was inserted in this test, so ticket 42 matches no entry.
        aop.ingestEvent(statusEvent(42, row.status));
        drain();
        EXPECT_TRUE(sink.contains(Level::Error, row.log)) << row.log;
    }
    aop.ingestEvent(statusEvent(42, Status::RequestInvalidated));
    drain();
    EXPECT_TRUE(sink.contains(
        "RequestInvalidated: Failed to update service request state to Inactive. Ticket ID: 42. Returning."));
    // Dropped means the whole chain stops: no report to the callback and no message to the
    // coexistence or motion provider. The last check shows that none of these events got this far
    // by throwing.
    EXPECT_TRUE(updates().empty());
    EXPECT_TRUE(coexProvider.messages.values().empty());
    EXPECT_TRUE(motionProvider.messages.values().empty());
    EXPECT_FALSE(sink.contains("Work item ended with an error"));

    // Our own invariant still raises, and is contained at the queue's edge.
    aop.ingestEvent(AOPLumoEvent{});
    // That this drain returns shows the queue still serves work after the exception.
    drain();
    EXPECT_TRUE(sink.contains(Level::Error, "[AP Scheduler] handleEventInternal AOPLumoEvent unspecified type"));
    EXPECT_TRUE(sink.contains("Work item ended with an error"));
}

// A start goes out for each sensor-fusion ticket that becomes active, and a stop when a ticket
// ends with no such ticket active. So first's stop sends nothing while second still runs, and
// second's stop sends one. The final raw invalidation sends another Stop, as stops are not held
// back when motion has already been stopped.
TEST_F(SchedulerTest, MotionFollowsTheActiveSensorFusionRequests) {
    setUp();
    const Ticket first = insert(makeRequest(MacMode::PointToShare, MeasurementType::SensorFusion));
    const Ticket second = insert(makeRequest(MacMode::PointToShare, MeasurementType::RawAndSensorFusion));
    const Ticket raw = insert(makeRequest(MacMode::PointToShare));
    using M = LumoMotionMessageType;
    const struct {
        Ticket ticket;
        Status status;
        std::vector<M> motion; // all motion messages so far
    } steps[] = {
        {raw, Status::JobStart, {}},
        {first, Status::JobStart, {M::Start}},
        {second, Status::RangingDidStart, {M::Start, M::Start}},
        {first, Status::JobStop, {M::Start, M::Start}},
        {raw, Status::JobStop, {M::Start, M::Start}},
        {second, Status::RangingStopped, {M::Start, M::Start, M::Stop}},
        {raw, Status::RequestInvalidated, {M::Start, M::Start, M::Stop, M::Stop}},
    };
    for (const auto &step : steps) {
        aop.ingestEvent(statusEvent(step.ticket, step.status));
        drain();
        EXPECT_EQ(motionTypes(), step.motion) << "ticket " << step.ticket << " " << toString(step.status);
    }
    for (const auto &message : motionProvider.messages.values()) {
        EXPECT_FALSE(message.update_interval);
    }
}

TEST_F(SchedulerTest, SupervisorErrorsByStatus) {
    setUp();
    // Statuses 3, 2 and 4 each send one fatal-error command, while 22, 30 and 8 are only logged.
    // 30 also shows how a status without a name is printed.
    const struct {
        uint16_t status;
        size_t fatalCommands;
        const char *log;
    } rows[] = {
        {3, 1, "LumoScheduler - AOPLumoError. Status: "},
        {2, 1, "(2), Subtype: "},
        {4, 1, "(4), Subtype: "},
        {22, 0, "LumoSupervisor reported BT_TIME_SYNC_EVENT_TIMEOUT."},
        {30, 0, "Status: UNKNOWN (30), Subtype: "},
        {8, 0, ", Arg1: 5, Arg2: -6"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.status);
        CaptureSink sink;
        // The provider keeps commands from earlier rows, so each row looks only at what was added
        // after this count.
        const auto before = lumoProvider.commands.values().size();
        aop.ingestEvent(errorEvent(row.status));
        drain();
        const auto commands = lumoProvider.commands.values();
        ASSERT_EQ(commands.size() - before, row.fatalCommands);
        for (size_t i = before; i < commands.size(); ++i) {
            EXPECT_EQ(commands[i].type, CommandType::TriggerFatalErrorHandling);
            // The fatal-error command concerns the chip as a whole, so it carries ticket 0 and no
            // request data.
            EXPECT_EQ(commands[i].ticket_id, 0);
            EXPECT_FALSE(commands[i].request || commands[i].start_options || commands[i].raw_bytes_cmd);
        }
        EXPECT_TRUE(sink.contains(Level::Error, row.log));
        EXPECT_EQ(sink.contains("BT_TIME_SYNC_EVENT_TIMEOUT"), row.status == 22);
    }
    EXPECT_TRUE(updates().empty());
}

TEST_F(SchedulerTest, AddressRollSetsTheConnectionlessMacAddress) {
    setUp();
    LumoBluetoothEvent roll;
    roll.type = LumoBluetoothEvent::Type::AddressRoll;
    roll.roll_evt = std::array<uint8_t, 6>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    bluetooth.ingestEvent(roll);
    CaptureSink sink;
    // An event without a type is only logged; the single property below proves that it sent
    // nothing.
    bluetooth.ingestEvent(LumoBluetoothEvent{});
    drain();
    const auto properties = lumoProvider.properties.values();
    ASSERT_EQ(properties.size(), 1u);
    EXPECT_EQ(properties[0].type, AOPLumoPropertyMessage::Type::SetLumoConnectionlessMacAddress);
    // The six rolled bytes keep their order at the front of the eight-byte address, and the last
    // two are zero.
    EXPECT_EQ(properties[0].mac_address, (std::array<uint8_t, 8>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x00}));
    EXPECT_TRUE(sink.contains(Level::Error, "Got LumoBluetoothEvent::Type::Unspecified."));
}

TEST_F(SchedulerTest, RegulatoryEventsSwitchAndRefreshTheChip) {
    setUp();
    CaptureSink sink;
    regulatory.ingestEvent(
        RegulatoryEvent{RegulatoryEventType::UWBDisallowed, RegulatoryEventReason::AirplaneModeChanged});
    regulatory.ingestEvent(RegulatoryEvent{RegulatoryEventType::UWBAllowed, RegulatoryEventReason::InitComplete});
    regulatory.ingestEvent(
        RegulatoryEvent{RegulatoryEventType::ConfigurationChanged, RegulatoryEventReason::BatteryCaseStatusChanged});
    regulatory.ingestEvent(RegulatoryEvent{static_cast<RegulatoryEventType>(9), static_cast<RegulatoryEventReason>(9)});
    drain();
    // Read from the journal and not from the provider's commands, because the place of "update 3"
    // among the commands matters too.
    std::vector<std::string> seen;
    for (const auto &entry : journal.entries()) {
        if (entry != "update 2") { // the drain's reset
            seen.push_back(entry);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"command 7", "command 6", "update 3", "command 8"}));
    for (const auto &command : lumoProvider.commands.values()) {
        EXPECT_EQ(command.ticket_id, 0);
    }
    EXPECT_TRUE(sink.contains("[RegulatoryEvent] type: UWBDisallowed, reason: AirplaneModeChanged"));
    EXPECT_TRUE(sink.contains("[RegulatoryEvent] type: ConfigurationChanged, reason: BatteryCaseStatusChanged"));
    // The event with both values set to 9 is logged under the same names as the first one, hence
    // two matches, yet the journal holds only one "command 7".
    EXPECT_EQ(sink.count("[RegulatoryEvent] type: UWBDisallowed, reason: AirplaneModeChanged"), 2u);
}

class SchedulerProbeTest : public SchedulerTest {
protected:
    // Kept short because the not-ready test has to sit through the whole wait.
    SchedulerProbeTest() : SchedulerTest(std::chrono::milliseconds(200)) {}
};

TEST_F(SchedulerProbeTest, ReadyBeforeTheWaitEndsItAtOnce) {
    setUp();
    aop.ingestEvent(infraEvent(LumoInfrastructureEvent::Ready));
    // Makes sure Ready has been handled before the probe starts, so there is nothing left to wait
    // for.
    drain();
    EXPECT_TRUE(scheduler.probe());
    EXPECT_EQ(lumoProvider.probes, 1);
    EXPECT_EQ(motionProvider.probes + coexProvider.probes + bluetoothProvider.probes + regulatoryProvider.probes, 4);
    ASSERT_EQ(updates().size(), 1u);
    EXPECT_EQ(updates()[0].infra_status_update->event, LumoInfrastructureEvent::Ready);
}

TEST_F(SchedulerProbeTest, NotReadyInTimeSkipsTheOtherProxies) {
    setUp();
    aop.ingestEvent(infraEvent(LumoInfrastructureEvent::Ready));
    // Boot takes back the earlier Ready, so the probe waits out its 200 milliseconds and fails.
    aop.ingestEvent(infraEvent(LumoInfrastructureEvent::Boot));
    drain();
    CaptureSink sink;
    // Both errors are expected below, so a failed chip probe is logged but does not cut the
    // readiness wait short.
    lumoProvider.probeResult = false;
    EXPECT_FALSE(scheduler.probe());
    EXPECT_TRUE(sink.contains(Level::Error, "Failed to probe lumo proxy object."));
    EXPECT_TRUE(sink.contains(Level::Error, "Lumo did not become ready in time."));
    EXPECT_EQ(motionProvider.probes + coexProvider.probes + bluetoothProvider.probes + regulatoryProvider.probes, 0);
}

// With the full wait, a Ready that arrives while the probe waits ends the wait.
TEST_F(SchedulerTest, ReadyDuringTheWaitEndsIt) {
    setUp();
    auto probe = std::async(std::launch::async, [this] { return scheduler.probe(); });
    // Holds Ready back until the probe has reached the chip provider. Sent earlier, it could be
    // handled before the probe began, and the test would say nothing about ending a wait.
    while (lumoProvider.probes == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    aop.ingestEvent(infraEvent(LumoInfrastructureEvent::Ready));
    // Turns a missed wake-up into a failure. Even then the future's destructor blocks until the
    // probe returns, as it comes from std::async.
    ASSERT_EQ(probe.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(probe.get());
}

TEST(LumoRemotePeerScheduler, CommandsAndPeerMessages) {
    auto queue = platform::DispatchQueue::create("test");
    LumoRemotePeerScheduler remote(std::make_shared<ServiceRequestsDatabase>(), queue);
    LumoServiceRequestInternal internal{5, makeRequest(MacMode::PeerToPeer), std::nullopt};
    std::vector<AOPLumoCommandMessage> sent;
    int peerMessages = 0;
    auto send = [&](const AOPLumoCommandMessage &message) {
        sent.push_back(message);
        return true;
    };
    // Counts peer messages and reports success, so the final zero means that no command was turned
    // into one.
    auto sendPeer = [&](const LumoPeerMessage &) { return ++peerMessages > 0; };

    CaptureSink sink;
    // The value 4 is no known command: the call returns false and neither sender is used.
    EXPECT_FALSE(remote.schedule(internal, static_cast<RemoteScheduling::Command>(4), send, sendPeer));
    // Without stored options a start cannot be built.
    EXPECT_FALSE(remote.schedule(internal, RemoteScheduling::Command::Start, send, sendPeer));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(remote.schedule(internal, RemoteScheduling::Command::Cancel, send, sendPeer));
    // The sender's false becomes the result of schedule(). This lambda records nothing, so the
    // cancel stays the only entry in the list.
    EXPECT_FALSE(remote.schedule(
        internal, RemoteScheduling::Command::Stop, [](const AOPLumoCommandMessage &) { return false; }, sendPeer));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, CommandType::CancelRequest);
    EXPECT_EQ(sent[0].ticket_id, 5);
    EXPECT_EQ(sent[0].request, internal.request);
    EXPECT_FALSE(sent[0].start_options);
    EXPECT_EQ(peerMessages, 0);

    LumoPeerMessage data;
    data.type = LumoPeerMessage::Type::Data;
    data.peer_msg = std::vector<uint8_t>{1, 2};
    remote.handleEvent(data);
    // An event of another type leaves no such log line, which is why the shared prefix is counted
    // once.
    remote.handleEvent(LumoPeerMessage{0, static_cast<LumoPeerMessage::Type>(3), std::nullopt});
    EXPECT_TRUE(sink.contains("LumoRemotePeerScheduler received data event"));
    EXPECT_EQ(sink.count("LumoRemotePeerScheduler received"), 1u);
}

} // namespace
