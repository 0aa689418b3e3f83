/*
 * Answers locale questions through ICU and keeps one process-wide override of the environment's
 * locale. A lookup takes the override if it is set, else reads the environment again, so nothing
 * from the environment is cached. Formatters without a locale of their own ask for the current one
 * at each call and rebuild their ICU formatter when the answer differs from the cached one. Each
 * formatter guards its settings and cache with its own mutex, separate from the one around the
 * override.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/uloc.h>
#include <unicode/ulocdata.h>
#include <unicode/unistr.h>

#include "platform/log.h"
#include "platform/notifications.h"

namespace platform::locale {
namespace {

constexpr const char *kFallbackLocale = "en_US";

struct CurrentLocale {
    std::mutex mutex;
    std::string identifier; // empty: the environment's
};

CurrentLocale &current() {
    static auto *state = new CurrentLocale; // never destroyed: text is formatted at exit too
    return *state;
}

// A variable that is unset, empty or names the C locale counts as no choice, so the search moves
// on: LC_ALL=C with LANG=fr_CA gives "fr_CA".
std::string environmentLocale() {
    for (const char *name : {"LC_ALL", "LANG"}) {
        const char *value = std::getenv(name);
        std::string identifier = identifierFromEnvironmentValue(value ? value : "");
        if (!identifier.empty()) {
            return identifier;
        }
    }
    return kFallbackLocale;
}

} // namespace

std::string identifierFromEnvironmentValue(const std::string &value) {
    // The suffix goes first, so that "C.UTF-8" becomes "C" and is caught below. With neither
    // separator find_first_of gives npos and substr keeps the whole value.
    std::string identifier = value.substr(0, value.find_first_of(".@"));
    if (identifier == "C" || identifier == "POSIX") {
        return {};
    }
    return identifier;
}

std::string currentLocale() {
    {
        std::lock_guard<std::mutex> lock(current().mutex);
        if (!current().identifier.empty()) {
            return current().identifier;
        }
    }
    // Reached with the lock released, as the environment is no part of the guarded state.
    return environmentLocale();
}

void setCurrentLocale(const std::string &identifier) {
    {
        std::lock_guard<std::mutex> lock(current().mutex);
        current().identifier = identifier;
    }
    // Posted after the lock is released: an observer that calls currentLocale() during the post
    // would otherwise block on the mutex its own thread holds. Setting the same identifier again
    // posts too.
    NotificationCenter::defaultCenter()->post(kCurrentLocaleDidChangeNotification);
}

std::string languageTag(const std::string &identifier) {
    char tag[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uloc_toLanguageTag(identifier.c_str(), tag, sizeof tag, false, &status);
    // ICU returns the full length even when the buffer is too small, and a result that exactly
    // fills it is only a warning, so the length is checked as well as the status. The fallback is
    // the bare language, which may itself be empty.
    if (U_FAILURE(status) || n <= 0 || n >= static_cast<int32_t>(sizeof tag)) {
        return languageCode(identifier);
    }
    return std::string(tag, static_cast<size_t>(n));
}

std::string languageCode(const std::string &identifier) {
    char language[ULOC_LANG_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uloc_getLanguage(identifier.c_str(), language, sizeof language, &status);
    if (U_FAILURE(status) || n <= 0 || n >= static_cast<int32_t>(sizeof language)) {
        return {};
    }
    return std::string(language, static_cast<size_t>(n));
}

bool usesMetricSystem(const std::string &identifier) {
    UErrorCode status = U_ZERO_ERROR;
    const UMeasurementSystem system = ulocdata_getMeasurementSystem(identifier.c_str(), &status);
    // Compares with the US system alone, so ICU's separate UK system counts as metric, and so does
    // a failed lookup.
    return U_FAILURE(status) || system != UMS_US;
}

CharacterDirection characterDirectionForLanguage(const std::string &language) {
    UErrorCode status = U_ZERO_ERROR;
    const ULayoutType layout = uloc_getCharacterOrientation(language.c_str(), &status);
    if (U_FAILURE(status)) {
        return CharacterDirection::Unknown;
    }
    switch (layout) {
    case ULOC_LAYOUT_LTR:
        return CharacterDirection::LeftToRight;
    case ULOC_LAYOUT_RTL:
        return CharacterDirection::RightToLeft;
    case ULOC_LAYOUT_TTB:
        return CharacterDirection::TopToBottom;
    case ULOC_LAYOUT_BTT:
        return CharacterDirection::BottomToTop;
    default:
        return CharacterDirection::Unknown;
    }
}

// The formatter is built for `locale` under the settings of that moment. Held by pointer, it can
// be filled from the const stringFromNumber. Its mutex also guards the owner's digits, rounding
// mode and locale.
struct NumberFormatter::Cache {
    std::mutex mutex;
    std::string locale;
    std::optional<icu::number::LocalizedNumberFormatter> formatter;
};

NumberFormatter::NumberFormatter(Style style)
    : fStyle(style), fMaximumFractionDigits(style == Style::Decimal ? 3 : 0), fCache(std::make_unique<Cache>()) {}

// Defined here because unique_ptr needs the complete Cache type to delete it.
NumberFormatter::~NumberFormatter() = default;

void NumberFormatter::setMaximumFractionDigits(int digits) {
    std::lock_guard<std::mutex> lock(fCache->mutex);
    // Clamped to 0 through 100: -1 becomes 0 and 250 becomes 100.
    fMaximumFractionDigits = digits < 0 ? 0 : digits > 100 ? 100 : digits;
    // The lookup in stringFromNumber compares only the locale, so a changed setting must drop the
    // formatter or the old one would stay in use.
    fCache->formatter.reset();
}

void NumberFormatter::setRoundingMode(RoundingMode mode) {
    std::lock_guard<std::mutex> lock(fCache->mutex);
    fRoundingMode = mode;
    fCache->formatter.reset();
}

// No value makes the formatter follow the current locale again.
void NumberFormatter::setLocale(std::optional<std::string> identifier) {
    std::lock_guard<std::mutex> lock(fCache->mutex);
    fLocale = std::move(identifier);
    fCache->formatter.reset();
}

std::string NumberFormatter::stringFromNumber(double value) const {
    std::lock_guard<std::mutex> lock(fCache->mutex);
    // Takes the current locale's mutex while holding this one; setCurrentLocale never holds its
    // mutex while it runs observers, so an observer may format numbers.
    const std::string locale = fLocale ? *fLocale : currentLocale();
    if (!fCache->formatter || fCache->locale != locale) {
        UNumberFormatRoundingMode mode = UNUM_ROUND_HALFEVEN;
        // The modes part ways on sign: with no fraction digits, -2.1 gives -2 under Down and
        // Ceiling, -3 under Up and Floor.
        switch (fRoundingMode) {
        case RoundingMode::HalfEven:
            mode = UNUM_ROUND_HALFEVEN;
            break;
        case RoundingMode::HalfUp:
            mode = UNUM_ROUND_HALFUP;
            break;
        case RoundingMode::Down:
            mode = UNUM_ROUND_DOWN;
            break;
        case RoundingMode::Up:
            mode = UNUM_ROUND_UP;
            break;
        case RoundingMode::Floor:
            mode = UNUM_ROUND_FLOOR;
            break;
        case RoundingMode::Ceiling:
            mode = UNUM_ROUND_CEILING;
            break;
        }
        fCache->formatter = icu::number::NumberFormatter::withLocale(icu::Locale(locale.c_str()))
                                .grouping(fStyle == Style::Decimal ? UNUM_GROUPING_AUTO : UNUM_GROUPING_OFF)
                                .precision(icu::number::Precision::maxFraction(fMaximumFractionDigits))
                                .roundingMode(mode);
        fCache->locale = locale;
    }
    // One status serves both calls, since ICU functions do nothing once it holds a failure; a
    // failure is logged and gives an empty string.
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text = fCache->formatter->formatDouble(value, status).toString(status);
    if (U_FAILURE(status)) {
        log::platformChannel().error("locale: %f cannot be formatted in %s: %s", value, locale, u_errorName(status));
        return {};
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace platform::locale
