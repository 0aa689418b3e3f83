/*
 * Checks the locale functions and the number formatter against real ICU data, mostly through
 * tables of inputs and expected texts. The environment and the current locale are shared by the
 * whole process, so each test that changes them puts them back: variables through a scoped guard,
 * the current locale by setting it to empty.
 */
#include "platform/locale.h"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/notifications.h"

namespace {

using namespace platform::locale;

// Sets an environment variable for one test.
class ScopedEnv {
public:
    // A null value unsets the variable. The name is kept as a pointer and used again in the
    // destructor, so it must outlive the object, as the literals here do.
    ScopedEnv(const char *name, const char *value) : fName(name) {
        if (const char *old = std::getenv(name)) {
            fOld = old;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { fOld ? ::setenv(fName, fOld->c_str(), 1) : ::unsetenv(fName); }

private:
    const char *fName;
    // No value means the variable was unset before, which is restored differently from one that
    // was set but empty.
    std::optional<std::string> fOld;
};

TEST(Locale, TheCurrentOneComesFromTheEnvironmentUnlessSet) {
    const struct {
        const char *lcAll;
        const char *lang;
        const char *expected;
    } cases[] = {
        {"fr_FR.UTF-8", "de_DE.UTF-8", "fr_FR"},
        {nullptr, "de_DE.UTF-8@euro", "de_DE"},
        {"", "fa_IR", "fa_IR"},
        {"C", "fr_CA", "fr_CA"},
        {nullptr, "POSIX", "en_US"},
        {nullptr, nullptr, "en_US"},
    };
    for (const auto &c : cases) {
        // Both variables are set in each round, null included, so that the machine's own settings
        // cannot reach a case.
        ScopedEnv all("LC_ALL", c.lcAll);
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(currentLocale(), c.expected) << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");
    }
    // Gives the environment a known answer, to show that clearing the override below returns to
    // it.
    ScopedEnv all("LC_ALL", "de_DE");
    auto center = platform::NotificationCenter::defaultCenter();
    std::atomic<int> posted{0};
    const uint64_t token =
        center->addObserver(kCurrentLocaleDidChangeNotification, nullptr, [&](const std::string &) { ++posted; });
    setCurrentLocale("fa");
    EXPECT_EQ(currentLocale(), "fa");
    setCurrentLocale("");
    EXPECT_EQ(currentLocale(), "de_DE");
    // Both calls post, the one that clears the override included. The count is read straight away,
    // so the observer must have run before each call returned.
    EXPECT_EQ(posted, 2);
    // The observer refers to the local counter, so it has to go before the test ends.
    center->removeObserver(token);
}

TEST(Locale, MetricEverywhereButTheUsSystem) {
    const struct {
        const char *locale;
        // "en" names no region and is expected to follow the US, its likely region, while "es_US"
        // shows that the region decides and not the language.
        bool metric;
    } cases[] = {{"en_US", false}, {"es_US", false}, {"en_GB", true}, {"fr_FR", true}, {"fa", true}, {"en", false}};
    for (const auto &c : cases) {
        EXPECT_EQ(usesMetricSystem(c.locale), c.metric) << c.locale;
    }
}

TEST(Locale, TagsLanguagesAndDirections) {
    EXPECT_EQ(languageTag("fr_FR"), "fr-FR");
    EXPECT_EQ(languageTag("fa"), "fa");
    EXPECT_EQ(languageCode("pt_BR"), "pt");
    EXPECT_EQ(characterDirectionForLanguage("fa"), CharacterDirection::RightToLeft);
    EXPECT_EQ(characterDirectionForLanguage("ar"), CharacterDirection::RightToLeft);
    EXPECT_EQ(characterDirectionForLanguage("fr"), CharacterDirection::LeftToRight);
}

// Covers each style's default fraction digits: None rounds 2.5 to the even 2, where half-up would
// give 3, and Decimal cuts 12345.6789 to three digits, rounding up to .679. The escapes are
// Persian digits and the narrow no-break space that groups French numbers.
TEST(NumberFormatter, PlainAndDecimalTextsInTheLocale) {
    const struct {
        NumberFormatter::Style style;
        const char *locale;
        double value;
        const char *expected;
    } cases[] = {
        {NumberFormatter::Style::None, "en_US", 12345, "12345"},
        {NumberFormatter::Style::None, "en_US", 2.5, "2"}, // half-even
        {NumberFormatter::Style::None, "fa", 315, "\u06f3\u06f1\u06f5"},
        {NumberFormatter::Style::Decimal, "en_US", 12345.6789, "12,345.679"},
        {NumberFormatter::Style::Decimal, "fr_FR", 12345, "12\u202f345"},
        {NumberFormatter::Style::Decimal, "de_DE", 1.5, "1,5"},
    };
    for (const auto &c : cases) {
        NumberFormatter formatter(c.style);
        formatter.setLocale(c.locale);
        EXPECT_EQ(formatter.stringFromNumber(c.value), c.expected) << c.locale << " " << c.value;
    }
}

TEST(NumberFormatter, FollowsTheCurrentLocaleAtEachCall) {
    NumberFormatter formatter(NumberFormatter::Style::Decimal);
    formatter.setMaximumFractionDigits(0);
    // Down tells itself apart from the default, which would round 1234.9 to 1,235, and from Floor,
    // which would take -7.9 to -8.
    formatter.setRoundingMode(NumberFormatter::RoundingMode::Down);
    setCurrentLocale("en_US");
    EXPECT_EQ(formatter.stringFromNumber(1234.9), "1,234");
    EXPECT_EQ(formatter.stringFromNumber(-7.9), "-7");
    // The same formatter now holds one built for en_US, so the French text shows that a change of
    // locale replaces it.
    setCurrentLocale("fr_FR");
    EXPECT_EQ(formatter.stringFromNumber(1234.9), "1\u202f234");
    setCurrentLocale("");
}

} // namespace
