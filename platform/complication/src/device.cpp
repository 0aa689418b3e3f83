/*
 * Holds a device's size class and screen scale and the helpers that choose sizes, positions and
 * fonts for it. JVQDevice::make brings both values into range, and the metric helpers rely on
 * that: they index by the class and divide by the scale without a check. JVQComplicationFamilySize
 * takes a bare size class instead of a device, so it checks the range itself.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "platform/complication/device.h"
#include "platform/format.h"

namespace platform::complication {

// A size class out of range is moved to the nearest end and not refused: -1 becomes 0, and 7
// becomes the largest class.
std::shared_ptr<JVQDevice> JVQDevice::make(int sizeClass, double screenScale, int64_t version, bool supportsDravon) {
    const int held = std::clamp(sizeClass, 0, kSizeClasses - 1);
    // Zero, negative, infinite and NaN scales become 2, which keeps later divisions by the scale
    // defined.
    const double scale = std::isfinite(screenScale) && screenScale > 0 ? screenScale : 2;
    return std::shared_ptr<JVQDevice>(new JVQDevice(held, scale, version, supportsDravon));
}

std::string JVQDevice::description() const {
    return format("<JVQDevice: size class %d, scale %g, version %lld%s>", fSizeClass, fScale,
                  static_cast<long long>(version()), fSupportsDravon ? "" : ", no Dravon");
}

double JVQValueForDeviceMetrics(const JVQDevice &device, double class0, double class1, double class2, double class3) {
    const double values[] = {class0, class1, class2, class3};
    // The index needs no check because make() has clamped the class.
    return values[device.sizeClass()];
}

ui::Rect JVQRectCenteredXInRectForDevice(const ui::Rect &rect, const ui::Rect &bounding, const JVQDevice &device) {
    const double scale = device.screenScale();
    ui::Rect centred = rect;
    // Rounds in pixels, then goes back to points, so the left edge falls on a whole pixel. A width
    // of 10.5 centred in 0 to 40 starts at 14.75; at scale 3 that is 44.25 pixels, rounded to 44,
    // or about 14.67 points. Only x changes.
    centred.x = std::round((bounding.midX() - rect.width / 2) * scale) / scale;
    return centred;
}

// The tolerance is absolute, not relative to the size of the numbers. NaN equals nothing, and two
// equal infinities also compare false because their difference is NaN.
bool JVQFloatEqualsFloat(double a, double b) { return std::fabs(a - b) <= 1e-9; }

double JVQInterpolateBetweenFloatsClipped(double from, double to, double fraction) {
    // The clamp holds the result between the two ends: from 10 to 20, a fraction of 0.5 gives 15
    // and 3 gives 20.
    return from + (to - from) * std::clamp(fraction, 0.0, 1.0);
}

const char *const JVQRoundedFontDesignName = ui::kFontDesignRounded;

ui::Font JVQFontSystemFont(double size, double weight, const std::string &design) {
    return ui::Font::systemFont(size, weight, design);
}
ui::Font JVQFontWithMonospacedNumbers(const ui::Font &font) { return font.withMonospacedDigits(); }
ui::Font JVQFontWithAlternativePunctuation(const ui::Font &font) { return font.withAlternativePunctuation(); }

std::optional<ui::Size> JVQComplicationFamilySize(int64_t family, int sizeClass) {
    // Points per family on the four size classes; the dials' metrics are made for the third and
    // fourth (docs/orlent.md).
    struct Sizes {
        int64_t family;
        std::array<ui::Size, 4> sizes;
    };
    // Each row is a family number followed by its sizes in size class order. Rows are found by the
    // number, so their order does not matter, but the order of sizes within a row does.
    static const Sizes kSizes[] = {
        {0, {{{40, 40}, {44, 44}, {50, 50}, {54, 54}}}},      {1, {{{120, 50}, {136, 56}, {150, 62}, {162, 68}}}},
        {2, {{{52, 18}, {56, 20}, {60, 22}, {66, 24}}}},      {3, {{{120, 18}, {136, 20}, {150, 22}, {162, 24}}}},
        {4, {{{36, 36}, {40, 40}, {44, 44}, {48, 48}}}},      {5, {{{32, 32}, {36, 36}, {40, 40}, {44, 44}}}},
        {6, {{{52, 18}, {56, 20}, {60, 22}, {66, 24}}}},      {7, {{{120, 80}, {136, 90}, {150, 100}, {162, 108}}}},
        {8, {{{36, 36}, {40, 40}, {48, 48}, {52, 52}}}},      {9, {{{64, 64}, {68, 68}, {71, 71}, {76, 76}}}},
        {10, {{{40, 40}, {44, 44}, {47, 47}, {52, 52}}}},     {11, {{{140, 56}, {156, 62}, {168, 67}, {184, 74}}}},
        {12, {{{140, 40}, {156, 44}, {168, 48}, {184, 52}}}},
    };
    // The class becomes an array index below, so it is tested first. Here a bad class yields
    // nothing, whereas make() would clamp it.
    if (sizeClass < 0 || sizeClass >= JVQDevice::kSizeClasses) {
        return std::nullopt;
    }
    for (const auto &entry : kSizes) {
        if (entry.family == family) {
            return entry.sizes[static_cast<size_t>(sizeClass)];
        }
    }
    return std::nullopt;
}

} // namespace platform::complication
