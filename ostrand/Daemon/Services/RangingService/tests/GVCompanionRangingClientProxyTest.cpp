/*
 * Tests a companion ranging proxy through its cycle of configure, start and stop. Configure turns
 * the device into a peer descriptor and registers a request for it; start triggers that request,
 * and stop ends it. Whether a stop has to reach the stack depends on the status updates the proxy
 * has received, so the tests send these by hand between the commands. A new configure replaces the
 * earlier job, and several tests check which ticket is left when a step of that fails.
 */
#include <functional>

#include "GVCompanionRangingClientProxy.h"
#include "ProxyFixture.h"

namespace {

using platform::Data;
using platform::Dictionary;
using platform::Value;

// Sixteen bytes is the length the proxy accepts; the tests use shorter data to be refused.
const Data kUUID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A device that passes the checks. The default address has nine bytes on purpose: the descriptor
// holds eight, so the final 0xff must not appear in it.
GVRemoteDevice companion(Data uuid = kUUID, Data mac = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xff}) {
    return GVRemoteDevice{std::move(mac), std::nullopt, GVDeviceTypeCompanion, std::move(uuid)};
}

class CompanionProxy : public ProxyFixture<GVCompanionRangingClientProxy> {
public:
    CompanionProxy() : ProxyFixture(GVCompanionRangingServiceName, GVRangingClientProtocol::protocol()) {
        connectClient();
        deliver();
    }
    Reply configure(const GVRemoteDevice &device, const Dictionary &options = {}) {
        Reply reply;
        proxy->configureForCompanionRanging(device, options, reply.block());
        return reply;
    }
    Reply start(const GVRemoteDevice &device) {
        Reply reply;
        proxy->startCompanionRanging(device, Dictionary{}, reply.block());
        return reply;
    }
    Reply stop(const GVRemoteDevice &device) {
        Reply reply;
        proxy->stopCompanionRanging(device, reply.block());
        return reply;
    }
    // A trigger without start options is a stop. Counting these shows whether a stop command went
    // to the stack or was settled inside the proxy.
    size_t stops() const {
        size_t n = 0;
        for (const auto &t : fake->stack->triggers) {
            n += !t.start.has_value();
        }
        return n;
    }
};

// Start also answers with this text when nothing has been configured, even if the device itself is
// valid.
const char *const kBadDevice = "Remote device must be GVDeviceTypeCompanion and have a valid UUID.";

// Sends three bad devices through each of the three commands: a wrong type, a missing UUID and one
// of three bytes. The check comes first, so stop complains about the device and not about a
// missing start.
TEST_F(CompanionProxy, EveryCommandChecksTheDevice) {
    GVRemoteDevice other = companion();
    other.deviceType = 1;
    GVRemoteDevice noUUID = companion();
    noUUID.UUID.reset();
    GVRemoteDevice shortUUID = companion(Data{1, 2, 3});
    for (const GVRemoteDevice &device : {other, noUUID, shortUUID}) {
        for (Reply reply : {configure(device), start(device), stop(device)}) {
            EXPECT_EQ(reply.success, false);
            EXPECT_EQ(reply.error->code, 100);
            EXPECT_EQ(reply.description(), kBadDevice);
        }
    }
    // Start before any configure has no descriptor: 100, not 102.
    EXPECT_EQ(start(companion()).description(), kBadDevice);
    EXPECT_TRUE(stack().registered.empty());
}

// The order of steps decides the request: the companion defaults for the descriptor, then the
// channel, then the client's options.
TEST_F(CompanionProxy, ConfigureRegistersTheCompanionRequestWithTheClientsOptionsLast) {
    ASSERT_EQ(configure(companion()).success, true);
    const lumo::LumoDeviceDescriptor descriptor = *proxy->peerDescriptor();
    EXPECT_EQ(descriptor.type, 3);
    EXPECT_EQ(descriptor.uuid, (std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(descriptor.lumo_mac_address, (std::array<uint8_t, 8>{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8}));
    EXPECT_FALSE(descriptor.bt_adv_address);
    lumo::LumoServiceRequest expected = lumo::defaultCompanionRequest(descriptor);
    expected.range_enable_params.rf_channel = static_cast<uint8_t>(Lumo::LumoChannelConfig::CH9);
    EXPECT_EQ(stack().registered.back(), expected);
    EXPECT_EQ(proxy->p2pServiceId(), 1);

    // Options come after the channel assignment, so they may replace it.
    ASSERT_EQ(configure(companion(), Dictionary{{GVDebugConfigArgRFChannel, Value(0)}}).success, true);
    EXPECT_EQ(stack().registered.back().range_enable_params.rf_channel, 0);
    // The second configure gave back ticket 1 before it registered its own request.
    EXPECT_EQ(stack().unregistered, (std::vector<uint16_t>{1}));
    Reply bad = configure(companion(), Dictionary{{GVP2PArgsTxAntennaMask, Value(3)}});
    EXPECT_EQ(bad.error->code, 100);
    EXPECT_EQ(bad.description(), "got invalid tx_ant_mask.");

    // A short Lumo MAC address is zero-filled.
    ASSERT_EQ(configure(companion(kUUID, Data{0xa1, 0xa2})).success, true);
    EXPECT_EQ(proxy->peerDescriptor()->lumo_mac_address, (std::array<uint8_t, 8>{0xa1, 0xa2, 0, 0, 0, 0, 0, 0}));
}

// A missing channel gives 101, but a refused registration gives 999 here. With no earlier job,
// both leave the ticket at 0.
TEST_F(CompanionProxy, ConfigureFailuresReplyTheirErrors) {
    struct Case {
        const char *what;
        std::function<void(CompanionProxy &)> setUp;
        int64_t code;
        const char *description;
    };
    const Case cases[] = {
        {"no channel", [](CompanionProxy &f) { f.stack().regulatory.channels.clear(); }, 101,
         "Failed to prepare service request."},
        {"registration refused", [](CompanionProxy &f) { f.stack().refuseRegistrations = true; }, 999,
         "Register for service failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp(*this);
        Reply reply = configure(companion());
        EXPECT_EQ(reply.error->code, c.code);
        EXPECT_EQ(reply.description(), c.description);
        stack().regulatory.channels = {Lumo::LumoChannelConfig::CH9};
        stack().refuseRegistrations = false;
    }
    EXPECT_EQ(proxy->p2pServiceId(), 0);
}

// A reconfigure unregisters the old job before it registers the new one. If the second step fails,
// ticket 1 is already gone from the stack, so the proxy has to forget it too, or a later start
// would use a dead ticket.
TEST_F(CompanionProxy, AFailedReconfigureLeavesNoStaleTicketBehind) {
    ASSERT_EQ(configure(companion()).success, true);
    stack().refuseRegistrations = true;
    EXPECT_EQ(configure(companion()).description(), "Register for service failed");
    EXPECT_EQ(stack().unregistered, (std::vector<uint16_t>{1}));
    EXPECT_EQ(proxy->p2pServiceId(), 0);
    // Without a ticket, start says so; the next configure has nothing to unregister.
    EXPECT_EQ(start(companion()).error->code, 102);
    EXPECT_EQ(start(companion()).description(),
              "Asked to start ranging with invalid ticket id. Was ranging configured first?");
    stack().refuseRegistrations = false;
    EXPECT_EQ(configure(companion()).success, true);
    EXPECT_EQ(stack().unregistered, (std::vector<uint16_t>{1}));

    // An unregistration the manager refuses keeps the ticket.
    stack().refuseUnregistering = true;
    Reply refused = configure(companion());
    EXPECT_EQ(refused.error->code, 999);
    EXPECT_EQ(refused.description(), "Failed to override P2P job.");
    EXPECT_EQ(proxy->p2pServiceId(), 2);
}

// Follows two flags: requested is set by an accepted start, started by status 1. Stop needs the
// first to be allowed at all and the second to have something to end in the stack.
TEST_F(CompanionProxy, StartAndStopFollowTheRequestStatus) {
    ASSERT_EQ(configure(companion()).success, true);
    EXPECT_EQ(stop(companion()).description(), "Stop ranging command before a start ranging command.");
    // Sixteen bytes of 9 are a well-formed UUID, so the device check passes and the comparison
    // with the configured one is reached.
    EXPECT_EQ(start(companion(Data(16, 9))).description(),
              "Asked to start ranging with a companion with a different UUID than the one configured for ranging.");

    ASSERT_EQ(start(companion()).success, true);
    ASSERT_EQ(stack().triggers.size(), 1u);
    // The peer and a time base of 1 are all that differs from default start options.
    lumo::LumoStartRangingOptions expected;
    expected.peer = proxy->peerDescriptor();
    expected.start_time_base = 1;
    EXPECT_EQ(stack().triggers[0].start, expected);
    EXPECT_TRUE(proxy->rangingRequested());
    // No status 1 yet: nothing runs, so the stop asks nothing of the manager.
    EXPECT_EQ(stop(companion()).success, true);
    EXPECT_EQ(stops(), 0u);
    EXPECT_FALSE(proxy->rangingRequested());

    ASSERT_EQ(start(companion()).success, true);
    proxy->rangingRequestDidUpdateStatus(GVRangingRequestStatusRangingDidStart);
    EXPECT_TRUE(proxy->rangingStarted());
    // Stop does not compare the UUID.
    EXPECT_EQ(stop(companion(Data(16, 9))).success, true);
    EXPECT_EQ(stops(), 1u);

    ASSERT_EQ(start(companion()).success, true);
    proxy->rangingRequestDidUpdateStatus(GVRangingRequestStatusRangingDidStart);
    // A status other than 1 or 2 doesn't touch the started flag, but the client still receives it,
    // as the final list shows.
    proxy->rangingRequestDidUpdateStatus(7); // leaves it as it was
    EXPECT_TRUE(proxy->rangingStarted());
    stack().refuseTriggers = true;
    // Ranging has started, so this stop goes to the stack and its refusal comes back as 103.
    Reply refused = stop(companion());
    EXPECT_EQ(refused.error->code, 103);
    EXPECT_EQ(refused.description(), "Failed to stop ranging");
    EXPECT_EQ(refused.reason(), "Stop ranging failed.");
    EXPECT_EQ(start(companion()).description(), "Initate user triggered ranging failed");

    stack().refuseTriggers = false;
    // Status 2 clears the started flag without any stop command.
    proxy->rangingRequestDidUpdateStatus(GVRangingRequestStatusRangingStopped);
    EXPECT_FALSE(proxy->rangingStarted());
    deliver();
    EXPECT_EQ(clientObject->statuses, (std::vector<uint64_t>{1, 1, 7, 2}));
}

// After terminate the job is unregistered and the connection invalid. A late state update must
// then be dropped: no message may be left waiting for a client that is gone.
TEST_F(CompanionProxy, TerminateDisconnectsAndLaterCallbacksReachNoClient) {
    ASSERT_EQ(configure(companion()).success, true);
    proxy->terminate();
    EXPECT_EQ(stack().unregistered, (std::vector<uint16_t>{1}));
    EXPECT_TRUE(log.contains("Tearing down companion ranging session. Companion: "));
    proxy->rangingServiceDidUpdateState(GVRangingServiceStateReady);
    EXPECT_FALSE(client->isValid());
    EXPECT_EQ(client->pendingCount(), 0u);
}

} // namespace
