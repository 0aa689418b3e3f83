/*
 * Checks the XML property list form and the files that hold it. The first tests encode and decode
 * in memory: values must come back equal and of the same kind, and what XML cannot carry or what
 * is malformed must be refused with an error. The PlistFile tests work under a TempStateRoot,
 * where spit plants raw bytes and slurp reads them back without the code under test. They follow a
 * file through being replaced, found corrupt, moved aside, or refused because the path holds
 * something else.
 */
#include "platform/plist.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/fifo.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;
namespace plist = platform::plist;

// Returns the bytes as they are on disk. A file that cannot be opened gives an empty string, so a
// comparison with expected content also shows that the file exists.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes bytes without going through writeFile, which is how a test plants corrupt content. The
// stream is a temporary that closes at the end of the statement, so the bytes are in the file on
// return.
void spit(const std::string &path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Plist, EveryKindRoundTrips) {
    const Value cases[] = {
        Value(true),
        Value(false),
        Value(0),
        Value(INT64_MIN),
        Value(INT64_MAX),
        Value(1.5),
        Value(-0.1),
        Value(1e300),
        Value(5e-324),
        Value(std::numeric_limits<double>::infinity()),
        Value(""),
        Value("  padded\twith <markup> & \"quotes\"\n"),
        Value("\xc3\xa9t\xc3\xa9 \r carriage"),
        Value(Data{}),
        Value(Data{0x00}),
        Value(Data{0x01, 0x02}),
        Value(Data{0xff, 0x00, 0x7f, 0x80}),
        Value(Date{0}),
        Value(Date{-978307200.0}), // 1970
        Value(Date{700000000.25}),
        Value(Array{}),
        Value(Dictionary{}),
        Value(Dictionary{{"", Value(1)},
                         {"nested", Value(Array{Value("a"), Value(Dictionary{{"k", Value(Data{9})}}), Value(2.0)})},
                         {"weird <key> &", Value(false)}}),
    };
    for (const Value &value : cases) {
        std::string error;
        auto bytes = plist::encode(value, plist::Format::Xml, &error);
        ASSERT_TRUE(bytes) << value.description() << ": " << error;
        auto back = plist::decode(*bytes, &error);
        ASSERT_TRUE(back) << *bytes << ": " << error;
        EXPECT_EQ(*back, value) << *bytes;
        // Compared apart from equality, so that a whole real such as 2.0 may not come back as an
        // integer.
        EXPECT_EQ(back->kind(), value.kind()) << *bytes;
    }
    // Kept out of the table because NaN never equals itself.
    auto nan = plist::decode(*plist::encode(Value(std::nan(""))));
    ASSERT_TRUE(nan && nan->isDouble());
    EXPECT_TRUE(std::isnan(*nan->doubleValue()));
}

TEST(Plist, ValuesWithoutAFormAreRefused) {
    Value deep = Value(Array{});
    // One array wrapped kMaxDepth + 1 times, so kMaxDepth + 2 levels in all.
    for (size_t i = 0; i < plist::kMaxDepth + 1; ++i) {
        deep = Value(Array{deep});
    }
    // Null is refused inside an array as well as at the root. The string is given its length of 3
    // so that it really contains the NUL, and 1e18 seconds lies some 30 billion years away, far
    // outside four-digit years.
    const Value cases[] = {Value(),
                           Value(Array{Value(platform::Null{})}),
                           Value(platform::ErrorValue{"domain", 1, nullptr}),
                           Value(std::string("a\0b", 3)),
                           Value(Date{1e18}),
                           deep};
    for (const Value &value : cases) {
        std::string error;
        EXPECT_FALSE(plist::encode(value, plist::Format::Xml, &error)) << value.description();
        EXPECT_FALSE(error.empty());
    }
}

// What XML 1.0 cannot carry is refused with what it is, in values and in keys alike; what it can
// carry, the whole of Unicode past the C0 controls, round-trips.
TEST(Plist, StringsXmlCannotCarryAreRefused) {
    const struct {
        std::string text;
        // The offset names the byte at fault. In "\xC3(" that is the "(" at offset 1, which stands
        // where a continuation byte must be; when the text simply ends, the lead byte at offset 0
        // is named.
        const char *error;
    } refused[] = {
        {std::string("a\0b", 3), "a string holds a NUL character"},
        {"bell\x07", "a string holds U+0007, which XML 1.0 cannot carry"},
        {"\x1f", "a string holds U+001F, which XML 1.0 cannot carry"},
        {"\xEF\xBF\xBE", "a string holds U+FFFE, which XML 1.0 cannot carry"},
        {"ab\xFF", "a string is not valid UTF-8 (byte 0xFF at offset 2)"},
        {"\xC3", "a string is not valid UTF-8 (byte 0xC3 at offset 0)"},             // cut short
        {"\xC3(", "a string is not valid UTF-8 (byte 0x28 at offset 1)"},            // no continuation
        {"\xC0\xAF", "a string is not valid UTF-8 (byte 0xC0 at offset 0)"},         // overlong
        {"\xED\xA0\x80", "a string is not valid UTF-8 (byte 0xED at offset 0)"},     // surrogate
        {"\xF4\x90\x80\x80", "a string is not valid UTF-8 (byte 0xF4 at offset 0)"}, // past U+10FFFF
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.error);
        // The same text is tried as a value and as a dictionary key, and both must give the same
        // message word for word.
        for (const Value &value : {Value(c.text), Value(Dictionary{{c.text, Value(1)}})}) {
            std::string error;
            EXPECT_FALSE(plist::encode(value, plist::Format::Xml, &error));
            EXPECT_EQ(error, c.error);
        }
    }
    // The samples sit at the edges: tab, line feed and carriage return, the C0 controls XML
    // allows; then U+007F, U+0080 and U+FFFD; then U+10FFFF, the last code point. XML readers turn
    // a bare carriage return into a line feed, so that one survives only if it is written as a
    // character reference.
    for (const std::string text :
         {"tab\tline\ncr\r", "\x7F\xC2\x80\xC3\xA9\xEF\xBF\xBD", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"}) {
        const Value value(Dictionary{{text, Value(text)}});
        const auto xml = plist::encode(value);
        ASSERT_TRUE(xml) << text;
        EXPECT_EQ(plist::decode(*xml), value) << text;
    }
}

TEST(Plist, ReadsTheCommonWritersForms) {
    // Hand-written text with liberties the encoder need not take itself: spaces around a number, a
    // comment between entries, base64 broken over lines, a CDATA section followed by plain text,
    // and an empty element.
    const char *text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//X//DTD PLIST 1.0//EN" "plist.dtd">
<plist version="1.0">
<dict>
    <key>i</key> <integer> -12 </integer>
    <!-- a comment -->
    <key>r</key><real>2</real>
    <key>d</key><data>
        AAEC
        Aw==
    </data>
    <key>t</key><date>2001-01-02T00:00:01Z</date>
    <key>s</key><string><![CDATA[<raw>]]> &amp; more</string>
    <key>e</key><string/>
    <key>b</key><true/>
</dict>
</plist>)";
    std::string error;
    auto v = plist::decode(text, &error);
    ASSERT_TRUE(v) << error;
    // "AAEC" and "Aw==" join across the line break into the bytes 0, 1, 2, 3. Dates count seconds
    // from the start of 2001, so one day and one second is 86400 + 1. The CDATA part and the text
    // after it form a single string.
    EXPECT_EQ(*v, Value(Dictionary{{"i", Value(-12)},
                                   {"r", Value(2.0)},
                                   {"d", Value(Data{0, 1, 2, 3})},
                                   {"t", Value(Date{86401})},
                                   {"s", Value("<raw> & more")},
                                   {"e", Value("")},
                                   {"b", Value(true)}}));
}

TEST(Plist, MalformedInputIsRefused) {
    std::string deep = "<plist>";
    for (size_t i = 0; i < plist::kMaxDepth + 5; ++i) {
        deep += "<array>";
    }
    // The arrays are closed again, so the text is well formed and depth is the one thing wrong
    // with it.
    for (size_t i = 0; i < plist::kMaxDepth + 5; ++i) {
        deep += "</array>";
    }
    deep += "</plist>";
    // Some cases are broken XML, others are well formed with wrong content: an integer beyond 64
    // bits, month 13, base64 going on after its padding, a key with no value, or two values at the
    // root.
    const char *cases[] = {
        "",
        "not xml",
        "bplist00\x01\x02",
        "<plist><string>unterminated</plist>",
        "<other><true/></other>",
        "<plist></plist>",
        "<plist><true/><false/></plist>",
        "<plist><integer>12x</integer></plist>",
        "<plist><integer>99999999999999999999</integer></plist>",
        "<plist><integer></integer></plist>",
        "<plist><real>one</real></plist>",
        "<plist><date>2001-13-01T00:00:00Z</date></plist>",
        "<plist><date>2001-01-01</date></plist>",
        "<plist><data>A$==</data></plist>",
        "<plist><data>AA==AA</data></plist>",
        "<plist><dict><key>k</key></dict></plist>",
        "<plist><dict><string>v</string></dict></plist>",
        "<plist><string><b/></string></plist>",
        "<plist><unknown/></plist>",
        "<plist><true><x/></true></plist>",
    };
    for (const char *text : cases) {
        std::string error;
        EXPECT_FALSE(plist::decode(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    std::string error;
    EXPECT_FALSE(plist::decode(deep, &error));
    // The message must name the nesting, which tells this refusal from one over syntax.
    EXPECT_NE(error.find("nesting"), std::string::npos) << error;
}

TEST(PlistFile, ReplacementLeavesAnOpenReaderOnTheOldContent) {
    platform::testing::TempStateRoot root;
    const std::string path = platform::resolvePath("/var/db/test/a.plist");
    ASSERT_TRUE(plist::writeFile(path, Value(Dictionary{{"v", Value(1)}})));
    // Opened before the second write and read after it. The old content can still be read in full
    // only if the write puts a new file at the path instead of changing the bytes of the existing
    // one.
    std::ifstream held(path, std::ios::binary);
    ASSERT_TRUE(held);

    ASSERT_TRUE(plist::writeFile(path, Value(Dictionary{{"v", Value(2)}})));
    // The extra parentheses around the first argument matter: without them the line would declare
    // a function named old.
    std::string old((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    EXPECT_EQ(plist::decode(old), Value(Dictionary{{"v", Value(1)}}));
    EXPECT_EQ(plist::readFile(path).value, Value(Dictionary{{"v", Value(2)}}));
    // No temporary file is left behind.
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST(PlistFile, CorruptFileReadsEmptyAndIsMovedAsideByTheNextWrite) {
    platform::testing::TempStateRoot root;
    const std::string path = platform::resolvePath("/var/db/test/b.plist");
    spit(path, "<plist><dict><key>x</key>");
    // In place before the first read, since that read is what logs the error.
    platform::log::CaptureSink capture;

    EXPECT_EQ(plist::readFile(path).status, plist::FileStatus::Corrupt);
    EXPECT_TRUE(plist::readDictionary(path).empty());
    EXPECT_TRUE(capture.contains(platform::log::Level::Error, "corrupt"));

    // Reading left the corrupt file where it was. The write finds it and renames it before putting
    // the new content at the path.
    ASSERT_TRUE(plist::writeFile(path, Value(Dictionary{{"y", Value(true)}})));
    EXPECT_EQ(slurp(path + ".corrupt"), "<plist><dict><key>x</key>");
    EXPECT_EQ(plist::readDictionary(path), (Dictionary{{"y", Value(true)}}));

    // A sound file is simply replaced.
    ASSERT_TRUE(plist::writeFile(path, Value(Dictionary{})));
    // Still the first corrupt content: replacing a sound file must not touch what was set aside.
    EXPECT_EQ(slurp(path + ".corrupt"), "<plist><dict><key>x</key>");

    // A second corruption is kept beside the first, not over it.
    spit(path, "second");
    ASSERT_TRUE(plist::writeFile(path, Value(Dictionary{})));
    EXPECT_EQ(slurp(path + ".corrupt"), "<plist><dict><key>x</key>");
    // With ".corrupt" taken, the next one gets a number, so neither is lost.
    EXPECT_EQ(slurp(path + ".corrupt.1"), "second");
}

TEST(PlistFile, MissingAndNonDictionaryFilesReadEmpty) {
    platform::testing::TempStateRoot root;
    const std::string path = platform::resolvePath("/var/db/test/c.plist");
    EXPECT_EQ(plist::readFile(path).status, plist::FileStatus::Missing);
    EXPECT_TRUE(plist::readDictionary(path).empty());
    ASSERT_TRUE(plist::writeFile(path, Value(Array{Value(1)})));
    // The file itself is sound, but its root is an array, so the dictionary reader yields an empty
    // result, just as for a missing file.
    EXPECT_TRUE(plist::readDictionary(path).empty());
    std::filesystem::create_directories(path + ".dir");
    EXPECT_EQ(plist::readFile(path + ".dir").status, plist::FileStatus::Unreadable);
}

// Something other than a file at the path is refused at once, with what it is.
TEST(PlistFile, WhatIsNoRegularFileIsUnreadableAndNeverWaitedOn) {
    platform::testing::TempStateRoot root;
    const std::string fifo = platform::resolvePath("/var/db/test/fifo.plist");
    const std::string folder = platform::resolvePath("/var/db/test/folder.plist");
    platform::testing::makeFifo(fifo);
    std::filesystem::create_directories(folder);
    const struct {
        std::string path;
        const char *error;
    } cases[] = {{fifo, "not a regular file but a FIFO"}, {folder, "not a regular file but a directory"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        platform::log::CaptureSink capture;
        plist::FileContents contents;
        // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
        // hang here. The result is stored in a variable outside the lambda, to be examined after
        // the call.
        ASSERT_TRUE(platform::testing::finishesWithoutWaitingOn(fifo, [&] { contents = plist::readFile(c.path); }));
        EXPECT_EQ(contents.status, plist::FileStatus::Unreadable);
        EXPECT_EQ(contents.error, c.error);
        EXPECT_TRUE(capture.contains(platform::log::Level::Error, "cannot read " + c.path + ": " + c.error));

        // It may stand for something sound: it is neither moved nor written over.
        std::string error;
        // Writing must refuse as well. Renaming a new file over the path would replace the FIFO,
        // and treating it as corrupt would move it aside.
        EXPECT_FALSE(plist::writeFile(c.path, Value(Dictionary{}), plist::Format::Xml, &error));
        EXPECT_EQ(error, "cannot read " + c.path + ": " + c.error + "; nothing written");
        EXPECT_FALSE(std::filesystem::exists(c.path + ".corrupt"));
    }
    // After both attempts the things at the two paths are still what they were.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

} // namespace
