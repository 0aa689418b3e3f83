/*
 * Checks the table of service requests: how tickets are issued and reused, how entries change
 * state, and what is counted from them. A request is inserted first, which gives it a ticket and
 * the Inactive state; later calls use that ticket to update, edit, read or delete it. Unknown
 * tickets are answered with false or an empty result. Counts and radio activity depend on the
 * state, so the tests must activate an entry before it contributes to either. Log lines are
 * checked too, through a sink created before the database.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <vector>

#include "ServiceProvider/ServiceRequestsDatabase.h"
#include "platform/log.h"

namespace {

using lumo::LumoRadioActivity;
using lumo::LumoServiceRequest;
using lumo::ServiceRequestsDatabase;
using lumo::ServiceRequestState;
using lumo::serviceattributes::MacMode;
using lumo::serviceattributes::MeasurementType;
using lumo::serviceattributes::Priority;
using lumo::serviceattributes::Role;
using lumo::serviceattributes::Ticket;
using platform::log::Level;

// The fields not passed in are constant, so two calls with the same arguments give equal requests.
// The ticket test relies on this when it compares the stored request with a new one.
LumoServiceRequest makeRequest(Role role, MacMode mode, MeasurementType preference = MeasurementType::Raw) {
    return LumoServiceRequest(role, mode, std::nullopt, preference, Priority::UserInitiatedForeground, {});
}

// Returns 0 if the insert fails, which can't be confused with a real ticket since 0 is never
// issued. The failed expectation is recorded but the test goes on.
Ticket insert(ServiceRequestsDatabase &db, Role role = Role::Initiator, MacMode mode = MacMode::PeerToPeer,
              MeasurementType preference = MeasurementType::Raw) {
    const auto internal = db.insertServiceRequest(makeRequest(role, mode, preference));
    EXPECT_TRUE(internal);
    return internal ? internal->ticket_id : 0;
}

TEST(ServiceRequestsDatabase, TicketsCountUpAndRestartWhenTheTableEmpties) {
    platform::log::CaptureSink sink;
    ServiceRequestsDatabase db;
    const auto first = db.insertServiceRequest(makeRequest(Role::Responder, MacMode::PointToShare));
    // Must stop the test on failure, as the lines below dereference the result.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ticket_id, 1);
    EXPECT_EQ(first->request, makeRequest(Role::Responder, MacMode::PointToShare));
    // Start options aren't part of the insert; they stay empty until written into the entry.
    EXPECT_FALSE(first->start_options);
    EXPECT_EQ(db.getEntry(1)->state, ServiceRequestState::Inactive);
    EXPECT_TRUE(sink.contains(Level::Default, "Generated ticket_id for request. ID: 1"));
    EXPECT_EQ(insert(db), 2);
    EXPECT_EQ(insert(db), 3);

    // Deleting some, or an unknown ticket, keeps the sequence going.
    EXPECT_TRUE(db.deleteServiceRequest(2));
    EXPECT_FALSE(db.deleteServiceRequest(42));
    EXPECT_TRUE(sink.contains(Level::Error, "Asked to delete service request, but no request found 42"));
    // The freed ticket 2 is not handed out again while others remain; the counter moves on from 3
    // to 4.
    EXPECT_EQ(insert(db), 4);
    // The sink has collected since the start of the test, so this shows that no reset has happened
    // so far.
    EXPECT_FALSE(sink.contains("Zeroing out"));

    // These are the three entries left after 2 was removed, so deleting 4 empties the table and
    // triggers the reset.
    for (Ticket ticket : {1, 3, 4}) {
        EXPECT_TRUE(db.deleteServiceRequest(ticket));
    }
    EXPECT_TRUE(sink.contains(Level::Default, "deleteServiceRequest for ticket id 4"));
    // The counter holds the next ticket to issue, hence 5 after ticket 4 was given out.
    EXPECT_TRUE(sink.contains(Level::Default, "Zeroing out ticket_id counter. Last value: 5"));
    EXPECT_EQ(insert(db), 1);
}

// Once the 16-bit tickets come round, 0 (system commands) and tickets still registered are
// skipped; with every ticket in use, registration fails instead of replacing an entry.
TEST(ServiceRequestsDatabase, WrappedCounterSkipsZeroAndLiveTickets) {
    ServiceRequestsDatabase db;
    std::set<Ticket> seen;
    // Runs 65535 times, once for each nonzero 16-bit ticket, and leaves the table full.
    for (uint32_t i = 0; i < std::numeric_limits<Ticket>::max(); ++i) {
        seen.insert(insert(db));
    }
    // As many distinct tickets as inserts, so none was issued twice.
    EXPECT_EQ(seen.size(), 65535u);
    EXPECT_EQ(seen.count(0), 0u);

    // The request uses Jask while all stored ones use PeerToPeer, so an overwritten entry would
    // show up in the next check.
    EXPECT_FALSE(db.insertServiceRequest(makeRequest(Role::Responder, MacMode::Jask)));
    EXPECT_EQ(db.getEntry(1)->internal_request.request.mac_mode, MacMode::PeerToPeer);

    // Leaves 7 as the one free ticket, so the search has to step past all live ones to find it.
    ASSERT_TRUE(db.deleteServiceRequest(7));
    const auto reused = db.insertServiceRequest(makeRequest(Role::Responder, MacMode::Jask));
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->ticket_id, 7);
    EXPECT_EQ(db.getEntry(7)->internal_request.request.mac_mode, MacMode::Jask);
    // The neighbour still has its old mode, so the insert touched the freed place alone.
    EXPECT_EQ(db.getEntry(8)->internal_request.request.mac_mode, MacMode::PeerToPeer);
    EXPECT_FALSE(db.getEntry(0));
}

TEST(ServiceRequestsDatabase, StateUpdatesAndEntryAccess) {
    platform::log::CaptureSink sink;
    ServiceRequestsDatabase db;
    // This is ticket 1, the sole entry for now, so 9 serves as the unknown ticket below.
    const Ticket ticket = insert(db);

    EXPECT_FALSE(db.updateServiceRequestState(9, ServiceRequestState::Active));
    EXPECT_TRUE(sink.contains(Level::Error, "Asked to update service request, but no request found 9"));

    EXPECT_TRUE(db.updateServiceRequestState(ticket, ServiceRequestState::Active));
    // Going from Inactive to Active is a real change, so the notice must not appear yet.
    EXPECT_FALSE(sink.contains("same as current state"));
    // Repeating the current state is no failure: the call returns true and just logs the fact.
    EXPECT_TRUE(db.updateServiceRequestState(ticket, ServiceRequestState::Active));
    EXPECT_TRUE(sink.contains(Level::Default, "Asked to update service request to same as current state"));
    EXPECT_EQ(db.getEntry(ticket)->state, ServiceRequestState::Active);

    // For an unknown ticket the callback must not run at all, since there is no entry to hand it.
    bool called = false;
    EXPECT_FALSE(db.applyToEntry(9, [&](ServiceRequestsDatabase::Entry &) { called = true; }));
    EXPECT_FALSE(called);

    lumo::LumoStartRangingOptions options;
    options.start_time_base = 1;
    // The callback gets the stored entry by reference, so its edit lasts and is visible through
    // getServiceRequest.
    EXPECT_TRUE(db.applyToEntry(
        ticket, [&](ServiceRequestsDatabase::Entry &entry) { entry.internal_request.start_options = options; }));
    EXPECT_EQ(db.getServiceRequest(ticket)->start_options, options);
    EXPECT_FALSE(db.getServiceRequest(9));

    std::vector<Ticket> visited;
    insert(db);
    db.forEachEntry(
        [&](ServiceRequestsDatabase::Entry &entry) { visited.push_back(entry.internal_request.ticket_id); });
    // Compared as sets, so the test doesn't depend on the order in which entries are visited.
    EXPECT_EQ(std::set<Ticket>(visited.begin(), visited.end()), (std::set<Ticket>{1, 2}));
}

// Uses three active entries and one inactive. Tickets 1 and 3 are initiators and want sensor
// fusion, ticket 2 is a raw responder, and ticket 4 wants fusion but is inactive. That gives 3
// active, 1 responder, 2 initiators, 2 fusion and 1 inactive.
TEST(ServiceRequestsDatabase, Counts) {
    platform::log::CaptureSink sink;
    ServiceRequestsDatabase db;
    const Ticket a = insert(db, Role::Initiator, MacMode::PointToShare, MeasurementType::RawAndSensorFusion);
    const Ticket b = insert(db, Role::Responder, MacMode::PeerToPeer, MeasurementType::Raw);
    const Ticket c = insert(db, Role::Initiator, MacMode::PeerToPeer, MeasurementType::SensorFusion);
    insert(db, Role::Responder, MacMode::PeerToPeer, MeasurementType::RawAndSensorFusion); // stays inactive
    for (Ticket t : {a, b, c}) {
        db.updateServiceRequestState(t, ServiceRequestState::Active);
    }
    EXPECT_EQ(db.countActiveServiceRequests(), 3u);
    EXPECT_EQ(db.countActiveResponderRoleRequests(), 1u);
    EXPECT_EQ(db.countActiveInitiatorRoleRequests(), 2u);
    EXPECT_EQ(db.countActiveSensorFusionRequests(), 2u);
    EXPECT_EQ(db.countInactiveServiceRequests(), 1u);
    EXPECT_EQ(db.getActiveServiceRequests().size(), 3u);
    EXPECT_TRUE(sink.contains("countActiveSensorFusionRequests called"));
    EXPECT_TRUE(sink.contains("Ticket ID 2 active: true, wants sensor fusion: false"));
    // Ticket 4 is logged although it isn't counted, so the log explains why an entry was left out.
    EXPECT_TRUE(sink.contains("Ticket ID 4 active: false, wants sensor fusion: true"));
}

// Maps a set of active requests to the expected radio activity. The first two values are the same
// in each case; the other three follow the active roles and modes. An active multi-session request
// gives the same result as no active request.
TEST(ServiceRequestsDatabase, RadioActivity) {
    struct Active {
        Role role;
        MacMode mode;
    };
    struct Case {
        const char *name;
        std::vector<Active> active;
        LumoRadioActivity expected;
    };
    const Case cases[] = {
        {"none", {}, {200, 3, 0, 0, 0}},
        {"two PTS initiators and P2P",
         {{Role::Initiator, MacMode::PointToShare},
          {Role::Initiator, MacMode::PointToShare},
          {Role::Responder, MacMode::PeerToPeer}},
         {200, 3, 43, 1, 1}},
        {"PTS responder", {{Role::Responder, MacMode::PointToShare}}, {200, 3, 2, 1, 2}},
        {"mode 2 and PTS responder",
         {{Role::Initiator, MacMode::IB2}, {Role::Responder, MacMode::PointToShare}},
         {200, 3, 5, 1, 6}},
        {"Jask", {{Role::Responder, MacMode::Jask}}, {200, 3, 9, 1, 2}},
        {"multi-session", {{Role::Initiator, MacMode::MultiSession}}, {200, 3, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case, so activity can't add up across them.
        ServiceRequestsDatabase db;
        // Present in each case, so even "none" runs on a table that isn't empty. If inactive
        // entries counted, its result would differ from the zeros expected.
        insert(db, Role::Initiator, MacMode::PointToShare); // inactive entries never count
        for (const Active &a : c.active) {
            db.updateServiceRequestState(insert(db, a.role, a.mode), ServiceRequestState::Active);
        }
        EXPECT_EQ(db.computeRadioActivity(), c.expected);
    }
}

} // namespace
