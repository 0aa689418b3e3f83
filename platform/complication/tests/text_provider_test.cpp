/*
 * Tests how text providers resolve: which tint each run gets, how placeholders choose their
 * arguments, and that the short form stays apart from the resolved text. Providers are built
 * through the public factories and checked through runs(), text() and the plain getters.
 */
#include "platform/complication/text_provider.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::complication;
using platform::ui::Color;

const Color kOrange = Color::fromRGB255(255, 85, 10);
const Color kRed = Color::fromRGB255(237, 38, 24);
const Color kGrey = Color::fromRGB255(128, 128, 128);

TEST(TextProvider, AFormatResolvesToTheRunsOfItsArgumentsWithTheirTints) {
    // The heading and bearing get tints and the direction gets none, so one format shows both own
    // and inherited tints.
    auto heading = JVQSimpleTextProvider::textProviderWithText("315°");
    heading->setTintColor(kOrange);
    auto direction = JVQSimpleTextProvider::textProviderWithText("NW");
    auto bearing = JVQSimpleTextProvider::textProviderWithText("0°");
    bearing->setTintColor(kRed);
    auto combined = JVQTextProvider::textProviderWithFormat("%@ %@ %@", {heading, direction, bearing});
    EXPECT_EQ(combined->text(), "315° NW 0°");
    // The spaces of the format are runs of their own, giving five runs for three arguments. With
    // no tint on the format, they and "NW" have none.
    EXPECT_EQ(combined->runs(),
              (std::vector<TextRun>{
                  {"315°", kOrange}, {" ", std::nullopt}, {"NW", std::nullopt}, {" ", std::nullopt}, {"0°", kRed}}));
    // A tint on the format reaches what has none of its own.
    combined->setTintColor(kGrey);
    // Runs are resolved anew at each call, so the tint set after the first check shows now. Index
    // 1 is a space and 2 is "NW"; index 0 keeps its own orange.
    EXPECT_EQ(combined->runs()[1].tint, kGrey);
    EXPECT_EQ(combined->runs()[2].tint, kGrey);
    EXPECT_EQ(combined->runs()[0].tint, kOrange);
}

TEST(TextProvider, PlaceholdersFollowTheFormatsRules) {
    auto a = JVQSimpleTextProvider::textProviderWithText("a");
    auto b = JVQSimpleTextProvider::textProviderWithText("b");
    // The cases cover arguments chosen by position, too few and too many arguments, an escaped
    // percent sign, a null argument, and "%d", which is no placeholder and stays as written.
    const struct {
        const char *format;
        JVQTextProvider::Arguments arguments;
        const char *expected;
    } cases[] = {
        {"%2$@-%1$@", {a, b}, "b-a"}, {"%@ %@", {a}, "a "},          {"%@", {a, b}, "a"},
        {"100%%", {}, "100%"},        {"%@|%@", {nullptr, b}, "|b"}, {"%d", {a}, "%d"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(JVQTextProvider::textProviderWithFormat(c.format, c.arguments)->text(), c.expected) << c.format;
    }
    // A format as the argument of another format checks that resolving goes down more than one
    // level.
    auto nested =
        JVQTextProvider::textProviderWithFormat("[%@]", {JVQTextProvider::textProviderWithFormat("%@%@", {a, b})});
    EXPECT_EQ(nested->text(), "[ab]");
}

TEST(TextProvider, ASimpleTextKeepsItsShortForm) {
    auto plain = JVQSimpleTextProvider::textProviderWithText("315° NW");
    // Without a short form the optional is empty, which differs from holding an empty string.
    EXPECT_FALSE(plain->shortText());
    auto both = JVQSimpleTextProvider::textProviderWithText("315° NW", "315°");
    EXPECT_EQ(both->simpleText(), "315° NW");
    EXPECT_EQ(both->shortText(), "315°");
    // The short form must not replace the full text when the provider is resolved.
    EXPECT_EQ(both->text(), "315° NW");
    // An empty text gives no run at all, not one run with an empty string.
    EXPECT_TRUE(JVQSimpleTextProvider::textProviderWithText("")->runs().empty());
}

} // namespace
