/*
 * Drives an aided ranging proxy through its client commands, its peer packets and its resume,
 * suspend and terminate calls, and compares what reaches the fake stack, the recording client and
 * the log. A run registers a request and prepares start options; a Start packet, or resume on
 * device 1, then triggers ranging with them, so most tests run a configuration first. Messages to
 * the client wait on the connection until deliver() is called, while resume and suspend work on a
 * queue that drain() waits for. Tickets count up from 1 with each accepted registration.
 */
#include <functional>

#include "GVAidedRangingClientProxy.h"
#include "ProxyFixture.h"

namespace {

using lumo::serviceattributes::Role;
using platform::Data;
using platform::Dictionary;
using platform::Value;
using platform::log::Level;

// The sender handed over with each packet. Its address differs from the peer addresses the proxy
// configures for itself, so a start that took its peer from the packet would show up in the
// comparisons.
const GVRemoteDevice kPeer{Data{1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt, 0, std::nullopt};

// Takes a Value rather than a number so that a test can also pass a string or a number outside 16
// bits.
Dictionary device(Value index) { return Dictionary{{GVDebugConfigMultiSessionDevIndex, std::move(index)}}; }

// Fixture with a connected client. The connection's own messages are delivered and the event
// record is cleared in the constructor, so the tests begin after that exchange.
class AidedProxy : public ProxyFixture<GVAidedRangingClientProxy> {
public:
    AidedProxy() : ProxyFixture(GVAidedRangingServiceName, GVAidedRangingClientProtocol::protocol()) {
        connectClient();
        deliver();
        clientObject->events.clear();
    }

    // The tests read the reply as soon as this returns, so they rely on the proxy answering before
    // runWithConfiguration comes back.
    Reply run(const Dictionary &configuration) {
        Reply reply;
        proxy->runWithConfiguration(configuration, reply.block());
        return reply;
    }
    // Calls the proxy directly. The tests look at the triggers straight afterwards with no
    // drain(), unlike after resume and suspend.
    void receive(const Data &data) { proxy->receivedData(data, kPeer); }
    // Lets the work resume and suspend scheduled run.
    void drain() {
        // The empty block is a barrier: sync returns once it has run, which is after the work
        // queued ahead of it.
        queue->sync([] {});
    }
    // The stack records starts and stops in one list; an entry that carries start options is a
    // start. The bool adds 0 or 1.
    size_t starts() const {
        size_t n = 0;
        for (const auto &t : fake->stack->triggers) {
            n += t.start.has_value();
        }
        return n;
    }
    // An entry without start options is a stop, so starts() and stops() add up to the whole list.
    size_t stops() const { return fake->stack->triggers.size() - starts(); }
};

// Accepted indexes run from 1 to 3. A missing index and one of the wrong type give the same
// reason, while the two range errors have a reason each and share the recovery text.
TEST_F(AidedProxy, TheDeviceIndexDecidesWhetherAConfigurationIsAccepted) {
    struct Case {
        const char *what;
        Dictionary configuration;
        const char *reason; // none: accepted
        const char *recovery;
    };
    const char *const kRecovery = "Use GVDebugConfigMultiSessionDevIndex and consult the documentation.";
    // Adds an interval of 1 and a preamble of 3 to a valid index, to show that the client's values
    // for them are not taken: the interval registered below is still 200.
    Dictionary indexWithJunk = device(Value(2));
    indexWithJunk[GVP2PArgsRangingInterval] = Value(1);
    indexWithJunk[GVP2PArgsTxPreamble] = Value(3);
    // The index is narrowed to 16 bits before the range check: 65536 becomes 0 and fails as too
    // small, not as too large.
    const Case cases[] = {
        {"index 2 with other keys", indexWithJunk, nullptr, nullptr},
        {"index 3", device(Value(3)), nullptr, nullptr},
        {"index 65536 is 0", device(Value(65536)), "Device index is less than minimum device index.", kRecovery},
        {"index 0", device(Value(0)), "Device index is less than minimum device index.", kRecovery},
        {"index 4", device(Value(4)), "Device index is greater than maximum device index.", kRecovery},
        {"a string index", device(Value("2")), "No MultiSessionDevIndex provided.", ""},
        {"no index", Dictionary{}, "No MultiSessionDevIndex provided.", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Requests pile up over the rows, since an accepted run adds one and nothing is removed
        // from the record. Each row therefore compares with the count it started from.
        const size_t before = stack().registered.size();
        Reply reply = run(c.configuration);
        if (!c.reason) {
            EXPECT_EQ(reply.success, true);
            ASSERT_EQ(stack().registered.size(), before + 1);
            // Only the index counts: the interval and preambles are the proxy's own.
            EXPECT_EQ(stack().registered.back().range_enable_params.interval_ms, 200);
            continue;
        }
        EXPECT_EQ(reply.success, false);
        EXPECT_EQ(reply.error->code, 100);
        EXPECT_EQ(reply.description(), "Failed to accept ranging configuration.");
        EXPECT_EQ(reply.reason(), c.reason);
        // An empty recovery in the table means that the row makes no claim about that text, so it
        // isn't compared.
        if (*c.recovery) {
            EXPECT_EQ(reply.recovery(), c.recovery);
        }
        EXPECT_EQ(stack().registered.size(), before);
    }
}

// Checks the complete request built for each index, then the start options the run leaves ready.
// Running again with a new index is allowed as long as no session is ongoing, so one proxy serves
// the three rows.
TEST_F(AidedProxy, EachDeviceRegistersItsMultiSessionRequestWithoutStarting) {
    struct Case {
        uint16_t index;
        Role role;
        uint8_t preamble;
        // The peer address is this byte repeated eight times, for example 0x0a for device 1.
        uint8_t peerByte;
        uint64_t offset;
    };
    // Devices 1 and 2 share preamble 1 and peer byte 0x0a and take opposite roles. Device 3 is a
    // responder like device 1, but with preamble 3, peer byte 0x0b and a start offset of 15 ticks.
    const Case cases[] = {
        {1, Role::Responder, 1, 0x0a, 0}, {2, Role::Initiator, 1, 0x0a, 0}, {3, Role::Responder, 3, 0x0b, 15}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        ASSERT_EQ(run(device(Value(c.index))).success, true);
        const lumo::LumoServiceRequest &request = stack().registered.back();
        std::array<uint8_t, 8> peer{};
        peer.fill(c.peerByte);
        EXPECT_EQ(request.role, c.role);
        EXPECT_EQ(request.mac_mode, lumo::serviceattributes::MacMode::MultiSession);
        ASSERT_TRUE(request.peer);
        EXPECT_EQ(request.peer->type, 1);
        EXPECT_EQ(request.peer->lumo_mac_address, peer);
        EXPECT_EQ(request.computation_preference, lumo::serviceattributes::MeasurementType::Raw);
        EXPECT_EQ(request.priority, lumo::serviceattributes::Priority::UserInitiatedForeground);
        EXPECT_TRUE(request.daisy_chained_requests.empty());
        // Begins with the default parameters and sets the fields the proxy is expected to change.
        // As the whole struct is compared below, a change to a field not set here fails the test
        // too.
        lumo::RangeEnableParameters expected;
        expected.ses_role = static_cast<uint8_t>(c.role);
        expected.tx_preamble = expected.rx_preamble = c.preamble;
        expected.rx_ant_mask = expected.rx_sync_search_ant_mask = expected.tx_ant_mask = 4;
        expected.tx_ant_mask2 = expected.rx_ant_mask2 = expected.rx_sync_search_ant_mask2 = 0;
        expected.soi_rssi_thd2 = 0;
        expected.dual_ranging_enable = 1;
        expected.debug_flags = 0;
        expected.rx_pkt_type = expected.tx_pkt_type = 0;
        expected.rx_mslot_sz_250us = expected.tx_mslot_sz_250us = 0;
        expected.interval_ms = 200;
        expected.rf_channel = static_cast<uint8_t>(Lumo::LumoChannelConfig::CH9);
        EXPECT_EQ(request.range_enable_params, expected);
        // The run stores these options for a later start. Their peer must equal the one in the
        // request, and the row's offset appears here rather than in the request.
        const auto options = proxy->startOptions();
        ASSERT_TRUE(options);
        EXPECT_EQ(options->peer, request.peer);
        EXPECT_EQ(options->start_time_ticks, c.offset);
        EXPECT_EQ(options->start_param, 0u);
        EXPECT_EQ(options->start_time_base, 1);
        // The stack numbers tickets in order of registration, so after the third row both sides
        // are 3.
        EXPECT_EQ(proxy->serviceTicketId(), stack().registered.size());
    }
    // Three runs have registered three requests and none has started ranging; that takes a packet
    // or resume.
    EXPECT_TRUE(stack().triggers.empty());
}

// Both failures come after the index has been accepted. The ticket of the first run must survive
// them, because it is what a later start or stop uses.
TEST_F(AidedProxy, RunFailuresReplyTheirErrorsAndKeepTheEarlierTicket) {
    ASSERT_EQ(run(device(Value(2))).success, true);
    struct Case {
        const char *what;
        std::function<void(AidedProxy &)> setUp;
        int64_t code;
        const char *description;
        const char *reason;
    };
    const Case cases[] = {
        {"no channel", [](AidedProxy &f) { f.stack().regulatory.channels.clear(); }, 101,
         "Failed to prepare service request.", ""},
        {"registration refused", [](AidedProxy &f) { f.stack().refuseRegistrations = true; }, 101,
         "Failed to place ranging service request.", "Internal Error."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Breaks one thing in the fake stack. It is put right at the end of the row, so that the
        // next row fails for its own reason and the start after the loop can succeed.
        c.setUp(*this);
        Reply reply = run(device(Value(3)));
        EXPECT_EQ(reply.error->code, c.code);
        EXPECT_EQ(reply.description(), c.description);
        EXPECT_EQ(reply.reason(), c.reason);
        EXPECT_EQ(proxy->serviceTicketId(), 1);
        stack().regulatory.channels = {Lumo::LumoChannelConfig::CH9};
        stack().refuseRegistrations = false;
    }
    // The failed run's start options stand: a Start packet starts the earlier request with them.
    receive({2, 0, 0});
    ASSERT_EQ(stack().triggers.size(), 1u);
    EXPECT_EQ(stack().triggers[0].ticket, 1);
    // Byte 0x0b belongs to device 3, whose run failed, whereas ticket 1 belongs to device 2, whose
    // peer byte is 0x0a. The pair shows that options and ticket are replaced at different points
    // of a run.
    std::array<uint8_t, 8> device3{};
    device3.fill(0x0b);
    EXPECT_EQ(stack().triggers[0].start->peer->lumo_mac_address, device3);
    EXPECT_EQ(stack().triggers[0].start->start_time_ticks, 0u);
}

// Separate fixture because the false is passed while the base class is being built. It connects no
// client, as the test needs just the reply to a direct call.
class AidedProxyWithoutConfiguration : public ProxyFixture<GVAidedRangingClientProxy> {
public:
    AidedProxyWithoutConfiguration()
        : ProxyFixture(GVAidedRangingServiceName, GVAidedRangingClientProtocol::protocol(), false) {}
};

// Index 1 is valid, so the 999 doesn't come from the index check.
TEST_F(AidedProxyWithoutConfiguration, RunRepliesConfigurationManagerError) {
    Reply reply;
    proxy->runWithConfiguration(device(Value(1)), reply.block());
    EXPECT_EQ(reply.error->code, 999);
    EXPECT_EQ(reply.description(), "Configuration Manager Error.");
}

// Packets are checked for size first and opcode second: {2, 0, 0, 0} begins with the Start opcode
// but is refused for its four bytes. The opcodes are 1 Greetings, 2 Start, 3 Leaving and 4 Stop.
// Bytes after the first don't matter, as {3, 9, 9} shows. A Stop is passed to the stack even with
// no session running, which the {4, 0, 0} row relies on.
TEST_F(AidedProxy, PeerPacketsOfOneToThreeBytesAreReadByTheirFirstByte) {
    ASSERT_EQ(run(device(Value(2))).success, true);
    struct Case {
        Data packet;
        bool starts;
        bool stops;
        const char *line;
        Level level;
    };
    const Case cases[] = {
        {{2}, true, false, "++++ @@@@@ received <Start> from: ", Level::Default},
        {{2, 0}, true, false, "++++ @@@@@ received <Start> from: ", Level::Default},
        {{2, 0, 0}, true, false, "++++ @@@@@ received <Start> from: ", Level::Default},
        {{4, 0, 0}, false, true, "++++ @@@@@ received <Stop> from: ", Level::Default},
        {{1, 0, 0}, false, false, "++++ @@@@@ received <Greetings> from: ", Level::Default},
        {{3, 9, 9}, false, false, "++++ @@@@@ received <Leaving> from: ", Level::Default},
        {{2, 0, 0, 0}, false, false, "Illegal packet size received: 4 from peer: ", Level::Error},
        {{}, false, false, "Illegal packet size received: 0 from peer: ", Level::Error},
        {{5, 0, 0}, false, false, "Illegal opcode received: 5 from peer: ", Level::Error},
        {{0}, false, false, "Illegal opcode received: 0 from peer: ", Level::Error},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.packet));
        // The triggers aren't cleared between rows, so the counts are taken as differences. The
        // log is cleared, so a matching line must come from this row's packet.
        const size_t starts0 = starts(), stops0 = stops();
        log.clear();
        receive(c.packet);
        EXPECT_EQ(starts() - starts0, c.starts ? 1u : 0u);
        EXPECT_EQ(stops() - stops0, c.stops ? 1u : 0u);
        EXPECT_TRUE(log.contains(c.level, c.line));
        // Each row begins without a session, so one is ongoing afterwards exactly when the packet
        // started it.
        EXPECT_EQ(proxy->sessionOngoing(), c.starts);
        if (c.starts) {
            receive({4}); // back to configured for the next row
        }
    }
}

// Packets have no reply block, so failures travel to the client as error messages and need
// deliver() before they can be read. Without a run, Start lacks its options (102) and Stop lacks a
// ticket (103); neither gets as far as the stack.
TEST_F(AidedProxy, StartingOrStoppingWithoutWhatItNeedsTellsTheClient) {
    receive({2, 0, 0});
    receive({4, 0, 0});
    deliver();
    EXPECT_EQ(clientObject->errors,
              (std::vector<RecordingClient::Error>{
                  {102, "Failed to start ranging.", "No StartRangingOptions found."},
                  {103, "Failed to stop ranging.", "Invalid ticket ID. Has ranging been configured?"}}));
    EXPECT_TRUE(stack().triggers.empty());

    ASSERT_EQ(run(device(Value(2))).success, true);
    // Options and ticket now exist, so this start fails in the stack itself. The session must not
    // be marked ongoing when that happens.
    stack().refuseTriggers = true;
    receive({2, 0, 0});
    deliver();
    EXPECT_EQ(clientObject->errors.back().reason, "Internal Error");
    EXPECT_FALSE(proxy->sessionOngoing());
}

// Index 1 is the device that acts on resume and suspend. The peer has to hear Start before this
// side ranges, and Stop after this side has ended.
TEST_F(AidedProxy, TheCoordinatorAnnouncesStartBeforeRangingAndStopAfter) {
    ASSERT_EQ(run(device(Value(1))).success, true);
    std::vector<size_t> pendingAtTrigger;
    // Notes how many messages wait for the client at each trigger. With no deliver() in between, 1
    // at the start means that the Start packet is already queued, and 1 again at the stop means
    // that Stop isn't; had it been sent first, the second count would be 2.
    stack().onTrigger = [&] { pendingAtTrigger.push_back(client->pendingCount()); };

    proxy->suspend(); // not ranging: nothing
    drain();
    EXPECT_TRUE(stack().triggers.empty());

    proxy->resume();
    drain();
    EXPECT_EQ(pendingAtTrigger, (std::vector<size_t>{1})); // Start was sent before the start
    EXPECT_TRUE(proxy->sessionOngoing());
    proxy->resume(); // already ranging: nothing
    drain();
    proxy->suspend();
    drain();
    EXPECT_EQ(pendingAtTrigger, (std::vector<size_t>{1, 1})); // Stop not yet sent at the stop
    deliver();
    EXPECT_EQ(clientObject->packets, (std::vector<Data>{{2, 0, 0}, {4, 0, 0}}));
    EXPECT_EQ(starts(), 1u);
    EXPECT_EQ(stops(), 1u);
    EXPECT_FALSE(proxy->sessionOngoing());
}

// Index 2 waits for a Start packet instead: resume neither sends one nor triggers the stack.
TEST_F(AidedProxy, AParticipantIgnoresResume) {
    ASSERT_EQ(run(device(Value(2))).success, true);
    proxy->resume();
    drain();
    deliver();
    EXPECT_TRUE(clientObject->packets.empty());
    EXPECT_TRUE(stack().triggers.empty());
}

// Index 3 would be accepted at another time, so the refusal is due to the session. It comes before
// anything is replaced: the device index stays 2 and no second request is registered.
TEST_F(AidedProxy, ARunWhileRangingIsRefusedAndChangesNothing) {
    ASSERT_EQ(run(device(Value(2))).success, true);
    receive({2});
    Reply reply = run(device(Value(3)));
    EXPECT_EQ(reply.error->code, 100);
    EXPECT_EQ(reply.description(), "Failed to run session with configuration.");
    EXPECT_EQ(reply.reason(), "Session is ongoing.");
    EXPECT_EQ(stack().registered.size(), 1u);
    EXPECT_TRUE(proxy->sessionOngoing());
    EXPECT_EQ(proxy->deviceIndex(), 2);
}

// Leaving is sent before the stop and the ticket is given back before the connection is gone.
// Device 3 sends it too, so this isn't tied to the device that answers resume.
TEST_F(AidedProxy, TerminateWhileRangingSendsLeavingStopsAndDisconnects) {
    ASSERT_EQ(run(device(Value(3))).success, true);
    receive({2, 0, 0});
    ASSERT_TRUE(proxy->sessionOngoing());
    // The connection goes at the end of terminate: what was sent is taken as the stop arrives.
    stack().onTrigger = [&] { deliver(); };
    proxy->terminate();
    EXPECT_EQ(clientObject->packets, (std::vector<Data>{{3, 0, 0}}));
    EXPECT_EQ(stops(), 1u);
    EXPECT_EQ(stack().unregistered, (std::vector<uint16_t>{1}));
    EXPECT_FALSE(proxy->sessionOngoing());
    EXPECT_TRUE(proxy->terminated());
    EXPECT_FALSE(client->isValid());
}

// The log line shows that terminate enters its stop step even with no ticket, and the empty
// trigger list shows that nothing comes of it.
TEST_F(AidedProxy, TerminateBeforeAnyRunStopsNothingAndDisconnects) {
    proxy->terminate();
    EXPECT_TRUE(stack().triggers.empty());
    EXPECT_TRUE(log.contains("_stopRanging called"));
    EXPECT_FALSE(client->isValid());
}

// The data is the three-byte Greetings packet that receivedData understands. The handler has run
// by the time the call returns, so the local can be read at once.
TEST_F(AidedProxy, InitialCollaborationDataIsGreetings) {
    Data data;
    proxy->requestInitialCollaborationDataWithCompletionHandler([&](const Data &d) { data = d; });
    EXPECT_EQ(data, (Data{1, 0, 0}));
    EXPECT_TRUE(log.contains(
        "GVAidedRanging: RQM command - requestInitialCollaborationDataWithCompletionHandler. Process name: tool, "
        "pid: 4242"));
}

} // namespace
