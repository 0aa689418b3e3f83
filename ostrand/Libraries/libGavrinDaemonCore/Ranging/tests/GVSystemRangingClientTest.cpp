/*
 * Runs GVSystemRangingClient against a fake ranging stack and judges it by the requests the stack
 * recorded, the client's ticket and the captured log. Each test creates the client from the fake's
 * manager and calls createSystemJobs, which is the step that registers the responder. Later tests
 * then feed it statuses and superframes, directly or through the manager. The first registration
 * gets ticket 1, so superframes meant for the client carry that number.
 */
#include <gtest/gtest.h>

#include <string>

#include "GVErrors.h"
#include "GVFakeRangingStack.h"
#include "GVSystemRangingClient.h"
#include "platform/log.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::log::Level;

// GoogleTest builds a new fixture for each test, so tickets and log lines do not carry over. A
// client created inside a test body is a local and is destroyed before the fake it registered
// with.
class SystemRangingClient : public ::testing::Test {
protected:
    platform::testing::TempStateRoot root; // no option file
    platform::log::CaptureSink log;
    GVFakeRangingManager fake;
};

TEST_F(SystemRangingClient, RegistersTheDefaultResponderOnItsChannelAndItsDestructionDropsIt) {
    auto client = GVSystemRangingClient::create(fake.manager);
    client->createSystemJobs();
    // Comparing whole requests pins every compared field to the library default, with the channel
    // as the one difference.
    lumo::LumoServiceRequest expected = lumo::defaultPointToShareResponderRequest();
    expected.range_enable_params.rf_channel = static_cast<uint8_t>(Lumo::LumoChannelConfig::CH9);
    ASSERT_EQ(fake.stack->registered.size(), 1u);
    EXPECT_EQ(fake.stack->registered[0], expected);
    EXPECT_EQ(client->P2SResponderTicket(), 1);
    EXPECT_TRUE(log.contains(Level::Default, "GVSystemRangingClient::createSystemJobs()"));
    // This must drop the last owner: the ticket is expected on the unregistered list straight
    // afterwards.
    client.reset();
    EXPECT_EQ(fake.stack->unregistered, (std::vector<uint16_t>{1}));
}

TEST_F(SystemRangingClient, WithoutAChannelNothingIsRegistered) {
    fake.stack->regulatory.channels.clear();
    auto client = GVSystemRangingClient::create(fake.manager);
    // Discards anything logged during creation, so the count below covers createSystemJobs alone.
    log.clear();
    client->createSystemJobs();
    EXPECT_TRUE(fake.stack->registered.empty());
    EXPECT_EQ(client->P2SResponderTicket(), 0);
    EXPECT_EQ(log.count("GVSystemRangingClient: Failed to prepare Service Request"), 1u);
}

TEST_F(SystemRangingClient, ARefusedRegistrationIsLogged) {
    fake.stack->refuseRegistrations = true;
    auto client = GVSystemRangingClient::create(fake.manager);
    client->createSystemJobs();
    EXPECT_EQ(client->P2SResponderTicket(), 0);
    EXPECT_TRUE(log.contains(Level::Error, "Failed to register for system job: Point to share responder"));
    EXPECT_TRUE(log.contains(Level::Error, "GVSystemRangingClient error: "));
}

TEST_F(SystemRangingClient, StatusesAndSuperframesLogTheirLines) {
    auto client = GVSystemRangingClient::create(fake.manager);
    client->createSystemJobs();
    struct StatusCase {
        uint64_t status;
        const char *line;
    };
    // Status 7 lies outside the named values and must log nothing, which the null line stands for.
    const StatusCase statuses[] = {{0, "GVSystemRangingClient GVRangingRequestStatusUnknown"},
                                   {1, "GVSystemRangingClient GVRangingRequestStatusDidStart"},
                                   {2, "GVSystemRangingClient GVRangingRequestStatusStopped"},
                                   {3, "GVSystemRangingClient GVRangingRequestStatusInvalidated"},
                                   {7, nullptr}};
    for (const StatusCase &c : statuses) {
        log.clear();
        client->rangingRequestDidUpdateStatus(c.status);
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1u) << c.status;
        }
        // The total catches extra lines that the count of the expected text would miss: one record
        // for status 2, none for 7.
        EXPECT_EQ(log.records().size(), c.line ? 1u : 0u) << c.status;
    }

    struct SuperframeCase {
        uint16_t status;
        const char *line;
        Level level;
    };
    const SuperframeCase superframes[] = {{0, "P2S Responder: successful cycle.", Level::Default},
                                          {14, "P2S Responder MISSED RANGING CYCLE", Level::Error},
                                          {5, nullptr, Level::Default}};
    for (const SuperframeCase &c : superframes) {
        lumo::ResponderSuperframeStats stats;
        // Has to equal the client's ticket, or the client ends the process as the death test below
        // expects.
        stats.ticketId = 1;
        stats.event.status = c.status;
        log.clear();
        client->didReceiveSuperframeStats(std::make_shared<GVSuperframeStats>(stats));
        ASSERT_EQ(log.records().size(), c.line ? 1u : 0u) << c.status;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.level, c.line)) << c.status;
        }
    }
    log.clear();
    // A null pointer must be ignored without a log line and without reaching the ticket check.
    client->didReceiveSuperframeStats(nullptr);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(SystemRangingClient, SuperframesReachItThroughTheManagerByTicket) {
    auto client = GVSystemRangingClient::create(fake.manager);
    client->createSystemJobs();
    lumo::ResponderSuperframeStats stats;
    stats.ticketId = 1;
    stats.event.status = 14;
    // The ticket is set in the record, the solution and the response alike, so the manager's
    // routing and the client's own check both see 1.
    lumo::LumoSolution solution(stats);
    solution.ticket_id = 1;
    lumo::LumoServiceResponse response;
    response.type = lumo::LumoServiceResponse::Type::Solution;
    response.ticket_id = 1;
    response.lumo_solution = solution;
    fake.manager.handleServiceResponse(response);
    EXPECT_TRUE(log.contains(Level::Error, "P2S Responder MISSED RANGING CYCLE"));
}

using SystemRangingClientDeathTest = SystemRangingClient;

TEST_F(SystemRangingClientDeathTest, ASuperframeOfAnotherTicketEndsTheDaemon) {
    // The threadsafe style runs the test again in a fresh child process instead of only forking,
    // which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto client = GVSystemRangingClient::create(fake.manager);
    client->createSystemJobs();
    lumo::ResponderSuperframeStats stats;
    stats.ticketId = 2;
    // The client holds ticket 1 and the record says 2. The child's error output must contain the
    // failed condition, while the parent test process carries on.
    EXPECT_DEATH(client->didReceiveSuperframeStats(std::make_shared<GVSuperframeStats>(stats)),
                 "sharedStats->ticket_id == _P2SResponderTicket");
}

} // namespace
