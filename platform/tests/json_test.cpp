/*
 * Pins down how a Value is written as JSON text and read back. Plain values map to plain JSON,
 * while data, dates, sized numbers and non-finite reals travel in objects whose keys start with a
 * dollar sign. The tables run each case through encode and decode and compare value, kind and
 * width, or check the pointer and reason of a refusal. The remaining tests cover the file reader,
 * the base64 helpers and the check for values that need no tags. Both directions share one nesting
 * limit, so the two helpers below build a value and a text of a chosen depth.
 */
#include "platform/json.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/temp_root.h"

using namespace platform;

namespace {

// The empty array is already level 1, so the loop adds depth - 1 wrappers: nested(3) is [[[]]]. A
// depth of 0 gives the same result as 1.
Value nested(size_t depth) {
    Value v = Array{};
    for (size_t i = 1; i < depth; ++i) {
        v = Array{v};
    }
    return v;
}

// Text with the same shape as nested(depth), built without the encoder so that the decoder's limit
// is tested on its own: 3 gives [[[]]].
std::string nestedText(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

} // namespace

// The width is a byte count carried beside the number. It survives copying and storage in a
// dictionary, but 300 at width 2 still equals 300 at the default width 8.
TEST(ValueWidth, CopiesKeepTheWidthAndEqualityIgnoresIt) {
    const Value narrow = Value(300).withNumberWidth(2);
    const Value copy = narrow;
    EXPECT_EQ(copy.numberWidth(), 2);
    EXPECT_EQ(copy, Value(300));
    EXPECT_EQ(Value(300).numberWidth(), 8);
    EXPECT_EQ(Value(true).numberWidth(), 1);
    EXPECT_EQ(Value("text").numberWidth(), 0);
    // Widths a kind cannot have are not taken.
    EXPECT_EQ(Value(1.5).withNumberWidth(2).numberWidth(), 8);
    // A real takes 4 or 8 bytes, so 4 is kept here, while the 2 above and the integer's 3 below
    // leave the default of 8.
    EXPECT_EQ(Value(1.5).withNumberWidth(4).numberWidth(), 4);
    EXPECT_EQ(Value(7).withNumberWidth(3).numberWidth(), 8);
    Dictionary d{{"n", narrow}};
    EXPECT_EQ(Value(d).find("n")->numberWidth(), 2);
}

TEST(Json, ValuesRoundTripThroughTheirWrittenForm) {
    const double inf = std::numeric_limits<double>::infinity();
    // Worked cases: the bytes 00 FF 10 split into the 6-bit groups 0, 15, 60, 16, which base64
    // writes as AP8Q. Dates count seconds from 2001-01-01 UTC, so -0.25 falls in the last second
    // of 2000. A key that starts with a dollar sign gets one more in front, so a user's own
    // "$data" key cannot be read back as a tag. A null text means only the round trip is checked.
    const struct {
        Value value;
        const char *text;
    } cases[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(-5), "-5"},
        {Value(1.0), "1.0"},
        {Value(0.1), "0.1"},
        {Value("é\"x"), "\"é\\\"x\""},
        {Value(Data{0x00, 0xFF, 0x10}), R"({"$data":"AP8Q"})"},
        {Value(Data{}), R"({"$data":""})"},
        {Value(-1).withNumberWidth(1), R"({"$int":-1,"$width":1})"},
        {Value(4294967295LL).withNumberWidth(4), R"({"$int":4294967295,"$width":4})"},
        {Value(1.5).withNumberWidth(4), R"({"$real":1.5,"$width":4})"},
        {Value(inf), R"({"$real":"inf"})"},
        {Value(-inf).withNumberWidth(4), R"({"$real":"-inf","$width":4})"},
        {Value(Date{0}), R"({"$date":"2001-01-01T00:00:00Z"})"},
        {Value(Date{-0.25}), R"({"$date":"2000-12-31T23:59:59.75Z"})"},
        {Value(Date{-63113904000.0}), R"({"$date":"0001-01-01T00:00:00Z"})"},
        {Value(Array{Value(), Value(1), Value("a")}), R"([null,1,"a"])"},
        {Value(Dictionary{{"$data", Value(1)}, {"$$x", Value(2)}, {"k", Value()}}),
         R"({"$$$x":2,"$$data":1,"k":null})"},
        {nested(json::kMaxDepth), nullptr},
    };
    for (const auto &c : cases) {
        std::string error;
        auto text = json::encode(c.value, &error);
        ASSERT_TRUE(text) << c.value.description() << ": " << error;
        if (c.text) {
            // The exact text matters: 1.0 keeps its fraction so that it reads back as a real, and
            // a width appears only when it differs from the default.
            EXPECT_EQ(*text, c.text);
        }
        json::Error readError;
        auto back = json::decode(*text, &readError);
        ASSERT_TRUE(back) << *text << ": " << readError.message();
        EXPECT_EQ(*back, c.value) << *text;
        EXPECT_EQ(back->kind(), c.value.kind()) << *text;
        // Equality ignores the width, so a lost width would pass the value check above and needs
        // its own.
        EXPECT_EQ(back->numberWidth(), c.value.numberWidth()) << *text;
    }
}

TEST(Json, ReadOnlyAndSpecialFormsDecode) {
    // Forms the decoder accepts although the encoder writes them differently. Hex may have spaces
    // between byte pairs and either letter case, and the tag and its width may come in either
    // order. A zone offset is taken off to reach UTC: 12:00 at -00:30 is 12:30 UTC, hence the
    // added 1800 seconds. A real of width 4 is rounded to float first, so 0.1 becomes the double
    // nearest to 0.1f, not 0.1.
    const struct {
        const char *text;
        Value expected;
        uint8_t width;
    } cases[] = {
        {R"({"$hex":"60 b1 02 FF"})", Value(Data{0x60, 0xB1, 0x02, 0xFF}), 0},
        {R"({"$hex":""})", Value(Data{}), 0},
        {R"({"$int":7})", Value(7), 8},
        {R"({"$width":2,"$int":-32768})", Value(-32768), 2},
        {R"({"$real":2})", Value(2.0), 8},
        {R"({"$real":0.1,"$width":4})", Value(static_cast<double>(0.1f)), 4},
        {R"({"$date":"2001-01-01T01:00:00+01:00"})", Value(Date{0}), 0},
        {R"({"$date":"2000-12-31t23:59:59.5z"})", Value(Date{-0.5}), 0},
        {R"({"$date":"2024-02-29T12:00:00-00:30"})", Value(Date{730900800.0 + 1800}), 0},
        {"9223372036854775807", Value(INT64_MAX), 8},
    };
    for (const auto &c : cases) {
        json::Error error;
        auto v = json::decode(c.text, &error);
        ASSERT_TRUE(v) << c.text << ": " << error.message();
        EXPECT_EQ(*v, c.expected) << c.text;
        EXPECT_EQ(v->numberWidth(), c.width) << c.text;
    }
    // NaN is not equal to itself, so it cannot go through the tables, which compare with
    // EXPECT_EQ.
    auto nan = json::decode(R"({"$real":"nan"})");
    ASSERT_TRUE(nan && nan->isDouble());
    EXPECT_TRUE(std::isnan(*nan->doubleValue()));
    EXPECT_EQ(json::encode(*nan), R"({"$real":"nan"})");
}

TEST(Json, RefusalsSayWhereAndWhy) {
    // Some limits by number: AP9= is refused because 9 stands for 111101 and its two lowest bits,
    // which belong to no byte, are not zero. Width 1 refuses both 256 and -129. 1e39 is above the
    // largest float, about 3.4e38. Midnight of year 1 at +01:00 would be an hour before the first
    // date allowed. In a pointer, a slash inside a key is written ~1, so the key a/b shows as
    // a~1b.
    const struct {
        std::string text;
        const char *pointer;
        const char *reason;
    } cases[] = {
        {R"({"a":[1,{"$blob":1}]})", "/a/1/$blob", "unknown tag"},
        {R"({"$data":"AP8Q","x":1})", "/$data", "unknown tag"},
        {R"({"$width":4})", "/$width", "unknown tag"},
        {R"({"$data":"AP8"})", "/$data", "bad base64"},
        {R"({"$data":"AP9="})", "/$data", "bad base64"},
        {R"({"$data":1})", "/$data", "bad data"},
        {R"({"$hex":"6 0"})", "/$hex", "bad hex"},
        {R"({"$hex":"abc"})", "/$hex", "bad hex"},
        {R"({"$int":1.5})", "/$int", "bad integer"},
        {R"({"$int":256,"$width":1})", "/$int", "out of range"},
        {R"({"$int":-129,"$width":1})", "/$int", "out of range"},
        {R"({"$int":1,"$width":3})", "/$width", "bad width"},
        {R"({"$real":1,"$width":2})", "/$width", "bad width"},
        {R"({"$real":1e39,"$width":4})", "/$real", "out of range"},
        {R"({"$real":"big"})", "/$real", "bad real"},
        {R"({"$date":"2023-02-29T00:00:00Z"})", "/$date", "bad date"},
        {R"({"$date":"2023-01-01T00:00:00"})", "/$date", "bad date"},
        {R"({"$date":"0001-01-01T00:00:00+01:00"})", "/$date", "bad date"},
        {R"({"k":18446744073709551615})", "/k", "out of range"},
        {R"({"k":1e400})", "/k", ""},
        {R"({"a/b":{"x":1,"x":2}})", "/a~1b/x", "duplicate key"},
        {"{\"s\":\"\xC3\x28\"}", "/s", "UTF-8"},
        {R"({"a":[1,2)", "/a", "syntax error"},
        {nestedText(json::kMaxDepth + 1), "", "nesting deeper than 64"},
    };
    for (const auto &c : cases) {
        json::Error error;
        EXPECT_FALSE(json::decode(c.text, &error)) << c.text;
        // Only the start of the pointer is compared, so a syntax error may point deeper than /a,
        // and an empty expected pointer matches any place.
        EXPECT_EQ(error.pointer.substr(0, std::strlen(c.pointer)), c.pointer) << c.text << ": " << error.message();
        // The reason is searched for as a part of the message; an empty one, as for 1e400, accepts
        // any wording.
        EXPECT_NE(error.reason.find(c.reason), std::string::npos) << c.text << ": " << error.message();
    }
    // The limit itself is allowed; only the level after it is refused.
    EXPECT_TRUE(json::decode(nestedText(json::kMaxDepth)));
}

TEST(Json, WritesRefuseWhatHasNoForm) {
    // The two finite dates lie just outside the writable years 0001 to 9999: one second before the
    // first and the first second after the last.
    const Value cases[] = {
        Value(ErrorValue{"d", 1, nullptr}), Value(Date{std::numeric_limits<double>::quiet_NaN()}),
        Value(Date{-63113904001.0}),        Value(Date{252423993600.0}), // 10000-01-01
        Value(std::string("\xC3\x28")),     nested(json::kMaxDepth + 1),
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string error;
        EXPECT_FALSE(json::encode(cases[i], &error)) << cases[i].description();
        EXPECT_FALSE(error.empty());
    }
    // A tag counts as one level: data at the deepest level would not read back.
    Value deepData = Value(Data{1});
    // This puts 64 arrays around the data, and its tag object would be level 65.
    for (size_t i = 0; i < json::kMaxDepth; ++i) {
        deepData = Array{deepData};
    }
    EXPECT_FALSE(json::encode(deepData));
}

TEST(Json, FilesAreReadOnlyWhenRegularAndSmall) {
    platform::testing::TempStateRoot root;
    const std::string dir = root.path();
    auto write = [&](const std::string &name, const std::string &text) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the path is handed to readFile.
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    };
    EXPECT_EQ(json::readFile(dir + "/missing.json").status, json::FileStatus::Missing);

    auto good = json::readFile(write("good.json", R"({"a":{"$data":"AQ=="}})"));
    ASSERT_EQ(good.status, json::FileStatus::Ok);
    EXPECT_EQ(*good.value, Value(Dictionary{{"a", Value(Data{1})}}));

    auto bad = json::readFile(write("bad.json", R"({"a":{"$data":"A"}})"));
    EXPECT_EQ(bad.status, json::FileStatus::Invalid);
    // The message joins the path, the pointer within the document and the reason, in that order.
    EXPECT_EQ(bad.error.message(), dir + "/bad.json: /a/$data: bad base64");

    const std::string fifo = dir + "/fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a reader that simply opened and waited would hang this test.
    auto fromFifo = json::readFile(fifo);
    EXPECT_EQ(fromFifo.status, json::FileStatus::Invalid);
    EXPECT_NE(fromFifo.error.reason.find("not a regular file"), std::string::npos);
    EXPECT_NE(json::readFile(dir).error.reason.find("not a regular file"), std::string::npos);

    const std::string big = write("big.json", "[]");
    // Growing the file with truncate reaches one byte over the limit without writing that much
    // data.
    ASSERT_EQ(::truncate(big.c_str(), json::kMaxFileSize + 1), 0);
    EXPECT_NE(json::readFile(big).error.reason.find("more than"), std::string::npos);
}

TEST(Base64, IsStrict) {
    // Unused low bits must be zero: in AR== the R is 010001, and its last four bits belong to no
    // byte. The bytes FB FF BF give +/+/, which covers both symbols of the standard alphabet; the
    // - and _ of the URL alphabet are refused.
    const struct {
        const char *text;
        std::optional<Data> bytes;
    } cases[] = {
        {"", Data{}},
        {"AQ==", Data{1}},
        {"AQI=", Data{1, 2}},
        {"AQID", Data{1, 2, 3}},
        {"+/+/", Data{0xFB, 0xFF, 0xBF}},
        {"AQ=", std::nullopt},
        {"AQ", std::nullopt},
        {"AR==", std::nullopt}, // bits in the padding
        {"A===", std::nullopt},
        {"AQ==AQ==", std::nullopt},
        {"AQ\n==", std::nullopt},
        {"A-_=", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json::base64Decode(c.text), c.bytes) << c.text;
        // Since one byte string has just one accepted text, encoding must give back exactly the
        // text that was decoded.
        if (c.bytes) {
            EXPECT_EQ(json::base64Encode(*c.bytes), c.text);
        }
    }
}

TEST(Json, RepresentableMeansPlainJson) {
    // A value counts only if everything inside it does: one date in an array, or one key that is
    // not UTF-8, rules out the whole container.
    const struct {
        Value value;
        bool representable;
    } cases[] = {
        {Value(Dictionary{{"a", Value(Array{Value(1), Value(1.5), Value(), Value(true), Value("s")})}}), true},
        {Value(Dictionary{{"a", Value(Data{1})}}), false},
        {Value(Array{Value(Date{0})}), false},
        {Value(std::numeric_limits<double>::infinity()), false},
        {Value(Dictionary{{"\xFF", Value(1)}}), false},
        {Value(ErrorValue{"d", 1, nullptr}), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json::isJSONRepresentable(c.value), c.representable) << c.value.description();
    }
}
