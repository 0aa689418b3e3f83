/*
 * Checks how the dial views turn image metadata into a needle angle, label texts, hidden parts,
 * layout and pixels. A view is initialised for a device, given a frame and configured with a
 * provider, and laid out where positions matter; the tests then inspect its subviews or render it.
 * The base view is tested first, for its round background and the monochrome filters it puts on
 * two groups of views. Labels take their baselines and font from per-device metrics, which the
 * views share through a cache, so the cache test counts builds relative to a starting value.
 */
#include <gtest/gtest.h>

#include "CompassRichDialView.h"
#include "DeviceMetricsCache.h"
#include "SkarnCompassBaseRichView.h"
#include "SkarnCompassFormatting.h"
#include "platform/locale.h"
#include "platform/ui/render.h"
#include "view_fixtures.h"

namespace {

using namespace orlent::testing;
using platform::Value;
using platform::ui::View;

class DialViews : public ::testing::Test {
protected:
    // The direction labels are compared as English text, such as "NE".
    void SetUp() override { platform::locale::setCurrentLocale("en_US"); }
    void TearDown() override { platform::locale::setCurrentLocale(""); }
};

// A base view with one accent and one other view.
struct TwoGroupView : SkarnCompassBaseRichView {
    // The two views are not added as subviews. The filters are set on the layers of whatever the
    // two methods list, so a parent is not needed.
    std::shared_ptr<View> accent = std::make_shared<View>(), other = std::make_shared<View>();
    std::optional<Views> monochromeAccentViews() const override { return Views{accent}; }
    std::optional<Views> monochromeOtherViews() const override { return Views{other}; }
};

TEST_F(DialViews, TheBaseFitsACircleAndFiltersItsGroups) {
    auto view = std::make_shared<TwoGroupView>();
    ASSERT_TRUE(view->initFullColorImageViewWithDevice(JVQDevice::make(2)));
    // The background has to be the first subview, because later subviews are drawn over it.
    ASSERT_EQ(view->subviews().front(), view->backgroundView());
    view->setFrame({0, 0, 40, 40});
    view->layoutIfNeeded();
    EXPECT_EQ(view->backgroundView()->frame(), (platform::ui::Rect{0, 0, 40, 40}));
    // The radius is half the side of the square frame, 40 / 2 = 20, which makes the background a
    // circle.
    EXPECT_EQ(view->backgroundView()->layer()->cornerRadius(), 20);
    EXPECT_EQ(view->backgroundView()->backgroundColor(), (platform::ui::Color{0.1, 0.1, 0.1, 1}));

    // No provider: nothing changes.
    view->transitionToMonochromeWithFraction(0.5);
    view->updateMonochromeColor();
    EXPECT_EQ(filterName(*view->accent->layer()), "");
    EXPECT_EQ(filterName(*view->other->layer()), "");

    // The test provider's filter names tell the calls apart: "fraction" with the amount or
    // "steady", then a colon and the style. Accent views ask for style 2 and the others for style
    // 0.
    auto provider = std::make_shared<FilterProvider>();
    view->setFilterProvider(provider);
    view->transitionToMonochromeWithFraction(0.5);
    EXPECT_EQ(filterName(*view->accent->layer()), "fraction0.500000:2");
    EXPECT_EQ(filterName(*view->other->layer()), "fraction0.500000:0");
    view->updateMonochromeColor(); // replaces, one filter each
    EXPECT_EQ(filterName(*view->accent->layer()), "steady:2");
    EXPECT_EQ(filterName(*view->other->layer()), "steady:0");
    // When the provider has no filter for a style, the view keeps the one it had. The accent
    // therefore stays "steady:2" while the other view moves on to "fraction1.000000:0".
    provider->silent = {2};
    view->transitionToMonochromeWithFraction(1);
    EXPECT_EQ(filterName(*view->accent->layer()), "steady:2");
    EXPECT_EQ(filterName(*view->other->layer()), "fraction1.000000:0");
    // This drops the last owning reference. The view must then report no provider, so whoever sets
    // one has to keep it alive.
    provider.reset(); // held weakly
    EXPECT_EQ(view->filterProvider(), nullptr);

    // The base itself lists nothing.
    SkarnCompassBaseRichView base;
    base.initFullColorImageViewWithDevice(JVQDevice::make(2));
    auto another = std::make_shared<FilterProvider>();
    base.setFilterProvider(another);
    // Even with a provider set, the base leaves its own background unfiltered, since the
    // background belongs to neither group.
    base.transitionToMonochromeWithFraction(1);
    EXPECT_EQ(filterName(*base.backgroundView()->layer()), "");
}

// Sets the frame but does not lay out, so a test that looks at positions has to call
// layoutIfNeeded itself. A failed initialisation is recorded without stopping the test.
template <class Dial> std::shared_ptr<Dial> dial(const std::shared_ptr<JVQDevice> &device, double size) {
    auto view = std::make_shared<Dial>();
    EXPECT_TRUE(view->initFullColorImageViewWithDevice(device));
    view->setFrame({0, 0, size, size});
    return view;
}

TEST_F(DialViews, TheNeedleTurnsAgainstTheHeadingAndHidesWithoutAReading) {
    auto device = JVQDevice::make(2);
    auto circular = dial<CompassRichCircularDialView>(device, 84);
    auto corner = dial<CompassRichCornerDialView>(device, 48);
    auto bezel = dial<CompassRichBezelDialView>(device, 84);
    // The needle turns by minus the heading, so it keeps pointing north while the dial turns:
    // heading 90 gives -90, and 359 gives -359, which is the same position as 1. A heading that is
    // missing or unusable gives no turn, while "nodata" hides the needle but leaves its angle in
    // place.
    const struct {
        const char *name;
        JVQFullColorImageProvider::Metadata metadata;
        double degreesClockwise; // the needle's turn
        bool needleShown;
        // Separate from the needle because an inaccurate heading hides the needle but keeps the
        // labels, which then show the uncalibrated text. The table writes that text as "---".
        bool labelsShown;
        const char *headingText;
        const char *directionText;
    } cases[] = {
        {"north", {{"heading", heading(0)}, {"nodata", Value(false)}}, 0, true, true, "0°", "N"},
        {"east", {{"heading", heading(90)}}, -90, true, true, "90°", "E"},
        {"south", {{"heading", heading(180)}}, -180, true, true, "180°", "S"},
        {"359", {{"heading", heading(359)}}, 1, true, true, "359°", "N"},
        {"accuracy 180", {{"heading", heading(45, 180)}}, -45, false, true, "---", "---"},
        {"negative accuracy", {{"heading", heading(45, -1)}}, -45, false, true, "---", "---"},
        {"null", {{"heading", Value()}, {"nodata", Value(false)}}, 0, false, false, "", ""},
        {"nodata", {{"heading", heading(30)}, {"nodata", Value(true)}}, -30, false, false, "", ""},
        {"nodata one", {{"heading", heading(30)}, {"nodata", Value(1)}}, -30, false, false, "", ""},
        {"nodata of the wrong kind",
         {{"heading", heading(30)}, {"nodata", Value("yes")}},
         -30,
         true,
         true,
         "30°",
         "NE"},
        {"heading of the wrong kind", {{"heading", Value(12.0)}}, 0, false, false, "", ""},
        {"bearing under heading", {{"heading", bearing(12)}}, 0, false, false, "", ""},
        {"not finite", {{"heading", heading(NAN)}}, 0, false, false, "", ""},
        {"infinite", {{"heading", heading(-INFINITY)}}, 0, false, false, "", ""},
        {"nothing", {}, 0, false, false, "", ""},
    };
    const std::string uncalibrated = SkarnCompassFormattedUncalibrated();
    // The same three views go through all the rows, so a row also shows that nothing is left from
    // the one before. The "null" row, for instance, must undo the turn of -45 and the visible
    // labels of the previous row.
    for (const auto &c : cases) {
        for (CompassRichDialView *view :
             {static_cast<CompassRichDialView *>(circular.get()), static_cast<CompassRichDialView *>(corner.get()),
              static_cast<CompassRichDialView *>(bezel.get())}) {
            view->configureWithImageProvider(*provider(c.metadata), 0);
            const double turn = view->needleView()->rotation();
            // Sine and cosine are compared instead of the angle, so that turns a full circle apart
            // count as equal. Both are needed, as the sine alone is the same for 0 and 180
            // degrees.
            EXPECT_NEAR(std::sin(turn), std::sin(c.degreesClockwise * kPi / 180), 1e-12) << c.name;
            EXPECT_NEAR(std::cos(turn), std::cos(c.degreesClockwise * kPi / 180), 1e-12) << c.name;
            EXPECT_EQ(view->needleView()->isHidden(), !c.needleShown) << c.name;
            // The ticks stay visible in every row, so a dial without a reading still shows its
            // ring.
            EXPECT_FALSE(view->ticksView()->isHidden()) << c.name;
        }
        EXPECT_EQ(circular->headingLabel()->isHidden(), !c.labelsShown) << c.name;
        EXPECT_EQ(circular->directionLabel()->isHidden(), !c.labelsShown) << c.name;
        if (c.labelsShown) {
            // One side is made a std::string so that the characters are compared; two plain
            // pointers would compare addresses.
            const std::string expected = c.headingText == std::string("---") ? uncalibrated : c.headingText;
            EXPECT_EQ(circular->headingLabel()->text(), expected) << c.name;
            EXPECT_EQ(circular->directionLabel()->text(),
                      c.directionText == std::string("---") ? uncalibrated : c.directionText)
                << c.name;
        }
    }
    EXPECT_FALSE(corner->dot()->isHidden());
}

TEST_F(DialViews, LayersStackAndGroupAsEachVariantSays) {
    auto device = JVQDevice::make(3);
    auto circular = dial<CompassRichCircularDialView>(device, 94);
    auto corner = dial<CompassRichCornerDialView>(device, 52);
    auto bezel = dial<CompassRichBezelDialView>(device, 94);
    // Background, ticks, needle, then the circular labels.
    ASSERT_EQ(circular->subviews().size(), 5u);
    EXPECT_EQ(circular->subviews()[1], circular->ticksView());
    EXPECT_EQ(circular->subviews()[2], circular->needleView());
    EXPECT_EQ(circular->subviews()[3], circular->headingLabel());
    // The north half comes last and so lies over the shadow and the south half. The corner needle
    // has two parts because it has no shadow.
    EXPECT_EQ(circular->needleView()->subviews().size(), 3u); // shadow, south, north
    EXPECT_EQ(circular->needleView()->subviews().back(), circular->north());
    EXPECT_EQ(corner->needleView()->subviews().size(), 2u); // no shadow
    EXPECT_EQ(bezel->needleView()->subviews().size(), 3u);
    EXPECT_EQ(bezel->ticksView()->subviews(), (SkarnCompassBaseRichView::Views{bezel->ticks(), bezel->dot()}));
    // The direction label is in neither group, so the monochrome filters do not reach it. In the
    // corner dial the ticks count as accent and the dot goes with the south half.
    EXPECT_EQ(*circular->monochromeAccentViews(),
              (SkarnCompassBaseRichView::Views{circular->north(), circular->headingLabel()}));
    EXPECT_EQ(*circular->monochromeOtherViews(), (SkarnCompassBaseRichView::Views{circular->south()}));
    EXPECT_EQ(*corner->monochromeAccentViews(), (SkarnCompassBaseRichView::Views{corner->north(), corner->ticks()}));
    EXPECT_EQ(*corner->monochromeOtherViews(), (SkarnCompassBaseRichView::Views{corner->south(), corner->dot()}));

    // The ring and needle sit on the centre at their own sizes; the needle turns about it.
    circular->configureWithImageProvider(*provider({{"heading", heading(90)}}), 0);
    // The needle is already turned by 90 degrees when it is laid out, so this also shows that the
    // rotation does not shift its centre.
    circular->layoutIfNeeded();
    EXPECT_EQ(circular->ticksView()->center(), (platform::ui::Point{47, 47}));
    EXPECT_EQ(circular->needleView()->center(), (platform::ui::Point{47, 47}));
    // At scale 2 the 94 pixels make 47 points. The ring keeps that size although the view is 94
    // points wide.
    EXPECT_EQ(circular->ticksView()->frame().width, 47); // the catalogue's 94 px
}

TEST_F(DialViews, CircularLabelsSitOnTheMetricsOfTheirDevice) {
    // The metrics are fixed in pixels and divided by the scale. For class 3 the heading baseline
    // is 22 points at scale 2, or 44 pixels, and the same 44 pixels are 44 / 3 points at scale 3.
    // Class 1 has no values and gets zeros.
    const struct {
        int sizeClass;
        double scale;
        double headingBaseline, directionBaseline, fontSize;
    } devices[] = {{2, 2, 19.5, 28.5, 9}, {3, 2, 22, 32, 10}, {3, 3, 44.0 / 3, 64.0 / 3, 20.0 / 3}, {1, 2, 0, 0, 0}};
    for (const auto &d : devices) {
        auto device = JVQDevice::make(d.sizeClass, d.scale);
        const CircularDialMetrics m = CircularDialMetricsForDevice(device);
        EXPECT_DOUBLE_EQ(m.headingBaseline, d.headingBaseline);
        EXPECT_DOUBLE_EQ(m.directionBaseline, d.directionBaseline);
        EXPECT_DOUBLE_EQ(m.labelFontSize, d.fontSize);
        EXPECT_EQ(m.labelFontDesign, "rounded");
        // With a font size and baselines of zero there is no label position to check.
        if (d.sizeClass < 2) {
            continue;
        }
        auto view = dial<CompassRichCircularDialView>(device, 84);
        view->configureWithImageProvider(*provider({{"heading", heading(315)}}), 0);
        view->layoutIfNeeded();
        const auto &label = *view->headingLabel();
        // The label's frame is derived from its baseline, so the baseline is recovered as the top
        // of the frame plus the offset inside the label.
        EXPECT_NEAR(label.frame().y + label.lastBaselineOffset(), d.headingBaseline, 1e-9);
        // The middle of the 84-point view is 42. Moving the label onto a whole pixel can shift it
        // by up to half a pixel, which is 0.25 points at scale 2.
        EXPECT_NEAR(label.frame().midX(), 42, 0.5 / d.scale + 1e-9);
        // The small amount added before fmod keeps a position just under a whole pixel from
        // leaving a remainder close to 1.
        EXPECT_NEAR(std::fmod(label.frame().x * d.scale + 1e-9, 1), 0, 1e-6); // on the pixel grid
        const auto &direction = *view->directionLabel();
        EXPECT_NEAR(direction.frame().y + direction.lastBaselineOffset(), d.directionBaseline, 1e-9);
    }
}

TEST_F(DialViews, MetricsAreMadeOncePerDeviceAndVersion) {
    auto device = JVQDevice::make(2);
    auto view = dial<CompassRichCircularDialView>(device, 84);
    // The counter covers the whole process, so the test compares differences. It is read after the
    // view exists, which leaves out what making the view may have built.
    const unsigned made = orlent::metricsBuildCount();
    for (int i = 0; i < 5; ++i) {
        view->configureWithImageProvider(*provider({{"heading", heading(i * 40.0)}}), 0);
        view->setNeedsLayout();
        view->layoutIfNeeded();
    }
    EXPECT_EQ(orlent::metricsBuildCount(), made);
    // A new version on the same device makes its metrics stale. They are rebuilt once, at the next
    // layout.
    device->setVersion(2);
    view->setNeedsLayout();
    view->layoutIfNeeded();
    EXPECT_EQ(orlent::metricsBuildCount(), made + 1);
    // Another device: its metrics at the next look-up, the fonts of views made before unchanged.
    const auto fontBefore = view->headingLabel()->font();
    auto larger = JVQDevice::make(3);
    EXPECT_DOUBLE_EQ(CircularDialMetricsForDevice(larger).headingBaseline, 22);
    EXPECT_EQ(orlent::metricsBuildCount(), made + 2);
    // Laying out the first view again costs one more build, so the look-up for the larger device
    // had displaced the metrics of the first one.
    view->setNeedsLayout();
    view->layoutIfNeeded();
    EXPECT_EQ(orlent::metricsBuildCount(), made + 3);
    // The label takes its font when the view is made. A later rebuild of the metrics moves
    // baselines but does not replace the font.
    EXPECT_EQ(view->headingLabel()->font(), fontBefore);
}

TEST_F(DialViews, TheCircularDialsPixels) {
    auto view = dial<CompassRichCircularDialView>(JVQDevice::make(2), 84);
    const auto red = near(237, 38, 24, 10);
    // The 84-point view renders to 168 pixels at scale 2, so its middle is at pixel 84.
    const int centre = 84; // pixels at scale 2
    // At heading 0 the north half points up, which is negative y in the bitmap. At heading 90 the
    // needle turns a quarter to the left, so the half lies at negative x. The last row asks for no
    // data and expects no red at all.
    const struct {
        double heading;
        bool shown;
        int dx, dy; // where the north half lies from the centre
    } cases[] = {{0, true, 0, -1}, {90, true, -1, 0}, {0, false, 0, 0}};
    for (const auto &c : cases) {
        view->configureWithImageProvider(*provider({{"heading", heading(c.heading)}, {"nodata", Value(!c.shown)}}), 0);
        view->layoutIfNeeded();
        const auto bitmap = platform::ui::render(*view, 2);
        ASSERT_EQ(bitmap.width(), 168);
        const Found north = find(bitmap, red);
        if (!c.shown) {
            EXPECT_EQ(north.count, 0);
            continue;
        }
        EXPECT_GT(north.count, 15) << c.heading; // the pointer on the ring
        if (c.dy < 0) {
            // One pixel past the middle is allowed for the edge of the shape. The bounds across
            // the needle must average to the middle, which shows that it points straight and not
            // at a slant.
            EXPECT_LE(north.maxY, centre + 1) << c.heading;
            EXPECT_NEAR((north.minX + north.maxX) / 2.0, centre, 2) << c.heading;
        }
        if (c.dx < 0) {
            EXPECT_LE(north.maxX, centre + 1) << c.heading;
            EXPECT_NEAR((north.minY + north.maxY) / 2.0, centre, 2) << c.heading;
        }
        // Outside the circle nothing; where nothing covers the background, grey 0.1.
        EXPECT_EQ(bitmap.pixel(2, 2), platform::ui::Pixel{});
        // This corner is about 115 pixels from the middle, well outside the radius of 84, so the
        // background's rounding must leave it empty.
        EXPECT_EQ(bitmap.pixel(165, 165), platform::ui::Pixel{});
        // The spot lies diagonally from the middle, away from the needle whether it stands upright
        // or lies flat.
        const auto grey = bitmap.pixel(centre + 20, centre + 20);
        // 0.1 times 255 is 25.5, so the tolerance accepts rounding to 25 or 26. The next check
        // requires equal channels and full opacity.
        EXPECT_NEAR(grey.red, 25.5, 1);
        EXPECT_EQ(grey, (platform::ui::Pixel{grey.red, grey.red, grey.red, 255}));
    }
}

} // namespace
