/*
 * Checks the filling of "%@" and "%N$@" placeholders, first by the finished text and then by the
 * pieces the parser yields. Text that forms neither placeholder nor "%%" must come through
 * unchanged.
 */
#include "platform/placeholders.h"

#include <gtest/gtest.h>

namespace {

TEST(Placeholders, FillTextArgumentsAndLeaveTheRestAsWritten) {
    const struct {
        const char *format;
        std::vector<std::string> arguments;
        const char *expected;
    } cases[] = {
        {"%@°", {"315"}, "315°"},
        {"%@ %@ %@", {"a", "b", "c"}, "a b c"},
        {"%2$@ %1$@", {"a", "b"}, "b a"},
        {"%1$@%1$@", {"x"}, "xx"},
        {"%@ %@", {"only"}, "only "}, // a missing argument is empty
        {"%@", {"a", "b", "c"}, "a"}, // extras are dropped
        {"100%%", {}, "100%"},
        {"%d %s %", {"a"}, "%d %s %"},           // other conversions stay as written
        {"%0$@ %$@ %1$", {"a"}, "%0$@ %$@ %1$"}, // not placeholders
        {"%99999999999999999999999$@", {"a"}, ""},
        {"%3$@", {"a"}, ""},
        {"", {"a"}, ""},
        {"%@%", {"a"}, "a%"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(platform::fillPlaceholders(c.format, c.arguments), c.expected) << c.format;
    }
}

TEST(Placeholders, SequentialSlotsCountOnlyThemselves) {
    const auto pieces = platform::parsePlaceholders("%2$@-%@-%@");
    // The pieces alternate: argument, "-", argument, "-", argument. Arguments are indexed from
    // zero, so "%2$@" gives 1. It does not advance the running count, so the two plain "%@" still
    // take 0 and 1.
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0].argument, 1u);
    EXPECT_EQ(pieces[1].literal, "-");
    EXPECT_EQ(pieces[2].argument, 0u);
    EXPECT_EQ(pieces[4].argument, 1u);
}

} // namespace
