/*
 * Checks how GVParseRangeEnableParameters turns an option dictionary into ranging parameters, with
 * a table of edge cases and a second test for null arguments. Each row parses its dictionary into
 * one copy of the defaults, applies the expected changes by hand to another copy, and compares the
 * two. The log counts as part of the result: parserLines filters the captured records, whose text
 * and order must match the row exactly. Because the parser stores fields as it goes, a failing row
 * still lists the fields written before the failure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "GVErrors.h"
#include "GVRangeEnableParameters.h"
#include "platform/client/GVClientKeys.h"
#include "platform/log.h"

namespace {

using lumo::RangeEnableParameters;
using platform::Dictionary;
using platform::Value;

// A caller's defaults: some fields engaged, the four the parser never touches among them.
RangeEnableParameters defaults() {
    // Fields with a value let a row show that an ignored or rejected option leaves the old one in
    // place: tx_ant_mask stays 2 when the dictionary holds 3. Fields left unset let a row show
    // that the parser filled them in.
    RangeEnableParameters p;
    p.rf_channel = 0;
    p.ses_role = 0;
    p.interval_ms = 50;
    p.tx_ant_mask = 2;
    p.rx_ant_mask = 3;
    p.rx_sync_search_ant_mask = 1;
    p.interval_min_ms = 20;
    p.interval_max_ms = 200;
    p.start_time = 77;
    p.base_mac_addr = 0x1122;
    return p;
}

// Keeps the matching records in the order they were logged, so comparing the result also checks
// the order of the parser's steps. Other log output is dropped and cannot upset the comparison.
std::vector<std::string> parserLines(const platform::log::CaptureSink &capture) {
    std::vector<std::string> out;
    for (const auto &record : capture.records()) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; a record that mentions a tag further in is left out.
        if (record.text.rfind("[Range Params]", 0) == 0 || record.text.rfind("[Debug Options]", 0) == 0) {
            // The level is folded into the text so that one string comparison covers both: an
            // Error record "[Range Params] got invalid role: 2" becomes "E [Range Params] got
            // invalid role: 2", while records of other levels stay unmarked.
            const bool rejection = record.level == platform::log::Level::Error;
            out.push_back(std::string(rejection ? "E " : "") + record.text);
        }
    }
    return out;
}

// One row of the table. A failing row must fill in lines and changes too, since both are compared
// whether or not the parse succeeds.
struct Case {
    const char *name;
    Dictionary options;
    const char *error; // nullptr: the parse succeeds
    // Numbers stand as the parser logs them: masks in hex, and accepted values after narrowing, so
    // channel 257 is logged as 1. The RSSI threshold is printed as 32-bit hex, which makes -70
    // come out as 0x100000000 - 70 = 0xffffffba.
    std::vector<std::string> lines;
    // Names just the fields that end up different from defaults(). The loop calls it without a
    // check, and an empty std::function would throw, so a row with no changes passes nothing()
    // instead.
    std::function<void(RangeEnableParameters &)> changes;
};

// Serves rows whose parameters must come out equal to defaults(), either because the options were
// ignored or because the first one was rejected before anything was stored.
void nothing(RangeEnableParameters &) {}

TEST(GVParseRangeEnableParameters, EdgeCases) {
    // Some options count only as a group. The receive mask and its sync mask must both be present,
    // and the second-pair masks need all three; an incomplete group is skipped with no error and
    // no log line. A complete second group of three zeros is stored without the mask checks, while
    // any other goes through them.
    const Case cases[] = {
        {"empty dictionary", {}, nullptr, {}, nothing},
        {"a string value is ignored", {{GVP2PArgsTxAntennaMask, Value("4")}}, nullptr, {}, nothing},
        {"receive mask alone", {{GVP2PArgsRxAntennaMask, Value(7)}}, nullptr, {}, nothing},
        {"sync mask alone", {{GVP2PArgsRxSyncSearchAntennaMask, Value(1)}}, nullptr, {}, nothing},
        {"two of the second-pair triple",
         {{GVDebugConfigArgTxAntennaMask2, Value(1)}, {GVDebugConfigArgRxAntennaMask2, Value(3)}},
         nullptr,
         {},
         nothing},
        {"three zeros of the triple",
         {{GVDebugConfigArgTxAntennaMask2, Value(0)},
          {GVDebugConfigArgRxAntennaMask2, Value(0)},
          {GVDebugConfigArgRxSyncSearchAntennaMask2, Value(0)}},
         nullptr,
         {"[Range Params] got tx_ant_mask2: 0x0", "[Range Params] got rx_ant_mask2: 0x0",
          "[Range Params] got rx_sync_search_ant_mask2: 0x0"},
         [](RangeEnableParameters &p) { p.tx_ant_mask2 = p.rx_ant_mask2 = p.rx_sync_search_ant_mask2 = 0; }},
        {"second triple checked when not all zero",
         {{GVDebugConfigArgTxAntennaMask2, Value(4)},
          {GVDebugConfigArgRxAntennaMask2, Value(12)},
          {GVDebugConfigArgRxSyncSearchAntennaMask2, Value(2)}},
         "got invalid rx_sync_search_ant_mask2.",
         {"[Range Params] got tx_ant_mask2: 0x4", "[Range Params] got rx_ant_mask2: 0xc",
          "E [Range Params] got invalid rx_sync_search_ant_mask2: 0x2"},
         [](RangeEnableParameters &p) {
             // The sync mask 2 (binary 0010) shares no bit with the receive mask 12 (1100), so it
             // is rejected. The other two masks were stored by then and stay, and
             // rx_sync_search_ant_mask2 keeps its default.
             p.tx_ant_mask2 = 4;
             p.rx_ant_mask2 = 12;
         }},
        {"tx_ant_mask 3",
         {{GVP2PArgsTxAntennaMask, Value(3)}},
         "got invalid tx_ant_mask.",
         {"E [Range Params] got invalid tx_ant_mask: 0x3"},
         nothing},
        {"tx_ant_mask 8",
         {{GVP2PArgsTxAntennaMask, Value(8)}},
         nullptr,
         {"[Range Params] got tx_ant_mask: 0x8"},
         [](RangeEnableParameters &p) { p.tx_ant_mask = 8; }},
        {"rx_ant_mask 15",
         {{GVP2PArgsRxAntennaMask, Value(15)}, {GVP2PArgsRxSyncSearchAntennaMask, Value(1)}},
         "got invalid rx_ant_mask.",
         {"E [Range Params] got invalid rx_ant_mask: 0xf"},
         nothing},
        {"rx_ant_mask 14",
         {{GVP2PArgsRxAntennaMask, Value(14)}, {GVP2PArgsRxSyncSearchAntennaMask, Value(6)}},
         nullptr,
         {"[Range Params] got rx_ant_mask: 0xe", "[Range Params] got rx_sync_search_ant_mask: 0x6"},
         [](RangeEnableParameters &p) {
             // 14 is binary 1110, three antennas, and passes where 15 with all four is refused.
             // The sync mask 6 (0110) has two bits, both of them within 14.
             p.rx_ant_mask = 14;
             p.rx_sync_search_ant_mask = 6;
         }},
        {"sync 3 within 11",
         {{GVP2PArgsRxAntennaMask, Value(11)}, {GVP2PArgsRxSyncSearchAntennaMask, Value(3)}},
         nullptr,
         {"[Range Params] got rx_ant_mask: 0xb", "[Range Params] got rx_sync_search_ant_mask: 0x3"},
         [](RangeEnableParameters &p) {
             // 11 is binary 1011 and 3 is 0011, so the sync mask lies inside the receive mask. The
             // next two rows keep 11 and break one sync rule at a time: 7 (0111) has three bits,
             // and 4 (0100) is not in 11.
             p.rx_ant_mask = 11;
             p.rx_sync_search_ant_mask = 3;
         }},
        {"sync 7: three antennas",
         {{GVP2PArgsRxAntennaMask, Value(11)}, {GVP2PArgsRxSyncSearchAntennaMask, Value(7)}},
         "got invalid rx_sync_search_ant_mask.",
         {"[Range Params] got rx_ant_mask: 0xb", "E [Range Params] got invalid rx_sync_search_ant_mask: 0x7"},
         [](RangeEnableParameters &p) { p.rx_ant_mask = 11; }},
        {"sync 4: not a subset of 11",
         {{GVP2PArgsRxAntennaMask, Value(11)}, {GVP2PArgsRxSyncSearchAntennaMask, Value(4)}},
         "got invalid rx_sync_search_ant_mask.",
         {"[Range Params] got rx_ant_mask: 0xb", "E [Range Params] got invalid rx_sync_search_ant_mask: 0x4"},
         [](RangeEnableParameters &p) { p.rx_ant_mask = 11; }},
        {"rf_channel 257",
         {{GVDebugConfigArgRFChannel, Value(257)}},
         nullptr,
         {"[Range Params] got rf_channel: 1"},
         [](RangeEnableParameters &p) { p.rf_channel = 1; }},
        {"rf_channel 2",
         {{GVDebugConfigArgRFChannel, Value(2)}},
         "got invalid rf_channel.",
         {"E [Range Params] got invalid rf_channel: 2"},
         nothing},
        {"role 2",
         {{GVP2PArgsRangingRole, Value(2)}},
         "got invalid role.",
         {"E [Range Params] got invalid role: 2"},
         nothing},
        {"debug_flags 65535",
         {{GVP2PArgsLumoDebugFlags, Value(65535)}},
         nullptr,
         {"[Range Params] got debug_flags: 65535"},
         [](RangeEnableParameters &p) { p.debug_flags = 65535; }},
        {"debug_flags 65536",
         {{GVP2PArgsLumoDebugFlags, Value(65536)}},
         "got invalid debug_flags.",
         {"E [Range Params] got invalid debug_flags: 65536"},
         nothing},
        {"debug_flags -1",
         {{GVP2PArgsLumoDebugFlags, Value(-1)}},
         "got invalid debug_flags.",
         {"E [Range Params] got invalid debug_flags: -1"},
         nothing},
        {"dual_ranging_enable 2",
         {{GVP2PArgsDualRangingMode, Value(2)}},
         "got invalid dual_ranging_enable.",
         {"E [Range Params] got invalid dual_ranging_enable: 2"},
         nothing},
        {"initiator slots 4 and 8",
         {{GVP2PArgsRangingRole, Value(0)},
          {GVDebugConfigArgNAccessSlotsMin, Value(4)},
          {GVDebugConfigArgNAccessSlotsMax, Value(8)}},
         "naccess_slots_min must equal naccess_slots_max for initiator.",
         {"[Range Params] got role: 0", "[Range Params] got naccess_slots_min: 4",
          "[Range Params] got naccess_slots_max: 8",
          "E [Range Params] naccess_slots_min must equal naccess_slots_max for initiator."},
         [](RangeEnableParameters &p) {
             // Both counts are stored before they are compared with each other, so they remain
             // although the parse fails. The role is stored too, but 0 equals the default and
             // needs no change here.
             p.naccess_slots_min = 4;
             p.naccess_slots_max = 8;
         }},
        {"responder slots 8 and 4",
         {{GVP2PArgsRangingRole, Value(1)},
          {GVDebugConfigArgNAccessSlotsMin, Value(8)},
          {GVDebugConfigArgNAccessSlotsMax, Value(4)}},
         "naccess_slots_min must be less than or equal to naccess_slots_max for responder.",
         {"[Range Params] got role: 1", "[Range Params] got naccess_slots_min: 8",
          "[Range Params] got naccess_slots_max: 4",
          "E [Range Params] naccess_slots_min must be less than or equal to naccess_slots_max for responder."},
         [](RangeEnableParameters &p) {
             // A responder may have a range of slots, but 8 to 4 runs backwards. As with the
             // initiator, the comparison comes last, so all three values have already been
             // written.
             p.ses_role = 1;
             p.naccess_slots_min = 8;
             p.naccess_slots_max = 4;
         }},
        {"slots without a role",
         {{GVDebugConfigArgNAccessSlotsMin, Value(8)}, {GVDebugConfigArgNAccessSlotsMax, Value(4)}},
         nullptr,
         {"[Range Params] got naccess_slots_min: 8", "[Range Params] got naccess_slots_max: 4"},
         [](RangeEnableParameters &p) {
             // The two counts are compared only when the dictionary itself gives a role. The
             // ses_role of 0 in defaults() does not stand in for it, so 8 and 4 pass although an
             // initiator would need equal values.
             p.naccess_slots_min = 8;
             p.naccess_slots_max = 4;
         }},
        {"slots min 0",
         {{GVDebugConfigArgNAccessSlotsMin, Value(0)}, {GVDebugConfigArgNAccessSlotsMax, Value(4)}},
         "got invalid naccess_slots_min.",
         {"E [Range Params] got invalid naccess_slots_min: 0"},
         nothing},
        {"slots max 0: no rejection line",
         {{GVDebugConfigArgNAccessSlotsMin, Value(2)}, {GVDebugConfigArgNAccessSlotsMax, Value(0)}},
         "got invalid naccess_slots_max.",
         {"[Range Params] got naccess_slots_min: 2"},
         [](RangeEnableParameters &p) { p.naccess_slots_min = 2; }},
        {"slots 300 stored as 44",
         {{GVDebugConfigArgNAccessSlotsMin, Value(300)}, {GVDebugConfigArgNAccessSlotsMax, Value(300)}},
         nullptr,
         {"[Range Params] got naccess_slots_min: 44", "[Range Params] got naccess_slots_max: 44"},
         [](RangeEnableParameters &p) { p.naccess_slots_min = p.naccess_slots_max = 44; }},
        {"interval 100 over 50",
         {{GVDebugConfigArgRangingIntervalMin, Value(100)}, {GVDebugConfigArgRangingIntervalMax, Value(50)}},
         "interval_min_ms must be less than or equal to interval_max_ms.",
         {"E [Range Params] interval_min_ms must be less than or equal to interval_max_ms."},
         nothing},
        {"interval 70000 to 80000",
         {{GVDebugConfigArgRangingIntervalMin, Value(70000)}, {GVDebugConfigArgRangingIntervalMax, Value(80000)}},
         "got invalid interval_min_ms.",
         {"E [Range Params] got invalid interval_min_ms: 70000"},
         nothing},
        {"interval 100 to 70000",
         {{GVDebugConfigArgRangingIntervalMin, Value(100)}, {GVDebugConfigArgRangingIntervalMax, Value(70000)}},
         "got invalid interval_max_ms.",
         {"[Range Params] got interval_min_ms: 100", "E [Range Params] got invalid interval_max_ms: 70000"},
         [](RangeEnableParameters &p) { p.interval_min_ms = 100; }},
        {"soi_rssi_thd2 -70",
         {{GVDebugConfigArgSOIRSSIThreshold2, Value(-70)}},
         nullptr,
         {"[Range Params] got soi_rssi_thd2: 0xffffffba"},
         [](RangeEnableParameters &p) { p.soi_rssi_thd2 = -70; }},
        {"untested fields keep their low bits",
         {{GVP2PArgsRangingInterval, Value(65536 + 40)},
          {GVDebugConfigArgRxMiniSlotSize, Value(2.9)},
          {GVDebugConfigArgTxMiniSlotSize, Value(true)}},
         nullptr,
         {"[Range Params] got interval_ms: 40", "[Range Params] got rx_mslot_sz_250us: 2",
          "[Range Params] got tx_mslot_sz_250us: 1"},
         [](RangeEnableParameters &p) {
             // These fields have no range check and are simply narrowed: 65576 keeps its low 16
             // bits, 40, the fraction of 2.9 is cut off, and true becomes 1. Compare the interval
             // limits above, where 70000 is tested before narrowing and refused.
             p.interval_ms = 40;
             p.rx_mslot_sz_250us = 2;
             p.tx_mslot_sz_250us = 1;
         }},
        {"preambles and packet types",
         {{GVP2PArgsTxPreamble, Value(3)},
          {GVP2PArgsRxPreamble, Value(256)},
          {GVP2PArgsTxPacketType, Value(4)},
          {GVP2PArgsRxPacketType, Value(5)}},
         "got invalid rx_pkt_type.",
         {"[Range Params] got tx_preamble: 3", "[Range Params] got rx_preamble: 0", "[Range Params] got tx_pkt_type: 4",
          "E [Range Params] got invalid rx_pkt_type: 5"},
         [](RangeEnableParameters &p) {
             // The receive preamble 256 has no bits in its low byte and is stored as 0. Packet
             // type 4 is still accepted while 5 is not, so rx_pkt_type stays as it was.
             p.tx_preamble = 3;
             p.rx_preamble = 0;
             p.tx_pkt_type = 4;
         }},
        {"a later failure keeps what came before",
         {{GVDebugConfigArgRFChannel, Value(1)},
          {GVP2PArgsTxAntennaMask, Value(4)},
          {GVP2PArgsDualRangingMode, Value(2)}},
         "got invalid dual_ranging_enable.",
         {"[Range Params] got rf_channel: 1", "[Range Params] got tx_ant_mask: 0x4",
          "E [Range Params] got invalid dual_ranging_enable: 2"},
         [](RangeEnableParameters &p) {
             // There is no rollback: the channel and the mask were accepted before the bad mode
             // was reached, so a caller that gets false must not assume its parameters are
             // unchanged.
             p.rf_channel = 1;
             p.tx_ant_mask = 4;
         }},
    };
    for (const Case &c : cases) {
        // Adds the row's name to the message of any expectation that fails in this pass, which is
        // the only way to tell the rows apart.
        SCOPED_TRACE(c.name);
        RangeEnableParameters params = defaults();
        RangeEnableParameters expected = defaults();
        c.changes(expected);
        // The marker domain makes it visible whether the parser wrote to the slot: a successful
        // parse must leave it alone.
        platform::ErrorValue error{"untouched", -1, nullptr};
        // A new sink per row, in place before the parse, keeps one row's records out of the next
        // row's comparison.
        platform::log::CaptureSink capture;
        const bool ok = GVParseRangeEnableParameters(&c.options, params, &error);
        EXPECT_EQ(ok, c.error == nullptr);
        // Compared after failures as well, which is what catches a store made too early or too
        // late.
        EXPECT_EQ(params, expected);
        EXPECT_EQ(parserLines(capture), c.lines);
        if (c.error) {
            EXPECT_EQ(error.domain, kGVErrorDomain);
            // Failures in the table share this code and failure reason; the description alone
            // tells which check refused the input.
            EXPECT_EQ(error.code, 100);
            EXPECT_EQ(error.localizedDescription(), c.error);
            EXPECT_EQ(error.userInfo->at(kGVLocalizedFailureReasonKey),
                      Value("Missing parameters or invalid values provided."));
        } else {
            EXPECT_EQ(error.domain, "untouched");
        }
    }
}

// A null dictionary is itself an error, unlike an empty one, which the table shows to succeed. A
// null error slot must be tolerated: the caller then learns of the failure from the return value
// alone.
TEST(GVParseRangeEnableParameters, WithoutADictionaryOrAnErrorSlot) {
    RangeEnableParameters params = defaults();
    platform::ErrorValue error;
    platform::log::CaptureSink capture;
    EXPECT_FALSE(GVParseRangeEnableParameters(nullptr, params, &error));
    EXPECT_EQ(error.localizedDescription(), "No user debug options provided.");
    // This message carries the other tag, the reason parserLines accepts two prefixes.
    EXPECT_EQ(parserLines(capture), std::vector<std::string>{"E [Debug Options] No user debug options provided."});
    const Dictionary bad{{GVP2PArgsTxAntennaMask, Value(3)}};
    EXPECT_FALSE(GVParseRangeEnableParameters(&bad, params, nullptr));
    // Covers both calls above: neither the null dictionary nor the refused mask 3 may have changed
    // a field.
    EXPECT_EQ(params, defaults());
}

} // namespace
