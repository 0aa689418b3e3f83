/*
 * Checks the binary property list form from both sides: values are encoded and decoded back, and
 * byte strings built by hand are given to the decoder, which must accept or refuse them. Fixture
 * assembles such strings from raw objects, so that a case can break one detail while the rest
 * stays consistent. The round-trip values also pass through the XML form, which must decode to the
 * same value. Refusals are matched on a fragment of the error text, to show that the intended
 * check stopped the input.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace std::string_literals;
using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;
namespace plist = platform::plist;

// Turns pairs of hex digits into bytes, so "4F 53" gives "OS". The inner loop moves past spaces to
// the first digit of a pair and the outer step of two passes the pair itself, so spaces may stand
// between pairs but not inside one.
std::string hex(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
        if (i + 1 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
        }
    }
    return out;
}

// Writes the low width bytes of v, highest first: be(1, 2) gives 00 01. Higher bytes are cut off
// without notice, so the caller must choose a width that holds the value.
std::string be(uint64_t v, size_t width) {
    std::string out;
    for (size_t i = width; i-- > 0;) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

// A binary list laid out by hand from its documented layout: header, objects, offset table.
struct Fixture {
    // Raw bytes of each object. A reference inside an object is an index into this list.
    std::vector<std::string> objects;
    uint32_t root = 0;
    uint8_t offsetWidth = 1;
    uint8_t refWidth = 1;
    uint8_t major = 1;

    // Builds the 20-byte header, the objects and then the table. Offsets count from the start of
    // the file, so the first object is at 20; with two objects of 3 bytes each the offsets are 20
    // and 23 and the table starts at 26. Nothing is validated, which lets a case hold a wrong
    // root, width or version.
    std::string bytes() const {
        std::string body;
        std::vector<uint64_t> offsets;
        for (const std::string &object : objects) {
            offsets.push_back(20 + body.size());
            body += object;
        }
        std::string out = "OSPL";
        out += static_cast<char>(major);
        out += '\0';
        out += static_cast<char>(offsetWidth);
        out += static_cast<char>(refWidth);
        out += be(objects.size(), 4) + be(root, 4) + be(20 + body.size(), 4) + body;
        for (uint64_t offset : offsets) {
            out += be(offset, offsetWidth);
        }
        return out;
    }
};

// A string object: kind byte 0x50, length, text. The length is written as a single byte, which
// holds for texts of up to 127 bytes; longer ones need the continued form used for bigText below.
std::string ascii(std::string_view s) { return "\x50" + std::string(1, static_cast<char>(s.size())) + std::string(s); }

TEST(PlistBinary, WritesTheDocumentedLayout) {
    const Value value(Dictionary{{"RA", Value("US")}, {"RATimestamp", Value(704000000.0)}});
    // The dictionary's references come in pairs of key and value: 1 with 2, 3 with 4. The five
    // objects take 6, 4, 4, 13 and 5 bytes, so they start at 0x14, 0x1A, 0x1E, 0x22 and 0x2F, and
    // the table follows at 52, which is 0x34.
    const std::string golden = hex("4F 53 50 4C 01 00 01 01 00 00 00 05 00 00 00 00 00 00 00 34"
                                   "70 02 01 02 03 04"
                                   "50 02 52 41"
                                   "50 02 55 53"
                                   "50 0B 52 41 54 69 6D 65 73 74 61 6D 70"
                                   "20 4E 27 D8 C0"
                                   "14 1A 1E 22 2F");
    EXPECT_EQ(plist::encode(value, plist::Format::Binary), golden);
    EXPECT_EQ(plist::decode(golden), value);
}

TEST(PlistBinary, EveryValueRoundTripsAndReadsAsItsXmlForm) {
    const double floatMax = std::numeric_limits<float>::max();
    const double floatTiny = std::numeric_limits<float>::denorm_min();
    const Dictionary shared{{"k", Value("shared text")}, {"n", Value(7)}};
    // Payload size is the object's kind byte and payload: the size shows the width chosen.
    const struct {
        // Non-negative integers take the narrowest of 1, 2, 4 or 8 bytes, while negative ones take
        // eight. A real takes four bytes when a float holds it exactly: 704000000 is 64 times
        // 11000000 and fits a float's 24 significant bits, but 704000001 does not and takes eight.
        Value value;
        size_t payload; // 0: not checked
    } cases[] = {
        {Value(true), 1},
        {Value(false), 1},
        {Value(0), 2},
        {Value(255), 2},
        {Value(256), 3},
        {Value(65535), 3},
        {Value(65536), 5},
        {Value(int64_t(0xFFFFFFFF)), 5},
        {Value(int64_t(0x100000000)), 9},
        {Value(-1), 9},
        {Value(INT64_MIN), 9},
        {Value(INT64_MAX), 9},
        {Value(1.5), 5},
        {Value(704000000.0), 5},
        {Value(floatMax), 5},
        {Value(floatTiny), 5},
        {Value(-0.0), 5},
        {Value(std::numeric_limits<double>::infinity()), 5},
        {Value(0.1), 9},
        {Value(704000001.0), 9},
        {Value(floatMax * 2), 9},
        {Value(5e-324), 9},
        {Value(""), 2},
        {Value("US"), 4},
        {Value("caf\xc3\xa9"), 2 + 8},              // UTF-16BE
        {Value("\xe6\x97\xa5\xe6\x9c\xac"), 2 + 4}, // two BMP characters
        {Value("\xf0\x9f\x98\x80"), 2 + 4},         // one surrogate pair
        {Value(std::string(200, 'x')), 3 + 200},    // two-byte length
        {Value(Data{}), 2},
        {Value(Data{0x00, 0xff, 0x80}), 5},
        {Value(Date{0}), 9},
        {Value(Date{-978307200.25}), 9},
        {Value(Array{}), 2},
        {Value(Dictionary{}), 2},
        {Value(Dictionary{{"caf\xc3\xa9", Value(Array{Value(1), Value(Dictionary{{"deep", Value(Data{9})}})})},
                          {"", Value(false)}}),
         0},
        // Shared objects: equal scalars are written once, and read back at every place.
        {Value(Array{Value(shared), Value(shared), Value(shared), Value("shared text")}), 0},
    };
    for (const auto &c : cases) {
        std::string error;
        auto bytes = plist::encode(c.value, plist::Format::Binary, &error);
        ASSERT_TRUE(bytes) << c.value.description() << ": " << error;
        if (c.payload) {
            // Each sized case is a single object in a file of less than 256 bytes: 20 bytes of
            // header, the object, and one offset of one byte.
            EXPECT_EQ(bytes->size(), 20 + c.payload + 1) << c.value.description();
        }
        auto back = plist::decode(*bytes, &error);
        ASSERT_TRUE(back) << c.value.description() << ": " << error;
        EXPECT_EQ(*back, c.value) << c.value.description();
        // The kind is compared on its own, so an integer that came back as a real fails here
        // whatever equality makes of the two.
        EXPECT_EQ(back->kind(), c.value.kind()) << c.value.description();
        auto xml = plist::encode(c.value, plist::Format::Xml);
        ASSERT_TRUE(xml);
        EXPECT_EQ(plist::decode(*xml), *back) << *xml;
    }
    // The four shared dictionaries' scalars appear once each: a list of 4 copies is far smaller
    // than 4 lists of one.
    auto one = plist::encode(Value(Array{Value(shared)}), plist::Format::Binary);
    auto four =
        plist::encode(Value(Array{Value(shared), Value(shared), Value(shared), Value(shared)}), plist::Format::Binary);
    // By the layout above, one copy takes 56 bytes: header 20, list 3, dictionary 6, scalars 21
    // and six offsets. Four copies add at most three references, three dictionaries of 6 bytes and
    // three offsets, which makes 80, well under 112.
    EXPECT_LT(four->size(), 2 * one->size());

    // Bytes the XML form cannot carry still round-trip here.
    const Value nul(std::string("a\0b", 3));
    EXPECT_EQ(plist::decode(*plist::encode(nul, plist::Format::Binary)), nul);
    auto nan = plist::decode(*plist::encode(Value(std::nan("")), plist::Format::Binary));
    // NaN is unequal to itself, so it cannot go through the table's comparison and is tested by
    // kind and isnan.
    ASSERT_TRUE(nan && nan->isDouble());
    EXPECT_TRUE(std::isnan(*nan->doubleValue()));
}

TEST(PlistBinary, WideTablesAndReferences) {
    Array many;
    // The numbers all differ, so sharing equal scalars cannot bring the object count back under
    // 65536.
    for (int i = 0; i < 70000; ++i) {
        many.push_back(Value(i));
    }
    const Value value(Array{Value(many), Value(std::string(70000, 'y'))});
    auto bytes = plist::encode(value, plist::Format::Binary);
    ASSERT_TRUE(bytes);
    // Bytes 6 and 7 of the header hold the offset width and the reference width.
    EXPECT_EQ(bytes->at(6), 4); // offsets beyond 65535
    EXPECT_EQ(bytes->at(7), 4); // more than 65536 objects
    EXPECT_EQ(plist::decode(*bytes), value);

    // Covers the width of two bytes by hand. The reference in the array is written with be(1, 2)
    // and so has to agree with refWidth.
    Fixture wide{{"\x60\x01" + be(1, 2), ascii("x")}};
    wide.offsetWidth = 2;
    wide.refWidth = 2;
    EXPECT_EQ(plist::decode(wide.bytes()), Value(Array{Value("x")}));
}

TEST(PlistBinary, MalformedListsAreRefused) {
    std::vector<std::string> deep;
    // Object i is an array holding object i + 1, which makes 130 nested arrays around a one-byte
    // leaf. At 3 bytes each they reach past offset 255, so the case below asks for two-byte
    // offsets.
    for (int i = 0; i < 130; ++i) {
        deep.push_back("\x60\x01" + std::string(1, static_cast<char>(i + 1)));
    }
    deep.push_back("\x00"s);
    // Each array holds the next one twice: 2^21 values from a few dozen bytes.
    std::vector<std::string> doubling;
    // Objects may be shared, so a count of the 22 objects would not reveal the size; the values
    // have to be counted as they are expanded.
    for (int i = 0; i < 21; ++i) {
        doubling.push_back("\x60\x02" + std::string(2, static_cast<char>(i + 1)));
    }
    doubling.push_back(std::string("\x00", 1));
    // One 64 KiB string referred to 1025 times: more than 64 MiB of text.
    std::string refs;
    for (int i = 0; i < 1025; ++i) {
        refs += be(1, 2);
    }
    // Lengths carry seven bits per byte, lowest first, with the high bit set while more follow. 81
    // 08 is 1 + 8 * 128 = 1025 references, and 80 80 04 is 4 * 16384 = 65536 characters.
    Fixture bigText{{"\x60\x81\x08" + refs, std::string("\x50\x80\x80\x04", 4) + std::string(65536, 'z')}};
    // Both widths must match the content: the references were written in two bytes, and the table
    // lies beyond what a two-byte offset reaches.
    bigText.refWidth = 2;
    bigText.offsetWidth = 4;

    // Taking a Fixture lets the table write one as a braced list in member order: objects, root,
    // offset width, reference width, major version.
    const auto bytesOf = [](Fixture f) { return f.bytes(); };
    // Changes one byte in a copy. In the header, 6 and 7 are the widths and 19 is the low byte of
    // the table's position.
    const auto withByte = [](std::string s, size_t at, char b) {
        s[at] = b;
        return s;
    };
    // A sound file of 28 bytes: objects at 20 and 23, table at 26. Its last byte is the offset of
    // the second object, so the cases that patch it send that object into the header or into the
    // table.
    const std::string good = Fixture{{"\x60\x01\x01", ascii("x")}}.bytes();
    const struct {
        const char *name;
        std::string bytes;
        const char *error;
    } cases[] = {
        {"short header", good.substr(0, 19), "header"},
        {"other major version", bytesOf({{ascii("x")}, 0, 1, 1, 2}), "version 2.0"},
        {"offset width 3", withByte(good, 6, 3), "offset width"},
        {"reference width 8", withByte(good, 7, 8), "reference width"},
        {"no objects", bytesOf({{}}), "no objects"},
        {"root out of range", bytesOf({{ascii("x")}, 1}), "root object"},
        {"table does not end the file", good + "\x00"s, "offset table"},
        {"table beyond the file", withByte(good, 19, 0x7F), "offset table"},
        {"offset into the header", withByte(good, good.size() - 1, 5), "outside the object area"},
        {"offset into the table", withByte(good, good.size() - 1, static_cast<char>(good.size() - 2)),
         "outside the object area"},
        {"reference out of range", bytesOf({{"\x60\x01\x02", ascii("x")}}), "reference to object 2"},
        {"string past the area", bytesOf({{"\x50\x09xx"}}), "runs past"},
        {"array past the area", bytesOf({{"\x60\x05\x00"s}}), "runs past"},
        {"unterminated length", bytesOf({{"\x40\x80\x80"}}), "bad length"},
        {"six-byte length", bytesOf({{std::string("\x40\x80\x80\x80\x80\x80\x00", 7)}}), "bad length"},
        {"array contains itself", bytesOf({{std::string("\x60\x01\x00", 3)}}), "contains itself"},
        {"cycle through a dictionary", bytesOf({{"\x60\x01\x01", std::string("\x70\x01\x02\x00", 4), ascii("k")}}),
         "contains itself"},
        {"nesting deeper than 128", bytesOf({deep, 0, 2}), "nesting"},
        {"key not a string", bytesOf({{"\x70\x01\x01\x01", std::string("\x10\x05", 2)}}), "not a string"},
        {"key twice", bytesOf({{"\x70\x02\x01\x02\x01\x02", ascii("k"), "\x01"}}), "twice"},
        {"ASCII string with a high byte",
         bytesOf({{"\x50\x02"
                   "a\xe9"}}),
         "holds byte"},
        {"lone high surrogate", bytesOf({{"\x51\x02\xd8\x3d\x00\x41"s}}), "high surrogate"},
        {"high surrogate at the end", bytesOf({{"\x51\x01\xd8\x3d"}}), "high surrogate"},
        {"lone low surrogate", bytesOf({{"\x51\x01\xde\x00"s}}), "low surrogate"},
        {"unknown kind", bytesOf({{"\x02"}}), "unknown kind 2"},
        {"integer cut short", bytesOf({{"\x12\x00\x01"s}}), "runs past"},
        {"real cut short", bytesOf({{"\x21\x00\x01"s}}), "runs past"},
        {"shared objects beyond the value cap", bytesOf({doubling}), "values"},
        {"shared text beyond the byte cap", bigText.bytes(), "bytes of text"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(plist::decode(c.bytes, &error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
    // The unpatched file decodes, so the refusals of its altered copies come from the alterations.
    ASSERT_TRUE(plist::decode(good));
}

TEST(PlistBinary, ValuesWithoutABinaryFormAreRefused) {
    Value deep = Value(Array{});
    // One array wrapped kMaxDepth times gives kMaxDepth + 1 levels.
    for (size_t i = 0; i < plist::kMaxDepth; ++i) {
        deep = Value(Array{deep});
    }
    // The last case has kMaxBinaryValues elements plus the array around them, one value more than
    // the constant. Its elements are equal, so sharing them does not lower the count.
    const struct {
        Value value;
        const char *error;
    } cases[] = {
        {Value(), "null"},
        {Value(Dictionary{{"k", Value(platform::ErrorValue{"domain", 1, nullptr})}}), "error"},
        {Value("caf\xe9"), "UTF-8"},
        {Value("\xed\xa0\x80"), "UTF-8"},     // an encoded surrogate
        {Value("\xc0\xaf"), "UTF-8"},         // overlong
        {Value("\xf4\x90\x80\x80"), "UTF-8"}, // above U+10FFFF
        {Value("\xe6\x97"), "UTF-8"},         // cut short
        {deep, "nesting"},
        {Value(Array(plist::kMaxBinaryValues, Value(1))), "values"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(plist::encode(c.value, plist::Format::Binary, &error)) << c.error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(PlistBinary, OwnerOnlyFilesReadInEitherForm) {
    platform::testing::TempStateRoot root;
    const std::string path = platform::resolvePath("/var/db/private/sub/a.plist");
    const Value value(Dictionary{{"v", Value(1)}});
    ASSERT_TRUE(plist::writeFile(path, value, plist::Format::Binary, nullptr, platform::kOwnerOnlyProtection));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The write also had to create these folders, and the narrow protection must reach them, not
    // just the file.
    for (const char *folder : {"/var/db/private/sub", "/var/db/private"}) {
        ASSERT_EQ(::stat(platform::resolvePath(folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    // The reader is not told the form; the same call reads the binary file here and the XML one
    // that replaces it below.
    EXPECT_EQ(plist::readFile(path).value, value);
    ASSERT_TRUE(plist::writeFile(path, value, plist::Format::Xml, nullptr, platform::kOwnerOnlyProtection));
    EXPECT_EQ(plist::readFile(path).value, value);
}

} // namespace
