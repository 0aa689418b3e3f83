/*
 * Checks the scene graph from its tree up to its pixels: view and layer order, layout flags, label
 * metrics, constraint resolution and rendering. The tests build small view trees, run
 * layoutIfNeeded() or render(), and compare frames or pixels with values worked out by hand. Text
 * is compared mainly with other measurements of the same text, as its exact size depends on the
 * installed fonts.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "platform/testing/temp_root.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/layer.h"
#include "platform/ui/render.h"
#include "platform/ui/view.h"

namespace {

using namespace platform::ui;
using A = Constraint::Attribute;
using R = Constraint::Relation;

constexpr double kPi = 3.14159265358979323846;

// Counts the canvas's pixels that match.
template <class Match> int count(const Bitmap &bitmap, Match match) {
    int n = 0;
    for (int y = 0; y < bitmap.height(); ++y) {
        for (int x = 0; x < bitmap.width(); ++x) {
            n += match(bitmap.pixel(x, y), x, y) ? 1 : 0;
        }
    }
    return n;
}

bool isRed(const Pixel &p) { return p.alpha > 200 && p.red > 200 && p.green < 60 && p.blue < 60; }

std::shared_ptr<View> colouredView(Rect frame, Color colour) {
    auto view = std::make_shared<View>();
    view->setFrame(frame);
    view->setBackgroundColor(colour);
    return view;
}

TEST(Scene, ViewsAndLayersShareOneOrderAndMoveBetweenParents) {
    auto root = std::make_shared<View>(), other = std::make_shared<View>();
    auto first = std::make_shared<View>(), second = std::make_shared<View>();
    auto shape = std::make_shared<ShapeLayer>();
    root->addSubview(first);
    // The plain layer goes in between the two views, which shows that addSubview() appends to the
    // same list as addSublayer().
    root->layer()->addSublayer(shape);
    root->addSubview(second);
    ASSERT_EQ(root->layer()->sublayers().size(), 3u);
    EXPECT_EQ(root->layer()->sublayers()[0], first->layer());
    EXPECT_EQ(root->layer()->sublayers()[1], shape);
    EXPECT_EQ(root->layer()->sublayers()[2], second->layer());

    // No removal beforehand: addSubview() takes the view out of root, and its layer with it,
    // leaving the shape and second.
    other->addSubview(first);
    EXPECT_EQ(first->superview(), other.get());
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>>{second}));
    EXPECT_EQ(root->layer()->sublayers().size(), 2u);
    second->removeFromSuperview();
    EXPECT_EQ(second->superview(), nullptr);
    EXPECT_EQ(root->layer()->sublayers(), (std::vector<std::shared_ptr<Layer>>{shape}));
}

TEST(Scene, AViewsAccessibilityChildrenAreItsSubviews) {
    auto root = std::make_shared<View>(), first = std::make_shared<View>();
    auto image = std::make_shared<ImageView>();
    root->addSubview(first);
    first->addSubview(image);
    root->layer()->addSublayer(std::make_shared<ShapeLayer>()); // a plain layer is no element
    EXPECT_EQ(root->accessibilityChildren(), std::vector<platform::accessibility::Element *>{first.get()});
    EXPECT_FALSE(image->isAccessibilityElement());
    EXPECT_FALSE(image->accessibilityLabel());
    const auto isImageView = [](const platform::accessibility::Element &e) {
        return dynamic_cast<const ImageView *>(&e) != nullptr;
    };
    // The image is a grandchild of root, so the search has to go below the direct children;
    // cutting it from first also ends its reach from root.
    EXPECT_EQ(platform::accessibility::findDescendant(*root, isImageView), image.get());
    image->removeFromSuperview();
    EXPECT_EQ(platform::accessibility::findDescendant(*root, isImageView), nullptr);
}

TEST(Scene, FramesAreCentresAndBoundsAndAResizeAsksForLayout) {
    struct Counting : View {
        int passes = 0;
        // Replaces constraint resolution, so passes counts just the calls that layoutIfNeeded()
        // makes.
        void layoutSubviews() override { ++passes; }
    };
    auto view = std::make_shared<Counting>();
    view->setFrame({10, 20, 40, 30});
    // The centre is 10 + 40 / 2 = 30 and 20 + 30 / 2 = 35.
    EXPECT_EQ(view->center(), (Point{30, 35}));
    EXPECT_EQ(view->bounds(), (Rect{0, 0, 40, 30}));
    view->setRotation(kPi / 2); // the frame stays the untransformed box
    EXPECT_EQ(view->frame(), (Rect{10, 20, 40, 30}));
    view->layoutIfNeeded();
    view->layoutIfNeeded();
    EXPECT_EQ(view->passes, 1);
    view->setFrame({0, 0, 40, 30}); // a move only
    view->layoutIfNeeded();
    EXPECT_EQ(view->passes, 1);
    view->setFrame({0, 0, 41, 30});
    view->layoutIfNeeded();
    EXPECT_EQ(view->passes, 2);
}

TEST(Label, SizesAndBaselinesFollowTheFont) {
    Label label;
    label.setText("NW 315");
    label.setFont(Font::systemFont(10, kFontWeightSemibold, kFontDesignRounded));
    const Size small = label.intrinsicContentSize();
    label.setFont(label.font().withSize(20));
    const Size large = label.intrinsicContentSize();
    EXPECT_GT(small.width, 10);
    EXPECT_NEAR(large.width / small.width, 2, 0.05);
    EXPECT_NEAR(large.height / small.height, 2, 0.05);

    label.sizeToFit();
    EXPECT_EQ(label.bounds().size(), large);
    EXPECT_GT(label.firstBaselineOffset(), large.height / 2);
    EXPECT_LT(label.firstBaselineOffset(), large.height);
    EXPECT_DOUBLE_EQ(label.lastBaselineOffset(), label.firstBaselineOffset());
    // A taller label centres its text: both baselines move down by half the extra height.
    const double baseline = label.firstBaselineOffset();
    label.setFrame({0, 0, large.width, large.height + 10});
    EXPECT_NEAR(label.firstBaselineOffset(), baseline + 5, 1e-9);
    label.setText("N\nS");
    EXPECT_GT(label.lastBaselineOffset(), label.firstBaselineOffset() + 15);

    Label empty;
    // An empty text measures zero, not negative, so View::sizeThatFits() would take it as a
    // natural size rather than keep the offered one.
    EXPECT_EQ(empty.intrinsicContentSize(), (Size{0, 0}));
}

TEST(Label, WeightsPickTheNearestFaceAndDigitsCanBeMonospaced) {
    EXPECT_EQ(Font::systemFont(10, kFontWeightSemibold, kFontDesignRounded).pangoWeight(), 600);
    EXPECT_EQ(Font::systemFont(10, 0.27, kFontDesignDefault).pangoWeight(), 600);
    EXPECT_EQ(Font::systemFont(10, kFontWeightRegular, kFontDesignDefault).pangoWeight(), 400);
    Label ones, eights;
    ones.setFont(Font::systemFont(20, kFontWeightSemibold, kFontDesignRounded).withMonospacedDigits());
    // Both labels share one font, so their widths can differ only through the digits.
    eights.setFont(ones.font());
    ones.setText("111");
    eights.setText("888");
    EXPECT_NEAR(ones.intrinsicContentSize().width, eights.intrinsicContentSize().width, 1e-6);
}

TEST(Label, ShrinksToFitDownToItsFactor) {
    Label label;
    label.setText("SOUTH-WEST");
    label.setFont(Font::systemFont(20, kFontWeightSemibold, kFontDesignRounded));
    const Size natural = label.intrinsicContentSize();
    label.setFrame({0, 0, natural.width / 2, natural.height});
    EXPECT_DOUBLE_EQ(label.effectiveFont().pointSize, 20); // not asked to shrink
    label.setAdjustsFontSizeToFitWidth(true);
    const struct {
        double minimum;
        double expected;
    } cases[] = {{0.6, 12}, {0.3, 10}, {1, 20}};
    // Half the width calls for size 10. A minimum of 0.6 stops the shrinking at 20 * 0.6 = 12, 0.3
    // lets it reach 10, and 1 forbids it.
    for (const auto &c : cases) {
        label.setMinimumScaleFactor(c.minimum);
        EXPECT_NEAR(label.effectiveFont().pointSize, c.expected, 0.1) << c.minimum;
    }
    // Spare width must not enlarge the text past its own size.
    label.setFrame({0, 0, natural.width * 2, natural.height});
    EXPECT_DOUBLE_EQ(label.effectiveFont().pointSize, 20);
}

TEST(Constraint, FormsResolveDirectly) {
    auto container = std::make_shared<View>();
    container->setFrame({0, 0, 100, 100});
    auto label = std::make_shared<Label>();
    label->setFont(Font::systemFont(20, kFontWeightSemibold, kFontDesignRounded));
    container->addSubview(label);
    auto centre = Constraint::make(label, A::CenterX);
    auto leading = Constraint::make(label, A::Leading, R::GreaterThanOrEqual, 16);
    auto trailing = Constraint::make(label, A::Trailing, R::GreaterThanOrEqual, 16);
    auto baseline = Constraint::make(label, A::FirstBaseline, R::Equal, 48);
    auto middle = Constraint::make(label, A::CenterY);
    for (const auto &c : {centre, leading, trailing, baseline, middle}) {
        container->addConstraint(c);
    }
    // resolveConstraints() does not read priorities, so 999 changes nothing in the result.
    leading->setPriority(999);
    trailing->setPriority(999);
    // The baseline constraint is left out here. It was added before middle, so once active it
    // would decide y in its place.
    for (const auto &c : {centre, leading, trailing, middle}) {
        c->setActive(true);
    }
    const struct {
        const char *text;
        bool wide;
    } texts[] = {{"11", false}, {"WWWWWWWWWW", true}};
    for (const auto &t : texts) {
        label->setText(t.text);
        // The natural width is read during a layout pass, so the new text is followed by a request
        // for one.
        container->setNeedsLayout();
        container->layoutIfNeeded();
        const double natural = label->intrinsicContentSize().width;
        // Two insets of 16 leave 100 - 2 * 16 = 68. This makes sure that one text fits in that and
        // the other does not, whatever font is installed.
        ASSERT_EQ(natural > 68, t.wide);
        EXPECT_NEAR(label->frame().width, std::min(natural, 100.0 - 32), 1e-9) << t.text;
        EXPECT_NEAR(label->frame().midX(), 50, 1e-9) << t.text;
        EXPECT_NEAR(label->frame().midY(), 50, 1e-9) << t.text;
    }
    // Swaps which constraint decides y. Both calls reach the container through changed(), so no
    // request by hand is needed.
    middle->setActive(false);
    baseline->setActive(true);
    EXPECT_TRUE(container->needsLayout());
    container->layoutIfNeeded();
    EXPECT_NEAR(label->frame().y + label->firstBaselineOffset(), 48, 1e-9);
    baseline->setConstant(52);
    container->layoutIfNeeded();
    EXPECT_NEAR(label->frame().y + label->firstBaselineOffset(), 52, 1e-9);

    auto strip = std::make_shared<Label>();
    container->addSubview(strip);
    // 0.51 * 100 + 0 = 51, which replaces the empty label's natural width of 0. The constraint is
    // activated before it has a container, so addConstraint() is what raises the flag.
    auto width = Constraint::make(strip, A::Width, R::Equal, 0, 0.51);
    width->setActive(true);
    container->addConstraint(width);
    container->layoutIfNeeded();
    EXPECT_DOUBLE_EQ(strip->frame().width, 51);
}

TEST(Render, BackgroundsCornersRotationAndVisibility) {
    auto root = std::make_shared<View>();
    root->setFrame({0, 0, 40, 40});
    auto disc = colouredView({0, 0, 40, 40}, {0.1, 0.1, 0.1, 1});
    // A radius of half the side turns the square into a circle.
    disc->layer()->setCornerRadius(20);
    root->addSubview(disc);
    // A bar along the top half of a square that turns about its centre.
    auto needle = std::make_shared<View>();
    needle->setFrame({10, 10, 20, 20});
    // In root the bar covers x 19 to 21 and y 10 to 20, so its lower end sits on the centre of
    // rotation (20, 20).
    needle->addSubview(colouredView({9, 0, 2, 10}, {1, 0, 0, 1}));
    root->addSubview(needle);

    auto redAt = [](const Bitmap &b, int x0, int x1, int y0, int y1) {
        return count(b,
                     [&](const Pixel &p, int x, int y) { return isRed(p) && x >= x0 && x < x1 && y >= y0 && y < y1; });
    };
    const double scale = 2;
    // At scale 2 the unturned bar covers x 38 to 42 and y 20 to 40; each range adds 2 pixels on
    // either side of the bar for smoothed edges. Positive angles turn clockwise, as y points down:
    // 90 degrees puts the bar right of the centre, at x 40 to 60.
    const struct {
        double degrees;
        int x0, x1, y0, y1; // where the red must be, in pixels
    } turns[] = {{0, 36, 44, 20, 40}, {90, 40, 60, 36, 44}, {-90, 20, 40, 36, 44}, {180, 36, 44, 40, 60}};
    for (const auto &t : turns) {
        needle->setRotation(t.degrees * kPi / 180);
        const Bitmap bitmap = render(*root, scale);
        ASSERT_EQ(bitmap.width(), 80);
        // The bar's 4 by 20 pixels give about 80, so more than 50 shows that it was drawn; equal
        // counts then mean that no red lies outside the range.
        const int all = redAt(bitmap, 0, 80, 0, 80);
        EXPECT_GT(all, 50) << t.degrees;
        EXPECT_EQ(redAt(bitmap, t.x0, t.x1, t.y0, t.y1), all) << t.degrees;
        // Outside the circle nothing; inside, where the needle is not, the grey.
        EXPECT_EQ(bitmap.pixel(1, 1), Pixel{});
        const Pixel grey = bitmap.pixel(10, 40);
        // 0.1 * 255 = 25.5 may round either way, so red is checked loosely and the other channels
        // against it.
        EXPECT_NEAR(grey.red, 25.5, 1);
        EXPECT_EQ(grey, (Pixel{grey.red, grey.red, grey.red, 255}));
    }
    // The needle has no colour of its own; hiding it has to take its subview along.
    needle->setHidden(true);
    EXPECT_EQ(redAt(render(*root, scale), 0, 80, 0, 80), 0);
}

TEST(Render, ClippingFiltersTintsAndWhatCannotBeDrawn) {
    auto root = std::make_shared<View>();
    root->setFrame({0, 0, 20, 10});
    auto clip = std::make_shared<View>();
    clip->setFrame({0, 0, 10, 10});
    clip->setClipsToBounds(true);
    // The child is twice as wide as its parent, so pixel 15 stays empty only if the clip works.
    clip->addSubview(colouredView({0, 0, 20, 10}, {1, 1, 1, 1}));
    root->addSubview(clip);
    Bitmap plain = render(*root, 1);
    EXPECT_EQ(plain.pixel(5, 5), (Pixel{255, 255, 255, 255}));
    EXPECT_EQ(plain.pixel(15, 5), Pixel{});

    // Luminance onto a colour: white becomes the colour.
    clip->layer()->setFilters({ColorMatrixFilter::luminanceTo({0, 0.5, 1, 1})});
    // 0.5 * 255 = 127.5 rounds to 128. The filter sits on the parent's layer, so it acts on what
    // the subview drew.
    EXPECT_EQ(render(*root, 1).pixel(5, 5), (Pixel{0, 128, 255, 255}));

    // An image drawn as a mask in its view's tint.
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
    cairo_t *cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    platform::testing::TempStateRoot temp;
    cairo_surface_write_to_png(surface, (temp.path() + "/white.png").c_str());
    cairo_surface_destroy(surface);
    auto image = std::make_shared<ImageView>(Image::fromFile(temp.path() + "/white.png"));
    // The 4 pixels at the default scale of 2 give 2 units, and the view takes its size from the
    // image.
    EXPECT_EQ(image->frame(), (Rect{0, 0, 2, 2}));
    image->setFrame({12, 0, 2, 2});
    image->setTintColor(Color{0, 1, 0, 1});
    root->addSubview(image);
    // The tint has no effect until the image is drawn as a template.
    EXPECT_EQ(render(*root, 1).pixel(12, 0), (Pixel{255, 255, 255, 255}));
    image->setRenderingMode(ImageRenderingMode::Template);
    EXPECT_EQ(render(*root, 1).pixel(12, 0), (Pixel{0, 255, 0, 255}));

    // A view that cannot be placed is skipped; its siblings are drawn.
    auto broken = colouredView({0, 0, 5, 5}, {1, 0, 0, 1});
    broken->setRotation(NAN);
    root->addSubview(broken);
    auto wide = colouredView({0, 0, INFINITY, 5}, {1, 0, 0, 1});
    root->addSubview(wide);
    Bitmap skipped = render(*root, 1);
    EXPECT_EQ(skipped.pixel(1, 1), (Pixel{0, 128, 255, 255}));

    const std::string png = temp.path() + "/out/a.png";
    ASSERT_TRUE(skipped.writePNG(png));
    EXPECT_EQ(Image::fromFile(png, 1)->pixelWidth(), 20);
}

TEST(Render, ShapesGradientsAndLabelsInTheirColours) {
    auto root = std::make_shared<View>();
    root->setFrame({0, 0, 60, 30});
    auto tick = std::make_shared<ShapeLayer>();
    tick->setBounds({0, 0, 4, 20});
    // The position is the centre, so the tick fills x 0 to 4 and y 0 to 20; its line of width 2
    // around x 2 covers pixels 2 to 6 at scale 2.
    tick->setPosition({2, 10});
    tick->setLine({2, 0}, {2, 20});
    tick->setLineWidth(2);
    tick->setStrokeColor({1, 0, 0, 1});
    root->layer()->addSublayer(tick);
    auto fade = std::make_shared<GradientLayer>();
    fade->setFrame({10, 0, 40, 10});
    fade->setColors({0, 0, 0, 1}, {0, 0, 0, 0});
    // Start and end are fractions of the layer's box: left to right at half height. The fade spans
    // pixels 20 to 100, so pixel 21 is nearly opaque and 98 nearly clear.
    fade->setStartPoint({0, 0.5});
    fade->setEndPoint({1, 0.5});
    root->layer()->addSublayer(fade);
    auto label = std::make_shared<Label>();
    label->setFont(Font::systemFont(14, kFontWeightSemibold, kFontDesignRounded));
    label->setTextColor({1, 1, 1, 1});
    label->setAttributedText({{"88", Color{1, 0, 0, 1}}, {"88", std::nullopt}});
    label->sizeToFit();
    label->setFrame({10, 12, label->frame().width, label->frame().height});
    root->addSubview(label);

    const Bitmap b = render(*root, 2);
    EXPECT_TRUE(isRed(b.pixel(4, 20)));
    EXPECT_EQ(b.pixel(10, 20), Pixel{});
    EXPECT_GT(b.pixel(21, 2).alpha, 240);
    EXPECT_LT(b.pixel(98, 2).alpha, 15);
    // In pixels, the middle between the label's left edge and its centre: for a width of 40, (10 +
    // 30) / 2 * 2 = 40 in a span of 20 to 100. It falls inside the red run, so no white may appear
    // left of it.
    const double mid = (10 + label->frame().midX()) / 2 * 2;
    // The limits on x and y keep the red tick out of the count.
    const int redText = count(b, [&](const Pixel &p, int x, int y) { return isRed(p) && x > 12 && y > 20; });
    const int whiteLeft = count(b, [&](const Pixel &p, int x, int y) {
        return p.alpha > 200 && p.red > 200 && p.green > 200 && x < mid && y > 20;
    });
    EXPECT_GT(redText, 20);
    EXPECT_EQ(whiteLeft, 0);
}

} // namespace
