// Fonts: the system font at a size, weight and design, with optional monospaced digits and
// alternative punctuation, drawn with Pango. The system face is DejaVu Sans; the weight picks
// its nearest face; monospaced digits are the OpenType feature "tnum". The rounded design and
// the alternative punctuation have no face of their own here and change nothing drawn.
#pragma once

#include <string>

namespace platform::ui {

// Font weights on the usual -1 ... 1 scale.
constexpr double kFontWeightRegular = 0;
constexpr double kFontWeightMedium = 0.23;
constexpr double kFontWeightSemibold = 0.3;
constexpr double kFontWeightBold = 0.4;

extern const char *const kFontDesignDefault;
extern const char *const kFontDesignRounded;

struct Font {
    double pointSize = 17;
    double weight = kFontWeightRegular;
    std::string design = "default";
    bool monospacedDigits = false;
    bool alternativePunctuation = false;

    static Font systemFont(double size, double weight, const std::string &design);
    Font withMonospacedDigits() const;
    Font withAlternativePunctuation() const;
    Font withSize(double size) const;
    // Pango's weight (100 ... 900) for the font's weight.
    int pangoWeight() const;
    bool operator==(const Font &) const = default;
};

} // namespace platform::ui
