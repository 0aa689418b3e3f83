// Booter file 1 from bytes laid out by hand: the header, then each table's presence byte,
// bounds and values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "LumoCalFile.h"
#include "LumoParameterCache.h"
#include "platform/log.h"

using platform::log::CaptureSink;
using platform::log::Level;

namespace {

// Builds a file byte by byte. Each call returns the same object, so fields can be chained in file
// order.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes &u8(unsigned v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Bytes &i16(int v) {
        // The cast gives negative values their two's complement form, stored low byte first: -170
        // becomes 0xFF56 and is written as 56 FF.
        const auto u = static_cast<uint16_t>(v);
        b.push_back(static_cast<uint8_t>(u & 0xFF));
        b.push_back(static_cast<uint8_t>(u >> 8));
        return *this;
    }
};

// Magic "OSTC", format 1, device 0, model 1, program 1, program name padded to 41 bytes.
Bytes header() {
    Bytes h;
    for (char c : std::string("OSTC")) {
        h.u8(static_cast<uint8_t>(c));
    }
    // These four fields sit at offsets 4, 6, 8 and 10, and the name starts at 12. The refusal
    // tests patch bytes by such offsets, so a change here moves them all.
    h.i16(1).i16(0).i16(1).i16(1);
    const std::string name = "ostrand-aoa-tables";
    // The 18 characters of the name are followed by 11 zero bytes, which makes 4 + 8 + 29 = 41
    // bytes.
    for (size_t i = 0; i < 29; ++i) {
        h.u8(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
    }
    return h;
}

// A 2 x 3 table: azimuth -1..0, elevation 10..12, values 100 + index, the last one negative.
Bytes &smallTable(Bytes &b) {
    // Takes 21 bytes: 1 for presence, 8 for the bounds, 12 for six values. Placed right after the
    // header, its presence byte is at 41, the bounds at 42 to 49 and the values at 50 to 61.
    b.u8(1).i16(-1).i16(0).i16(10).i16(12);
    for (int i = 0; i < 5; ++i) {
        b.i16(100 + i);
    }
    return b.i16(-170);
}

// For an empty Bytes, data() may be null, so the parser has to judge by the size before it reads.
std::optional<LumoCalFileParser> parse(const Bytes &b) { return Lumo::parseLumoCalFile(b.b.data(), b.b.size()); }

TEST(CalFile, ReadsPresentAndAbsentTablesInTheParsersOrder) {
    Bytes b = header();
    smallTable(b);                                   // CV ch 5
    b.u8(0);                                         // CH ch 5 absent
    b.u8(1).i16(0).i16(0).i16(0).i16(0).i16(0x7FFF); // CV ch 9: one empty value
    smallTable(b);                                   // CH ch 9
    CaptureSink sink;
    const auto parser = parse(b);
    ASSERT_TRUE(parser);
    // The 95 bytes are 41 for the header, 21 for each of the two small tables, 1 for the absent
    // one and 11 for the table with a single value.
    EXPECT_TRUE(sink.contains(Level::Default, "parseLumoCalFile: 95 bytes, 3 of 4 AoA-to-PDOA tables"));
    EXPECT_EQ(parser->header[0], 'O');
    EXPECT_EQ(parser->header[12], 'o');
    ASSERT_TRUE(parser->AOAtoPDOAMapping_CV_Ch5);
    EXPECT_FALSE(parser->AOAtoPDOAMapping_CH_Ch5);
    ASSERT_TRUE(parser->AOAtoPDOAMapping_CV_Ch9);
    ASSERT_TRUE(parser->AOAtoPDOAMapping_CH_Ch9);
    // Tables are indexed by the angles themselves, azimuth first, and stored row by row: (0, 10)
    // is the second row's first value, index 3, hence 103.
    const AOAtoPDOAMapping &t = *parser->AOAtoPDOAMapping_CV_Ch5;
    EXPECT_EQ(t.numRows(), 2);
    EXPECT_EQ(t.numCols(), 3);
    EXPECT_EQ(t(-1, 10), 100);
    EXPECT_EQ(t(-1, 12), 102);
    EXPECT_EQ(t(0, 10), 103);
    EXPECT_EQ(t(0, 12), -170);
    EXPECT_EQ((*parser->AOAtoPDOAMapping_CV_Ch9)(0, 0), 0x7FFF);
    EXPECT_FALSE(parser->hasAllTables());
}

TEST(CalFile, RefusesWhatIsNotACalibrationFileWithTheReason) {
    // The valid 65-byte file that most cases below damage in one place. The lambda returns by
    // value, so the local is copied out although u8 returns a reference.
    const Bytes good = [] {
        Bytes b = header();
        smallTable(b);
        return b.u8(0).u8(0).u8(0);
    }();
    // Proves the base file parses; otherwise the refusals below could come from a fault they all
    // share.
    ASSERT_TRUE(parse(good));
    auto with = [&](size_t offset, uint8_t value) {
        Bytes b = good;
        b.b.at(offset) = value;
        return b;
    };
    // Writes low byte first like i16. Offset 44 is the first table's upper azimuth and 46 its
    // lower elevation.
    auto withInt16 = [&](size_t offset, int value) {
        Bytes b = good;
        b.b.at(offset) = static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xFF);
        b.b.at(offset + 1) = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
        return b;
    };
    auto cut = [&](size_t size) {
        Bytes b = good;
        b.b.resize(size);
        return b;
    };
    struct Case {
        const char *name;
        Bytes bytes;
        const char *why;
    };
    // The cut sizes follow from the layout: 45 leaves 3 of the 8 bound bytes after offset 42, 61
    // leaves 11 of the 12 value bytes after offset 50, and 63 ends just before the third table's
    // presence byte.
    const Case cases[] = {
        {"empty", Bytes{}, "0 bytes, shorter than the 41-byte header"},
        {"the booter's placeholder", Bytes{{'C', 'A', 'L', '1'}}, "4 bytes, shorter than the 41-byte header"},
        {"magic", with(0, 'X'), "not a calibration file (magic)"},
        {"format version", with(4, 2), "format version 2, not 1"},
        {"presence byte", with(41, 2), "AOAtoPDOAMapping_CV_Ch5: presence byte 2 is neither 0 nor 1"},
        {"azimuth not ordered", withInt16(44, -2),
         "AOAtoPDOAMapping_CV_Ch5: bounds azimuth -1..-2, elevation 10..12 are not ordered"},
        {"elevation not ordered", withInt16(46, 13),
         "AOAtoPDOAMapping_CV_Ch5: bounds azimuth -1..0, elevation 13..12 are not ordered"},
        {"bounds cut", cut(45), "AOAtoPDOAMapping_CV_Ch5: bounds cut short (3 of 8 bytes)"},
        {"values cut", cut(61), "AOAtoPDOAMapping_CV_Ch5: 6 values need 12 bytes, 11 left"},
        {"a table missing", cut(63), "AOAtoPDOAMapping_CV_Ch9: no presence byte"},
        {"a byte too many", Bytes{good}.u8(0), "1 bytes after the tables"},
        // 65,536 x 65,536 values are never allocated from a short file.
        {"huge bounds", Bytes{header()}.u8(1).i16(-32768).i16(32767).i16(-32768).i16(32767),
         "AOAtoPDOAMapping_CV_Ch5: 4294967296 values need 8589934592 bytes, 0 left"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so a message logged by an earlier one can't satisfy the check.
        CaptureSink sink;
        EXPECT_FALSE(parse(c.bytes));
        EXPECT_TRUE(sink.contains(Level::Error, std::string("parseLumoCalFile: calibration refused: ") + c.why));
    }
}

TEST(CalFile, TheBootersAnswerMustBeData) {
    CaptureSink sink;
    EXPECT_FALSE(Lumo::parseLumoCalFile(nullptr));
    // The text spells the right magic, yet it is refused because the value's type is not data.
    const platform::Value text(std::string("OSTC"));
    EXPECT_FALSE(Lumo::parseLumoCalFile(&text));
    EXPECT_TRUE(sink.contains(Level::Error, "the booter gave no file"));
    EXPECT_TRUE(sink.contains(Level::Error, "the booter's file is not data"));
    Bytes b = header();
    // Four zero presence bytes make a valid file: absent tables are no error for the parser, they
    // just leave their optionals empty.
    b.u8(0).u8(0).u8(0).u8(0);
    const platform::Value data(platform::Data(b.b));
    const auto parser = Lumo::parseLumoCalFile(&data);
    ASSERT_TRUE(parser);
    EXPECT_FALSE(parser->AOAtoPDOAMapping_CV_Ch5);
}

} // namespace
