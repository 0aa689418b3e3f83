/*
 * Tests how GVRangingManager keeps track of which client owns which ticket and routes responses,
 * errors and state changes to that client. A FakeStack supplies scripted answers below the manager
 * and notes the calls that get through, while recording clients note what comes out above. Tests
 * register requests, then feed responses into the manager by hand, as the service provider would.
 * Tickets outlive a cancel: the manager keeps them until the invalidation arrives, and several
 * tests depend on that order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "GVErrors.h"
#include "GVRangingManager.h"
#include "GVUtilities.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/testing/fresh_process.h"

namespace {

using lumo::LumoServiceProviderState;
using lumo::LumoServiceRequestStatus;
using lumo::LumoServiceResult;
using lumo::LumoSolution;
using Ticket = GVRangingManager::Ticket;

LumoServiceResult ok() { return LumoServiceResult{true, std::nullopt}; }
LumoServiceResult failure(int64_t code, std::string message) {
    return LumoServiceResult{false, lumo::LumoServiceError{code, std::move(message)}};
}

// The service provider and chip provider as scripted answers, with the calls they saw.
class FakeStack : public GVRangingStack {
public:
    std::shared_ptr<platform::DispatchQueue> sensorQueue() override { return fQueue; }
    std::shared_ptr<GVConfigurationManager> configurationManager() override { return nullptr; }
    void start() override { ++starts; }
    LumoServiceProviderState state() const override { return serviceState; }
    // A scripted registerResult replaces the normal answer for every later call until it is reset,
    // and uses up no ticket. Otherwise tickets count up from nextTicket, so a fresh fixture hands
    // out 1, 2, 3.
    LumoServiceResult registerForService(const lumo::LumoServiceRequest &request) override {
        if (registerResult) {
            return *registerResult;
        }
        lumo::LumoServiceRequestInternal stored{nextTicket++, request, std::nullopt};
        return LumoServiceResult{stored, std::nullopt};
    }
    LumoServiceResult unregisterForService(Ticket ticket) override {
        // Noted before the answer is chosen, so refused cancels appear in the list as well.
        unregistered.push_back(ticket);
        return failingTickets.count(ticket) ? failure(101, "cancel refused") : ok();
    }
    LumoServiceResult sendUserTriggerStart(Ticket ticket, const lumo::LumoStartRangingOptions &) override {
        started.push_back(ticket);
        return startResult;
    }
    LumoServiceResult sendUserTriggerStop(Ticket ticket) override {
        stopped.push_back(ticket);
        return ok();
    }
    bool pushBeaconWhitelist(const std::vector<lumo::LumoDeviceDescriptor> &beacons,
                             std::optional<platform::ErrorValue> *error) override {
        // Keeps just the length, enough to tell a pushed list from a clear, which arrives as a
        // list of 0.
        pushedLists.push_back(beacons.size());
        if (!beaconsAccepted && error) {
            *error = GVCreateError(107);
        }
        return beaconsAccepted;
    }
    bool getChipInfo(Lumo::LumoChipInfo &) override { return true; }
    std::unique_ptr<platform::Value> getPreflightInfo() override { return nullptr; }
    bool hasFailedLumoUpdate() override { return false; }
    std::optional<Lumo::HelloResponse> sendHelloSync(int64_t) override { return std::nullopt; }
    std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t) override { return std::nullopt; }
    bool triggerLogCollection(Lumo::LogDumpReason, const std::string &) override { return true; }
    void pushRangeTimestampEvent(const lumo::RangeTimestampEvent &) override { ++timestampEvents; }

    LumoServiceProviderState serviceState = LumoServiceProviderState::Ready;
    std::optional<LumoServiceResult> registerResult;
    LumoServiceResult startResult = ok();
    // A test can set this back to hand out a ticket a second time.
    Ticket nextTicket = 1;
    std::set<Ticket> failingTickets;
    bool beaconsAccepted = true;
    int starts = 0;
    int timestampEvents = 0;
    std::vector<Ticket> unregistered, started, stopped;
    std::vector<size_t> pushedLists;

private:
    std::shared_ptr<platform::DispatchQueue> fQueue = platform::DispatchQueue::create("test.sensor");
};

class RecordingClient : public GVRangingClientProtocol {
public:
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const platform::ErrorValue &error) override {
        // An error without a description is stored with an empty message, so it can be compared as
        // a plain pair.
        errors.emplace_back(error.code, error.localizedDescription().value_or(""));
    }
    void rangingServiceDidUpdateState(uint64_t state) override { states.push_back(state); }
    // Counts single solutions, not deliveries, so an empty list would add nothing.
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &s) override { solutions += s.size(); }
    void rangingRequestDidUpdateStatus(uint64_t status) override { statuses.push_back(status); }

    std::vector<std::pair<int64_t, std::string>> errors;
    std::vector<uint64_t> states, statuses;
    size_t solutions = 0;
};

// One client object with its adapter.
struct Client {
    // Must stay above adapter, because members are initialized in declaration order and the
    // adapter is built from this pointer. This is the only strong reference, so resetting it
    // simulates a client that has gone away while its adapter lives on.
    std::shared_ptr<RecordingClient> object = std::make_shared<RecordingClient>();
    std::shared_ptr<GVRangingManagerClient> adapter = std::make_shared<GVRangingManagerClient>(object);
};

class RangingManagerTest : public ::testing::Test {
protected:
    // The manager calls this factory while it is being constructed and takes ownership of the
    // result. The raw pointer is saved first, so tests can script and inspect the fake for as long
    // as the manager lives.
    RangingManagerTest()
        : manager([this](lumo::LumoServiceProviderClient &) {
              auto s = std::make_unique<FakeStack>();
              stack = s.get();
              return s;
          }) {}

    static lumo::LumoServiceRequest request() {
        return lumo::LumoServiceRequest(lumo::serviceattributes::Role::Initiator,
                                        lumo::serviceattributes::MacMode::PeerToPeer, std::nullopt,
                                        lumo::serviceattributes::MeasurementType::Raw,
                                        lumo::serviceattributes::Priority::UserInitiatedForeground, {});
    }
    // The ticket is set both on the response and inside the update, so the two always agree.
    static lumo::LumoServiceResponse status(Ticket ticket, LumoServiceRequestStatus s) {
        lumo::LumoServiceResponse response;
        response.type = lumo::LumoServiceResponse::Type::StatusUpdate;
        response.ticket_id = ticket;
        response.status_update = lumo::LumoServiceRequestStatusUpdate{ticket, s, 0};
        return response;
    }
    // Wraps an otherwise unfilled raw measurement, which reaches a client as one solution.
    static lumo::LumoServiceResponse solution(Ticket ticket) {
        Lumo::RangeResultEvent event;
        lumo::RangeResult raw(lumo::RangeResultSource::Firmware, ticket, event, 1.0);
        LumoSolution s(raw);
        s.ticket_id = ticket;
        lumo::LumoServiceResponse response;
        response.type = lumo::LumoServiceResponse::Type::Solution;
        response.ticket_id = ticket;
        response.lumo_solution = s;
        return response;
    }

    platform::log::CaptureSink log;
    // Must be declared before manager. The manager's constructor runs the factory that fills this
    // pointer in, and with the order reversed the nullptr initializer would run afterwards and
    // wipe it out.
    FakeStack *stack = nullptr;
    GVRangingManager manager;
};

TEST_F(RangingManagerTest, TicketOperationsCheckOwnershipAndPassTheServiceProvidersErrorsOn) {
    Client a, b;
    EXPECT_FALSE(manager.unregisterForService(a.adapter, 1));
    ASSERT_EQ(manager.registerForService(a.adapter, request()), 1);
    ASSERT_EQ(manager.registerForService(a.adapter, request()), 2);

    struct Case {
        const char *what;
        std::function<bool()> call;
        std::pair<int64_t, std::string> error;
    };
    // Set for all rows, yet it shows only in the last one: the others must be refused by the
    // manager before the stack is asked.
    stack->startResult = failure(109, "Service is not ready.");
    // The checks run in a fixed order. A client with no requests gets 113, even for ticket 1,
    // which exists but belongs to the other client. A client with requests gets 108 for a ticket
    // outside its own set. Past both checks, the service provider's code and message go through
    // unchanged, here 109.
    const std::vector<Case> cases{
        {"start, another's client with none",
         [&] { return manager.startUserTriggeredRanging(b.adapter, 1, {}); },
         {113, "Client asked to trigger service, but has no registered requests."}},
        {"stop, another's client with none",
         [&] { return manager.stopRanging(b.adapter, 1); },
         {113, "Client asked to stop service, but has no registered requests."}},
        {"start, a ticket not its own",
         [&] { return manager.startUserTriggeredRanging(a.adapter, 3, {}); },
         {108, "Client asked to trigger service with invalid ticket id."}},
        {"stop, a ticket not its own",
         [&] { return manager.stopRanging(a.adapter, 3); },
         {108, "Client asked to stop service with invalid ticket id."}},
        {"unregister, a ticket not its own",
         [&] { return manager.unregisterForService(a.adapter, 3); },
         {108, "Client asked to cancel service with invalid ticket id."}},
        {"start refused by the service provider",
         [&] { return manager.startUserTriggeredRanging(a.adapter, 1, {}); },
         {109, "Service is not ready."}},
    };
    for (const Case &c : cases) {
        a.object->errors.clear();
        b.object->errors.clear();
        EXPECT_FALSE(c.call()) << c.what;
        // Picks whichever client received something; both lists were cleared just before, so it
        // can only be this row's error.
        const auto &errors = a.object->errors.empty() ? b.object->errors : a.object->errors;
        ASSERT_EQ(errors.size(), 1u) << c.what;
        EXPECT_EQ(errors[0], c.error) << c.what;
    }
    EXPECT_TRUE(log.contains(platform::log::Level::Error, "Client asked to trigger service with invalid ticket id 3."));
    // Of the three start attempts, only the one with an owned ticket reached the service provider.
    EXPECT_EQ(stack->started, (std::vector<Ticket>{1}));

    EXPECT_TRUE(manager.stopRanging(a.adapter, 2));
    EXPECT_TRUE(manager.unregisterForService(a.adapter, 2));
    EXPECT_EQ(stack->stopped, (std::vector<Ticket>{2}));
    EXPECT_EQ(stack->unregistered, (std::vector<Ticket>{2}));

    // A registration the service provider neither stored nor explained.
    stack->registerResult = LumoServiceResult{false, std::nullopt};
    EXPECT_FALSE(manager.registerForService(b.adapter, request()));
    // Without an error to pass on, the manager still tells the client, with code 1000 and no
    // message.
    EXPECT_EQ(b.object->errors.back(), (std::pair<int64_t, std::string>{1000, ""}));
    stack->registerResult = failure(109, "Service is not ready.");
    EXPECT_FALSE(manager.registerForService(b.adapter, request()));
    EXPECT_EQ(b.object->errors.back(), (std::pair<int64_t, std::string>{109, "Service is not ready."}));
}

TEST_F(RangingManagerTest, InvalidationsLeaveTheRegistryAndReachNoClient) {
    Client a;
    manager.connect(a.adapter);
    ASSERT_EQ(manager.registerForService(a.adapter, request()), 1);
    // The second and fourth responses are the same solution; the invalidation between them decides
    // whether it is delivered.
    manager.handleServiceResponse(status(1, LumoServiceRequestStatus::RangingDidStart));
    manager.handleServiceResponse(solution(1));
    manager.handleServiceResponse(status(1, LumoServiceRequestStatus::RequestInvalidated));
    manager.handleServiceResponse(solution(1));
    // Holds the start alone: the invalidation was consumed by the manager and not forwarded.
    EXPECT_EQ(a.object->statuses, (std::vector<uint64_t>{1}));
    EXPECT_EQ(a.object->solutions, 1u);
    EXPECT_TRUE(log.contains("Received service request status update, but no client registered for ticket_id 1"));
    EXPECT_TRUE(log.contains("Received solution, but no client registered for ticket_id 1"));

    // Its set is empty now: any ticket is an invalid one (108), not "no requests" (113).
    EXPECT_FALSE(manager.stopRanging(a.adapter, 1));
    EXPECT_EQ(a.object->errors.back().first, 108);

    manager.handleServiceStatusUpdate({LumoServiceProviderState::Off});
    manager.handleInfrastructureReset(1);
    // The Off state arrives as 4, and the reset adds no entry of its own.
    EXPECT_EQ(a.object->states, (std::vector<uint64_t>{4}));
    // A response that was never filled in is refused with an exception instead of being routed to
    // someone.
    EXPECT_THROW(manager.handleServiceResponse(lumo::LumoServiceResponse{}), std::runtime_error);
}

TEST_F(RangingManagerTest, DisconnectCancelsInAscendingOrderAndDropsAFailedCancelAtOnce) {
    Client a;
    manager.connect(a.adapter);
    // Connecting twice must not leave a second entry behind: the single disconnect below has to be
    // enough to stop state updates.
    manager.connect(a.adapter);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(manager.registerForService(a.adapter, request()));
    }
    stack->failingTickets = {2};
    manager.disconnect(a.adapter);
    // The refused cancel of ticket 2 does not end the loop, or ticket 3 would be missing.
    EXPECT_EQ(stack->unregistered, (std::vector<Ticket>{1, 2, 3}));
    EXPECT_TRUE(log.contains("Cleanup: Failed to unregister for service with ticket: 2. Error: cancel refused"));
    // Tickets 1 and 3 wait for their invalidation; 2 is gone already.
    log.clear();
    for (Ticket t : {1, 2, 3}) {
        manager.handleServiceResponse(status(t, LumoServiceRequestStatus::RequestInvalidated));
    }
    // Only 1 and 3 were still waiting. No invalidation can be expected for a cancel that was
    // refused, so 2 was removed during the disconnect and is merely reported as not found.
    EXPECT_EQ(log.count("erasing ticketId"), 2u);
    EXPECT_TRUE(log.contains("Speculative Cleanup: no request found with ticket: 2"));
    manager.handleServiceStatusUpdate({LumoServiceProviderState::Ready});
    EXPECT_TRUE(a.object->states.empty());

    // A client that never connected still has its tickets cancelled.
    Client b;
    const auto ticket = manager.registerForService(b.adapter, request());
    manager.disconnect(b.adapter);
    EXPECT_EQ(stack->unregistered.back(), *ticket);
}

TEST_F(RangingManagerTest, AReusedTicketBelongsToItsNewOwnerWhenTheEarlierInvalidationArrives) {
    Client a, b;
    ASSERT_EQ(manager.registerForService(a.adapter, request()), 1);
    ASSERT_TRUE(manager.unregisterForService(a.adapter, 1));
    // The service provider's table emptied and hands ticket 1 out again before A's invalidation
    // arrives.
    stack->nextTicket = 1;
    // The old entry for ticket 1 still names A, because its invalidation is outstanding. The
    // registration must replace the owner, not fail, and log the collision.
    ASSERT_EQ(manager.registerForService(b.adapter, request()), 1);
    EXPECT_TRUE(log.contains("fRequestToClientMap.find(ticketId (1)) != fRequestToClientMap.end()"));
    EXPECT_TRUE(log.contains("fRequestToClientMap contains ticket Id: 1"));

    // This invalidation is meant for A's earlier request but carries the same number B now uses.
    // Taking it at face value would cut B off, so the manager has to absorb it; the solution and
    // the start that follow must still reach B.
    manager.handleServiceResponse(status(1, LumoServiceRequestStatus::RequestInvalidated));
    manager.handleServiceResponse(solution(1));
    manager.handleServiceResponse(status(1, LumoServiceRequestStatus::RangingDidStart));
    EXPECT_EQ(b.object->solutions, 1u);
    EXPECT_EQ(b.object->statuses, (std::vector<uint64_t>{1}));
    EXPECT_EQ(a.object->solutions, 0u);
    EXPECT_TRUE(a.object->statuses.empty());
    EXPECT_TRUE(manager.stopRanging(b.adapter, 1));
    // The ticket left A's set when it changed hands, so A can no longer act on it.
    EXPECT_FALSE(manager.stopRanging(a.adapter, 1));

    // B's own invalidation, later, does end the ticket.
    manager.handleServiceResponse(status(1, LumoServiceRequestStatus::RequestInvalidated));
    manager.handleServiceResponse(solution(1));
    // Still 1: the second invalidation ended the ticket, and the solution after it found no owner.
    EXPECT_EQ(b.object->solutions, 1u);
}

TEST_F(RangingManagerTest, AReleasedClientObjectGetsNothingButTheErrorLine) {
    Client a;
    manager.connect(a.adapter);
    ASSERT_EQ(manager.registerForService(a.adapter, request()), 1);
    // The adapter and its registration stay in place; only the object behind them is gone, so
    // responses are still routed but end at the adapter.
    a.object.reset();
    manager.handleServiceResponse(solution(1));
    manager.handleServiceStatusUpdate({LumoServiceProviderState::Ready});
    // Ticket 7 was never handed out. The error takes the usual path to the adapter, which can do
    // no more than log it.
    EXPECT_FALSE(manager.stopRanging(a.adapter, 7));
    EXPECT_TRUE(log.contains("Did fail with error: Client asked to stop service with invalid ticket id."));

    std::weak_ptr<GVRangingManagerClient> gone;
    {
        auto adapter = std::make_shared<GVRangingManagerClient>(std::weak_ptr<GVRangingClientProtocol>());
        // The adapter's only owner ends with this block, so gone is expired afterwards. That
        // differs from the case above, where the adapter was alive and only its client had gone.
        gone = adapter;
    }
    EXPECT_FALSE(manager.registerForService(gone, request()));
    EXPECT_TRUE(log.contains("Caller to registerForService has expired"));
    manager.probe(gone);
    EXPECT_TRUE(log.contains("Caller to probe has expired"));
    manager.connect(nullptr);
    EXPECT_TRUE(log.contains("Caller to connect() has expired"));
}

TEST_F(RangingManagerTest, BeaconListsAndPassThroughs) {
    std::vector<std::optional<platform::ErrorValue>> answers;
    // The tests read answers right after each call, so they rely on the completion having run
    // before the call returns.
    auto completion = [&](const std::optional<platform::ErrorValue> &e) { answers.push_back(e); };
    manager.pushBeaconWhitelist({}, completion);
    // An empty list is refused by the manager itself, since pushing one would have the effect of a
    // clear.
    EXPECT_TRUE(stack->pushedLists.empty());
    ASSERT_TRUE(answers.back());
    EXPECT_EQ(answers.back()->code, 107);
    EXPECT_EQ(answers.back()->localizedDescription(), "Failed to push beacon whitelist.");

    manager.pushBeaconWhitelist({lumo::LumoDeviceDescriptor{}}, completion);
    EXPECT_FALSE(answers.back());
    manager.clearBeaconWhitelist(completion);
    EXPECT_FALSE(answers.back());
    stack->beaconsAccepted = false;
    manager.clearBeaconWhitelist(completion);
    ASSERT_TRUE(answers.back());
    EXPECT_TRUE(log.contains("GVRangingManager: Failed to clear beacon whitelist."));
    // One push and two clears. The refused clear is listed too, and the empty push from the start
    // is not.
    EXPECT_EQ(stack->pushedLists, (std::vector<size_t>{1, 0, 0}));

    Client a;
    stack->serviceState = LumoServiceProviderState::Off;
    manager.probe(a.adapter);
    // Probing reports the stack's current state to the given adapter at once; the client was never
    // connected.
    EXPECT_EQ(a.object->states, (std::vector<uint64_t>{4}));
    EXPECT_TRUE(manager.triggerLogCollection(Lumo::LogDumpReason::TriggerNonFatal, "test"));
    EXPECT_TRUE(log.contains("[Diagnostics] Client triggered log collection. Type: TriggerNonFatal, Reason: test"));
    manager.pushRangeTimestampEvent(lumo::RangeTimestampEvent(lumo::RangeTimestampEvent::Source::Remote, 1.0, 1, {}));
    EXPECT_EQ(stack->timestampEvents, 1);
    // The start came from the manager's constructor, and nothing since has started the stack
    // again.
    EXPECT_EQ(stack->starts, 1);
}

TEST(RangingManagerOnUnsupportedDevice, NeverStartsTheServiceProvider) {
    // The device settings are replaced for the whole process, so this runs in one of its own and
    // the other tests keep theirs.
    platform::testing::expectInFreshProcess([] {
        // Has to come before the manager is built, because the constructor decides whether to
        // start the stack.
        platform::setDeviceProperties(
            std::make_shared<platform::DeviceSettings>(platform::Dictionary{{"SupportsLumo", platform::Value(false)}}));
        platform::log::CaptureSink log;
        FakeStack *stack = nullptr;
        GVRangingManager manager([&](lumo::LumoServiceProviderClient &) {
            auto s = std::make_unique<FakeStack>();
            stack = s.get();
            return s;
        });
        // The stack is still created on an unsupported device, so the pointer is valid; it is just
        // not started.
        EXPECT_EQ(stack->starts, 0);
        EXPECT_TRUE(log.contains("GVRangingManager: Not a supported platform."));
    });
}

} // namespace
