/*
 * Checks that the bus codec turns platform values, errors, replies and device records into sdbus
 * variants and back without loss. Most tests encode a value, decode the result and compare it with
 * the input; the rest hand-build bus data to see how unexpected input is treated. Two outcomes are
 * kept apart throughout: data with no counterpart on the other side is silently left out, while
 * excessive nesting or too many list elements make the call fail. Generic decoders report failure
 * through an error string passed by reference, so the tests check that string as well as the
 * result.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/client/GVBusCodec.h"

namespace {

using namespace platform;
using namespace platform::client;

// A dictionary nested `levels` deep, counting the outermost one.
Dictionary nested(unsigned levels) {
    // The innermost dictionary is already level one, so the loop starts at 1: nested(3) gives
    // {"d": {"d": {"leaf": 1}}}. Passing 0 gives the same result as 1.
    Dictionary inner{{"leaf", Value(1)}};
    for (unsigned i = 1; i < levels; ++i) {
        inner = Dictionary{{"d", Value(std::move(inner))}};
    }
    return inner;
}

// Builds the bus form of nested() with the same keys and leaf, so that decoding busNested(n) can
// be compared directly with nested(n). Change the two together.
BusDictionary busNested(unsigned levels) {
    BusDictionary inner{{"leaf", sdbus::Variant(int32_t{1})}};
    for (unsigned i = 1; i < levels; ++i) {
        inner = BusDictionary{{"d", sdbus::Variant(inner)}};
    }
    return inner;
}

TEST(BusCodec, EveryNumberKindDecodes) {
    struct Case {
        // The D-Bus signature of the variant, printed when a case fails.
        const char *name;
        sdbus::Variant variant;
        Value expected;
    };
    // Integer cases sit at or near the edge of their type, where a wrong width or sign would show:
    // 4000000000 does not fit in a signed 32-bit integer, and 65535 read as signed 16-bit would be
    // -1.
    const Case cases[] = {
        {"b", sdbus::Variant(true), Value(true)},
        {"y", sdbus::Variant(uint8_t{255}), Value(255)},
        {"n", sdbus::Variant(int16_t{-32768}), Value(-32768)},
        {"q", sdbus::Variant(uint16_t{65535}), Value(65535)},
        {"i", sdbus::Variant(int32_t{-70}), Value(-70)},
        {"u", sdbus::Variant(uint32_t{4000000000u}), Value(static_cast<int64_t>(4000000000u))},
        {"x", sdbus::Variant(std::numeric_limits<int64_t>::min()), Value(std::numeric_limits<int64_t>::min())},
        // t keeps its bits.
        {"t", sdbus::Variant(std::numeric_limits<uint64_t>::max()), Value(int64_t{-1})},
        {"d", sdbus::Variant(-2.5), Value(-2.5)},
        {"s", sdbus::Variant(std::string("héllo")), Value("héllo")},
        {"ay", sdbus::Variant(std::vector<uint8_t>{0, 1, 255}), Value(Data{0, 1, 255})},
        {"av", sdbus::Variant(BusArray{sdbus::Variant(int32_t{1}), sdbus::Variant(std::string("x"))}),
         Value(Array{Value(1), Value("x")})},
        {"a{sv}", sdbus::Variant(BusDictionary{{"k", sdbus::Variant(false)}}), Value(Dictionary{{"k", Value(false)}})},
    };
    for (const Case &c : cases) {
        std::string error;
        auto value = decodeValue(c.variant, error);
        ASSERT_TRUE(value) << c.name << " " << error;
        EXPECT_EQ(*value, c.expected) << c.name;
        // Kind is checked separately, so the test does not rely on equality alone to tell, say, a
        // boolean from a number.
        EXPECT_EQ(value->kind(), c.expected.kind()) << c.name;
    }
}

// An entry whose type has no Value counterpart is dropped on its own; its neighbours still decode
// and the call succeeds.
TEST(BusCodec, OtherSignaturesReadAbsentWithoutAnError) {
    const BusDictionary in{
        {"path", sdbus::Variant(sdbus::ObjectPath("/a/b"))},
        {"signature", sdbus::Variant(sdbus::Signature("ai"))},
        {"ints", sdbus::Variant(std::vector<int32_t>{1, 2})},
        {"pair", sdbus::Variant(sdbus::Struct<int32_t, int32_t>{1, 2})},
        {"kept", sdbus::Variant(int32_t{4})},
    };
    std::string error;
    auto out = decodeDictionary(in, error);
    ASSERT_TRUE(out) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(*out, (Dictionary{{"kept", Value(4)}}));

    // In an array a dropped element closes the gap, so 2.0 moves from index 1 to index 0.
    // Positions are therefore not preserved.
    auto array = decodeArray(BusArray{sdbus::Variant(sdbus::ObjectPath("/x")), sdbus::Variant(2.0)}, error);
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, Array{Value(2.0)});
}

TEST(BusCodec, NestingPastTheLimitIsRefusedBothWays) {
    // The limit is inclusive: kMaxNesting levels pass and one more fails, in both directions.
    for (unsigned levels : {1u, kMaxNesting, kMaxNesting + 1, kMaxNesting + 10}) {
        const bool fits = levels <= kMaxNesting;
        std::string error;
        auto decoded = decodeDictionary(busNested(levels), error);
        EXPECT_EQ(decoded.has_value(), fits) << levels;
        EXPECT_EQ(error.empty(), fits) << levels;
        if (fits) {
            EXPECT_EQ(*decoded, nested(levels));
        } else {
            // The number is spelled out here, so this text has to change along with the codec's
            // message.
            EXPECT_EQ(error, "nesting deeper than 32 levels");
        }
        auto encoded = encodeDictionary(nested(levels), error);
        EXPECT_EQ(encoded.has_value(), fits) << levels;
        EXPECT_EQ(error.empty(), fits) << levels;
    }
    // Arrays and errors count as levels too.
    Value deep = Value(1);
    // Alternates errors and arrays, starting with an error. With a limit of 32 this makes 33
    // wrappers, 17 errors and 16 arrays, so neither kind exceeds the limit alone if each wrapper
    // counts once.
    for (unsigned i = 0; i < kMaxNesting + 1; ++i) {
        deep = (i % 2) ? Value(Array{deep})
                       : Value(ErrorValue{"d", 1, std::make_shared<const Dictionary>(Dictionary{{"e", deep}})});
    }
    std::string error;
    EXPECT_FALSE(encodeValue(deep, error));
    EXPECT_FALSE(error.empty());
}

TEST(BusCodec, ValuesRoundTripAndThoseWithoutABusFormAreLeftOut) {
    // D-Bus strings must be valid UTF-8 without NUL bytes, which rules out two of the values and
    // the last key. The explicit length 3 is needed because a plain C string would end at the
    // embedded NUL.
    const Dictionary in{
        {"bool", Value(true)},
        {"int", Value(int64_t{-5})},
        {"double", Value(0.125)},
        {"string", Value("text")},
        {"data", Value(Data{9, 8})},
        {"array", Value(Array{Value(1), Value(Array{}), Value(Dictionary{})})},
        {"error", Value(ErrorValue{"dom", 3, std::make_shared<const Dictionary>(Dictionary{{"k", Value("v")}})})},
        {"null", Value()},
        {"date", Value(Date{12.0})},
        {"badUtf8", Value(std::string("\xff\xfe"))},
        {"nul", Value(std::string("a\0b", 3))},
        {std::string("\xc3\x28"), Value(1)}, // a key that is not UTF-8
    };
    std::string error;
    auto bus = encodeDictionary(in, error);
    ASSERT_TRUE(bus) << error;
    auto out = decodeDictionary(*bus, error);
    ASSERT_TRUE(out) << error;
    // Starting from the full input and erasing just the entries expected to vanish means that
    // losing anything else also fails the test.
    Dictionary expected = in;
    for (const char *dropped : {"null", "date", "badUtf8", "nul"}) {
        expected.erase(dropped);
    }
    expected.erase(std::string("\xc3\x28"));
    EXPECT_EQ(*out, expected);
}

TEST(BusCodec, ErrorsAndReplies) {
    const ErrorValue error{
        "com.quenta.Gavrin.ErrorDomain", 100,
        std::make_shared<const Dictionary>(Dictionary{{kLocalizedDescriptionKey, Value("got invalid role.")},
                                                      {"nested", Value(Dictionary{{"n", Value(2)}})}})};
    std::string failure;
    auto back = decodeError(encodeError(error), failure);
    ASSERT_TRUE(back) << failure;
    EXPECT_EQ(*back, error);

    // User info too deep to encode keeps the description.
    const ErrorValue deep{"d", 5,
                          std::make_shared<const Dictionary>(Dictionary{{kLocalizedDescriptionKey, Value("why")},
                                                                        {"deep", Value(nested(kMaxNesting + 2))}})};
    // Encoding an error still yields a usable result here: the domain and code travel, and the
    // user info shrinks to the description instead of the whole error being lost.
    auto shallow = decodeError(encodeError(deep), failure);
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->code, 5);
    EXPECT_EQ(*shallow->userInfo, (Dictionary{{kLocalizedDescriptionKey, Value("why")}}));

    // A reply carries its optional error as a list: empty for none, one element for an error.
    auto [ok, none] = encodeReply(true, std::nullopt);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(none.empty());
    auto [failed, one] = encodeReply(false, error);
    ASSERT_EQ(one.size(), 1u);
    const auto decoded = decodeReply(failed, one);
    EXPECT_FALSE(decoded.first);
    EXPECT_EQ(decoded.second, error);

    // Two errors make the reply malformed. The success flag passed in is true, yet the result is
    // false with an error from the codec's own domain.
    const auto two = decodeReply(true, BusErrors{one[0], one[0]});
    EXPECT_FALSE(two.first);
    ASSERT_TRUE(two.second);
    EXPECT_EQ(two.second->domain, kCodecErrorDomain);
    EXPECT_EQ(decodeReply(true, {}), (std::pair<bool, std::optional<ErrorValue>>{true, std::nullopt}));
}

TEST(BusCodec, RecordsRoundTripAndKeysOfAnotherSignatureReadAbsent) {
    const GVRemoteDevice device{Data{1, 2, 3, 4, 5, 6, 7, 8}, Data{6, 5, 4, 3, 2, 1}, GVDeviceTypeCompanion,
                                Data(16, 0xab)};
    EXPECT_EQ(decodeRemoteDevice(encodeRemoteDevice(device)), device);
    // Record decoding does not fail on a mistyped field. The string address reads as absent and
    // the int32 device type as 0, while the well-formed btAdvAddress is still kept.
    const GVRemoteDevice wrong =
        decodeRemoteDevice(BusDictionary{{"lumoMACAddress", sdbus::Variant(std::string("x"))},
                                         {"deviceType", sdbus::Variant(int32_t{3})},
                                         {"btAdvAddress", sdbus::Variant(std::vector<uint8_t>{1})}});
    EXPECT_FALSE(wrong.lumoMACAddress);
    EXPECT_EQ(wrong.deviceType, 0);
    EXPECT_EQ(wrong.btAdvAddress, Data{1});

    // Unlike decodeArray, an element that is not a dictionary becomes a default record, so the
    // count and positions stay the same.
    const auto devices =
        decodeRemoteDevices(BusArray{sdbus::Variant(encodeRemoteDevice(device)), sdbus::Variant(int32_t{7})});
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], device);
    EXPECT_EQ(devices[1], GVRemoteDevice{});

    const GVLumoSolution solution(1, 0x0102030405060708ull, 12.5, true, 13.5, 3.25, 0.05, true, true, -20.5, 5.5, 2.0,
                                  3.0, 0.9, true, -71.5, 3);
    EXPECT_EQ(decodeSolution(encodeSolution(solution)), solution);

    // Each field has a different value, so swapping two of them would show. The first has its top
    // bit set and must survive as unsigned.
    const GVChipInfo chip(0xfedcba9876543210ull, 0x1234, 0x5678, 0x9abcdef0u, 1, 2, 3);
    EXPECT_EQ(decodeChipInfo(encodeChipInfo(chip)), chip);

    GVHelloResponse hello;
    // The length 8 keeps the two trailing NULs, which must survive the trip; a D-Bus string could
    // not carry them, nor the 0xff byte used below.
    hello.firmwareVersion = std::string("tolvik\0\0", 8);
    hello.hsiMajor = 2;
    hello.hsiMinor = 9;
    hello.hardwareVersion = 3;
    EXPECT_EQ(decodeHelloResponse(encodeHelloResponse(hello)), hello);
    // The same response is sent without and then with the optional block, covering both its
    // absence and its presence.
    hello.additionalInfo = GVHelloResponse::AdditionalInfo{17, 1, 2, std::string("\xff target", 8), 4, 5, 6};
    EXPECT_EQ(decodeHelloResponse(encodeHelloResponse(hello)), hello);

    GVGetPowerStatsResponse stats{1, 2, 3, 4, 5, 6, 7, 8, 0xffffffffu, 10, 65535};
    EXPECT_EQ(decodePowerStats(encodePowerStats(stats)), stats);
}

// D-Bus has no null, so an optional travels as a list of zero or one records.
TEST(BusCodec, AnOptionalIsAnArrayOfAtMostOne) {
    const GVChipInfo chip(1, 2, 3, 4, 5, 6, 7);
    std::string error;
    EXPECT_EQ(decodeOptional(encodeOptional(std::optional<GVChipInfo>(chip), &encodeChipInfo), &decodeChipInfo, error),
              chip);
    EXPECT_FALSE(decodeOptional(encodeOptional(std::optional<GVChipInfo>(), &encodeChipInfo), &decodeChipInfo, error));
    EXPECT_TRUE(error.empty());
    // An empty result alone is ambiguous: no record and too many records both return nothing, and
    // only the error string tells them apart.
    EXPECT_FALSE(decodeOptional(BusRecords{encodeChipInfo(chip), encodeChipInfo(chip)}, &decodeChipInfo, error));
    EXPECT_FALSE(error.empty());
}

} // namespace
