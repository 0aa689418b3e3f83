/*
 * Drives a real circular wind view with hand-made metadata and checks what it shows. Each test
 * builds a view, configures it through an image provider and forces a layout before it reads
 * frames, because positions are only settled by then. One test walks a table of configurations
 * through a single view per size class, another checks the width limit of the number, and the last
 * renders to a bitmap and counts pixels by colour. The fixture sets the locale around each test,
 * since the expected texts depend on number formatting.
 */
#include <gtest/gtest.h>

#include "CompassWindRichComplicationCircularView.h"
#include "SkarnCompassFormatting.h"
#include "platform/locale.h"
#include "view_fixtures.h"

namespace {

using namespace orlent::testing;
using platform::Value;

// Expected texts such as "246" and "-5" are spelled for en_US, so the locale is set before any
// view formats a number and reset afterwards for the tests that follow.
class WindView : public ::testing::Test {
protected:
    void SetUp() override { platform::locale::setCurrentLocale("en_US"); }
    void TearDown() override { platform::locale::setCurrentLocale(""); }
};

// The 84-point square puts the centre at 42 on both axes, which the midX and midY checks rely on.
// The initializer is checked with EXPECT because gtest's ASSERT macros need a function that
// returns void.
std::shared_ptr<CompassWindRichComplicationCircularView> gauge(int sizeClass) {
    auto view = std::make_shared<CompassWindRichComplicationCircularView>();
    EXPECT_TRUE(view->initFullColorImageViewWithDevice(JVQDevice::make(sizeClass, 2)));
    view->setFrame({0, 0, 84, 84});
    return view;
}

// Baseline measured from the top of the label's parent, so labels with different fonts and heights
// can be compared with one layout position.
double firstBaseline(const platform::ui::Label &label) { return label.frame().y + label.firstBaselineOffset(); }

// The table covers which text appears, its font and position, and the tint. A number of three
// digits takes the smaller font: 99.6 is rounded to "100" first and so gets 29 px, while "7" and
// "-5" keep 36. A direction that is missing, not a number or not finite gives the no-data state,
// and `masked` of the wrong kind counts as not masked. The tint follows `masked` alone, so it is
// teal even without a direction.
TEST_F(WindView, ConfigurationsShowTheDirectionOrThePlaceholder) {
    const auto teal = CompassWindTealColor();
    EXPECT_EQ(teal, platform::ui::Color::fromRGB255(64, 200, 224));
    const struct {
        const char *name;
        JVQFullColorImageProvider::Metadata metadata;
        const char *number; // none: the no-data state
        bool monospaced;
        // Index 0 is for size class 2 and index 1 for class 3. Values are device pixels at scale
        // 2, and the checks halve them to points: a baseline of 48 px is expected at 24.
        double numberPx[2], directionPx[2], fontPx[2]; // third and fourth class
        bool tealTint;
        // The arrow turns against the direction, so 245.7 expects -245.7 and -5 expects 5. Without
        // data it goes back to 0.
        double arrowDegreesClockwise;
    } cases[] = {
        {"masked 245.7",
         {{"direction", Value(245.7)}, {"masked", Value(true)}},
         "11",
         false,
         {48, 52},
         {67, 74},
         {36, 40},
         true,
         -245.7},
        {"245.7",
         {{"direction", Value(245.7)}, {"masked", Value(false)}},
         "246",
         true,
         {44, 49},
         {64, 70},
         {29, 33},
         false,
         -245.7},
        {"7", {{"direction", Value(7)}}, "7", true, {48, 52}, {67, 74}, {36, 40}, false, -7},
        {"99.6", {{"direction", Value(99.6)}}, "100", true, {44, 49}, {64, 70}, {29, 33}, false, -99.6},
        {"-5", {{"direction", Value(-5)}}, "-5", true, {48, 52}, {67, 74}, {36, 40}, false, 5},
        {"no direction", {{"masked", Value(true)}}, nullptr, false, {}, {}, {}, true, 0},
        {"direction of the wrong kind", {{"direction", Value("245")}}, nullptr, false, {}, {}, {}, false, 0},
        {"direction not finite", {{"direction", Value(NAN)}}, nullptr, false, {}, {}, {}, false, 0},
        {"masked of the wrong kind",
         {{"direction", Value(7)}, {"masked", Value("yes")}},
         "7",
         true,
         {48, 52},
         {67, 74},
         {36, 40},
         false,
         -7},
    };
    for (int sizeClass : {2, 3}) {
        // One view serves the whole table, so anything left over from an earlier case would make a
        // later one fail.
        auto view = gauge(sizeClass);
        // Before any configuration: the construction texts, no vertical constraint on the number.
        EXPECT_EQ(view->dueNorthLabel()->text(), "N");
        EXPECT_EQ(view->noDataLabel()->text(), "--");
        EXPECT_EQ(view->windspeedLabel()->text(), "");
        EXPECT_FALSE(view->windspeedFirstBaselineConstraint()->isActive());
        EXPECT_FALSE(view->windspeedCenterYConstraint()->isActive());
        const int k = sizeClass - 2;
        for (const auto &c : cases) {
            // A reading first, so that a no-data case shows the return from it.
            view->configureWithImageProvider(*provider({{"direction", Value(30)}}), 0);
            view->configureWithImageProvider(*provider(c.metadata), 0);
            view->layoutIfNeeded();
            const auto tint = c.tealTint ? teal : SkarnCompassAppTintColor();
            EXPECT_EQ(view->arrowView()->tintColor(), tint) << c.name;
            EXPECT_EQ(view->windDirectionLabel()->textColor(), tint) << c.name;
            // Rotation is in radians and is not wrapped into one turn: -245.7 degrees is expected
            // as about -4.288, not as the equal angle of 114.3 degrees.
            EXPECT_NEAR(view->arrowView()->rotation(), c.arrowDegreesClockwise * kPi / 180, 1e-12) << c.name;
            EXPECT_FALSE(view->dueNorthLabel()->isHidden());
            // The north mark keeps its place in every case, with or without data: 6.5 points in
            // class 2 and 7.5 in class 3.
            EXPECT_NEAR(firstBaseline(*view->dueNorthLabel()), (k ? 15 : 13) / 2.0, 1e-9);
            // The reading of 30 set just before must be hidden again here. The row's number,
            // direction and font values are empty in this state, so the remaining checks are
            // skipped.
            if (!c.number) {
                EXPECT_FALSE(view->noDataLabel()->isHidden()) << c.name;
                EXPECT_TRUE(view->windspeedLabel()->isHidden()) << c.name;
                EXPECT_TRUE(view->windDirectionLabel()->isHidden()) << c.name;
                EXPECT_NEAR(view->noDataLabel()->frame().midY(), 42, 1e-9);
                EXPECT_DOUBLE_EQ(view->noDataLabel()->font().pointSize, (k ? 40 : 36) / 2.0);
                continue;
            }
            EXPECT_TRUE(view->noDataLabel()->isHidden()) << c.name;
            const auto &number = *view->windspeedLabel();
            EXPECT_FALSE(number.isHidden());
            EXPECT_EQ(number.text(), c.number) << c.name;
            EXPECT_EQ(number.font().monospacedDigits, c.monospaced) << c.name;
            EXPECT_DOUBLE_EQ(number.font().pointSize, c.fontPx[k] / 2) << c.name;
            EXPECT_NEAR(firstBaseline(number), c.numberPx[k] / 2, 1e-9) << c.name;
            EXPECT_NEAR(number.frame().midX(), 42, 1e-9) << c.name;
            EXPECT_TRUE(view->windspeedFirstBaselineConstraint()->isActive());
            EXPECT_FALSE(view->windspeedCenterYConstraint()->isActive());
            const auto &under = *view->windDirectionLabel();
            EXPECT_FALSE(under.isHidden());
            // The label under the number keeps the placeholder text even when there is a reading;
            // only its visibility, colour and position change.
            EXPECT_EQ(under.text(), "--");
            EXPECT_NEAR(firstBaseline(under), c.directionPx[k] / 2, 1e-9) << c.name;
            EXPECT_NEAR(under.frame().width, 84 * 0.51, 1e-9);
        }
    }
}

TEST_F(WindView, TheMiddleNumberKeepsItsInsets) {
    // A number wider than the view less its insets is held to that width, centred.
    auto view = gauge(2);
    view->configureWithImageProvider(*provider({{"direction", Value(123456789.0)}}), 0);
    view->layoutIfNeeded();
    const auto &number = *view->windspeedLabel();
    // Guards the test itself: if the number fitted into 68 points, the width check below would not
    // show that the insets limit it.
    ASSERT_GT(number.intrinsicContentSize().width, 84 - 16);
    EXPECT_NEAR(number.frame().width, 84 - 16, 1e-9);
    EXPECT_NEAR(number.frame().x, 8, 1e-9);
}

TEST_F(WindView, TheMaskedGaugeShowsTealAndNoAppTint) {
    auto view = gauge(2);
    view->configureWithImageProvider(*provider({{"direction", Value(245.7)}, {"masked", Value(true)}}), 0);
    view->layoutIfNeeded();
    const auto bitmap = platform::ui::render(*view, 2);
    // A lower limit rather than an exact count, because smoothed edges blend with the background
    // and fall outside the tolerance.
    EXPECT_GT(find(bitmap, near(64, 200, 224, 4)).count, 30); // the arrow and the text under the number
    // The tolerance is wider here than in the check for presence below, so even a slightly blended
    // trace of the app tint makes the test fail.
    EXPECT_EQ(find(bitmap, near(255, 85, 10, 12)).count, 0);

    // The same view is configured again without `masked`, which shows that the teal does not
    // stick.
    view->configureWithImageProvider(*provider({{"direction", Value(245.7)}}), 0);
    view->layoutIfNeeded();
    const auto plain = platform::ui::render(*view, 2);
    EXPECT_EQ(find(plain, near(64, 200, 224, 4)).count, 0);
    EXPECT_GT(find(plain, near(255, 85, 10, 4)).count, 30);
}

} // namespace
