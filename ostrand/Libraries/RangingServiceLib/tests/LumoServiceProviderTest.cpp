/*
 * Drives a LumoServiceProvider from both ends with fakes in place of the chip, the regulatory
 * source and the client. Tests call the provider directly and feed chip and regulatory events
 * through the real proxy objects; the fakes record the commands and callbacks that come back. One
 * Signal, owned by the fake factory, is shared by the chip, the client and the fixture, so a test
 * can wait for recorded state to change. Races are made repeatable by blocking the provider queue
 * or a chip answer on a promise, then using log lines to tell when another thread has reached the
 * wanted point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "GVCommon.h"
#include "ProxyObjects/Objects/AOPLumoProxyObject.h"
#include "ProxyObjects/Objects/BluetoothProxyObject.h"
#include "ProxyObjects/Objects/CoexProxyObject.h"
#include "ProxyObjects/Objects/MotionProxyObject.h"
#include "ProxyObjects/Objects/RegulatoryProxyObject.h"
#include "ProxyObjects/Objects/TransportProxyObject.h"
#include "ProxyObjects/ProxyObjectProviderBase.h"
#include "ServiceProvider/LumoServiceProvider.h"
#include "SolutionProviderFakes.h"
#include "platform/log.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace std::chrono_literals;
using lumo::LumoInfrastructureEvent;
using lumo::LumoServiceProvider;
using lumo::LumoServiceProviderState;
using lumo::LumoServiceRequestStatus;
using lumo::LumoServiceResponse;
using lumo::LumoServiceResult;
using lumo::serviceattributes::MeasurementType;
using lumo::serviceattributes::Ticket;
using lumo::testing::Signal;
using Command = lumo::AOPLumoCommandMessage;

// Stands in for the chip: keeps each command it is sent and accepts it, unless it is a create for
// refusedCreate. The signal pointer must be set before the first command, because relayToProvider
// uses it unchecked.
struct FakeChip : lumo::proxyobjects::ProxyObjectProviderBase, lumo::proxyobjects::LumoProvider {
    Signal *signal = nullptr;
    std::vector<Command> commands;
    // Zero refuses nothing in these tests, where the first ticket handed out is 1.
    Ticket refusedCreate = 0;               // a create for this ticket fails
    std::shared_future<void> refusalAnswer; // while valid, the next refusal waits for it
    bool probe() override { return true; }
    bool relayToProvider(const Command &message) override {
        bool refused = false;
        std::shared_future<void> answer;
        // The command is recorded and the refusal decided in one change, so a test that alters
        // refusedCreate through the same signal cannot slip in between. The refused command is
        // recorded too, which matters when creates are counted.
        signal->change([&] {
            commands.push_back(message);
            refused = message.type == Command::Type::CreateRequest && message.ticket_id == refusedCreate;
            if (refused) {
                // Taking the future out leaves refusalAnswer invalid, so a single refusal waits
                // for it and later ones answer at once.
                answer = std::exchange(refusalAnswer, {});
            }
        });
        // The wait stays outside the change callback. A test can then go on using the signal, even
        // resetting refusedCreate, while this refusal is withheld; the local refused keeps the
        // decision already made.
        if (answer.valid()) {
            answer.wait();
        }
        return !refused;
    }
    bool start() override { return true; }
    bool stop() override { return true; }
};

// Accepts whatever it is sent and keeps no record. The three overloads are marked override, so
// each must be virtual in a base whichever Interface is given; one template thus serves motion,
// coex, Bluetooth and regulatory.
template <class Interface> struct FakeSource : lumo::proxyobjects::ProxyObjectProviderBase, Interface {
    bool probe() override { return true; }
    bool relayToProvider(const lumo::LumoCoexMessage &) override { return true; }
    bool relayToProvider(const lumo::LumoMotionMessage &) override { return true; }
    bool relayToProvider(const lumo::LumoBluetoothMessage &) override { return true; }
    bool start() override { return true; }
    bool stop() override { return true; }
};

struct FakeBluetooth : FakeSource<lumo::proxyobjects::BluetoothProvider> {
    std::optional<std::array<uint8_t, 6>> getAdvertisingAddress() override { return std::nullopt; }
};

// Offers a channel list that tests can shrink, and doubles as the brake on the provider queue,
// since the channel query can be made to block.
struct FakeRegulatory : FakeSource<lumo::proxyobjects::RegulatoryProvider> {
    std::vector<Lumo::LumoChannelConfig> channels{Lumo::LumoChannelConfig::CH9, Lumo::LumoChannelConfig::CH5};
    std::atomic<std::promise<void> *> hold{nullptr}; // while set, the channel query waits for it
    std::atomic<int> refreshes{0};
    // Tells the test that a query has got as far as the wait, so the queue is known to be blocked
    // and not merely about to be.
    std::atomic<bool> holding{false};
    bool isUwbAllowed() override { return true; }
    std::vector<Lumo::LumoChannelConfig> getDesignatedRfChannels() override {
        if (hold) {
            holding = true;
            // The promise belongs to the test and must live until this wait ends. A promise gives
            // out its future once, so each hold needs a new promise.
            hold.load()->get_future().wait();
            // Cleared after the wait so that the next channel query passes straight through; a
            // second get_future on the same promise would throw.
            hold = nullptr;
        }
        return channels;
    }
    std::optional<uint8_t> getRegulatoryGroup() override { return std::nullopt; }
    TxPowerTable getDesignatedTxPowerTable() override { return {}; }
    void refreshCurrentGeoArea() override { ++refreshes; }
    std::pair<bool, TxPowerTable> getRegulatoryConfig() override { return {true, {}}; }
};

// Records what the provider tells its client, in order of arrival and in three separate lists.
// Each append goes through the signal so that a waiting test sees it.
struct FakeClient : lumo::LumoServiceProviderClient {
    Signal *signal = nullptr;
    std::vector<LumoServiceResponse> responses;
    std::vector<LumoServiceProviderState> states;
    std::vector<int32_t> resets;
    void handleServiceResponse(const LumoServiceResponse &r) override {
        signal->change([&] { responses.push_back(r); });
    }
    void handleServiceStatusUpdate(const lumo::LumoServiceStatusUpdate &u) override {
        signal->change([&] { states.push_back(u.state); });
    }
    void handleInfrastructureReset(int32_t booted) override {
        signal->change([&] { resets.push_back(booted); });
    }
};

// Polls a condition that no fake signals, such as a log line.
template <class P> bool eventually(P predicate) {
    // A thousand sleeps of 5 ms give a condition at least five seconds to come true. The predicate
    // runs on the calling thread with no lock taken here, so it should read atomics or the log
    // sink and not the lists guarded by the signal.
    for (int i = 0; i < 1000; ++i) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class ServiceProviderTest : public ::testing::Test {
protected:
    ServiceProviderTest()
        : factory(std::make_shared<lumo::testing::FakeFactory>()), aop(&chip), motionProxy(&motion), coexProxy(&coex),
          bluetoothProxy(&bluetooth), transportProxy(nullptr), regulatoryProxy(&regulatory) {
        // The fakes get their signal before build, because the provider may call them from the
        // moment it exists.
        chip.signal = &signal();
        client.signal = &signal();
        build();
        factory->makeSet = [](const lumo::RangeResult &r) {
            return lumo::LumoMeasurementSet{r, {}, {}, {}, true, true};
        };
    }

    // The waits are the daemon's own unless a test needs one to run out: a wait that is meant to
    // end early must not depend on how fast a loaded machine schedules the queues.
    void build(std::chrono::nanoseconds registrationWait = LumoServiceProvider::kDefaultRegistrationWait,
               std::chrono::nanoseconds readinessWait = lumo::LumoScheduler::kDefaultReadinessWait) {
        // The old provider is destroyed before its successor is built. Assigning the new pointer
        // alone would construct the second while the first was still attached to the same proxies
        // and client.
        provider.reset();
        provider = std::make_unique<LumoServiceProvider>(
            lumo::proxyobjects::ProxyObjects{&aop, &motionProxy, &coexProxy, &bluetoothProxy, &transportProxy,
                                             &regulatoryProxy},
            lumo::LumoProviders{&bluetooth, &coex, &motion, &regulatory, &chip}, &client, clientQueue, nullptr, factory,
            registrationWait, readinessWait);
    }

    Signal &signal() { return factory->signal; }

    // Enters through the proxy object, as an event from the chip would, and so does not wait for
    // the provider to act on it. Tests that depend on the effect wait for it themselves.
    void infrastructure(LumoInfrastructureEvent event) {
        lumo::AOPLumoEvent e;
        e.type = lumo::AOPLumoEvent::Type::InfrastructureStatusUpdate;
        e.lumo_infra_status_update = lumo::LumoInfraStatusUpdate{event};
        aop.ingestEvent(e);
    }
    // The ticket need not belong to a registration; one test sends 99 just to leave a mark in the
    // log.
    void chipStatus(Ticket ticket, LumoServiceRequestStatus status) {
        lumo::AOPLumoEvent e;
        e.type = lumo::AOPLumoEvent::Type::SchedulingTaskStatusUpdate;
        e.task_status_update = lumo::LumoServiceRequestStatusUpdate{ticket, status, 0};
        aop.ingestEvent(e);
    }
    // Starts the provider before reporting Ready, then waits until the client has heard a first
    // state. A fresh client has an empty list, so any entry will do. A failed ASSERT here leaves
    // this helper and not the calling test.
    void becomeReady() {
        provider->start();
        infrastructure(LumoInfrastructureEvent::Ready);
        ASSERT_TRUE(signal().waitFor([&] { return !client.states.empty(); }));
    }
    // The defaults make a request that registration accepts. Passing nullopt leaves the channel
    // unspecified, and other preference values are cast in by the test of refused requests.
    lumo::LumoServiceRequest request(std::optional<uint8_t> channel = 1,
                                     MeasurementType preference = MeasurementType::Raw) {
        lumo::LumoServiceRequest r(lumo::serviceattributes::Role::Initiator,
                                   lumo::serviceattributes::MacMode::PointToShare, std::nullopt, preference,
                                   lumo::serviceattributes::Priority::UserInitiatedForeground, {});
        r.range_enable_params.rf_channel = channel;
        return r;
    }
    // Gives 0 when the result carries no stored request. A failure is noted without ending the
    // test, so later checks on the ticket fail as well.
    Ticket registerOne(uint8_t channel = 1) {
        const LumoServiceResult result = provider->registerForService(request(channel));
        EXPECT_FALSE(result.error.has_value()) << (result.error ? result.error->message : "");
        const auto *internal = std::get_if<lumo::LumoServiceRequestInternal>(&result.value);
        return internal ? internal->ticket_id : 0;
    }
    // The index of the first response that matches, or -1 after the wait.
    bool waitForStatus(Ticket ticket, LumoServiceRequestStatus status, size_t count = 1) {
        // True once at least count matching updates have been recorded. The list is not cleared
        // between rounds, so a repeated status needs a higher count: the second RangingDidStart is
        // awaited with 2.
        return signal().waitFor([&] { return countStatus(ticket, status) >= count; });
    }
    size_t countStatus(Ticket ticket, LumoServiceRequestStatus status) {
        size_t n = 0;
        for (const auto &r : client.responses) {
            // The type is tested first so that status_update is read only for status updates. The
            // function takes no lock itself; callers outside a wait hold the signal's mutex.
            n += r.type == LumoServiceResponse::Type::StatusUpdate && r.ticket_id == ticket &&
                 r.status_update->status == status;
        }
        return n;
    }
    size_t solutionCount() {
        size_t n = 0;
        for (const auto &r : client.responses) {
            n += r.type == LumoServiceResponse::Type::Solution;
        }
        return n;
    }
    // Plays a firmware measurement stamped with the current host time. The factory's makeSet then
    // wraps the result as it is, so it can be followed to the client as a solution.
    void rangeResult(Ticket ticket) {
        Lumo::RangeResultEvent event;
        event.deviceMacAddress = 0xABCD;
        lumo::RangeResult result(lumo::RangeResultSource::Firmware, ticket, event, GVCommonGetHostAbsoluteTimeSec());
        aop.ingestEvent(lumo::LumoRawMeasurement(result));
    }
    // Holds the provider queue inside a regulatory check until the promise is kept.
    void holdProviderQueue(std::promise<void> &hold) {
        // Reset before the new hold is set, or a flag left from an earlier hold would end the wait
        // below too soon.
        regulatory.holding = false;
        regulatory.hold = &hold;
        regulatoryChange();
        ASSERT_TRUE(eventually([&] { return regulatory.holding.load(); }));
    }
    void regulatoryChange() {
        regulatoryProxy.ingestEvent(lumo::RegulatoryEvent{lumo::RegulatoryEventType::ConfigurationChanged,
                                                          lumo::RegulatoryEventReason::CountryChanged});
    }
    static void expectError(const LumoServiceResult &r, int64_t code, const std::string &message) {
        // Checked as an ASSERT because the next lines read through the optional. A refused call
        // must also carry the bool false in its value, not a stored request.
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->code, code);
        EXPECT_EQ(r.error->message, message);
        EXPECT_EQ(std::get<bool>(r.value), false);
    }

    // Members are destroyed in reverse order, so the order here matters: provider comes last and
    // goes first, while the queue, the proxies, the fakes and the factory with its signal still
    // exist. The proxies follow the fakes whose addresses they take.
    platform::testing::TempStateRoot root;
    std::shared_ptr<lumo::testing::FakeFactory> factory;
    FakeChip chip;
    FakeSource<lumo::proxyobjects::MotionProvider> motion;
    FakeSource<lumo::proxyobjects::CoexProvider> coex;
    FakeBluetooth bluetooth;
    FakeRegulatory regulatory;
    FakeClient client;
    lumo::proxyobjects::AOPLumoProxyObject aop;
    lumo::proxyobjects::MotionProxyObject motionProxy;
    lumo::proxyobjects::CoexProxyObject coexProxy;
    lumo::proxyobjects::BluetoothProxyObject bluetoothProxy;
    lumo::proxyobjects::TransportProxyObject transportProxy;
    lumo::proxyobjects::RegulatoryProxyObject regulatoryProxy;
    std::shared_ptr<platform::DispatchQueue> clientQueue = platform::DispatchQueue::create("test.client");
    std::unique_ptr<LumoServiceProvider> provider;
};

// Takes one ticket through registration, two start and stop rounds, and cancellation. The second
// round shows that a stopped request can be started again without registering anew.
TEST_F(ServiceProviderTest, RequestEndToEnd) {
    becomeReady();
    const auto begin = std::chrono::steady_clock::now();
    const Ticket ticket = registerOne();
    EXPECT_EQ(ticket, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, LumoServiceProvider::kDefaultRegistrationWait); // no time-out

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(provider->sendUserTriggerStart(ticket, {}).error.has_value());
        chipStatus(ticket, LumoServiceRequestStatus::RangingDidStart);
        // Responses pile up over the rounds, so round 0 waits for one RangingDidStart and round 1
        // for two.
        ASSERT_TRUE(waitForStatus(ticket, LumoServiceRequestStatus::RangingDidStart, round + 1));
        const size_t before = solutionCount();
        rangeResult(ticket);
        ASSERT_TRUE(signal().waitFor([&] { return solutionCount() == before + 1; }));
        {
            std::lock_guard<std::mutex> lock(signal().mutex());
            const auto &last = client.responses.back();
            EXPECT_EQ(last.ticket_id, ticket);
            EXPECT_EQ(last.lumo_solution->type, lumo::LumoSolutionType::RawMeasurement);
        }
        EXPECT_FALSE(provider->sendUserTriggerStop(ticket).error.has_value());
        chipStatus(ticket, LumoServiceRequestStatus::RangingStopped);
        ASSERT_TRUE(waitForStatus(ticket, LumoServiceRequestStatus::RangingStopped, round + 1));
    }
    // The total covers getting ready, registering and both rounds, so it also shows that the first
    // two add no refresh of their own.
    EXPECT_EQ(regulatory.refreshes, 2);

    EXPECT_FALSE(provider->unregisterForService(ticket).error.has_value());
    // The chip confirms the cancellation only after the command has reached it, which keeps the
    // order a real chip would show.
    ASSERT_TRUE(signal().waitFor(
        [&] { return !chip.commands.empty() && chip.commands.back().type == Command::Type::CancelRequest; }));
    chipStatus(ticket, LumoServiceRequestStatus::RequestInvalidated);
    ASSERT_TRUE(waitForStatus(ticket, LumoServiceRequestStatus::RequestInvalidated));
    // The invalidation has removed the entry, so a second unregister no longer finds the ticket.
    expectError(provider->unregisterForService(ticket), 108, "Ticket ID not found in requests database.");
}

TEST_F(ServiceProviderTest, InvalidationDuringRegistrationIsDroppedOnce) {
    becomeReady();
    platform::log::CaptureSink sink;
    // Hold the provider queue in a regulatory check so that the registration stays pending.
    std::promise<void> hold;
    holdProviderQueue(hold);
    // registerForService blocks until it is answered, so it runs on another thread while this one
    // plays the chip.
    auto registration = std::async(std::launch::async, [&] { return provider->registerForService(request()); });
    // The log line shows that ticket 1 exists and is pending. An invalidation sent earlier would
    // not test the window in question.
    ASSERT_TRUE(
        eventually([&] { return sink.contains("will ignore any RequestInvalidated notifications for ticket ID: 1"); }));
    chipStatus(1, LumoServiceRequestStatus::RequestInvalidated);
    hold.set_value();
    const LumoServiceResult result = registration.get();
    ASSERT_FALSE(result.error.has_value());
    EXPECT_TRUE(sink.contains("Ignoring RequestInvalidated notification for ticket ID: 1"));

    // The entry stayed; the next invalidation cancels it and reaches the client.
    EXPECT_FALSE(provider->unregisterForService(1).error.has_value());
    chipStatus(1, LumoServiceRequestStatus::RequestInvalidated);
    ASSERT_TRUE(waitForStatus(1, LumoServiceRequestStatus::RequestInvalidated));
    std::lock_guard<std::mutex> lock(signal().mutex());
    // Two invalidations were sent and one arrived, which shows that the one during registration
    // was dropped and not merely delayed.
    EXPECT_EQ(countStatus(1, LumoServiceRequestStatus::RequestInvalidated), 1u);
}

TEST_F(ServiceProviderTest, ClientOperationErrors) {
    // Not ready: every operation is refused and nothing is stored.
    expectError(provider->registerForService(request()), 109, "Service is not ready.");
    expectError(provider->sendUserTriggerStart(1, {}), 109, "Service is not ready.");
    expectError(provider->sendUserTriggerStop(1), 109, "Service is not ready.");
    expectError(provider->unregisterForService(1), 109, "Service is not ready.");

    becomeReady();
    // The preference is a plain integer so that values outside the enumeration can be cast in. 0
    // has a message of its own, while 4 and -1 lie just outside the range 1 to 3 at either end.
    const struct {
        std::optional<uint8_t> channel;
        int32_t preference;
        const char *message;
    } refused[] = {
        {1, 0, "Computation preference is unspecified."},
        {1, 4, "Computation preference is not one of 1 to 3."},
        {1, -1, "Computation preference is not one of 1 to 3."},
        {std::nullopt, 1, "RF channel is unspecified."},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.message);
        expectError(provider->registerForService(request(c.channel, static_cast<MeasurementType>(c.preference))), 100,
                    c.message);
    }
    // Ticket 9 was never handed out. Triggers and unregistering report the same code 108 but with
    // different messages.
    expectError(provider->sendUserTriggerStart(9, {}), 108, "Could not find ticket id in fServiceRequestsDatabase.");
    expectError(provider->sendUserTriggerStop(9), 108, "Could not find ticket id in fServiceRequestsDatabase.");
    expectError(provider->unregisterForService(9), 108, "Ticket ID not found in requests database.");

    const Ticket ticket = registerOne();
    EXPECT_EQ(ticket, 1); // the refused request took no ticket
    expectError(provider->sendUserTriggerStop(ticket), 111,
                "Got trigger stop, but state is ServiceRequestState::Inactive.");
    ASSERT_FALSE(provider->sendUserTriggerStart(ticket, {}).error.has_value());
    chipStatus(ticket, LumoServiceRequestStatus::RangingDidStart);
    // Waiting for the client's copy of the status makes sure the start has been processed before
    // the second one is tried.
    ASSERT_TRUE(waitForStatus(ticket, LumoServiceRequestStatus::RangingDidStart));
    expectError(provider->sendUserTriggerStart(ticket, {}), 111,
                "Got trigger start, but state is ServiceRequestState::Active.");
}

TEST_F(ServiceProviderTest, RegistrationWaitsForItsOwnTicketOnly) {
    build(2s); // ticket 1 runs out; ticket 2's whole round trip fits in it
    becomeReady();
    platform::log::CaptureSink sink;
    // Set through the signal because the chip reads refusedCreate inside its own change.
    signal().change([&] { chip.refusedCreate = 1; });
    std::promise<void> hold;
    holdProviderQueue(hold);
    // Ticket 1 times out while the queue is held; its denial arrives while ticket 2 waits.
    expectError(provider->registerForService(request()), 110,
                "Timed out while waiting for ingestServiceRequest to complete");
    auto second = std::async(std::launch::async, [&] { return provider->registerForService(request()); });
    // Ticket 2 must be waiting before the queue is released. The denial of ticket 1 then arrives
    // during that wait, and would be taken for the answer if registrations did not compare
    // tickets.
    ASSERT_TRUE(
        eventually([&] { return sink.contains("will ignore any RequestInvalidated notifications for ticket ID: 2"); }));
    hold.set_value();
    const LumoServiceResult result = second.get();
    ASSERT_FALSE(result.error.has_value()) << result.error->message;
    EXPECT_EQ(std::get<lumo::LumoServiceRequestInternal>(result.value).ticket_id, 2);
    // Shows that the denial of ticket 1 really was handled; without it the test could pass with no
    // denial at all.
    EXPECT_TRUE(sink.contains("[LumoServiceProvider] NewServiceRequestDenied_Internal"));
}

// Tickets come round again once the table empties: the late denial of a timed-out registration
// must neither answer the next registration handed the same ticket nor delete its entry.
TEST_F(ServiceProviderTest, LateDenialLeavesTheNextHolderOfItsTicketAlone) {
    build(2s);
    becomeReady();
    platform::log::CaptureSink sink;
    // Without the chip's readiness a new probe holds the provider queue until Ready.
    infrastructure(LumoInfrastructureEvent::Boot);
    // The reset callback shows that Boot has been processed, so the later start has to wait for a
    // new Ready.
    ASSERT_TRUE(signal().waitFor([&] { return !client.resets.empty(); }));
    std::promise<void> refusal;
    // Both fields change together, so the chip cannot see the refusal without the future that
    // delays it.
    signal().change([&] {
        chip.refusedCreate = 1;
        chip.refusalAnswer = refusal.get_future().share();
    });
    expectError(provider->registerForService(request()), 110,
                "Timed out while waiting for ingestServiceRequest to complete");
    // The first create has already been judged and is waiting inside the chip, so it is still
    // refused. The next create for ticket 1 compares against 0 and is accepted.
    signal().change([&] { chip.refusedCreate = 0; });
    provider->start();
    // The first create is refused now: the scheduler deletes ticket 1, the table empties, and
    // the denial queues up behind the probe.
    refusal.set_value();
    // With the table empty the counter starts over, which is what gives the second registration
    // ticket 1 again.
    ASSERT_TRUE(eventually([&] { return sink.contains("Zeroing out ticket_id counter"); }));
    auto second = std::async(std::launch::async, [&] { return provider->registerForService(request()); });
    // The first registration logged this line once for ticket 1, so a count of 2 means that the
    // second holder is now waiting.
    ASSERT_TRUE(eventually(
        [&] { return sink.count("will ignore any RequestInvalidated notifications for ticket ID: 1") == 2; }));
    // Ends the probe, which frees the provider queue: the old denial is handled first, then the
    // second registration.
    infrastructure(LumoInfrastructureEvent::Ready);

    const LumoServiceResult result = second.get();
    ASSERT_FALSE(result.error.has_value()) << result.error->message;
    EXPECT_EQ(std::get<lumo::LumoServiceRequestInternal>(result.value).ticket_id, 1);
    EXPECT_TRUE(sink.contains("[LumoServiceProvider] NewServiceRequestDenied_Internal"));
    EXPECT_TRUE(sink.contains("ticket ID 1 belongs to a later registration now; its entry stays"));
    // The second registration's entry is still there, and its job reached the chip.
    EXPECT_FALSE(provider->sendUserTriggerStart(1, {}).error.has_value());
    std::lock_guard<std::mutex> lock(signal().mutex());
    // One create was refused and one accepted; the chip records both, hence 2.
    EXPECT_EQ(
        std::count_if(chip.commands.begin(), chip.commands.end(),
                      [](const Command &c) { return c.type == Command::Type::CreateRequest && c.ticket_id == 1; }),
        2);
}

// A refusal by the chip comes back as the return value of registerForService, and the client gets
// no callback for it.
TEST_F(ServiceProviderTest, DenialAnswers999AndSendsNothing) {
    becomeReady();
    signal().change([&] { chip.refusedCreate = 1; });
    expectError(provider->registerForService(request()), 999, "ingestServiceRequest failed");
    signal().change([&] { chip.refusedCreate = 0; });
    EXPECT_EQ(registerOne(), 1); // the denial removed the entry
    std::lock_guard<std::mutex> lock(signal().mutex());
    EXPECT_TRUE(client.responses.empty());
}

// The service goes off after the registration was accepted for queueing but before it is ingested.
// The caller must then get error 109 at once instead of running into the time-out.
TEST_F(ServiceProviderTest, IngestionRefusedWhenNotReadyAnswersAtOnce) {
    becomeReady();
    platform::log::CaptureSink sink;
    std::promise<void> hold;
    holdProviderQueue(hold);
    // SystemOff queues up behind the held check, ahead of the ingestion.
    infrastructure(LumoInfrastructureEvent::SystemOff);
    // A marker sent after SystemOff. Once its ticket appears in the log, the registration can be
    // started and will queue up behind SystemOff.
    chipStatus(99, LumoServiceRequestStatus::JobStart);
    ASSERT_TRUE(eventually([&] { return sink.contains("Ticket ID: 99"); }));
    auto registration = std::async(std::launch::async, [&] { return provider->registerForService(request()); });
    ASSERT_TRUE(eventually([&] { return sink.contains("will ignore any RequestInvalidated"); }));
    hold.set_value();
    expectError(registration.get(), 109, "Service is not ready.");
    // Here the client is told as well, unlike after a refusal by the chip, where its list stays
    // empty.
    ASSERT_TRUE(waitForStatus(1, LumoServiceRequestStatus::ServiceDenied_Internal));
    EXPECT_FALSE(sink.contains("Timed out while waiting"));
}

TEST_F(ServiceProviderTest, InfrastructureEvents) {
    becomeReady();
    infrastructure(LumoInfrastructureEvent::Ready);
    infrastructure(LumoInfrastructureEvent::Boot);
    infrastructure(LumoInfrastructureEvent::AOPJobsReset);
    infrastructure(LumoInfrastructureEvent::Error);
    // The first Ready came from becomeReady. The second Ready and Error make three; Boot and
    // AOPJobsReset add no state, but are reported as resets 1 and 0.
    ASSERT_TRUE(signal().waitFor([&] { return client.states.size() == 3; }));
    EXPECT_EQ(provider->state(), LumoServiceProviderState::Error);
    infrastructure(LumoInfrastructureEvent::SystemOff);
    ASSERT_TRUE(signal().waitFor([&] { return client.states.size() == 4; }));
    EXPECT_EQ(provider->state(), LumoServiceProviderState::Off);
    std::lock_guard<std::mutex> lock(signal().mutex());
    EXPECT_EQ(client.states,
              (std::vector<LumoServiceProviderState>{LumoServiceProviderState::Ready, LumoServiceProviderState::Ready,
                                                     LumoServiceProviderState::Error, LumoServiceProviderState::Off}));
    EXPECT_EQ(client.resets, (std::vector<int32_t>{1, 0}));
}

TEST_F(ServiceProviderTest, ProbeFailureReportsOff) {
    // The shortened readiness wait is meant to run out, since no Ready is ever sent.
    build(LumoServiceProvider::kDefaultRegistrationWait, 300ms);
    provider->start(); // no Ready within the readiness wait
    ASSERT_TRUE(signal().waitFor([&] { return !client.states.empty(); }));
    std::lock_guard<std::mutex> lock(signal().mutex());
    EXPECT_EQ(client.states, (std::vector<LumoServiceProviderState>{LumoServiceProviderState::Off}));
}

TEST_F(ServiceProviderTest, RegulatoryChangeCancelsRequestsOnDisallowedChannels) {
    becomeReady();
    // Two requests use channel 0 and one uses channel 1. When the list shrinks to CH9, those on 0
    // must be cancelled and the one on 1 must stay.
    const Ticket a = registerOne(0), b = registerOne(1), c = registerOne(0);
    regulatory.channels = {Lumo::LumoChannelConfig::CH9};
    regulatoryChange();
    ASSERT_TRUE(signal().waitFor([&] {
        size_t n = 0;
        for (const auto &cmd : chip.commands) {
            n += cmd.type == Command::Type::CancelRequest;
        }
        return n == 2;
    }));
    std::vector<Ticket> cancelled;
    {
        std::lock_guard<std::mutex> lock(signal().mutex());
        for (const auto &cmd : chip.commands) {
            if (cmd.type == Command::Type::CancelRequest) {
                cancelled.push_back(cmd.ticket_id);
            }
        }
    }
    // Sorted because the test does not ask for a particular order of cancellation.
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, (std::vector<Ticket>{a, c}));
    (void)b;

    // No channel at all: every remaining request goes.
    regulatory.channels.clear();
    regulatoryChange();
    // The earlier cancels for the other two tickets are still in the list, so this looks for the
    // ticket and not for a count.
    ASSERT_TRUE(signal().waitFor([&] {
        for (const auto &cmd : chip.commands) {
            if (cmd.type == Command::Type::CancelRequest && cmd.ticket_id == b) {
                return true;
            }
        }
        return false;
    }));
}

// The proxy objects outlive the provider, and the chip's thread does not stop for it.
TEST_F(ServiceProviderTest, DestroyedWhileTheChipDeliversMeasurements) {
    becomeReady();
    const Ticket ticket = registerOne();
    lumo::LumoMotionEvent motion;
    motion.type = lumo::LumoMotionEvent::Type::DeviceMotionUpdate;
    motion.device_motion_update = lumo::LumoDeviceMotion{};
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    // Feeds range results, motion, chip status, Bluetooth and regulatory events without pause, so
    // the provider is destroyed with deliveries of each kind under way.
    std::thread chipThread([&] {
        while (!stop) {
            rangeResult(ticket);
            motionProxy.ingestEvent(motion);
            chipStatus(ticket, LumoServiceRequestStatus::RangingDidStart);
            bluetoothProxy.ingestEvent(lumo::LumoBluetoothEvent{});
            regulatoryChange();
            ++rounds;
        }
    });
    ASSERT_TRUE(eventually([&] { return rounds > 20; }));
    provider.reset();
    const int atDestruction = rounds;
    // Twenty more rounds after the reset show that the proxies still take events and do not block
    // once the provider is gone.
    EXPECT_TRUE(eventually([&] { return rounds > atDestruction + 20; })); // dropped, not delivered
    // The thread uses the locals and the fixture by reference, so it must be stopped and joined
    // before they go.
    stop = true;
    chipThread.join();
}

TEST_F(ServiceProviderTest, JobStatusesReachTheClientAsNothing) {
    becomeReady();
    platform::log::CaptureSink sink;
    const Ticket ticket = registerOne();
    chipStatus(ticket, LumoServiceRequestStatus::JobStart);
    chipStatus(ticket, LumoServiceRequestStatus::JobStop);
    chipStatus(ticket, LumoServiceRequestStatus::RangingDidStart);
    // RangingDidStart was sent last, so its arrival means the two job statuses before it have been
    // handled. The single response at the end then proves they were logged and not passed on.
    ASSERT_TRUE(waitForStatus(ticket, LumoServiceRequestStatus::RangingDidStart));
    EXPECT_TRUE(sink.contains("[LumoServiceProvider] jobStartRoutine for ticket ID 1"));
    EXPECT_TRUE(sink.contains("[LumoServiceProvider] jobStopRoutine for ticket ID 1"));
    std::lock_guard<std::mutex> lock(signal().mutex());
    EXPECT_EQ(client.responses.size(), 1u);
}

} // namespace
