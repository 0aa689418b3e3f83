/*
 * Exercises a beacon ranging proxy that keeps two jobs in the fake stack: an initiator, registered
 * by startBeaconing and dropped by stopBeaconing, and a listener, registered by the first allow
 * list that needs it. Solutions that arrive are forwarded to the client and also noted per
 * responder; a stop turns those notes into analytics events. The fixture therefore adds a clock
 * set by hand and an analytics recorder to the connected client. Options come from a property list
 * file named in the preferences, not from the client's call.
 */
#include <fstream>
#include <functional>

#include "GVBeaconRangingClientProxy.h"
#include "GVP2SConfig.h"
#include "ProxyFixture.h"
#include "platform/analytics.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/testing/fake_clock.h"

namespace {

using platform::Data;
using platform::Dictionary;
using platform::Value;
using platform::log::Level;

constexpr uint64_t kSecond = 1000000000; // clock ticks

GVRemoteDevice beacon(Data address) {
    GVRemoteDevice device;
    device.btAdvAddress = std::move(address);
    return device;
}

// Sets just the address, the one field by which the session tells responders apart.
GVLumoSolution solutionFrom(uint64_t macAddr) {
    GVLumoSolution solution;
    solution.macAddr = macAddr;
    return solution;
}

// The recorder is in place before the client connects. The fake clock is a member of this class,
// so it is set up after the base fixture is built and goes before the base is destroyed.
class BeaconProxy : public ProxyFixture<GVBeaconRangingClientProxy> {
public:
    BeaconProxy() : ProxyFixture(GVBeaconRangingServiceName, GVRangingClientProtocol::protocol()) {
        platform::setAnalytics(analytics);
        connectClient();
        deliver();
    }
    // The recorder is installed through a free function and not on the proxy, so it has to be
    // taken out again or it would still be in place for the next test.
    ~BeaconProxy() override { platform::setAnalytics(nullptr); }

    // The default subtype is the one the proxy serves, so tests name a subtype only where it
    // matters.
    Reply start(int64_t subtype = GVBeaconRangingSubtypePointToShare, const Dictionary &options = {}) {
        Reply reply;
        proxy->startBeaconing(subtype, options, reply.block());
        return reply;
    }
    Reply stop(int64_t subtype = GVBeaconRangingSubtypePointToShare) {
        Reply reply;
        proxy->stopBeaconing(subtype, reply.block());
        return reply;
    }
    Reply push(const std::vector<GVRemoteDevice> &beacons) {
        Reply reply;
        proxy->pushBeaconWhitelist(beacons, reply.block());
        return reply;
    }
    // Writes the options and points the preference at them. The URL has no trace of the temporary
    // directory: /p2s.plist is looked up below the fixture's root, which is where the file is
    // written.
    void writeOptionFile(const Dictionary &options) {
        const std::string path = root.path() + "/p2s.plist";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the preference names it.
        std::ofstream(path) << *platform::plist::encode(Value(options));
        ASSERT_TRUE(platform::Preferences::suite(kGVPreferencesSuite)
                        ->setValue(kGVP2SConfigPlistPathKey, Value(std::string("file:///p2s.plist"))));
    }

    platform::testing::ScopedFakeClock clock;
    std::shared_ptr<platform::RecordingAnalytics> analytics = std::make_shared<platform::RecordingAnalytics>();
};

// The client is told Ready on connecting, before it has sent a command. The constructor has
// already delivered that message, so it can be checked first.
TEST_F(BeaconProxy, ConnectingProbesAndCommandsLogTheClient) {
    EXPECT_EQ(clientObject->states, (std::vector<uint64_t>{GVRangingServiceStateReady}));
    EXPECT_TRUE(log.contains("GVBeaconRanging: RQM connection created. Process name: tool, pid: 4242"));
    start();
    EXPECT_TRUE(log.contains("GVBeaconRanging: RQM command - startBeaconing. Process name: tool, pid: 4242"));
    EXPECT_EQ(proxy->clientInfo()->at(GVProcessNameKey), Value("tool"));
}

// The served subtype is 1, and its neighbours 0 and 2 are refused along with a negative value. A
// refused stop also sends no analytics, whereas a stop with the right subtype sends them even
// without a job.
TEST_F(BeaconProxy, OnlyThePointToShareSubtypeIsServed) {
    for (int64_t subtype : {0, 2, -1}) {
        Reply started = start(subtype);
        EXPECT_EQ(started.success, false);
        EXPECT_EQ(started.error->code, 100);
        EXPECT_EQ(started.description(), "Asked to enable unsupported ranging subtype.");
        Reply stopped = stop(subtype);
        EXPECT_EQ(stopped.error->code, 100);
        EXPECT_EQ(stopped.description(), "Asked to disable unsupported ranging subtype.");
    }
    EXPECT_TRUE(stack().registered.empty());
    EXPECT_TRUE(analytics->events().empty());
}

// Tells the two sources of options apart: an interval of 999 from the client has no effect, while
// 250 from the file does. The channel isn't part of the default request; the proxy fills in CH9.
TEST_F(BeaconProxy, StartRegistersTheDefaultInitiatorWhateverTheOptionsAndStopUnregistersIt) {
    lumo::LumoServiceRequest expected = lumo::defaultPointToShareInitiatorRequest();
    expected.range_enable_params.rf_channel = static_cast<uint8_t>(Lumo::LumoChannelConfig::CH9);
    EXPECT_EQ(start(1, Dictionary{{GVP2PArgsRangingInterval, Value(999)}}).success, true);
    EXPECT_EQ(proxy->initiatorTicketId(), 1);
    EXPECT_TRUE(log.contains("PtsSession, start"));
    EXPECT_EQ(stop().success, true);
    // Ticket 0 stands for no job.
    EXPECT_EQ(proxy->initiatorTicketId(), 0);
    EXPECT_EQ(stack().unregistered, (std::vector<uint16_t>{1}));

    // An option file tunes the request.
    writeOptionFile(Dictionary{{GVP2PArgsRangingInterval, Value(250)}});
    EXPECT_EQ(start().success, true);
    expected.range_enable_params.interval_ms = 250;
    ASSERT_EQ(stack().registered.size(), 2u);
    // Checks that the first request kept the default interval, because the next step overwrites it
    // in the record.
    EXPECT_EQ(stack().registered[0].range_enable_params.interval_ms,
              lumo::defaultPointToShareInitiatorRequest().range_enable_params.interval_ms);
    // With the first request's interval set to 250 as well, both can be compared with the same
    // expected request. That shows that the file changed the interval and nothing else.
    stack().registered[0].range_enable_params.interval_ms = 250;
    EXPECT_EQ(stack().registered[0], expected);
    EXPECT_EQ(stack().registered[1], expected);
    EXPECT_TRUE(log.contains("GVBeaconRangingClientProxy options dict:\n"));
}

// Each fault is tried on both jobs, as start and push prepare a request in the same way. They
// share the texts for a missing channel and a bad option, and differ in the text for a refused
// registration.
TEST_F(BeaconProxy, StartAndListenerFailuresReplyTheirErrors) {
    struct Case {
        const char *what;
        std::function<void(BeaconProxy &)> setUp;
        int64_t code;
        const char *start;
        const char *push;
    };
    const Case cases[] = {
        {"no channel", [](BeaconProxy &f) { f.stack().regulatory.channels.clear(); }, 101,
         "Failed to prepare service request.", "Failed to prepare service request."},
        {"registration refused", [](BeaconProxy &f) { f.stack().refuseRegistrations = true; }, 101,
         "Register for service failed", "Failed to register for job: point to share responder"},
        {"option file fails to parse",
         [](BeaconProxy &f) {
             // An antenna mask of 3 doesn't pass the option parser. The row gives 100, the code
             // for bad input, where the stack's faults give 101.
             f.writeOptionFile(Dictionary{{GVP2PArgsTxAntennaMask, Value(3)}});
         },
         100, "got invalid tx_ant_mask.", "got invalid tx_ant_mask."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp(*this);
        Reply started = start();
        EXPECT_EQ(started.success, false);
        EXPECT_EQ(started.error->code, c.code);
        EXPECT_EQ(started.description(), c.start);
        EXPECT_EQ(proxy->initiatorTicketId(), 0);
        // The address is valid, so the push fails on its listener job. No list may reach the stack
        // in that case, and the responder ticket stays 0.
        Reply pushed = push({beacon({1, 2, 3, 4, 5, 6})});
        EXPECT_EQ(pushed.error->code, c.code);
        EXPECT_EQ(pushed.description(), c.push);
        EXPECT_EQ(proxy->responderTicketId(), 0);
        EXPECT_TRUE(stack().allowLists.empty());
        // Undoes the three kinds of fault whichever the row used, so the next row begins with a
        // working setup.
        stack().regulatory.channels = {Lumo::LumoChannelConfig::CH9};
        stack().refuseRegistrations = false;
        platform::Preferences::suite(kGVPreferencesSuite)->removeValue(kGVP2SConfigPlistPathKey);
    }
    EXPECT_TRUE(log.contains(Level::Error, "Failed to create a beacon listener job."));
}

// Traces one session. Start is at 10 s. At 10.5 s responders 0x30 and 0x10 are first heard, with
// latency 0.5; the second 0x30 adds nothing. At 11.25 s responder 0x20 gets 1.25 and 0x10 keeps
// its 0.5. Stop at 12 s gives a duration of 2.0 with three responders.
TEST_F(BeaconProxy, ASessionRecordsEachResponderOnceAndReportsInAddressOrder) {
    clock->setTicks(0, 10 * kSecond);
    ASSERT_EQ(start().success, true);
    clock->setTicks(0, 10 * kSecond + kSecond / 2);
    proxy->didReceiveNewSolutions({solutionFrom(0x30), solutionFrom(0x10), solutionFrom(0x30)});
    clock->setTicks(0, 11 * kSecond + kSecond / 4);
    proxy->didReceiveNewSolutions({solutionFrom(0x10), solutionFrom(0x20)});
    deliver();
    // Three solutions plus two: repeats are dropped from the session's record but not from what
    // the client receives.
    EXPECT_EQ(clientObject->solutions.size(), 5u); // forwarded unchanged
    // The address is logged in hexadecimal without a prefix, so 0x30 reads 30.
    EXPECT_TRUE(log.contains("PtsSession, responder, 30, latency, 0.500"));
    EXPECT_EQ(log.count("PtsSession, responder, 10,"), 1u);

    clock->setTicks(0, 12 * kSecond);
    ASSERT_EQ(stop().success, true);
    const auto events = analytics->events();
    // One event for the session, then one for each of the three responders.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].name, "com.quenta.ostrand.PointToShareSession");
    EXPECT_EQ(events[0].payload, (Dictionary{{"numOfResponders", Value(3)}, {"sessionDuration", Value(2.0)}}));
    // Listed by address. In order of arrival the 1.25 of 0x20 would come last.
    const double latencies[] = {0.5, 1.25, 0.5}; // 0x10, 0x20, 0x30
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i + 1].name, "com.quenta.ostrand.PointToShareResponderLatency");
        EXPECT_EQ(events[i + 1].payload,
                  (Dictionary{{"responderLatency", Value(latencies[i])}, {"numOfResponders", Value(3)}}));
    }
    EXPECT_TRUE(log.contains("PtsMetric, session, numOfResponders, 3, sessionDuration, 2.000"));
    EXPECT_TRUE(log.contains("PtsMetric, responderLatency, 1.250, numOfResponders, 3"));
}

// No session was started, so times are measured from 0: at 7 s both the latency and the duration
// come out as 7.0. The events go out before the missing job is noticed, so the stop fails but
// still sends them.
TEST_F(BeaconProxy, StopWithoutAJobSendsTheEventsThenReplies999) {
    clock->setTicks(0, 7 * kSecond);
    proxy->didReceiveNewSolutions({solutionFrom(0x42)}); // the listener job's, heard with no session
    Reply reply = stop();
    EXPECT_EQ(reply.success, false);
    EXPECT_EQ(reply.error->code, 999);
    EXPECT_EQ(reply.description(), "Asked to cancel, but no point to share initiator job defined");
    EXPECT_TRUE(log.contains(Level::Error, "No point to share initiator job defined"));
    const auto events = analytics->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, (Dictionary{{"numOfResponders", Value(1)}, {"sessionDuration", Value(7.0)}}));
    EXPECT_EQ(events[1].payload, (Dictionary{{"responderLatency", Value(7.0)}, {"numOfResponders", Value(1)}}));
    // The responders went with the events.
    stop();
    EXPECT_EQ(analytics->events().back().payload.at("numOfResponders"), Value(0));
}

// The job still exists in the stack when it refuses, so the ticket has to be kept; without it a
// later stop would have nothing to unregister.
TEST_F(BeaconProxy, ARefusedUnregistrationKeepsTheTicket) {
    ASSERT_EQ(start().success, true);
    stack().refuseUnregistering = true;
    Reply reply = stop();
    EXPECT_EQ(reply.error->code, 999);
    EXPECT_EQ(reply.description(), "Unregistering for service failed");
    EXPECT_EQ(proxy->initiatorTicketId(), 1);
}

// The address bytes are reversed on the way to the stack: 11 22 33 44 55 66 arrives as 66 55 44 33
// 22 11. The beacons themselves keep their order. The listener job must exist before a list is
// pushed, and later pushes use the same one.
TEST_F(BeaconProxy, TheAllowListIsPushedReversedAfterTheListenerJobIsCreatedOnce) {
    Reply cleared;
    proxy->clearBeaconWhitelist(cleared.block());
    EXPECT_EQ(cleared.success, true);
    EXPECT_TRUE(stack().registered.empty()); // clearing creates no listener job

    EXPECT_EQ(push({beacon({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), beacon({1, 2, 3, 4, 5, 6})}).success, true);
    // Clearing also sends a list to the stack, which is entry 0; the push is entry 1.
    ASSERT_EQ(stack().allowLists.size(), 2u);
    const auto &pushed = stack().allowLists[1];
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0].type, 2);
    EXPECT_EQ(pushed[0].bt_adv_address, (std::array<uint8_t, 6>{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_FALSE(pushed[0].uuid);
    EXPECT_FALSE(pushed[0].lumo_mac_address);
    EXPECT_EQ(pushed[1].bt_adv_address, (std::array<uint8_t, 6>{6, 5, 4, 3, 2, 1}));
    lumo::LumoServiceRequest listener = lumo::defaultPointToShareResponderRequest();
    listener.range_enable_params.rf_channel = static_cast<uint8_t>(Lumo::LumoChannelConfig::CH9);
    ASSERT_EQ(stack().registered.size(), 1u);
    EXPECT_EQ(stack().registered[0], listener);
    EXPECT_EQ(proxy->responderTicketId(), 1);

    // The second push adds a list, making three, but no registration, because the responder ticket
    // is already set.
    EXPECT_EQ(push({beacon({1, 2, 3, 4, 5, 6})}).success, true);
    EXPECT_EQ(stack().registered.size(), 1u);
    EXPECT_EQ(stack().allowLists.size(), 3u);
}

// The empty list is refused before the listener job is created, the malformed addresses after it.
// That is why nothing is registered at first and one job remains later.
TEST_F(BeaconProxy, BadListsReply106AndPushNothing) {
    Reply empty = push({});
    EXPECT_EQ(empty.error->code, 106);
    EXPECT_EQ(empty.description(), "Must provide at least one beacon to whitelist.");
    EXPECT_TRUE(stack().registered.empty());

    // An address must have exactly six bytes, so five, none and seven are tried. A valid beacon
    // stands in front each time: one bad entry rejects the whole list instead of being skipped.
    for (const std::optional<Data> &address : {std::optional<Data>(Data{1, 2, 3, 4, 5}), std::optional<Data>(),
                                               std::optional<Data>(Data{1, 2, 3, 4, 5, 6, 7})}) {
        GVRemoteDevice second;
        second.btAdvAddress = address;
        Reply reply = push({beacon({1, 2, 3, 4, 5, 6}), second});
        EXPECT_EQ(reply.error->code, 106);
        EXPECT_EQ(reply.description(), "Beacon has invalid BT Adv Address.");
    }
    EXPECT_TRUE(stack().allowLists.empty());
    EXPECT_EQ(proxy->responderTicketId(), 1); // the listener job the first bad push created stays
    EXPECT_EQ(stack().registered.size(), 1u);

    // The list is valid this time and the refusal comes from the stack, which has its own code,
    // 107.
    stack().refuseAllowList = true;
    Reply refused = push({beacon({1, 2, 3, 4, 5, 6})});
    EXPECT_EQ(refused.error->code, 107);
}

// Status and error callbacks are passed on to the client as they are. The test then takes the
// proxy away without terminate to check that its destruction gives back both tickets.
TEST_F(BeaconProxy, CallbacksReachTheClientAndDestructionDisconnects) {
    ASSERT_EQ(start().success, true);
    ASSERT_EQ(push({beacon({1, 2, 3, 4, 5, 6})}).success, true);
    proxy->rangingRequestDidUpdateStatus(GVRangingRequestStatusRangingDidStart);
    proxy->didFailWithError(GVCreateError(108));
    deliver();
    EXPECT_EQ(clientObject->statuses, (std::vector<uint64_t>{1}));
    ASSERT_EQ(clientObject->errors.size(), 1u);
    EXPECT_EQ(clientObject->errors[0].code, 108);

    // Never terminated: going away disconnects it, which drops both jobs.
    client->invalidate();
    // Lets the queue deal with the lost connection before the proxy goes. The sync after the reset
    // does the same for the unregistrations that the destruction brings about.
    queue->sync([] {});
    proxy.reset();
    queue->sync([] {});
    // Ticket 1 is the initiator job from start, ticket 2 the listener job from push.
    EXPECT_EQ(stack().unregistered, (std::vector<uint16_t>{1, 2}));
    EXPECT_TRUE(log.contains("GVBeaconRangingClientProxy dealloc"));
}

} // namespace
