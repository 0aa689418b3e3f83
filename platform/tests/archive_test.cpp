/*
 * Tests the keyed archive format from both sides: values go through encode and decode and must
 * come back equal, and byte strings built by hand must be refused with the right reason at the
 * right offset. An archive is a four-byte magic, an object count, the objects with members before
 * their containers, then a count of top-level keys, each with the index of its object. Bytes
 * writes that layout field by field, so the refusal cases don't depend on the encoder, which would
 * never produce them.
 */
#include "platform/archive.h"

#include <limits>

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::archive;
using platform::plugin::WLMessageRequest;
using platform::plugin::WLMessageResponse;

namespace {

// Every bit is set, so a refusal under this set comes from the bytes and not from a class being
// left out.
constexpr ClassSet kEveryClass = ClassSet::fromBits(0xFF);

// An array `depth` levels deep around one integer (the integer alone is 1 deep).
Value nested(size_t depth) {
    Value v = 7;
    // Starts at 1 because the integer is the first level: a depth of 32 wraps it in 31 arrays.
    for (size_t i = 1; i < depth; ++i) {
        v = Array{v};
    }
    return v;
}

// Equality that also holds the number widths to account.
bool sameWidths(const Value &a, const Value &b) {
    // Needed beside ==, which leaves the width out of account. Call it on values already found
    // equal: it walks b by a's sizes and keys.
    if (a.numberWidth() != b.numberWidth() || a.kind() != b.kind()) {
        return false;
    }
    if (a.isArray()) {
        for (size_t i = 0; i < a.array()->size(); ++i) {
            if (!sameWidths((*a.array())[i], (*b.array())[i])) {
                return false;
            }
        }
    }
    if (a.isDictionary()) {
        for (const auto &[key, member] : *a.dictionary()) {
            if (!sameWidths(member, *b.find(key))) {
                return false;
            }
        }
    }
    return true;
}

// Archive bytes written field by field, from the layout.
struct Bytes {
    // The magic is written first, so the object count is at offset 4 and object 0 at offset 8 in
    // every archive built here.
    Data d{'H', 'K', 'A', '1'};
    Bytes &u8(uint8_t v) {
        d.push_back(v);
        return *this;
    }
    Bytes &u32(uint32_t v) {
        // Lowest byte first: 1000, or 0x3E8, becomes E8 03 00 00.
        for (int i = 0; i < 4; ++i) {
            d.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    Bytes &u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            d.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    Bytes &text(std::string_view s) {
        // Text has its length in bytes in front and no terminator; keys and string objects share
        // this form.
        u32(static_cast<uint32_t>(s.size()));
        d.insert(d.end(), s.begin(), s.end());
        return *this;
    }
    // A tag, the width, then eight bytes of value whatever the width says: ten bytes in all.
    Bytes &integer(int64_t v) { return u8(0x04).u8(8).u64(static_cast<uint64_t>(v)); }
    Bytes &string(std::string_view s) { return u8(0x06).text(s); }
    // One top-level key "root" naming `index`.
    Bytes &root(uint32_t index) { return u32(1).text("root").u32(index); }
};

Error refusalOf(const Data &bytes, ClassSet allowed = kEveryClass) {
    Error error;
    auto decoded = decode(bytes, allowed, &error);
    // A decode that succeeds fails the test here, and the error returned is then a default one.
    EXPECT_FALSE(decoded.has_value());
    return error;
}

WLMessageRequest sampleRequest() {
    // One member has a width of 2, so the round trip can show that widths survive inside a request
    // as well.
    WLMessageRequest request("quenta.Tamsel", Dictionary{{"key", "val"}, {"n", Value(3).withNumberWidth(2)}});
    request.setDeviceEnvironment("NonUI");
    return request;
}

} // namespace

TEST(KeyedArchive, EveryKindRoundTripsWithItsWidth) {
    // Takes in the empty form of each container, the ends of the integer range, each number width
    // in use, a control character, and nesting at the very limit.
    const Value cases[] = {
        Value(),
        Value(false),
        Value(true),
        Value(-1).withNumberWidth(1),
        Value(65535).withNumberWidth(2),
        Value(-70000).withNumberWidth(4),
        Value(std::numeric_limits<long long>::min()),
        Value(static_cast<unsigned long long>(std::numeric_limits<uint64_t>::max())),
        Value(1.5).withNumberWidth(4),
        Value(-0.0),
        Value(std::numeric_limits<double>::infinity()),
        Value(""),
        Value("é ✓ \x01"),
        Value(Data{}),
        Value(Data{0x00, 0xFF, 0x10}),
        Value(Array{}),
        Value(Dictionary{}),
        Value(Array{Value(1), Value("x"), Value(Array{}), Value(Dictionary{{"", Value()}})}),
        Value(Dictionary{{"b", Value(Dictionary{{"c", Value(Data{1})}})}, {"a", Value(Array{Value(true)})}}),
        nested(kMaxDepth),
    };
    for (const Value &value : cases) {
        SCOPED_TRACE(summary(value));
        // The name of the top-level key is free: the usual root key and another one must both come
        // back.
        for (const char *key : {kRootKey, "WLArchiverKey"}) {
            auto bytes = encode(key, Object(value));
            ASSERT_TRUE(bytes);
            Error error;
            // The plain set is enough for every case above, data included; plug-in messages need a
            // wider one.
            auto decoded = decode(*bytes, kPlainClasses, &error);
            ASSERT_TRUE(decoded) << error.message();
            ASSERT_EQ(decoded->size(), 1u);
            // std::get throws if the key holds a plug-in message instead of a Value, which also
            // fails the test.
            const Value &back = std::get<Value>(decoded->at(key));
            EXPECT_EQ(back, value);
            EXPECT_TRUE(sameWidths(back, value));
        }
    }
}

TEST(KeyedArchive, PluginMessagesAndSeveralTopLevelKeysRoundTrip) {
    // Mixes requests, responses and a plain value under separate keys, with a default response
    // among them whose fields are unset.
    const TopLevel top{
        {"root", sampleRequest()},
        {"other", WLMessageResponse("quenta.Tamsel", 123, Dictionary{{"key", "val"}})},
        {"empty", WLMessageResponse()},
        {"plain", Value(Array{})},
    };
    auto bytes = encode(top);
    ASSERT_TRUE(bytes);
    auto decoded = decode(*bytes, kEveryClass);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, top);
    EXPECT_EQ(std::get<WLMessageRequest>(decoded->at("root")).deviceEnvironment(), "NonUI");
    // Checked separately, since the comparison above wouldn't notice a changed width.
    EXPECT_EQ(std::get<WLMessageRequest>(decoded->at("root")).requestDict().at("n").numberWidth(), 2);
    // An archive of nothing at all is well formed too.
    auto none = encode(TopLevel{});
    ASSERT_TRUE(none);
    // Such an archive is just the magic and two zero counts, twelve bytes.
    EXPECT_EQ(decode(*none, kEveryClass), TopLevel{});
}

TEST(KeyedArchive, EncodingIsTheLayoutMembersFirstAndKeysInByteOrder) {
    // {"b": [true], "a": "x"}: the members of "a" before those of "b", then the dictionary.
    const Data expected = Bytes{}
                              .u32(4)
                              .string("x") // 0
                              .u8(0x03)    // 1: true
                              .u8(0x08)    // 2: [1]
                              .u32(1)
                              .u32(1)
                              .u8(0x09) // 3: {"a": 0, "b": 2}
                              .u32(2)
                              .text("a")
                              .u32(0)
                              .text("b")
                              .u32(2)
                              .root(3)
                              .d;
    // Written with "b" first, while the bytes must have "a" first: the order comes from the keys
    // and not from the source.
    const Value value(Dictionary{{"b", Value(Array{Value(true)})}, {"a", Value("x")}});
    EXPECT_EQ(encode(kRootKey, value), expected);
}

TEST(KeyedArchive, TheEncoderRefusesWhatTheDecoderWouldRefuse) {
    // The limits count the whole archive. An array of 100,000 nulls is one object too many because
    // the array is an object as well, and data of 10,485,760 bytes is too large once the header
    // and the tag are added.
    const struct {
        Object object;
        const char *error;
    } cases[] = {
        {Value(Date{1}), "a date has no archive form"},
        {Value(ErrorValue{"d", 1, nullptr}), "an error value has no archive form"},
        {Value("\xC0\x80"), "a string is not UTF-8"},
        {Value(Dictionary{{"\xFF", Value()}}), "a key is not UTF-8"},
        {nested(kMaxDepth + 1), "nests deeper than 32"},
        {Value(Array(kMaxObjects, Value())), "more than 100000 objects"},
        {Value(Data(kMaxBytes)), "larger than 10485760 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        std::string error;
        EXPECT_FALSE(encode(kRootKey, c.object, &error));
        // The whole text is compared, so the wording of these messages is part of what callers can
        // rely on.
        EXPECT_EQ(error, c.error);
    }
    // One object fewer fits exactly.
    EXPECT_TRUE(encode(kRootKey, Value(Array(kMaxObjects - 1, Value()))));
}

TEST(KeyedArchive, EveryTruncationIsRefused) {
    // Holds each sort of field, so that the cuts fall inside tags, lengths, text, numbers and
    // indexes.
    const TopLevel top{{"root", sampleRequest()},
                       {"v", Value(Dictionary{{"d", Value(Data{1, 2})}, {"x", Value(1.5)}, {"l", Value(Array{})}})}};
    auto bytes = encode(top);
    ASSERT_TRUE(bytes);
    // From nothing at all up to one byte short; the full length is left out because it is the one
    // that decodes.
    for (size_t length = 0; length < bytes->size(); ++length) {
        SCOPED_TRACE(length);
        const Data prefix(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(length));
        const Error error = refusalOf(prefix);
        // Which of the two it is depends on the cut: a length or count that is still whole but
        // asks for more than is left is LengthPastEnd.
        EXPECT_TRUE(error.refusal == Refusal::Truncated || error.refusal == Refusal::LengthPastEnd) << error.message();
        // An offset past the cut would mean that the decoder had looked beyond its input.
        EXPECT_LE(error.offset, length);
    }
}

TEST(KeyedArchive, RefusalsSayWhatAndWhere) {
    // A well-formed empty archive padded to one byte over the limit; the size is refused at offset
    // 0, before the contents count.
    Data oversized = Bytes{}.u32(0).u32(0).d;
    oversized.resize(kMaxBytes + 1);
    // 8 bytes of header, 1 of object and 16 of top-level key put the surplus byte at offset 25.
    Data trailing = Bytes{}.u32(1).u8(0x01).root(0).d;
    trailing.push_back(0);
    Bytes deep;
    // An integer with 32 arrays around it is 33 deep. The integer takes 10 bytes and each array 9,
    // so the outermost array, object 32, starts at 18 + 31 * 9 = 297.
    deep.u32(kMaxDepth + 1).integer(1);
    for (uint32_t i = 1; i <= kMaxDepth; ++i) {
        deep.u8(0x08).u32(1).u32(i - 1);
    }
    deep.root(kMaxDepth);
    // [request]: the request's three fields, the request, the array.
    const Data requestInArray = Bytes{}
                                    .u32(5)
                                    .string("")
                                    .string("quenta.Tamsel")
                                    .u8(0x09)
                                    .u32(0)
                                    .u8(0x0A)
                                    .u32(3)
                                    .text("deviceEnvironment")
                                    .u32(0)
                                    .text("messageStr")
                                    .u32(1)
                                    .text("requestDict")
                                    .u32(2)
                                    .u8(0x08)
                                    .u32(1)
                                    .u32(3)
                                    .root(4)
                                    .d;
    // Leaves out data, so a data object nested in two dictionaries must be refused although the
    // rest is allowed.
    const ClassSet supported{Class::Null,       Class::Number,         Class::String,         Class::Array,
                             Class::Dictionary, Class::MessageRequest, Class::MessageResponse};
    // Each case has one fault in bytes that are otherwise well formed as far as the decoder gets,
    // so the refusal can't come from some other rule.
    const struct {
        const char *name;
        Data bytes;
        ClassSet allowed;
        Refusal refusal;
        // Points at the offending field, not at the end of what was read. A forbidden or unknown
        // class gives its tag; a bad index gives the index itself, 8 + 1 + 4 = 13 for the first
        // member of object 0; a length past the end gives the length field. Bad UTF-8 gives the
        // first bad byte: "ok" fills 13 and 14, so 15. A message with wrong fields gives its field
        // count, and an unused object its own start.
        size_t offset;
        // Object numbers in the text count from 0, while depths count from 1.
        const char *reason;
    } cases[] = {
        {"too large", oversized, kEveryClass, Refusal::TooLarge, 0, "10485761 bytes, more than 10485760"},
        {"bad magic", Data{'H', 'K', 'A', '2', 0, 0, 0, 0, 0, 0, 0, 0}, kEveryClass, Refusal::BadMagic, 0,
         "not a keyed archive"},
        {"trailing byte", trailing, kEveryClass, Refusal::TrailingBytes, 25, "1 bytes after the top-level keys"},
        {"unknown tag", Bytes{}.u32(1).u8(0x00).root(0).d, kEveryClass, Refusal::UnknownTag, 8,
         "object 0 has the unknown tag 0x00"},
        {"unknown high tag", Bytes{}.u32(1).u8(0x7F).root(0).d, kEveryClass, Refusal::UnknownTag, 8,
         "object 0 has the unknown tag 0x7f"},
        {"data at depth 3", *encode(kRootKey, Value(Dictionary{{"a", Value(Dictionary{{"b", Value(Data{})}})}})),
         supported, Refusal::ClassNotAllowed, 8, "object 0 is a data, which is not allowed"},
        {"request where only plain kinds go", requestInArray, kPlainClasses, Refusal::ClassNotAllowed, 36,
         "object 3 is a WLMessageRequest, which is not allowed"},
        {"request inside an array", requestInArray, kEveryClass, Refusal::PluginClassInContainer, 108,
         "object 3 is a plug-in message inside a container"},
        {"forward index", Bytes{}.u32(2).u8(0x08).u32(1).u32(1).u8(0x01).root(0).d, kEveryClass, Refusal::ForwardIndex,
         13, "object 0 names object 1, which is not earlier"},
        {"index naming itself", Bytes{}.u32(1).u8(0x08).u32(1).u32(0).root(0).d, kEveryClass, Refusal::ForwardIndex, 13,
         "object 0 names object 0, which is not earlier"},
        {"index out of range", Bytes{}.u32(2).u8(0x01).u8(0x08).u32(1).u32(9).root(1).d, kEveryClass,
         Refusal::IndexOutOfRange, 14, "index 9, but only 2 objects"},
        {"top-level index out of range", Bytes{}.u32(1).u8(0x01).root(1).d, kEveryClass, Refusal::IndexOutOfRange, 21,
         "index 1, but only 1 objects"},
        {"reused index", Bytes{}.u32(3).u8(0x01).u8(0x08).u32(1).u32(0).u8(0x08).u32(1).u32(0).root(2).d, kEveryClass,
         Refusal::IndexReused, 23, "object 0 is named a second time"},
        {"top-level key naming a member",
         Bytes{}.u32(2).u8(0x01).u8(0x08).u32(1).u32(0).u32(2).text("a").u32(0).text("b").u32(1).d, kEveryClass,
         Refusal::IndexReused, 27, "object 0 is named a second time"},
        {"unused index", Bytes{}.u32(2).u8(0x01).u8(0x01).root(1).d, kEveryClass, Refusal::IndexUnused, 8,
         "object 0 is named by nothing"},
        {"depth 33", deep.d, kEveryClass, Refusal::TooDeep, 297, "object 32 nests 33 deep, more than 32"},
        {"100,001 objects", Bytes{}.u32(kMaxObjects + 1).d, kEveryClass, Refusal::TooManyObjects, 8,
         "100001 objects, more than 100000"},
        {"more objects than bytes", Bytes{}.u32(5).u8(0x01).d, kEveryClass, Refusal::LengthPastEnd, 8,
         "5 objects in 1 bytes"},
        {"string length past the end", Bytes{}.u32(1).u8(0x06).u32(1000).u8('a').d, kEveryClass, Refusal::LengthPastEnd,
         9, "a string 1000 past the end (1 bytes left)"},
        {"array count past the end", Bytes{}.u32(1).u8(0x08).u32(2).u32(0).d, kEveryClass, Refusal::LengthPastEnd, 9,
         "an array count 2 past the end (4 bytes left)"},
        {"duplicate key", Bytes{}.u32(3).u8(0x01).u8(0x01).u8(0x09).u32(2).text("a").u32(0).text("a").u32(1).root(2).d,
         kEveryClass, Refusal::DuplicateKey, 24, "a key appears twice"},
        {"keys out of order",
         Bytes{}.u32(3).u8(0x01).u8(0x01).u8(0x09).u32(2).text("b").u32(0).text("a").u32(1).root(2).d, kEveryClass,
         Refusal::KeysOutOfOrder, 24, "keys are not in byte order"},
        {"duplicate top-level key", Bytes{}.u32(2).u8(0x01).u8(0x01).u32(2).text("a").u32(0).text("a").u32(1).d,
         kEveryClass, Refusal::DuplicateKey, 23, "a key appears twice"},
        {"string not UTF-8", Bytes{}.u32(1).string("ok\xC0\x80").root(0).d, kEveryClass, Refusal::BadUTF8, 15,
         "a string is not UTF-8"},
        {"surrogate in a key", Bytes{}.u32(2).u8(0x01).u8(0x09).u32(1).text("\xED\xA0\x80").u32(0).root(1).d,
         kEveryClass, Refusal::BadUTF8, 18, "a dictionary key is not UTF-8"},
        {"integer width 3", Bytes{}.u32(1).u8(0x04).u8(3).u64(0).root(0).d, kEveryClass, Refusal::BadWidth, 9,
         "a number 3 bytes wide"},
        {"double width 2", Bytes{}.u32(1).u8(0x05).u8(2).u64(0).root(0).d, kEveryClass, Refusal::BadWidth, 9,
         "a number 2 bytes wide"},
        {"request without its environment",
         Bytes{}
             .u32(3)
             .string("n")
             .u8(0x09)
             .u32(0)
             .u8(0x0A)
             .u32(2)
             .text("messageStr")
             .u32(0)
             .text("requestDict")
             .u32(1)
             .root(2)
             .d,
         kEveryClass, Refusal::BadField, 20, "object 2 is a WLMessageRequest without its fields"},
        {"response with a text status",
         Bytes{}
             .u32(4)
             .string("n")
             .u8(0x09)
             .u32(0)
             .string("123")
             .u8(0x0B)
             .u32(3)
             .text("name")
             .u32(0)
             .text("responseDict")
             .u32(1)
             .text("statusCode")
             .u32(2)
             .root(3)
             .d,
         kEveryClass, Refusal::BadField, 28, "object 3 is a WLMessageResponse without its fields"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Error error = refusalOf(c.bytes, c.allowed);
        // Compared apart from reason and offset, so that a failure shows which of the three went
        // wrong.
        EXPECT_EQ(error.refusal, c.refusal);
        EXPECT_EQ(error.reason, c.reason);
        EXPECT_EQ(error.offset, c.offset);
    }
}

TEST(KeyedArchive, LimitsAreInclusive) {
    // Exactly 32 deep and exactly 100,000 objects decode.
    auto deep = encode(kRootKey, nested(kMaxDepth));
    // Stops the test here, since the next line would dereference an empty optional.
    ASSERT_TRUE(deep);
    EXPECT_TRUE(decode(*deep, kPlainClasses));
    // 99,999 nulls and the array around them make 100,000 objects. With the refusals of 100,001
    // objects and depth 33 above, this pins both limits from either side.
    auto many = encode(kRootKey, Value(Array(kMaxObjects - 1, Value())));
    ASSERT_TRUE(many);
    EXPECT_TRUE(decode(*many, kPlainClasses));
}
