// What the view and data-source tests share: readings, providers, devices, a recording filter
// provider, and pixel counting.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VYReadings.h"
#include "platform/complication/device.h"
#include "platform/complication/image_provider.h"
#include "platform/ui/layer.h"
#include "platform/ui/render.h"
#include "platform/value.h"

namespace orlent::testing {

using platform::complication::JVQDevice;
using platform::complication::JVQFullColorImageProvider;

// Double-precision pi, for turning the degrees a test states into the radians a view reports.
constexpr double kPi = 3.14159265358979323846;

// The reading flag is set along with the values, so the heading counts as a real reading. It is
// handed out as const, so tests that share it cannot change it for one another.
inline std::shared_ptr<const VYHeading> heading(double value, double accuracy = 5) {
    auto h = std::make_shared<VYHeading>();
    h->setHasReading(true);
    h->setHeading(value);
    h->setAccuracy(accuracy);
    return h;
}

inline std::shared_ptr<const VYBearing> bearing(double value) {
    auto b = std::make_shared<VYBearing>();
    b->setBearing(value);
    return b;
}

// The metadata is taken by value and moved in, so a braced dictionary at the call site is enough.
inline std::shared_ptr<JVQFullColorImageProvider> provider(JVQFullColorImageProvider::Metadata metadata) {
    auto made = JVQFullColorImageProvider::fullColorImageProviderWithImageViewClass({"test", nullptr});
    made->setMetadata(std::move(metadata));
    return made;
}

// A filter token that names its style.
struct Token : platform::Object {
    explicit Token(std::string name) : name(std::move(name)) {}
    std::string className() const override { return "Token"; }
    std::string name;
};

// Answers a token per style (none for the styles in `silent`), and an accent colour.
struct FilterProvider : platform::complication::JVQMonochromeFilterProvider {
    // Style numbers that get a null filter; an empty list answers for every style.
    std::vector<int64_t> silent;
    platform::ui::Color accent{0, 0, 1, 1};
    // The prefix in `how` records which overload was asked. Style 2 at fraction 0.5 gives
    // "fraction0.500000:2", since std::to_string prints six decimals, and the same style without a
    // fraction gives "steady:2".
    std::shared_ptr<const platform::Object> answer(int64_t style, const std::string &how) {
        for (int64_t s : silent) {
            if (s == style) {
                return nullptr;
            }
        }
        return std::make_shared<Token>(how + std::to_string(style));
    }
    std::shared_ptr<const platform::Object> filterForView(const platform::ui::View &, int64_t style,
                                                          double fraction) override {
        return answer(style, "fraction" + std::to_string(fraction) + ":");
    }
    std::shared_ptr<const platform::Object> filterForView(const platform::ui::View &, int64_t style) override {
        return answer(style, "steady:");
    }
    platform::ui::Color colorForView(const platform::ui::View &, bool) override { return accent; }
};

// Filter names in layer order, joined by commas, and an empty string for a layer without filters.
// A filter that is not a Token shows up under its class name instead of being dropped.
inline std::string filterName(const platform::ui::Layer &layer) {
    std::string names;
    for (const auto &filter : layer.filters()) {
        const auto *token = dynamic_cast<const Token *>(filter.get());
        names += (names.empty() ? "" : ",") + (token ? token->name : filter->className());
    }
    return names;
}

// Pixels that match, with their bounding columns.
struct Found {
    int count = 0;
    // The starting bounds are inverted on purpose, so the first match replaces all four. Without a
    // match they stay that way, so check `count` before using them.
    int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
};

// Visits every pixel once. The bounds are inclusive and in bitmap pixels, not view points: matches
// in columns 3 to 7 give a span of maxX - minX + 1 = 5.
template <class Match> Found find(const platform::ui::Bitmap &bitmap, Match match) {
    Found found;
    for (int y = 0; y < bitmap.height(); ++y) {
        for (int x = 0; x < bitmap.width(); ++x) {
            if (match(bitmap.pixel(x, y))) {
                ++found.count;
                found.minX = std::min(found.minX, x);
                found.maxX = std::max(found.maxX, x);
                found.minY = std::min(found.minY, y);
                found.maxY = std::max(found.maxY, y);
            }
        }
    }
    return found;
}

// The tolerance is inclusive and applies to each channel by itself: near(64, 200, 224, 4) takes
// red from 60 to 68. The alpha limit leaves out faint edge pixels, whose colour says little about
// what was drawn.
inline auto near(int red, int green, int blue, int tolerance = 6) {
    return [=](const platform::ui::Pixel &p) {
        return p.alpha > 200 && std::abs(p.red - red) <= tolerance && std::abs(p.green - green) <= tolerance &&
               std::abs(p.blue - blue) <= tolerance;
    };
}

} // namespace orlent::testing
