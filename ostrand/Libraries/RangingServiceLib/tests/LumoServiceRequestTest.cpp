/*
 * Checks the values that go into a LumoServiceRequest: antenna masks looked up by device type, the
 * default request factories, the constructors and the text forms. Most cases pass the device type
 * as an argument and compare the result with tables held in the test. Cases that go through the
 * process-wide device type run inside expectInFreshProcess, because that type is read once and
 * then kept. They install a FakeDeviceTypeSource by pointer, make their calls, and uninstall it
 * before the fake leaves scope.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "ChipDeviceType.h"
#include "LumoParameterCache.h"
#include "ServiceProvider/LumoServiceRequest.h"
#include "platform/testing/fresh_process.h"
#include "platform/testing/temp_root.h"

namespace {

using lumo::AntennaMasks;
using lumo::LumoDeviceDescriptor;
using lumo::LumoServiceRequest;
using lumo::RangeEnableParameters;
using lumo::serviceattributes::MacMode;
using lumo::serviceattributes::MeasurementType;
using lumo::serviceattributes::Priority;
using lumo::serviceattributes::Role;

class FakeDeviceTypeSource : public lumo::ChipDeviceTypeSource {
public:
    explicit FakeDeviceTypeSource(int32_t type) : fType(type) {}
    int32_t chipDeviceType() const override {
        ++fReads;
        return fType;
    }
    int32_t fType;
    // Mutable because chipDeviceType() is const yet has to count its calls; the once-only test
    // reads this counter after several lookups.
    mutable int fReads = 0;
};

LumoDeviceDescriptor examplePeer() {
    LumoDeviceDescriptor peer;
    peer.type = 3;
    peer.lumo_mac_address = std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
    return peer;
}

TEST(AntennaMasks, ByDeviceType) {
    struct Case {
        int32_t deviceType;
        std::optional<uint8_t> mask;
    };
    // The types 0 to 4 have masks; -1 and 5 sit just outside each end, so an off-by-one in the
    // lookup bounds shows up here.
    const Case cases[] = {{-1, std::nullopt}, {0, 2}, {1, 8}, {2, 8}, {3, 4}, {4, 4}, {5, std::nullopt}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.deviceType);
        const auto plain = lumo::antennaMasksForDeviceType(c.deviceType, false);
        const auto companion = lumo::antennaMasksForDeviceType(c.deviceType, true);
        // Absent masks must come back absent for both flag values, and the continue keeps the
        // lines below from dereferencing an empty optional.
        if (!c.mask) {
            EXPECT_FALSE(plain);
            EXPECT_FALSE(companion);
            continue;
        }
        EXPECT_EQ(plain, (AntennaMasks{*c.mask, 0}));
        EXPECT_EQ(companion, (AntennaMasks{*c.mask, 4}));
    }
}

// Placeholders in the table below: the device's antenna mask, its second-pair mask, absent.
constexpr int64_t M = -1, M2 = -2, NA = -3;

// Widening to int64_t gives fields of different types one comparable form, with an empty field as
// -3. The negative placeholders stay distinct from real values as long as no tested field can
// itself hold -1, -2 or -3.
template <class T> int64_t valueOf(const std::optional<T> &field) { return field ? static_cast<int64_t>(*field) : NA; }

// Expands to two initialisers, the field's name and a getter for it, which fill the first two
// members of a Row; it therefore works only inside a braced initialiser.
#define FIELD(name) #name, [](const RangeEnableParameters &p) { return valueOf(p.name); }

TEST(DefaultRequests, ExactValuesPerDeviceType) {
    const LumoDeviceDescriptor peer = examplePeer();
    // Columns: point-to-share initiator and responder, companion, peer-to-peer initiator and responder.
    const std::function<LumoServiceRequest(int32_t)> factories[5] = {
        [](int32_t t) { return lumo::defaultPointToShareInitiatorRequest(t); },
        [](int32_t t) { return lumo::defaultPointToShareResponderRequest(t); },
        [&](int32_t t) { return lumo::defaultCompanionRequest(peer, t); },
        [&](int32_t t) { return lumo::defaultPeerToPeerInitiatorRequest(peer, t); },
        [&](int32_t t) { return lumo::defaultPeerToPeerResponderRequest(peer, t); },
    };
    // This array and the ones after it are indexed by the factory's position in the list above, so
    // adding or moving a factory means changing them and the columns of the rows below.
    const bool companion[5] = {false, false, true, false, false};
    const Role roles[5] = {Role::Initiator, Role::Responder, Role::Responder, Role::Initiator, Role::Responder};
    const MacMode modes[5] = {MacMode::PointToShare, MacMode::PointToShare, MacMode::PeerToPeer, MacMode::PeerToPeer,
                              MacMode::PeerToPeer};
    const bool hasPeer[5] = {false, false, true, true, true};
    const int32_t preferences[5] = {3, 1, 1, 1, 1};
    const int32_t priorities[5] = {3, 2, 3, 3, 3};
    struct Row {
        const char *name;
        std::function<int64_t(const RangeEnableParameters &)> get;
        std::array<int64_t, 5> values;
    };
    const Row rows[] = {
        {FIELD(ses_role), {0, 1, 1, 0, 1}},
        {FIELD(tx_ant_mask), {M, M, M, M, M}},
        {FIELD(rx_ant_mask), {11, M, 4, 11, 11}},
        {FIELD(rx_sync_search_ant_mask), {M, M, 4, 1, 1}},
        {FIELD(tx_preamble), {0, 0, 1, 2, 2}},
        {FIELD(rx_preamble), {0, 0, 1, 2, 2}},
        {FIELD(tx_pkt_type), {0, 0, 4, 0, 0}},
        {FIELD(rx_pkt_type), {0, 0, 4, 0, 0}},
        {FIELD(tx_mslot_sz_250us), {12, 12, 0, 0, 0}},
        {FIELD(rx_mslot_sz_250us), {12, 12, 0, 0, 0}},
        {FIELD(debug_flags), {2, 3, 3, 2, 2}},
        {FIELD(start_time), {NA, NA, NA, NA, NA}},
        {FIELD(start_time_uncertainty), {NA, NA, NA, NA, NA}},
        {FIELD(rf_channel), {NA, NA, NA, NA, NA}},
        {FIELD(dual_ranging_enable), {NA, NA, 0, 1, 1}},
        {FIELD(tx_ant_mask2), {M2, M2, M2, M2, M2}},
        {FIELD(rx_ant_mask2), {0, 0, 11, 0, 0}},
        {FIELD(rx_sync_search_ant_mask2), {0, 0, 1, 0, 0}},
        {FIELD(soi_rssi_thd2), {0, 0, 0, 0, 0}},
        {FIELD(interval_ms), {NA, NA, 50, 50, 50}},
        {FIELD(base_mac_addr), {NA, NA, NA, NA, NA}},
        {FIELD(interval_min_ms), {100, 75, NA, NA, NA}},
        {FIELD(interval_max_ms), {100, 1000, NA, NA, NA}},
        {FIELD(naccess_slots_min), {17, 1, NA, NA, NA}},
        {FIELD(naccess_slots_max), {17, 32, NA, NA, NA}},
        {FIELD(peer_addr), {NA, NA, NA, NA, NA}},
    };
    // Independent of antennaMasksForDeviceType(): were the expectations taken from that lookup, an
    // error in it would appear on both sides and go unnoticed.
    const int64_t maskByType[] = {2, 8, 8, 4, 4};
    // Type 5 has no masks, yet the factories must still build a request for it in which the
    // literal values of the table are unchanged; only the M and M2 entries turn into absent
    // fields.
    for (int32_t deviceType : {0, 1, 2, 3, 4, 5}) {
        for (size_t column = 0; column < 5; ++column) {
            SCOPED_TRACE("device type " + std::to_string(deviceType) + ", factory " + std::to_string(column));
            const LumoServiceRequest request = factories[column](deviceType);
            EXPECT_EQ(request.role, roles[column]);
            EXPECT_EQ(request.mac_mode, modes[column]);
            EXPECT_EQ(request.peer, hasPeer[column] ? std::optional(peer) : std::nullopt);
            EXPECT_EQ(static_cast<int32_t>(request.computation_preference), preferences[column]);
            EXPECT_EQ(static_cast<int32_t>(request.priority), priorities[column]);
            EXPECT_TRUE(request.daisy_chained_requests.empty());
            // A device type without masks leaves the mask fields absent.
            const int64_t m = deviceType <= 4 ? maskByType[deviceType] : NA;
            const int64_t m2 = deviceType <= 4 ? (companion[column] ? 4 : 0) : NA;
            for (const Row &row : rows) {
                const int64_t v = row.values[column];
                // Resolves the placeholders, then compares. For type 3 and the companion factory,
                // tx_ant_mask holds M and becomes 4, tx_ant_mask2 holds M2 and becomes 4, while
                // rx_ant_mask2 is the literal 11. With the first factory M2 becomes 0.
                EXPECT_EQ(row.get(request.range_enable_params), v == M ? m : v == M2 ? m2 : v) << row.name;
            }
        }
    }
}

#undef FIELD

// The device type is read once per process, so each of these starts from a fresh one.
TEST(DefaultRequests, DeviceTypeIsReadOnceFromTheChipCache) {
    platform::testing::expectInFreshProcess([] {
        FakeDeviceTypeSource source(1);
        lumo::installChipDeviceTypeSource(&source);
        uint8_t mask = 0, mask2 = 0;
        lumo::deviceAntennaMasks(mask, mask2, true);
        EXPECT_EQ(mask, 8);
        EXPECT_EQ(mask2, 4);

        source.fType = 0; // later changes are not seen
        // Type 0 would give mask 2, so an 8 here proves that the stored type 1 is still in use.
        EXPECT_EQ(lumo::defaultPointToShareResponderRequest().range_enable_params.rx_ant_mask, 8);
        EXPECT_EQ(lumo::defaultCompanionRequest(examplePeer()).range_enable_params.tx_ant_mask2, 4);
        EXPECT_EQ(source.fReads, 1);
        // The source is a local held by pointer, so it is uninstalled before it goes out of scope.
        lumo::installChipDeviceTypeSource(nullptr);
    });
}

TEST(DefaultRequests, DeviceTypeWithoutMasksWritesNeitherOutput) {
    platform::testing::expectInFreshProcess([] {
        FakeDeviceTypeSource source(7);
        lumo::installChipDeviceTypeSource(&source);
        // Start values that differ from the masks in the tables above, so a write by the call
        // would be noticed.
        uint8_t mask = 0xAA, mask2 = 0xBB;
        lumo::deviceAntennaMasks(mask, mask2, true);
        EXPECT_EQ(mask, 0xAA);
        EXPECT_EQ(mask2, 0xBB);
        EXPECT_FALSE(lumo::defaultPeerToPeerInitiatorRequest(examplePeer()).range_enable_params.tx_ant_mask);
        lumo::installChipDeviceTypeSource(nullptr);
    });
}

TEST(DefaultRequests, WithoutAnInstalledSourceTheParameterCacheAnswers) {
    platform::testing::TempStateRoot root; // no device settings: the default product
    EXPECT_EQ(lumo::currentChipDeviceType(), LumoParameterCache::instance().deviceType());
}

TEST(LumoServiceRequest, Description) {
    struct Case {
        Role role;
        MacMode mode;
        const char *text;
    };
    // IB2 is a named mode that still prints as invalid, and each text ends in a newline that
    // belongs to the expected result.
    const Case cases[] = {
        {Role::Responder, MacMode::IB2, "[Role]: Responder, [MacMode]: <invalid>\n"},
        {Role::Initiator, MacMode::PointToShare, "[Role]: Initiator, [MacMode]: PointToShare\n"},
        {Role::Responder, MacMode::MultiSession, "[Role]: Responder, [MacMode]: MultiSession\n"},
    };
    for (const Case &c : cases) {
        const LumoServiceRequest request(c.role, c.mode, std::nullopt, MeasurementType::Raw,
                                         Priority::UserInitiatedForeground, {});
        EXPECT_EQ(request.description(), c.text);
    }
}

TEST(LumoServiceRequestDeathTest, RefusesUnspecifiedRoleOrMode) {
    // The threadsafe style runs the test binary afresh for each death check instead of only
    // forking, which matters if other threads are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto make = [](Role role, MacMode mode) {
        LumoServiceRequest(role, mode, std::nullopt, MeasurementType::Raw, Priority::UserInitiatedForeground, {});
    };
    EXPECT_DEATH(make(Role::Unspecified, MacMode::PeerToPeer), "role != serviceattributes::Role::Unspecified");
    EXPECT_DEATH(make(Role::Initiator, MacMode::Unspecified), "mac_mode != serviceattributes::MacMode::Unspecified");
    // The role is checked first.
    EXPECT_DEATH(make(Role::Unspecified, MacMode::Unspecified), "role != serviceattributes::Role::Unspecified");
}

TEST(LumoServiceRequest, ChainedConstructorCopiesWithoutChecks) {
    LumoDeviceDescriptor subPeer = examplePeer();
    // Builds nested levels: inner sits in middle's chain and middle in outer, which the request
    // then holds twice. The depth lets the copy check below reach a nested vector.
    lumo::LumoChainedServiceRequest inner{lumo::defaultPeerToPeerResponderRequest(subPeer, 0), 1, 38400, 7,
                                          0x0807060504030201ull};
    const LumoServiceRequest middle(Role::Initiator, MacMode::MultiSession, std::nullopt, MeasurementType::Raw,
                                    Priority::SystemInitiated, {inner}, {});
    lumo::LumoChainedServiceRequest outer{middle, 1, 0, 0, 0};

    // Both values are Unspecified, which the constructor without a chain argument refuses by
    // ending the process; the form taking a chain accepts them and stores them as given.
    const LumoServiceRequest request(Role::Unspecified, MacMode::Unspecified, std::nullopt,
                                     MeasurementType::Unspecified, Priority::SystemInitiated, {outer, outer}, {});
    EXPECT_EQ(request.role, Role::Unspecified);
    EXPECT_EQ(request.mac_mode, MacMode::Unspecified);
    ASSERT_EQ(request.daisy_chained_requests.size(), 2u);
    EXPECT_EQ(request.daisy_chained_requests[1], outer);

    LumoServiceRequest copy = request;
    // Changes the innermost entry of the copy. If chains were shared between copies, the 38400 in
    // the original would turn into 1 as well.
    copy.daisy_chained_requests[0].request.daisy_chained_requests[0].time_ticks = 1;
    EXPECT_EQ(request.daisy_chained_requests[0].request.daisy_chained_requests[0].time_ticks, 38400u);
}

TEST(LumoServiceRequestStatus, Names) {
    const char *names[] = {"Unspecified",
                           "RangingDidStart",
                           "RangingStopped",
                           "RequestInvalidated",
                           "JobStart",
                           "JobStop",
                           "InvalidServiceRequest_Internal",
                           "ServiceDenied_Internal",
                           "NewServiceRequestDenied_Internal",
                           "TriggerRangingStopDenied_Internal",
                           "TriggerRangingStartDenied_Internal",
                           "CancelServiceRequestDenied_Internal",
                           "ServiceRequestReceived_Internal",
                           "Unspecified"};
    // The bound 13 is the last index of names, and both must grow together when a status is added.
    // The values 0 and 13 both yield Unspecified.
    for (int32_t value = 0; value <= 13; ++value) {
        EXPECT_EQ(lumo::toString(static_cast<lumo::LumoServiceRequestStatus>(value)), names[value]) << value;
    }
}

} // namespace
