/*
 * Checks a printf-like formatter that knows its arguments' types, so a conversion that does not
 * fit its argument still has a defined result. Each table row formats while the table is built,
 * and the loop then compares the strings. Objects printed with %@ supply their own text through
 * description(), and errors add their domain, code and user info.
 */
#include "platform/format.h"
#include "platform/value.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

// Having a description() method is enough for %@; no base class is needed.
struct Described {
    std::string description() const { return "<Described 7>"; }
};

// The value 200 does not fit a signed byte, so it would print as -56 if the underlying type were
// ignored.
enum class Small : uint8_t { A = 200 };

TEST(Format, ConversionsKeepTheirPrintfMeaning) {
    // The length modifier cuts the value down: 70000 with %hu is 70000 - 65536 = 4464, and 257
    // with %hhu is 1. A negative int8_t is widened with its sign before %x, which gives eight f
    // digits.
    struct Case {
        std::string got;
        std::string want;
    };
    // Mismatched arguments are harmless: a missing one prints nothing, a surplus one is ignored,
    // and a lone % at the end is printed as it stands. With %*d the first argument is the width.
    // 2.25 lies exactly between 2.2 and 2.3 and rounds to the even digit.
    const Case cases[] = {
        {platform::format("%d", 42), "42"},
        {platform::format("%d", -7), "-7"},
        {platform::format("%u", 4000000000u), "4000000000"},
        {platform::format("%u", -1), "4294967295"},
        {platform::format("%hu", 70000), "4464"},
        {platform::format("%hhu", 257), "1"},
        {platform::format("0x%x", 0xBEEFu), "0xbeef"},
        {platform::format("0x%x", int8_t{-1}), "0xffffffff"},
        {platform::format("%02X", uint8_t{0xA}), "0A"},
        {platform::format("%llx", 0x1234567890abcdefULL), "1234567890abcdef"},
        {platform::format("%lld", int64_t{-9000000000}), "-9000000000"},
        {platform::format("%zu", size_t{12}), "12"},
        {platform::format("%.3f", 3.14159), "3.142"},
        {platform::format("%.9f", 0.5), "0.500000000"},
        {platform::format("%f", 2), "2.000000"},
        {platform::format("%5.1f|", 2.25), "  2.2|"},
        {platform::format("%-4d|", 3), "3   |"},
        {platform::format("%s and %s", "a", std::string("b")), "a and b"},
        {platform::format("%s", static_cast<const char *>(nullptr)), "(null)"},
        {platform::format("%@", Described{}), "<Described 7>"},
        {platform::format("%@", std::string("text")), "text"},
        {platform::format("%c", 'Z'), "Z"},
        {platform::format("%d", true), "1"},
        {platform::format("%d", Small::A), "200"},
        {platform::format("100%%"), "100%"},
        {platform::format("%d %d", 1), "1 "},
        {platform::format("%d", 1, 2), "1"},
        {platform::format("%*d", 4, 5), "   5"},
        {platform::format("tail %"), "tail %"},
        {platform::format("%s", 12), "12"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

// An integer conversion of a double truncates toward zero; outside the 64-bit range it
// saturates and NaN gives 0, instead of an undefined cast.
TEST(Format, IntegerConversionsOfDoublesStayDefined) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string got;
        std::string want;
    };
    // 9223372036854775808.0 is 2^63, one more than the largest signed 64-bit value, so it
    // saturates like 1e300. The hexadecimal form uses the same signed limit and gives
    // 7fffffffffffffff, not sixteen f digits. Floating-point conversions keep infinity and NaN as
    // text.
    const Case cases[] = {
        {platform::format("%d", 2.7), "2"},
        {platform::format("%d", -2.7), "-2"},
        {platform::format("%lld", 1e300), "9223372036854775807"},
        {platform::format("%lld", -1e300), "-9223372036854775808"},
        {platform::format("%lld", 9223372036854775808.0), "9223372036854775807"},
        {platform::format("%lld", kInf), "9223372036854775807"},
        {platform::format("%lld", -kInf), "-9223372036854775808"},
        {platform::format("%d", kNaN), "0"},
        {platform::format("%llx", 1e300), "7fffffffffffffff"},
        {platform::format("%.1f %.1f", kInf, -kInf), "inf -inf"},
        {platform::format("%f", kNaN), "nan"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Format, DescriptionOfSharedPointer) {
    auto p = std::make_shared<Described>();
    std::shared_ptr<Described> none;
    // A shared pointer prints the object it points to, and an empty one prints (null) without a
    // call to description().
    EXPECT_EQ(platform::format("%@ %@", p, none), "<Described 7> (null)");
}

TEST(Format, AnErrorPrintsItsLocalizedDescription) {
    using platform::Dictionary;
    using platform::ErrorValue;
    using platform::Value;
    const ErrorValue described{"com.example", 100,
                               std::make_shared<const Dictionary>(Dictionary{
                                   {platform::kLocalizedDescriptionKey, Value("got invalid role.")}, {"n", Value(3)}})};
    // Without user info both the quoted text and the UserInfo part are left out.
    const ErrorValue bare{"com.example", -2, nullptr};
    // The description is a number here, so it is not used as the quoted text but still appears
    // among the user info.
    const ErrorValue notText{
        "d", 1, std::make_shared<const Dictionary>(Dictionary{{platform::kLocalizedDescriptionKey, Value(1)}})};
    EXPECT_EQ(platform::format("%@", described),
              "Error Domain=com.example Code=100 \"got invalid role.\" UserInfo={LocalizedDescription = got invalid "
              "role.; n = 3}");
    // An error wrapped in a Value prints as an error too.
    EXPECT_EQ(platform::format("%@", Value(bare)), "Error Domain=com.example Code=-2");
    EXPECT_EQ(platform::format("%@", notText), "Error Domain=d Code=1 UserInfo={LocalizedDescription = 1}");
}

} // namespace
