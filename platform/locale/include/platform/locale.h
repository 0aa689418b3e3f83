// The user's locale, with the rules that depend on it, on ICU: the current locale (LC_ALL, else
// LANG, else en_US; a program may set another), whether it measures in metric units, number
// formatting with its digits and separators, and the direction a language is written in. A
// target of its own, so that only what shows text to people links ICU.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::locale {

// Posted in-process on the default notification centre when the current locale is set.
inline constexpr const char *kCurrentLocaleDidChangeNotification = "CurrentLocaleDidChangeNotification";

// An identifier such as "fr_FR" (language, optional script and region).
std::string currentLocale();
// An empty identifier goes back to the environment's.
void setCurrentLocale(const std::string &identifier);
// "fr_FR.UTF-8@euro" -> "fr_FR"; empty for "", "C" and "POSIX".
std::string identifierFromEnvironmentValue(const std::string &value);

// "fr_FR" -> "fr-FR", "fa" -> "fa".
std::string languageTag(const std::string &identifier);
// "fr_FR" -> "fr".
std::string languageCode(const std::string &identifier);

// False only where ICU's measurement system is the US one.
bool usesMetricSystem(const std::string &identifier);
inline bool usesMetricSystem() { return usesMetricSystem(currentLocale()); }

// The platform's numbering of writing directions.
enum class CharacterDirection { Unknown = 0, LeftToRight = 1, RightToLeft = 2, TopToBottom = 3, BottomToTop = 4 };
CharacterDirection characterDirectionForLanguage(const std::string &language);

// Numbers as text. Without a locale of its own a formatter speaks the locale current at each call.
class NumberFormatter {
public:
    // None: digits only, no grouping, no fraction digits. Decimal: the locale's grouping and at
    // most three fraction digits.
    enum class Style { None, Decimal };
    enum class RoundingMode { HalfEven, HalfUp, Down, Up, Floor, Ceiling };

    explicit NumberFormatter(Style style = Style::None);
    virtual ~NumberFormatter();

    Style style() const { return fStyle; }
    void setMaximumFractionDigits(int digits);
    void setRoundingMode(RoundingMode mode);
    void setLocale(std::optional<std::string> identifier);

    virtual std::string stringFromNumber(double value) const;

private:
    struct Cache;
    Style fStyle;
    int fMaximumFractionDigits;
    RoundingMode fRoundingMode = RoundingMode::HalfEven;
    std::optional<std::string> fLocale;
    std::unique_ptr<Cache> fCache; // the ICU formatter of the last locale used
};

} // namespace platform::locale
