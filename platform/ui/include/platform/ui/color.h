// Colours as red, green, blue and alpha components in 0...1.
#pragma once

#include <string>

namespace platform::ui {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    // Components on a 0-255 scale, divided by 255.
    static Color fromRGB255(double red, double green, double blue, double alpha = 1) {
        return {red / 255, green / 255, blue / 255, alpha};
    }
    bool operator==(const Color &) const = default;
    // "rgba(1.000, 0.333, 0.039, 1.000)"
    std::string description() const;
};

} // namespace platform::ui
