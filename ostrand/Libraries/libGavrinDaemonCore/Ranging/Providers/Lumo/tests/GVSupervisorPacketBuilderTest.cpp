// The range-enable packet and the ranging trigger against bytes typed from their layouts: every
// named field at its offset, every other byte zero.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "GVSupervisorPacketBuilder.h"
#include "platform/log.h"

namespace {

using lumo::LumoChainedServiceRequest;
using lumo::LumoDeviceDescriptor;
using lumo::LumoServiceRequest;
using lumo::LumoStartRangingOptions;
using lumo::serviceattributes::MacMode;
using lumo::serviceattributes::Role;
using Builder = GVSupervisorPacketBuilder;

constexpr int32_t kDeviceType = 0; // antenna mask 2, no second pair

// Expected bytes: a zero buffer with the given runs written at their offsets.
std::vector<uint8_t> golden(size_t size, const std::map<size_t, std::vector<uint8_t>> &runs) {
    // A byte that no run mentions is expected to be zero, so a value written to a wrong offset
    // fails even if nobody listed that offset. Runs aren't checked against the size: offset plus
    // length must stay within it.
    std::vector<uint8_t> bytes(size, 0);
    for (const auto &[offset, run] : runs) {
        std::copy(run.begin(), run.end(), bytes.begin() + static_cast<long>(offset));
    }
    return bytes;
}

template <size_t N> std::vector<uint8_t> bytesOf(const std::array<uint8_t, N> &a) { return {a.begin(), a.end()}; }

// The first byte is the one that varies, so the expected bytes show which peer an address was
// taken from.
LumoDeviceDescriptor peerWithMac(uint8_t first) {
    LumoDeviceDescriptor peer;
    peer.type = 1;
    peer.lumo_mac_address = std::array<uint8_t, 8>{first, 2, 3, 4, 5, 6, 7, 8};
    return peer;
}

LumoServiceRequest pointToShareInitiator() {
    auto request = lumo::defaultPointToShareInitiatorRequest(kDeviceType);
    request.range_enable_params.rf_channel = 1;
    return request;
}

LumoServiceRequest peerToPeer() {
    auto request = lumo::defaultPeerToPeerInitiatorRequest(peerWithMac(0x11), kDeviceType);
    auto &p = request.range_enable_params;
    p.rf_channel = 0;
    // These values are chosen to be recognisable in the packet: the mask as 5, the threshold -3 as
    // fd ff, and the flags 0x0100 as 02 01 once bit 1 has been added.
    p.rx_ant_mask2 = 5;
    p.soi_rssi_thd2 = -3;
    p.debug_flags = 0x0100;
    return request;
}

LumoChainedServiceRequest chained(uint8_t macFirst, int32_t triggerEvent) {
    // The packet doesn't keep this order. Within a chained entry 0xAABB comes at offset 4, the
    // 64-bit value at 12 and the 7 right behind it at 20.
    LumoChainedServiceRequest link{peerToPeer(), triggerEvent, 0x1122334455667788ULL, 7, 0xAABB};
    link.request.peer = peerWithMac(macFirst);
    return link;
}

LumoServiceRequest multiSession(std::vector<LumoChainedServiceRequest> links) {
    auto base = peerToPeer();
    // The request's own fields come from the peer-to-peer request, so its command and those of the
    // links are expected to have the same payload, apart from the peer address.
    LumoServiceRequest request(Role::Initiator, MacMode::MultiSession, base.peer, base.computation_preference,
                               base.priority, std::move(links), base.range_enable_params);
    return request;
}

TEST(SupervisorPacketBuilder, DefaultPointToShareInitiatorPacket) {
    const auto packet = Builder::newServiceRequestPacket(pointToShareInitiator(), 0x0102);
    ASSERT_TRUE(packet);
    // The command starts at 199 and its payload 20 bytes later. The bytes at 215, which is 199 +
    // 16, are the opcode 0x4011 in little-endian order; peer-to-peer has 0x4010 there and IB2
    // 0x4013.
    const size_t p = 219; // payload of the request's own command
    // The ticket 0x0102 is sent as 02 01. Byte 6 differs by mode: it is 1 here, 0 for
    // peer-to-peer, 2 for IB2 and 3 for multi-session.
    EXPECT_EQ(bytesOf(*packet), golden(263, {{0, {0x02, 0x01}},
                                             {2, {20, 0, 0, 0}},
                                             {6, {1, 0}},
                                             {215, {0x11, 0x40, 0, 0}},
                                             {p + 3, {2, 11, 2}},
                                             {p + 10, {12, 12, 100, 0, 17, 17}},
                                             {p + 19, {1, 2, 0}},
                                             {p + 34, {100, 0}}}));
}

TEST(SupervisorPacketBuilder, PointToShareResponderCarriesItsThreshold) {
    auto request = lumo::defaultPointToShareResponderRequest(kDeviceType);
    request.range_enable_params.rf_channel = 0;
    request.range_enable_params.soi_rssi_thd2 = -2;
    const auto packet = Builder::newServiceRequestPacket(request, 9);
    ASSERT_TRUE(packet);
    const size_t p = 219;
    // The threshold -2 appears as fe ff at p + 17, one byte earlier than the same field in the
    // peer-to-peer payload. The interval at p + 34 is e8 03, which is 1000.
    EXPECT_EQ(bytesOf(*packet), golden(263, {{0, {9}},
                                             {2, {20}},
                                             {6, {1, 1}},
                                             {215, {0x11, 0x40}},
                                             {p + 2, {1, 2, 2, 2}},
                                             {p + 10, {12, 12, 75, 0, 1, 32}},
                                             {p + 17, {0xfe, 0xff, 0, 3, 0}},
                                             {p + 34, {0xe8, 0x03}}}));
}

TEST(SupervisorPacketBuilder, PeerToPeerPacket) {
    const auto packet = Builder::newServiceRequestPacket(peerToPeer(), 0x0a0b);
    ASSERT_TRUE(packet);
    const size_t p = 219;
    // The request's peer address is not copied: the trigger carries it.
    EXPECT_EQ(bytesOf(*packet), golden(263, {{0, {0x0b, 0x0a}},
                                             {2, {17}},
                                             {6, {0, 4}},
                                             {215, {0x10, 0x40}},
                                             {p + 3, {2, 11, 1, 2, 2}},
                                             {p + 14, {1, 0, 5, 0, 0xfd, 0xff, 0x02, 0x01}},
                                             {p + 34, {50, 0}}}));
}

TEST(SupervisorPacketBuilder, IB2PacketLeavesTheSecondPairOut) {
    auto request = peerToPeer();
    request.mac_mode = MacMode::IB2;
    request.role = Role::Responder;
    auto &params = request.range_enable_params;
    params.interval_min_ms = 0x0201;
    params.interval_max_ms = 0x0403;
    params.naccess_slots_min = 3;
    params.naccess_slots_max = 4;
    // Together with the mask 5 and the threshold -3 already in the request, this 9 has to be
    // missing from the packet: IB2 sends zeros or other fields in their place.
    params.tx_ant_mask2 = 9;
    const auto packet = Builder::newServiceRequestPacket(request, 1);
    ASSERT_TRUE(packet);
    const size_t p = 219;
    // The minimum interval 0x0201 is at p + 12, with the access slots 3 and 4 behind it. The
    // maximum 0x0403 takes p + 34, where the other modes put their single interval.
    EXPECT_EQ(bytesOf(*packet), golden(263, {{0, {1}},
                                             {2, {19}},
                                             {6, {2, 3}},
                                             {215, {0x13, 0x40}},
                                             {p + 3, {2, 11, 1, 2, 2}},
                                             {p + 12, {0x01, 0x02, 3, 4}},
                                             {p + 19, {0, 0x02, 0x01}},
                                             {p + 34, {0x03, 0x04}}}));
}

TEST(SupervisorPacketBuilder, MultiSessionFillsBothChainedEntries) {
    const auto packet = Builder::newServiceRequestPacket(multiSession({chained(0x21, 1), chained(0x31, 2)}), 5);
    ASSERT_TRUE(packet);
    // Byte 22 holds the number of chained entries. The bytes at 2 are the same 17 as in a
    // peer-to-peer packet.
    std::map<size_t, std::vector<uint8_t>> runs{{0, {5}}, {2, {17}}, {6, {3, 4}}, {22, {2}}};
    // The opcode and payload sit at the same distances from the start of any command, so one
    // helper describes all three. A command is 64 bytes long and a peer address, when present,
    // fills its last 8, from p + 36 to p + 43.
    const auto commandRuns = [&](size_t command, std::vector<uint8_t> peer) {
        const size_t p = command + 20;
        runs[command + 16] = {0x10, 0x40};
        runs[p + 3] = {2, 11, 1, 2, 2};
        runs[p + 14] = {1, 0, 5, 0, 0xfd, 0xff, 0x02, 0x01};
        runs[p + 34] = {50, 0};
        if (!peer.empty()) {
            runs[p + 36] = peer;
        }
    };
    // The request's own command gets no peer address even though the request has a peer, as in the
    // plain peer-to-peer packet.
    commandRuns(199, {});
    // An entry is a 24-byte head and a 64-byte command, 88 bytes in all: 23 + 88 = 111, and 111 +
    // 88 = 199, where the request's own command begins. Trigger event 1 is sent as 1 and event 2
    // as 0.
    for (const auto &[entry, flag, mac] : {std::tuple<size_t, uint8_t, uint8_t>{23, 1, 0x21}, {111, 0, 0x31}}) {
        runs[entry] = {flag};
        runs[entry + 4] = {0xbb, 0xaa};
        runs[entry + 12] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 7};
        commandRuns(entry + 24, {mac, 2, 3, 4, 5, 6, 7, 8});
    }
    EXPECT_EQ(bytesOf(*packet), golden(263, runs));
}

TEST(SupervisorPacketBuilder, DebugFlagBitOneIsAlwaysSent) {
    // The flags are combined with 2 by OR: 0 becomes 2, 3 already has the bit and stays 3, and
    // 0x8000 becomes 0x8002 with its high bit intact.
    for (const auto &[given, sent] : std::vector<std::pair<uint16_t, uint16_t>>{{0, 2}, {3, 3}, {0x8000, 0x8002}}) {
        auto request = pointToShareInitiator();
        request.range_enable_params.debug_flags = given;
        const auto packet = Builder::newServiceRequestPacket(request, 1);
        ASSERT_TRUE(packet);
        // The flags are at payload offset 20, so 219 + 20 = 239, low byte first. The shift binds
        // tighter than the OR, so no parentheses are needed.
        EXPECT_EQ((*packet)[239] | (*packet)[240] << 8, sent) << given;
    }
}

struct Refusal {
    const char *name;
    std::function<LumoServiceRequest()> request;
    const char *text;
};

TEST(SupervisorPacketBuilder, RequestsThatDoNotFitTheirModeGiveNoPacket) {
    // The request is taken by value, so a change affects the copy for one case. Each case breaks a
    // single thing in a request that would otherwise give a packet.
    const auto with = [](LumoServiceRequest request, const std::function<void(LumoServiceRequest &)> &change) {
        change(request);
        return request;
    };
    const std::vector<Refusal> cases = {
        {"no channel",
         [&] { return with(pointToShareInitiator(), [](auto &r) { r.range_enable_params.rf_channel.reset(); }); },
         "GVSupervisorPacketBuilder::PTSCmd missing required parameter."},
        {"session role 2",
         [&] { return with(pointToShareInitiator(), [](auto &r) { r.range_enable_params.ses_role = 2; }); },
         "GVSupervisorPacketBuilder::PTSCmd: invalid session role 2"},
        {"initiator without its second receive mask",
         [&] { return with(pointToShareInitiator(), [](auto &r) { r.range_enable_params.rx_ant_mask2.reset(); }); },
         "GVSupervisorPacketBuilder::PTSCmd missing required parameter."},
        {"responder without its threshold",
         [&] {
             return with(lumo::defaultPointToShareResponderRequest(kDeviceType), [](auto &r) {
                 // The channel is set here because a missing one gives the same text as a missing
                 // threshold, and the case could then pass for the wrong reason.
                 r.range_enable_params.rf_channel = 0;
                 r.range_enable_params.soi_rssi_thd2.reset();
             });
         },
         "GVSupervisorPacketBuilder::PTSCmd missing required parameter."},
        {"peer-to-peer session role 2",
         [&] { return with(peerToPeer(), [](auto &r) { r.range_enable_params.ses_role = 2; }); },
         "GVSupervisorPacketBuilder::P2PCmd: invalid session role 2"},
        {"peer-to-peer without interval",
         [&] { return with(peerToPeer(), [](auto &r) { r.range_enable_params.interval_ms.reset(); }); },
         "GVSupervisorPacketBuilder::P2PCmd missing required parameter."},
        {"IB2 without access slots", [&] { return with(peerToPeer(), [](auto &r) { r.mac_mode = MacMode::IB2; }); },
         "GVSupervisorPacketBuilder::P2PCmd missing required parameter."},
        {"Jask", [&] { return with(peerToPeer(), [](auto &r) { r.mac_mode = MacMode::Jask; }); },
         "Jask is not yet implemented"},
        {"unspecified mode", [&] { return with(peerToPeer(), [](auto &r) { r.mac_mode = MacMode::Unspecified; }); },
         "GVLumoProvider::newServiceRequestPacket got Unspecified mac mode"},
        {"three chained",
         [&] {
             // Each link is valid alone and two would fit, so the count of three is what is
             // refused.
             return multiSession({chained(1, 1), chained(2, 1), chained(3, 1)});
         },
         "Maximum allowed chained requests: 2"},
        {"chained with unspecified trigger",
         [&] {
             // The first link is valid and the fault is in the second, so the check has to cover
             // each entry, not just the first.
             return multiSession({chained(1, 1), chained(2, 0)});
         },
         "Daisy chained command with Unspecified trigger event is not allowed."},
        {"chained without peer",
         [&] {
             auto link = chained(1, 1);
             link.request.peer.reset();
             return multiSession({link});
         },
         "Daisy chained command must specify a peer."},
        {"chained peer without MAC",
         [&] {
             auto link = chained(1, 1);
             // The peer is still there but has no address. This is told apart from a link with no
             // peer at all, which has a different text.
             link.request.peer->lumo_mac_address.reset();
             return multiSession({link});
         },
         "All peers must have lumo mac address."},
        {"chained command invalid",
         [&] {
             auto link = chained(1, 1);
             // One chained command that can't be built makes the whole request fail: no packet
             // goes out with that entry left empty.
             link.request.range_enable_params.rf_channel.reset();
             return multiSession({link});
         },
         "Failed to populate daisy chain range enable command"},
    };
    for (const auto &c : cases) {
        // A new sink for each case keeps a text logged by an earlier one from satisfying this
        // check; several cases expect the same text.
        platform::log::CaptureSink logs;
        EXPECT_FALSE(Builder::newServiceRequestPacket(c.request(), 1)) << c.name;
        EXPECT_TRUE(logs.contains(platform::log::Level::Error, c.text)) << c.name;
    }
}

TEST(SupervisorPacketBuilder, RangingTrigger) {
    LumoStartRangingOptions options;
    // Each byte of the ticks and of the parameter is different, so a swapped byte order or a
    // shifted field would show in the expected bytes.
    options.start_time_ticks = 0x0807060504030201ULL;
    options.start_param = 0xddccbbaa;
    options.start_time_base = 2;
    LumoDeviceDescriptor noMac;
    noMac.type = 1;

    // Point-to-share never sends a base MAC, whatever the options' peer.
    options.peer = peerWithMac(0x41);
    auto trigger = Builder::clientStartService(0x0304, pointToShareInitiator(), options);
    ASSERT_TRUE(trigger);
    // The ticket takes bytes 0 and 1, the ticks 2 to 9, the parameter 10 to 13 and the time base
    // 14. Bytes 16 to 23, the place for a peer address, stay zero although the options name a
    // peer.
    EXPECT_EQ(bytesOf(*trigger), golden(24, {{0, {0x04, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 0xaa, 0xbb, 0xcc, 0xdd, 2}}}));
    options.peer = noMac;
    // A peer without an address is accepted here, because point-to-share never needs it; the other
    // modes refuse the same options.
    EXPECT_TRUE(Builder::clientStartService(1, pointToShareInitiator(), options));

    options.peer = peerWithMac(0x41);
    options.start_time_base = 3;
    trigger = Builder::clientStartService(0x0304, peerToPeer(), options);
    ASSERT_TRUE(trigger);
    // The address is that of the options' peer, starting with 0x41, and not the request's own,
    // which starts with 0x11.
    EXPECT_EQ(bytesOf(*trigger), golden(24, {{0, {0x04, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 0xaa, 0xbb, 0xcc, 0xdd, 3}},
                                             {16, {0x41, 2, 3, 4, 5, 6, 7, 8}}}));
}

TEST(SupervisorPacketBuilder, TriggersThatCannotBeSentGiveNothing) {
    struct Case {
        const char *name;
        MacMode mode;
        bool peerMac;
        int32_t base;
        const char *text;
    };
    // The cases with a bad base keep their peer address, so the base alone is at fault. Bases 1, 2
    // and 3 are accepted elsewhere in these tests; -1 shows that a negative value is refused as
    // well as one that is too large.
    for (const auto &c : std::vector<Case>{
             {"peer without MAC", MacMode::PeerToPeer, false, 1,
              "clientStartService given peer without Lumo Mac Address."},
             {"multi-session without MAC", MacMode::MultiSession, false, 1,
              "clientStartService given peer without Lumo Mac Address."},
             {"base 0", MacMode::PointToShare, true, 0, "clientStartService: Unspecified service start time base"},
             {"base 7", MacMode::PeerToPeer, true, 7, "clientStartService: Unspecified service start time base"},
             {"base -1", MacMode::IB2, true, -1, "clientStartService: Unspecified service start time base"},
         }) {
        auto request = peerToPeer();
        request.mac_mode = c.mode;
        LumoStartRangingOptions options;
        options.start_time_base = c.base;
        options.peer = peerWithMac(1);
        if (!c.peerMac) {
            // The request still has a peer with an address of its own, so a refusal here proves
            // that the builder looks at the options' peer and doesn't fall back on the request's.
            options.peer->lumo_mac_address.reset();
        }
        platform::log::CaptureSink logs;
        EXPECT_FALSE(Builder::clientStartService(1, request, options)) << c.name;
        EXPECT_TRUE(logs.contains(platform::log::Level::Error, c.text)) << c.name;
    }
}

} // namespace
