/*
 * Checks the 146-byte supervisor report in both directions: raw bytes are decoded into a packet
 * whose body type follows from the leading type word, and encoding that packet must give the same
 * bytes back. The expected packets are built from pieces placed at byte offsets, with rising
 * values in the larger regions, so a field read at the wrong offset shows up as a wrong number.
 * Further tests feed in bad sizes, types and lengths and look for both the refusal and its log
 * line. The rest covers the error names, the status mappings and the error buffer returned by a
 * command.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "LumoSupervisorReport.h"
#include "platform/log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Piece = std::pair<size_t, Bytes>;

// A report as the supervisor sends it: type word, the given pieces, zero elsewhere.
Bytes golden(uint32_t type, const std::vector<Piece> &pieces) {
    Bytes p(LumoSupervisorReportPacket::kSize, 0);
    // The type word is stored low byte first: 224 becomes E0 00 00 00, and 256 would become 00 01
    // 00 00.
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(type >> (8 * i));
    }
    // Offsets count from the start of the packet, so the body begins at 4. A piece has to end by
    // byte 146, as the copy does not check; the 128 bytes at offset 18 end exactly there.
    for (const auto &[offset, bytes] : pieces) {
        std::copy(bytes.begin(), bytes.end(), p.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return p;
}

// Gives n consecutive byte values, wrapping after 0xFF. The last one is first + n - 1, which is
// how the expected back() values are found: ramp(128, 0x40) ends at 0x40 + 127 = 0xBF.
Bytes ramp(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(first + i);
    }
    return b;
}

const Bytes kHeader521 = {0x09, 0xC2, 0x00, 0x00}; // event, ranging group, message 521

// One row of the round-trip table: the raw packet, and the checks to run on what it decodes to.
struct BodyCase {
    std::string name;
    Bytes packet;
    std::function<void(const LumoSupervisorReportPacket &)> check;
};

// std::get throws when the body holds another type, so each use also proves that decode picked the
// right one. The reference points into p and must not outlive it.
template <class T> const T &bodyOf(const LumoSupervisorReportPacket &p) { return std::get<T>(p.body); }

TEST(LumoSupervisorReportPacket, EachBodyDecodesAndReencodesIdentically) {
    // Rows are in rising type order without gaps, 224 to 235, because the loop below counts the
    // expected type up by one per row. A new row belongs at the place its type number gives it.
    const std::vector<BodyCase> cases = {
        {"NewMeasurement", golden(224, {{4, {1, 0, 0, 0}}, {8, {0x34, 0x12}}, {10, ramp(8, 1)}, {18, ramp(128, 0x40)}}),
         [](const LumoSupervisorReportPacket &p) {
             const auto &b = bodyOf<AOPLumoMeasurement>(p);
             EXPECT_EQ(b.kind, 1);
             EXPECT_EQ(b.ticketId, 0x1234);
             // Eight bytes 1 to 8 read low byte first, so the last one, 8, becomes the top byte.
             EXPECT_EQ(b.unused, 0x0807060504030201ull);
             EXPECT_EQ(b.chipMessage.front(), 0x40);
             EXPECT_EQ(b.chipMessage.back(), 0xBF);
         }},
        {"Error",
         golden(225, {{4, {22, 0, 12, 0}},
                      {8, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                      {16, {8, 7, 6, 5, 4, 3, 2, 1}}}),
         [](const LumoSupervisorReportPacket &p) {
             const auto &b = bodyOf<AOPLumoError>(p);
             EXPECT_EQ(b.status, 22);
             EXPECT_EQ(b.subtype, 12);
             // FE followed by seven FF bytes is -2 as a signed 64-bit value, so the sign must
             // survive decoding.
             EXPECT_EQ(b.arg1, -2);
             EXPECT_EQ(b.arg2, 0x0102030405060708ll);
         }},
        {"RequestStatus", golden(226, {{4, {7, 0, 3, 6, 0, 0, 0}}, {11, ramp(8, 0x10)}}),
         [](const LumoSupervisorReportPacket &p) {
             const auto &b = bodyOf<AOPLumoStatusUpdate>(p);
             EXPECT_EQ(b.ticketId, 7);
             EXPECT_EQ(b.jobStatus, 3);
             // This four-byte field starts at offset 7, straight after the one-byte job status, so
             // the layout has no padding to align it.
             EXPECT_EQ(b.detail, 6);
             EXPECT_EQ(b.unused, 0x1716151413121110ll);
         }},
        {"RangeResultDebugEvent", golden(227, {{4, {2, 1}}, {6, ramp(112, 0x20)}}),
         [](const LumoSupervisorReportPacket &p) {
             const auto &b = bodyOf<AOPLumoRangeResultDebugEvent>(p);
             EXPECT_EQ(b.ticketId, 0x0102);
             // The message from its header on leaves out the first 16 bytes: 112 - 16 = 96 remain,
             // and the first value is 0x20 + 16 = 0x30.
             const Bytes m = b.chipMessageFromHeader();
             ASSERT_EQ(m.size(), 96u);
             EXPECT_EQ(m.front(), 0x30);
             EXPECT_EQ(m.back(), 0x8F);
         }},
        {"CIRDataEvent", golden(228, {{4, ramp(128, 0)}, {132, {112}}}),
         [](const LumoSupervisorReportPacket &p) {
             const auto &b = bodyOf<AOPLumoCIRDataEvent>(p);
             EXPECT_EQ(b.length, 112u);
             // The length counts from the header, not from the start of the 128-byte region: 112
             // bytes after skipping 16 are the values 16 to 127.
             const Bytes v = b.validBytes();
             ASSERT_EQ(v.size(), 112u);
             EXPECT_EQ(v.front(), 16);
             EXPECT_EQ(v.back(), 127);
         }},
        {"HelloResponse", golden(229, {{4, ramp(84, 1)}}),
         [](const LumoSupervisorReportPacket &p) {
             const Bytes m = bodyOf<AOPLumoHelloResponse>(p).chipMessageFromHeader();
             ASSERT_EQ(m.size(), 68u);
             EXPECT_EQ(m.front(), 17);
             EXPECT_EQ(m.back(), 84);
         }},
        {"CoexEventData", golden(230, {{20, kHeader521}, {24, ramp(13, 0x50)}, {132, {17}}}),
         [](const LumoSupervisorReportPacket &p) {
             const auto &b = bodyOf<AOPLumoCoexEventData>(p);
             // The header bytes 09 C2 form 0xC209, whose low ten bits are 0x209 = 521.
             EXPECT_EQ(b.headerWord() & 0x3FF, 521u);
             const Bytes v = b.validBytes();
             ASSERT_EQ(v.size(), 17u);
             // The length of 17 covers the four header bytes plus 13 payload bytes, so index 4 is
             // the first payload byte.
             EXPECT_EQ(v[4], 0x50);
         }},
        {"SuperframeComplete", golden(231, {{4, {1, 0, 0, 0}}, {8, {9, 0}}, {10, {50}}, {18, ramp(128, 0x80)}}),
         [](const LumoSupervisorReportPacket &p) {
             const auto &b = bodyOf<AOPLumoSuperframeCompleteEvent>(p);
             EXPECT_EQ(b.kind, 1);
             EXPECT_EQ(b.ticketId, 9);
             // The message region starts at offset 18 and its first 16 bytes are skipped, so the
             // first valid byte is 0x80 + 16 = 0x90.
             const Bytes v = b.validBytes();
             ASSERT_EQ(v.size(), 50u);
             EXPECT_EQ(v.front(), 0x90);
         }},
        {"SPMIMessage", golden(232, {{4, ramp(64, 0xC0)}, {68, {64}}}),
         [](const LumoSupervisorReportPacket &p) {
             // No bytes are skipped for this body: a length of 64 returns the whole region, ending
             // at 0xC0 + 63 = 0xFF.
             const Bytes v = bodyOf<AOPLumoSPMIMessage>(p).validBytes();
             ASSERT_EQ(v.size(), 64u);
             EXPECT_EQ(v.back(), 0xFF);
         }},
        {"PowerStatsResponse", golden(233, {{4, ramp(92, 2)}}),
         [](const LumoSupervisorReportPacket &p) {
             const Bytes m = bodyOf<AOPLumoPowerStatsResponse>(p).chipMessageFromHeader();
             ASSERT_EQ(m.size(), 76u);
             EXPECT_EQ(m.front(), 18);
         }},
        {"AOACIRDataEvent", golden(234, {{4, {0x22, 0x11}}, {6, ramp(128, 0x03)}}),
         [](const LumoSupervisorReportPacket &p) {
             const auto &b = bodyOf<AOPLumoAOACIRDataEvent>(p);
             EXPECT_EQ(b.ticketId, 0x1122);
             EXPECT_EQ(b.chipMessage.back(), 0x82);
         }},
        {"TOACIRDataEvent", golden(235, {{4, {5, 0}}, {6, ramp(64, 0x70)}}),
         [](const LumoSupervisorReportPacket &p) {
             const auto &b = bodyOf<AOPLumoTOACIRDataEvent>(p);
             EXPECT_EQ(b.ticketId, 5);
             EXPECT_EQ(b.chipMessage.back(), 0xAF);
         }},
    };
    uint32_t expectedType = 224;
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto packet = LumoSupervisorReportPacket::decode(c.packet);
        ASSERT_TRUE(packet.has_value());
        // The increment runs once per row and ties the table order to the type numbers.
        EXPECT_EQ(static_cast<uint32_t>(packet->type()), expectedType++);
        c.check(*packet);
        const auto encoded = packet->encode();
        // Compares the whole packet, so the unused fields and the zero bytes behind the shorter
        // bodies must come back unchanged too.
        EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.packet);
    }
}

TEST(LumoSupervisorReportPacket, MalformedReportsAreRefusedWithALogLine) {
    struct Case {
        std::string name;
        Bytes packet;
        std::string logged;
    };
    // One byte too few and one too many, both with a valid type, so that the size alone causes the
    // refusal.
    Bytes shortPacket = golden(225, {});
    shortPacket.pop_back();
    Bytes longPacket = golden(225, {});
    longPacket.push_back(0);
    // The types are the neighbours just outside 224 to 235, and most lengths sit one step beyond a
    // limit. The length of eight FF bytes must be caught as a 64-bit number; cut to a smaller or
    // signed type it could pass for something else.
    const std::vector<Case> cases = {
        {"145 bytes", shortPacket, "Dropping supervisor report of 145 bytes (expected 146)"},
        {"147 bytes", longPacket, "Dropping supervisor report of 147 bytes (expected 146)"},
        {"empty", {}, "Dropping supervisor report of 0 bytes"},
        {"type 223", golden(223, {}), "Ignoring supervisor report of unknown type 223"},
        {"type 236", golden(236, {}), "Ignoring supervisor report of unknown type 236"},
        {"CIR length below the header word", golden(228, {{132, {3}}}), "chip message length 3 outside 4..112"},
        {"CIR length beyond the body", golden(228, {{132, {113}}}), "chip message length 113 outside 4..112"},
        {"coex length of 2^64-1", golden(230, {{132, Bytes(8, 0xFF)}}), "chip message length 18446744073709551615"},
        {"superframe length beyond the body", golden(231, {{4, {1}}, {10, {0, 1}}}), "chip message length 256"},
        {"SPMI length beyond the body", golden(232, {{68, {65}}}), "message length 65 above 64"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case keeps an earlier case's log line from satisfying this one.
        platform::log::CaptureSink sink;
        EXPECT_FALSE(LumoSupervisorReportPacket::decode(c.packet).has_value());
        EXPECT_TRUE(sink.contains(c.logged));
    }
    // The size is right here, so only the null pointer can be the reason for the refusal.
    EXPECT_FALSE(LumoSupervisorReportPacket::decode(nullptr, 146).has_value());
}

TEST(LumoSupervisorReportPacket, SuperframeOfAnotherKindKeepsItsLengthUnread) {
    // With kind 2 the length of 0xFFFF does not make decode fail, whereas kind 1 with a length of
    // 256 is refused above. validBytes() must then limit itself to the 128 - 16 = 112 bytes there
    // are.
    const Bytes packet = golden(231, {{4, {2}}, {10, {0xFF, 0xFF}}});
    const auto decoded = LumoSupervisorReportPacket::decode(packet);
    ASSERT_TRUE(decoded.has_value());
    // Even if asked, the valid bytes stay within the body.
    EXPECT_EQ(bodyOf<AOPLumoSuperframeCompleteEvent>(*decoded).validBytes().size(), 112u);
}

TEST(AOPLumoError, StatusAndSubtypeNames) {
    // 22 is the highest named status here; 23 and 30 check that larger values fall back to
    // UNKNOWN.
    const std::pair<uint16_t, const char *> statuses[] = {
        {0, "UNDEFINED"},
        {1, "SUCCESS"},
        {2, "LUMO_NOT_RESPONDING"},
        {19, "MALFORMED_TIMESYNC_PKT_PAYLOAD"},
        {22, "BT_TIME_SYNC_EVENT_TIMEOUT"},
        {23, "UNKNOWN"},
        {30, "UNKNOWN"},
    };
    for (const auto &[value, name] : statuses) {
        EXPECT_EQ(aopLumoErrorStatusToString(value), name) << value;
    }
    const std::pair<uint16_t, const char *> subtypes[] = {
        {0, "UNDEFINED"}, {4, "UNKNOWN_REPORT_TYPE"}, {12, "NO_RESOURCE"}, {13, "UNKNOWN"}, {0xFFFF, "UNKNOWN"},
    };
    for (const auto &[value, name] : subtypes) {
        EXPECT_EQ(aopLumoErrorSubtypeToString(value), name) << value;
    }
}

TEST(AOPLumoError, OutputBufferOfACommand) {
    {
        platform::log::CaptureSink sink;
        // The encoded error takes 20 bytes, two 16-bit fields and two 64-bit ones, so 19 is one
        // short.
        const Bytes nineteen(19, 0);
        EXPECT_FALSE(readAOPLumoErrorOutputBuffer(nineteen.data(), nineteen.size()).has_value());
        EXPECT_TRUE(sink.contains("Unexpected outputBuffer size (19) for AOPLumoError (20)"));
    }
    platform::log::CaptureSink sink;
    // Status 30 has no name, yet the buffer is still accepted and logged as UNKNOWN. 1LL << 40
    // does not fit in 32 bits, so a shortened arg2 would show.
    const AOPLumoError sent{30, 10, -5, 1LL << 40};
    const auto bytes = sent.encode();
    const auto read = readAOPLumoErrorOutputBuffer(bytes.data(), bytes.size());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->arg2, 1LL << 40);
    EXPECT_TRUE(sink.contains("AOPLumoError. Status: UNKNOWN, Subtype: NOT_FOUND, Arg1: -5, Arg2: 1099511627776"));
}

TEST(AOPLumoStatusUpdate, JobStatusAndDetailMapping) {
    // Job status 1 to 5 map to 4, 5, 1, 2, 3, and the other values tried give 0, so the two
    // numberings must not be mixed up.
    const std::pair<uint8_t, int32_t> jobs[] = {{1, 4}, {2, 5}, {3, 1}, {4, 2}, {5, 3}, {6, 0}, {0, 0}, {255, 0}};
    for (const auto &[job, status] : jobs) {
        AOPLumoStatusUpdate u;
        u.jobStatus = job;
        EXPECT_EQ(u.requestStatus(), status) << int(job);
    }
    // The details inside the range, up to 6, pass through unchanged; 7 and -1 on either side
    // become 0.
    const std::pair<int32_t, int32_t> details[] = {{0, 0}, {1, 1}, {6, 6}, {7, 0}, {-1, 0}};
    for (const auto &[detail, code] : details) {
        AOPLumoStatusUpdate u;
        u.detail = detail;
        EXPECT_EQ(u.detailCode(), code) << detail;
    }
}

} // namespace
