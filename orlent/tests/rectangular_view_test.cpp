/*
 * Checks a heading strip whose scale slides sideways under a fixed needle, with an arc of red
 * ticks between heading and bearing. A view is built, given metadata through an image provider,
 * laid out where positions matter, and then read back as tick visibility, label texts, frames,
 * filter names or rendered pixels. Configuring decides texts, offsets and hidden flags; frames
 * need a layout pass after it. Several tests configure one view repeatedly, so their later
 * expectations also show what is replaced and what is kept from the call before. Layout direction
 * can't be changed within a process, so that test works through child processes.
 */
#include <gtest/gtest.h>

#include "CompassRichRectangularDialView.h"
#include "DeviceMetricsCache.h"
#include "SkarnCompassFormatting.h"
#include "platform/locale.h"
#include "platform/ui/application.h"
#include "view_fixtures.h"

namespace {

using namespace orlent::testing;
using platform::Value;
using platform::ui::Color;

// The expected texts come from the same formatting functions the view is compared with, so both
// sides must run under one locale. That setting belongs to no object and outlives the fixture,
// which is why TearDown replaces it before other tests run.
class RectangularView : public ::testing::Test {
protected:
    void SetUp() override { platform::locale::setCurrentLocale("en_US"); }
    void TearDown() override { platform::locale::setCurrentLocale(""); }

    // Returns a view that is initialised and sized but neither configured nor laid out. At 168
    // points wide and 150 visible degrees, one degree takes 1.12 points, and the needle's centre
    // is at 84. The check is EXPECT_TRUE because the ASSERT macros can't be used in a function
    // that returns a value.
    std::shared_ptr<CompassRichRectangularDialView> tape(int sizeClass = 2) {
        auto view = std::make_shared<CompassRichRectangularDialView>();
        EXPECT_TRUE(view->initFullColorImageViewWithDevice(JVQDevice::make(sizeClass)));
        view->setFrame({0, 0, 168, 67});
        return view;
    }
};

// The map is walked in key order, so the result is ascending by degree. An arc across north is
// therefore expected as 0, 5, 350, 355 and not in the order it is travelled.
std::vector<int> shown(const std::map<int, std::shared_ptr<platform::ui::ShapeLayer>> &ticks) {
    std::vector<int> degrees;
    for (const auto &[degree, tick] : ticks) {
        if (!tick->isHidden()) {
            degrees.push_back(degree);
        }
    }
    return degrees;
}

std::vector<int> hidden(const std::map<int, std::shared_ptr<platform::ui::ShapeLayer>> &ticks) {
    std::vector<int> degrees;
    for (const auto &[degree, tick] : ticks) {
        if (tick->isHidden()) {
            degrees.push_back(degree);
        }
    }
    return degrees;
}

// Only the heading font size and the tick sizes depend on the size class. The baselines, colours,
// insets and visible degrees must come out the same for all three rows.
TEST_F(RectangularView, MetricsPerSizeClass) {
    const Color tint = SkarnCompassAppTintColor();
    const struct {
        int sizeClass;
        // The last row is a class without sizes of its own: its five class-dependent values are
        // zero, while the shared values below are still filled in.
        double headingFont, tickWidth, shortTick, mediumTick, longTick;
    } classes[] = {{2, 13, 0.75, 10, 15, 17.5}, {3, 14, 1, 11, 16.5, 19.5}, {0, 0, 0, 0, 0, 0}};
    for (const auto &c : classes) {
        const RectangularDialMetrics m = RectangularDialMetricsForDevice(JVQDevice::make(c.sizeClass, 2));
        EXPECT_DOUBLE_EQ(m.headingFontSize, c.headingFont);
        EXPECT_DOUBLE_EQ(m.headingFontWeight, platform::ui::kFontWeightSemibold);
        EXPECT_EQ(m.headingFontDesign, "rounded");
        EXPECT_DOUBLE_EQ(m.topLabelBaseline, 13.5);
        EXPECT_DOUBLE_EQ(m.topLabelMargin, 5.5);
        EXPECT_EQ(m.headingColor, tint);
        EXPECT_EQ(m.headingTextColor, (Color{1, 1, 1, 1}));
        EXPECT_EQ(m.bearingTextColor, SkarnCompassBearingTintColor());
        EXPECT_DOUBLE_EQ(m.visibleDegrees, 150);
        EXPECT_DOUBLE_EQ(m.scaleFontSize, 10);
        EXPECT_DOUBLE_EQ(m.scaleFontWeight, platform::ui::kFontWeightSemibold);
        EXPECT_EQ(m.scaleFontDesign, "rounded");
        // The angle labels use the tint at 80 percent per channel, with alpha set to 1 and not
        // scaled.
        EXPECT_EQ(m.angleColor, (Color{tint.red * 0.8, tint.green * 0.8, tint.blue * 0.8, 1}));
        EXPECT_DOUBLE_EQ(m.angleBaseline, 26);
        EXPECT_DOUBLE_EQ(m.tickLineWidth, c.tickWidth);
        EXPECT_DOUBLE_EQ(m.shortTickLength, c.shortTick);
        EXPECT_DOUBLE_EQ(m.mediumTickLength, c.mediumTick);
        EXPECT_DOUBLE_EQ(m.longTickLength, c.longTick);
        EXPECT_EQ(m.tickColor, (Color{1, 1, 1, 1}));
        EXPECT_DOUBLE_EQ(m.tickBottomInset, 18.5);
        EXPECT_EQ(m.bearingTickColor, (Color{1, 41 / 255.0, 26 / 255.0, 1}));
        EXPECT_EQ(m.directionColor, (Color{1, 1, 1, 1}));
        EXPECT_DOUBLE_EQ(m.directionBaselineInset, 9);
        EXPECT_DOUBLE_EQ(m.needleBottomInset, 1);
    }
}

// White ticks stand every 5 degrees and red ones every 3. On the arc the white ticks are hidden
// and the red ones shown. The start is the heading cut to a whole degree and is included; the end
// is not. From 350.7 to 10, white 350 is hidden although it lies before 350.7, and white 10 stays
// visible.
TEST_F(RectangularView, TheArcIsTheShorterWayFromHeadingToBearing) {
    const struct {
        const char *name;
        JVQFullColorImageProvider::Metadata metadata;
        std::vector<int> hiddenWhite;
        std::vector<int> shownRed;
    } cases[] = {
        {"350.7 to 10",
         {{"heading", heading(350.7)}, {"bearing", bearing(10)}},
         {0, 5, 350, 355},
         {0, 3, 6, 9, 351, 354, 357}},
        {"10 to 190", {{"heading", heading(10)}, {"bearing", bearing(190)}}, {}, {}},
        {"equal", {{"heading", heading(42.9)}, {"bearing", bearing(42)}}, {}, {}},
        {"no bearing", {{"heading", heading(10)}}, {}, {}},
        {"null bearing", {{"heading", heading(10)}, {"bearing", Value()}}, {}, {}},
        {"bearing of the wrong kind", {{"heading", heading(10)}, {"bearing", Value(20)}}, {}, {}},
        {"bearing not finite", {{"heading", heading(10)}, {"bearing", bearing(NAN)}}, {}, {}},
        {"nodata", {{"heading", heading(350.7)}, {"bearing", bearing(10)}, {"nodata", Value(true)}}, {}, {}},
        {"inaccurate heading starts the arc at its own value",
         {{"heading", heading(20.5, 200)}, {"bearing", bearing(30)}},
         {20, 25},
         {21, 24, 27}},
        {"no heading runs from 0", {{"bearing", bearing(7)}}, {0, 5}, {0, 3, 6}},
    };
    // One view serves all the cases, so each case without an arc also proves that the ticks of an
    // earlier arc were put back.
    auto view = tape();
    std::vector<int> up;
    // At exactly 180 degrees apart both ways are equally short, and the arc must run upward from
    // 10. That hides white 10 to 185 and shows red 12 to 189; 190 is left out as the end.
    for (int d = 10; d < 190; d += 5) {
        up.push_back(d);
    }
    std::vector<int> upRed;
    for (int d = 12; d < 190; d += 3) {
        upRed.push_back(d);
    }
    for (const auto &c : cases) {
        view->configureWithImageProvider(*provider(c.metadata), 0);
        // The long lists for this case are built above, and its table entries are empty. It is
        // picked by its name, so renaming the case would compare it with the empty lists.
        const bool upward = std::string(c.name) == "10 to 190";
        EXPECT_EQ(hidden(view->ticks()), upward ? up : c.hiddenWhite) << c.name;
        EXPECT_EQ(shown(view->bearingTicks()), upward ? upRed : c.shownRed) << c.name;
    }
}

TEST_F(RectangularView, ConfigurationSetsTextsOffsetsAndVisibility) {
    auto view = tape();
    view->configureWithImageProvider(*provider({{"heading", heading(350.7)}, {"bearing", bearing(10)}}), 0);
    // The strip keeps the fraction of the heading, while the bearing offset is a whole, unsigned
    // number of degrees.
    EXPECT_DOUBLE_EQ(view->offset(), 350.7);
    EXPECT_EQ(view->bearingOffset(), 10u);
    // The degrees in the heading colour, the rest in the label's.
    const auto &runs = view->headingLabel()->attributedText();
    const std::string degrees = SkarnCompassFormattedHeading(heading(350.7).get(), false, nullptr);
    // This has to be an ASSERT, because the lines below index the first two runs.
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0].text, degrees);
    EXPECT_EQ(runs[0].foregroundColor, SkarnCompassAppTintColor());
    // The second run carries no colour at all, which lets the label's own text colour apply.
    EXPECT_FALSE(runs[1].foregroundColor);
    EXPECT_EQ(view->headingLabel()->text(),
              SkarnCompassFormattedHeadingAndDirection(heading(350.7).get(), false, nullptr));
    EXPECT_EQ(view->bearingLabel()->text(), SkarnCompassFormattedBearing(bearing(10).get(), nullptr));

    // Inaccurate: the strip on north, the uncalibrated text wholly in the heading colour.
    view->configureWithImageProvider(*provider({{"heading", heading(123, 190)}}), 0);
    EXPECT_DOUBLE_EQ(view->offset(), 0);
    ASSERT_EQ(view->headingLabel()->attributedText().size(), 1u);
    EXPECT_EQ(view->headingLabel()->attributedText()[0].foregroundColor, SkarnCompassAppTintColor());
    EXPECT_EQ(view->bearingLabel()->text(), "");
    // A configuration without a bearing resets the offset from 10 to 0. The no-data case further
    // down differs: it leaves the earlier 33 in place.
    EXPECT_EQ(view->bearingOffset(), 0u);

    // No data: labels hidden, texts kept, strip on north, the bearing offset kept.
    view->configureWithImageProvider(*provider({{"heading", heading(200)}, {"bearing", bearing(33)}}), 0);
    // The text for heading 200 is saved so that the next call, which passes 90 together with
    // nodata, can be shown to ignore its heading.
    const std::string before = view->headingLabel()->text();
    view->configureWithImageProvider(*provider({{"heading", heading(90)}, {"nodata", Value(true)}}), 0);
    EXPECT_TRUE(view->headingLabel()->isHidden());
    EXPECT_TRUE(view->bearingLabel()->isHidden());
    for (const auto &[degree, label] : view->directions()) {
        EXPECT_TRUE(label->isHidden());
    }
    for (const auto &[degree, label] : view->angles()) {
        EXPECT_TRUE(label->isHidden());
    }
    EXPECT_EQ(view->headingLabel()->text(), before);
    EXPECT_DOUBLE_EQ(view->offset(), 0);
    EXPECT_EQ(view->bearingOffset(), 33u);
    // 360 / 5 = 72, so the whole white scale is back and the arc towards 33 is gone.
    EXPECT_EQ(shown(view->ticks()).size(), 72u);
    EXPECT_TRUE(shown(view->bearingTicks()).empty());
    // A heading that is not finite counts as none.
    view->configureWithImageProvider(*provider({{"heading", heading(INFINITY)}, {"bearing", bearing(10)}}), 0);
    EXPECT_DOUBLE_EQ(view->offset(), 0);
    EXPECT_EQ(view->headingLabel()->text(), SkarnCompassFormattedUncalibrated());
}

TEST_F(RectangularView, LayoutPlacesTheStripByTranslationOnly) {
    auto view = tape();
    const double W = 168, H = 67, midX = 84;
    const RectangularDialMetrics m = RectangularDialMetricsForDevice(JVQDevice::make(2));
    // Configured before the first layout: placed at it.
    view->configureWithImageProvider(*provider({{"heading", heading(0)}, {"bearing", bearing(20)}}), 0);
    // Sizes are keyed by the address of each element. The final comparison thus fails both when an
    // element changes size and when it is replaced by a new object.
    std::map<const void *, platform::ui::Size> sizes;
    auto record = [&] {
        for (const auto *family : {&view->directions(), &view->angles()}) {
            for (const auto &[d, label] : *family) {
                sizes[label.get()] = label->frame().size();
            }
        }
        for (const auto *family : {&view->ticks(), &view->bearingTicks()}) {
            for (const auto &[d, tick] : *family) {
                sizes[tick.get()] = tick->frame().size();
            }
        }
    };
    // Taken before the first layout, so that layout is held to moving elements without resizing
    // them as well.
    record();
    const auto before = sizes;
    view->layoutIfNeeded();
    // With heading 0, tick 355 lies 5 degrees left of the needle: 84 - 5 * 1.12 = 78.4.
    const double x359 = view->ticks().at(355)->frame().midX();
    EXPECT_NEAR(x359, midX - 5 * W / 150, 1e-9);
    EXPECT_NEAR(view->bearingTicks().at(0)->frame().midX(), midX, 1e-9);
    EXPECT_NEAR(view->directions().at(0)->frame().midX(), midX, 1e-9);
    // The half turn counts as +180 here, giving 84 + 201.6 = 285.6, past the right edge at 168.
    EXPECT_NEAR(view->directions().at(180)->frame().midX(), midX + 180 * W / 150, 1e-9); // D = 180: off the view
    EXPECT_NEAR(view->ticks().at(0)->frame().maxY(), H - m.tickBottomInset, 1e-9);
    EXPECT_NEAR(view->ticks().at(5)->frame().maxY(), H - m.tickBottomInset, 1e-9);
    const auto &angle = *view->angles().at(30);
    // Labels are placed by baseline, so the check adds the baseline offset to the frame's top and
    // doesn't depend on the font's height.
    EXPECT_NEAR(angle.frame().y + angle.lastBaselineOffset(), m.angleBaseline, 1e-9);
    const auto &north = *view->directions().at(0);
    EXPECT_NEAR(north.frame().y + north.lastBaselineOffset(), H - m.directionBaselineInset, 1e-9);
    const auto &top = *view->headingLabel();
    EXPECT_NEAR(top.frame().y + top.lastBaselineOffset(), m.topLabelBaseline, 1e-9);
    EXPECT_NEAR(view->needleView()->frame().maxY(), H - m.needleBottomInset, 1e-9);
    // The needle may be off centre by a quarter point, whereas the strip's elements must match to
    // 1e-9.
    EXPECT_NEAR(view->needleView()->frame().midX(), midX, 0.25);
    EXPECT_EQ(view->leftGradient()->frame(), (platform::ui::Rect{0, 0, 40, H}));
    EXPECT_EQ(view->rightGradient()->frame(), (platform::ui::Rect{W - 40, 0, 40, H}));

    // Every other configuration and layout: the same 212 elements at their own sizes.
    const size_t subviews = view->subviews().size(), layers = view->layer()->sublayers().size();
    for (double h : {350.7, 10.0, 359.0, 180.0}) {
        view->configureWithImageProvider(*provider({{"heading", heading(h)}, {"bearing", bearing(h + 90)}}), 0);
        view->layoutIfNeeded();
        // std::remainder folds the distance into -180 to 180, so an element takes the nearer side
        // of the needle. For 350.7 tick 0 is 9.3 degrees to the right, at 94.416; for 180 it is at
        // -180 degrees, far off to the left.
        EXPECT_NEAR(view->ticks().at(0)->frame().midX(), midX + std::remainder(-h, 360) * W / 150, 1e-9) << h;
    }
    view->configureWithImageProvider(*provider({{"nodata", Value(true)}}), 0);
    view->layoutIfNeeded();
    // 72 white and 120 red ticks leave 20 for the direction and angle labels together.
    EXPECT_EQ(view->directions().size() + view->angles().size() + view->ticks().size() + view->bearingTicks().size(),
              212u);
    EXPECT_EQ(view->subviews().size(), subviews);
    EXPECT_EQ(view->layer()->sublayers().size(), layers);
    sizes.clear();
    record();
    EXPECT_EQ(sizes, before);
    // Only the presence of an entry for each key is checked, not what is stored under it.
    for (const auto &[d, tick] : view->bearingTicks()) {
        ASSERT_TRUE(tick->actions());
        for (const char *key : {"position", "frame", "bounds", "hidden"}) {
            EXPECT_TRUE(tick->actions()->count(key)) << key;
        }
    }
}

// The layout direction is decided once per process: each is checked in a process of its own.
[[noreturn]] void placeTopLabels(platform::ui::LayoutDirection direction) {
    platform::locale::setCurrentLocale("en_US");
    platform::ui::Application::makeShared(direction);
    auto view = std::make_shared<CompassRichRectangularDialView>();
    view->initFullColorImageViewWithDevice(JVQDevice::make(2));
    view->setFrame({0, 0, 168, 67});
    view->configureWithImageProvider(*provider({{"heading", heading(0)}, {"bearing", bearing(20)}}), 0);
    view->layoutIfNeeded();
    const bool rtl = direction == platform::ui::LayoutDirection::RightToLeft;
    const auto &leading = rtl ? *view->bearingLabel() : *view->headingLabel();
    const auto &trailing = rtl ? *view->headingLabel() : *view->bearingLabel();
    // The margin of 5.5 puts the leading label's left edge at 5.5 and the trailing label's right
    // edge at 168 - 5.5 = 162.5. Tick 5 must be at 84 + 5.6 = 89.6 in both directions, because the
    // scale isn't mirrored.
    const bool placed = std::fabs(leading.frame().x - 5.5) < 1e-9 &&
                        std::fabs(trailing.frame().maxX() - 162.5) < 1e-9 &&
                        std::fabs(view->ticks().at(5)->frame().midX() - (84 + 5 * 168 / 150.0)) < 1e-9;
    std::exit(placed ? 0 : 1);
}

TEST_F(RectangularView, TopLabelsFollowTheLayoutDirectionAndTheStripDoesNot) {
    // The threadsafe style starts the test binary afresh for each child. A plain fork would
    // inherit a layout direction already decided in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(placeTopLabels(platform::ui::LayoutDirection::LeftToRight), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(placeTopLabels(platform::ui::LayoutDirection::RightToLeft), ::testing::ExitedWithCode(0), "");
}

// The degrees are blended from the tint towards the provider's accent colour, while the other
// families get a filter on their layers. White ticks and the needle's shadow get none.
TEST_F(RectangularView, MonochromeFiltersFamiliesAndBlendsTheDegrees) {
    auto view = tape();
    view->configureWithImageProvider(*provider({{"heading", heading(45)}, {"bearing", bearing(90)}}), 0);
    // Without a provider nothing is set and the colour stays.
    view->transitionToMonochromeWithFraction(1);
    EXPECT_EQ(filterName(*view->needleView()->layer()), "");
    EXPECT_EQ(view->monochromeHeadingColor(), SkarnCompassAppTintColor());

    auto host = std::make_shared<FilterProvider>();
    host->accent = {0, 0, 1, 1};
    view->setFilterProvider(host);
    const Color base = SkarnCompassAppTintColor();
    const struct {
        // An empty fraction means the steady monochrome state: full accent colour, as with 1, but
        // a different filter. Fraction 0 follows 0.5 so that it has filters to remove, and it must
        // bring back the base tint.
        std::optional<double> fraction;
        Color colour;
        std::string needle, direction, angle, bearing;
    } cases[] = {
        {1, {0, 0, 1, 1}, "fraction1.000000:2", "fraction1.000000:0", "fraction1.000000:1", "fraction1.000000:3"},
        {0.5,
         {base.red / 2, base.green / 2, (base.blue + 1) / 2, 1},
         "fraction0.500000:2",
         "fraction0.500000:0",
         "fraction0.500000:1",
         "fraction0.500000:3"},
        {0, base, "", "", "", ""},
        {std::nullopt, {0, 0, 1, 1}, "steady:2", "steady:0", "steady:1", "steady:3"},
    };
    for (const auto &c : cases) {
        view->_updateForMonochrome(c.fraction);
        const std::string name = c.fraction ? std::to_string(*c.fraction) : "steady";
        EXPECT_EQ(filterName(*view->needleView()->layer()), c.needle) << name;
        EXPECT_EQ(filterName(*view->directions().at(90)->layer()), c.direction) << name;
        EXPECT_EQ(filterName(*view->angles().at(30)->layer()), c.angle) << name;
        EXPECT_EQ(filterName(*view->bearingLabel()->layer()), c.bearing) << name;
        EXPECT_EQ(filterName(*view->bearingTicks().at(60)), c.bearing) << name;
        EXPECT_EQ(filterName(*view->ticks().at(60)), "") << name;
        EXPECT_EQ(filterName(*view->needleShadow()->layer()), "") << name;
        const Color got = view->monochromeHeadingColor();
        EXPECT_NEAR(got.red, c.colour.red, 1e-12) << name;
        EXPECT_NEAR(got.green, c.colour.green, 1e-12) << name;
        EXPECT_NEAR(got.blue, c.colour.blue, 1e-12) << name;
        EXPECT_EQ(view->headingLabel()->attributedText()[0].foregroundColor, got) << name;
        EXPECT_TRUE(view->bearingTicks().at(60)->actions()->count("filters")) << name;
    }
    // Later configurations colour the degrees with it too.
    view->configureWithImageProvider(*provider({{"heading", heading(46)}}), 0);
    // The last case left the full accent colour in force, and a new heading must not fall back to
    // the tint.
    EXPECT_EQ(view->headingLabel()->attributedText()[0].foregroundColor, view->monochromeHeadingColor());
}

TEST_F(RectangularView, BearingRedLiesOnlyOnTheArc) {
    auto view = tape();
    // The same red as the bearing tick colour in the metrics test.
    const auto red = near(255, 41, 26, 3);
    view->configureWithImageProvider(*provider({{"heading", heading(350.7)}, {"bearing", bearing(10)}}), 0);
    view->layoutIfNeeded();
    // Rendering at scale 2 turns 168 by 67 points into 336 by 134 pixels, so a degree is 2.24
    // pixels and the needle's centre is at 168.
    auto bitmap = platform::ui::render(*view, 2);
    ASSERT_EQ(bitmap.width(), 336);
    ASSERT_EQ(bitmap.height(), 134);
    const Found arc = find(bitmap, red);
    EXPECT_GT(arc.count, 50);
    // The last red tick, 9, is 18.3 degrees right of 350.7, about 41 pixels. The limit of 19
    // degrees, about 42.6 pixels, leaves room for the tick's width. On the left, tick 351 is only
    // 0.3 degrees from the centre, hence the 2 pixels allowed there.
    const double midX = 168, limit = midX + 19 * 336 / 150.0;
    EXPECT_GE(arc.minX, midX - 2);
    EXPECT_LE(arc.maxX, limit);

    view->configureWithImageProvider(*provider({{"heading", heading(350.7)}}), 0);
    view->layoutIfNeeded();
    // The same heading without a bearing gives no red pixels, so the ones counted above came with
    // the bearing.
    EXPECT_EQ(find(platform::ui::render(*view, 2), red).count, 0);
}

} // namespace
