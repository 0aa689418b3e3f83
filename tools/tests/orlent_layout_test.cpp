// Every complication as orlent-render draws it, on every family and size class that its data
// source accepts, with and without data, in colour and in monochrome, with the sensitive content
// shown and hidden: each element's drawn box is found in the rendered pixels and held where its
// view puts it. An element is drawn alone in its place on a canvas with a margin round the slot,
// so that whatever the slot's edge would cut shows outside it.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CompassRichDialView.h"
#include "CompassRichRectangularDialView.h"
#include "CompassWindRichComplicationCircularView.h"
#include "ComplicationDrawing.h"
#include "SkarnCompassBaseComplicationDataSource.h"
#include "VYReadings.h"
#include "platform/atomic_file.h"
#include "platform/complication/data_source.h"
#include "platform/locale.h"
#include "platform/testing/fresh_process.h"
#include "platform/testing/temp_root.h"
#include "platform/ui/application.h"
#include "platform/ui/render.h"

namespace {

using namespace platform::complication;
using orlenthost::kScale;
namespace ui = platform::ui;

// Ink that runs past the slot's edge is seen up to this distance; the canvas ends there.
constexpr double kMargin = 10;   // points round the slot
// About a quarter of full alpha, so the faint rim of a smoothed edge does not widen a box or count
// as a collision.
constexpr int kInk = 64;         // the alpha from which a pixel counts as drawn
constexpr double kCentred = 1.5; // pixels

// What an element drew, in the slot's pixels (the margin's may be negative).
struct Ink {
    // Two coordinate systems meet here: the size and the drawn flags belong to the canvas, while
    // the box below is in slot pixels, with its origin at the slot's corner.
    int width = 0, height = 0; // of the canvas, margin included
    int offset = 0;            // the margin in pixels
    // One byte for each canvas pixel, row by row.
    std::vector<uint8_t> drawn;
    // The box starts inside out, so the first drawn pixel sets all four edges through min and max.
    int left = 1 << 30, top = 1 << 30, right = -(1 << 30), bottom = -(1 << 30); // right, bottom exclusive
    // The four edges are set together, so looking at one axis is enough.
    bool empty() const { return right <= left; }
    // With an exclusive right edge the middle needs no correction: columns 10 to 19 give 15,
    // comparable with half the slot's width.
    double midX() const { return (left + right) / 2.0; }
    double midY() const { return (top + bottom) / 2.0; }
    bool at(int x, int y) const {
        // From slot to canvas pixels. A point off the canvas counts as not drawn.
        x += offset, y += offset;
        return x >= 0 && y >= 0 && x < width && y < height && drawn[static_cast<size_t>(y * width + x)];
    }
};

// Compares pixels, not boxes, so a number standing in the hole of a ring does not overlap it. The
// walk covers the part that both boxes share, which is empty when either drew nothing.
bool overlap(const Ink &a, const Ink &b) {
    for (int y = std::max(a.top, b.top); y < std::min(a.bottom, b.bottom); ++y) {
        for (int x = std::max(a.left, b.left); x < std::min(a.right, b.right); ++x) {
            if (a.at(x, y) && b.at(x, y)) {
                return true;
            }
        }
    }
    return false;
}

// Some layers that are judged as one thing, such as a needle with its shadow. The pointers are
// borrowed, so the drawing has to outlive the element.
struct Element {
    std::string name;
    std::vector<ui::Layer *> layers;
    bool brightOnly = false; // only its light pixels (a ring's ticks on its disc)
    Ink ink;
};

// One slot drawn, its elements found.
struct Slot {
    std::string what;
    int width = 0, height = 0; // pixels
    std::map<std::string, Element> elements;
    // Throws for a name that was not added. Checks on optional elements therefore ask has first,
    // which is false both for an unknown name and for an element that drew nothing.
    const Ink &operator[](const std::string &name) const { return elements.at(name).ink; }
    bool has(const std::string &name) const { return elements.count(name) && !elements.at(name).ink.empty(); }
};

// Only registers the element. Its ink stays empty until findInks runs, so every add comes before
// that call.
void add(Slot &slot, const std::string &name, std::vector<ui::Layer *> layers, bool brightOnly = false) {
    Element &element = slot.elements[name];
    element.name = name;
    element.layers = std::move(layers);
    element.brightOnly = brightOnly;
}

Slot slotOf(const orlenthost::Drawing &drawing, std::string what) {
    Slot slot;
    slot.what = std::move(what);
    // Rounded up, so a slot that ends within a pixel owns that whole pixel and ink there is not
    // reported as cut.
    slot.width = static_cast<int>(std::ceil(drawing.root->bounds().width * kScale));
    slot.height = static_cast<int>(std::ceil(drawing.root->bounds().height * kScale));
    return slot;
}

// Lists the layer itself and everything below it, parents before their children.
void collect(ui::Layer &layer, std::vector<ui::Layer *> &out) {
    out.push_back(&layer);
    for (const auto &sublayer : layer.sublayers()) {
        collect(*sublayer, out);
    }
}

// Climbs from the layer to the top of its tree. The layer counts as within itself, so an element's
// own layer passes as well as its sublayers.
bool within(const ui::Layer *layer, const std::vector<ui::Layer *> &roots) {
    for (; layer; layer = layer->superlayer()) {
        if (std::find(roots.begin(), roots.end(), layer) != roots.end()) {
            return true;
        }
    }
    return false;
}

// Draws each element alone: every layer but the element's own, their sublayers and the layers
// that hold them hidden for the while.
void findInks(ui::View &root, Slot &slot) {
    // A larger canvas takes the root layer for the while, shifted by the margin. The edges only
    // grow and are not reset between calls, so each Slot goes through here once.
    auto canvas = std::make_shared<ui::View>();
    canvas->setFrame({0, 0, root.bounds().width + 2 * kMargin, root.bounds().height + 2 * kMargin});
    // Kept for the end, since the next lines move the root's layer.
    const ui::Rect frame = root.frame();
    canvas->layer()->addSublayer(root.layer());
    root.layer()->setFrame({kMargin, kMargin, frame.width, frame.height});
    // The canvas's own layer is not in this list, so it stays visible throughout.
    std::vector<ui::Layer *> all;
    collect(*root.layer(), all);
    std::map<ui::Layer *, bool> hidden;
    // The state that the view chose. A layer that it hid stays hidden in every pass, so such an
    // element comes out with empty ink instead of being forced into view.
    for (ui::Layer *layer : all) {
        hidden[layer] = layer->isHidden();
    }
    for (auto &[name, element] : slot.elements) {
        for (ui::Layer *layer : all) {
            // True for a layer above one of the element's own. It has to stay visible, or hiding
            // it would hide the element too, so a container's own drawing counts towards the
            // element's ink.
            const bool holds = std::any_of(element.layers.begin(), element.layers.end(),
                                           [&](ui::Layer *own) { return within(own, {layer}); });
            layer->setHidden(hidden[layer] || !(holds || within(layer, element.layers)));
        }
        // One rendering for each element, because in a joint picture one element could cover
        // another and the overlap would be lost.
        const ui::Bitmap bitmap = ui::render(*canvas, kScale);
        Ink &ink = element.ink;
        ink.width = bitmap.width();
        ink.height = bitmap.height();
        ink.offset = static_cast<int>(std::lround(kMargin * kScale));
        ink.drawn.assign(static_cast<size_t>(ink.width * ink.height), 0);
        for (int y = 0; y < ink.height; ++y) {
            for (int x = 0; x < ink.width; ++x) {
                const ui::Pixel p = bitmap.pixel(x, y);
                // For a bright-only element the weakest of the three colours must exceed 128: a
                // light grey of 200 counts, a pure blue does not, and neither does a dark disc.
                const bool drawn = p.alpha >= kInk && (!element.brightOnly || std::min({p.red, p.green, p.blue}) > 128);
                if (drawn) {
                    ink.drawn[static_cast<size_t>(y * ink.width + x)] = 1;
                    // Taking the offset away makes the margin's left and top pixels negative,
                    // which expectInside looks for. The right and bottom edges get one more, as
                    // they are exclusive.
                    ink.left = std::min(ink.left, x - ink.offset);
                    ink.top = std::min(ink.top, y - ink.offset);
                    ink.right = std::max(ink.right, x - ink.offset + 1);
                    ink.bottom = std::max(ink.bottom, y - ink.offset + 1);
                }
            }
        }
    }
    // Leaves the layers as the view made them, for the checks that read labels and frames
    // afterwards.
    for (auto &[layer, was] : hidden) {
        layer->setHidden(was);
    }
    // The root comes off the canvas, which goes away at the end of this function, and gets its old
    // frame back. It is not put under any other layer.
    root.layer()->removeFromSuperlayer();
    root.layer()->setFrame(frame);
}

// Takes raw pointers from the views' layers, so the views must be there and must outlive the list.
std::vector<ui::Layer *> layersOf(std::initializer_list<const ui::View *> views) {
    std::vector<ui::Layer *> out;
    for (const ui::View *view : views) {
        out.push_back(view->layer().get());
    }
    return out;
}

// The tape keeps its marks in maps by degree, some as views and some as bare layers. The choice is
// made at compile time from the map's value type, so each branch is compiled just for the maps it
// suits.
template <class Map> std::vector<ui::Layer *> layersOfMap(const Map &map) {
    std::vector<ui::Layer *> out;
    for (const auto &[degree, item] : map) {
        if constexpr (std::is_base_of_v<ui::View, typename Map::mapped_type::element_type>) {
            out.push_back(item->layer().get());
        } else {
            out.push_back(item.get());
        }
    }
    return out;
}

// A label's text is not cut by its own bounds: it fits them in the font it draws with.
void expectLabelFits(const Slot &slot, const std::string &name, const ui::Label &label) {
    // A hidden or empty label draws nothing that could be cut.
    if (label.isHidden() || label.text().empty()) {
        return;
    }
    // A second label, free of any frame, gives the size the text wants. It takes the font that the
    // first one really draws with, so a label that shrank its text to fit is measured at the
    // smaller size.
    ui::Label measure;
    measure.setAttributedText(label.attributedText());
    measure.setFont(label.effectiveFont());
    const ui::Size natural = measure.intrinsicContentSize();
    // Half a point of slack for rounding. These sizes are in points, unlike the inks.
    EXPECT_LE(natural.width, label.bounds().width + 0.5)
        << slot.what << ": " << name << " \"" << label.text() << "\" is cut at its ends";
    EXPECT_LE(natural.height, label.bounds().height + 0.5) << slot.what << ": " << name << " is cut above or below";
}

// Works because the elements were drawn with a margin round the slot: what the edge would cut
// shows up as a negative left or top, or as a right or bottom beyond the slot. Elements without
// ink are passed over.
void expectInside(const Slot &slot, bool sidesMayCut = false) {
    for (const auto &[name, element] : slot.elements) {
        const Ink &ink = element.ink;
        if (ink.empty()) {
            continue;
        }
        EXPECT_GE(ink.top, 0) << slot.what << ": " << name << " is cut by the top edge";
        EXPECT_LE(ink.bottom, slot.height) << slot.what << ": " << name << " is cut by the bottom edge";
        if (!sidesMayCut) {
            EXPECT_GE(ink.left, 0) << slot.what << ": " << name << " is cut by the left edge";
            EXPECT_LE(ink.right, slot.width) << slot.what << ": " << name << " is cut by the right edge";
        }
    }
}

void expectApart(const Slot &slot, const std::string &a, const std::string &b) {
    // An element that is missing or drew nothing cannot collide, so the callers may name elements
    // that a given slot does not show.
    if (slot.has(a) && slot.has(b)) {
        EXPECT_FALSE(overlap(slot[a], slot[b])) << slot.what << ": " << a << " is drawn over " << b;
    }
}

// Centred within what the glyphs' own side bearings allow.
double centring(const Ink &ink) { return std::max(kCentred, 0.03 * (ink.right - ink.left)); }

// The tolerance grows with the element: up to 50 pixels wide it is 1.5 pixels, at 100 wide it is
// 3. midX is in slot pixels.
void expectCentredX(const Slot &slot, const std::string &name, double midX) {
    if (slot.has(name)) {
        EXPECT_NEAR(slot[name].midX(), midX, centring(slot[name])) << slot.what << ": " << name << " is off centre";
    }
}

// --- The rules of each view ---------------------------------------------------------------------

void checkWind(Slot &slot, ui::View &root, const CompassWindRichComplicationCircularView &w) {
    add(slot, "N", layersOf({w.dueNorthLabel().get()}));
    // Judged by its light ticks alone. With the whole disc as its ink, every text standing on it
    // would count as a collision.
    add(slot, "ring", layersOf({w.backgroundView().get()}), true);
    add(slot, "arrow", layersOf({w.arrowView().get()}));
    add(slot, "number", layersOf({w.windspeedLabel().get()}));
    add(slot, "direction", layersOf({w.windDirectionLabel().get()}));
    add(slot, "noData", layersOf({w.noDataLabel().get()}));
    findInks(root, slot);
    expectInside(slot);
    // Each text is held against the ring, against the other texts and, but for the N, against the
    // arrow. Those that are not shown drop out in expectApart.
    const std::vector<std::string> texts{"N", "number", "direction", "noData"};
    for (size_t i = 0; i < texts.size(); ++i) {
        expectApart(slot, texts[i], "ring");
        for (size_t j = i + 1; j < texts.size(); ++j) {
            expectApart(slot, texts[i], texts[j]);
        }
        if (texts[i] != "N") { // the arrow may point at the N
            expectApart(slot, "arrow", texts[i]);
        }
    }
    // The checks below read the N's ink. A failure leaves this function, and the caller goes on
    // with the next slot.
    ASSERT_TRUE(slot.has("N")) << slot.what;
    const double midX = slot.width / 2.0, midY = slot.height / 2.0;
    expectCentredX(slot, "N", midX);
    EXPECT_LE(slot["N"].top, slot.height / 10) << slot.what << ": the N is not at the top";
    // Either a number with its direction text or the no-data text must be there. A number without
    // the text below it fails, and so does a slot with neither.
    if (slot.has("number")) {
        expectCentredX(slot, "number", midX);
        // The number's middle has to lie in the middle third of the height: for 90 pixels, from 30
        // to 60.
        EXPECT_GE(slot["number"].midY(), slot.height / 3.0) << slot.what << ": the number is not in the middle";
        EXPECT_LE(slot["number"].midY(), 2 * slot.height / 3.0) << slot.what << ": the number is not in the middle";
        EXPECT_LT(slot["N"].bottom, slot["number"].top) << slot.what;
        ASSERT_TRUE(slot.has("direction")) << slot.what;
        expectCentredX(slot, "direction", midX);
        EXPECT_GT(slot["direction"].top, slot["number"].bottom) << slot.what << ": the text is not under the number";
    } else {
        ASSERT_TRUE(slot.has("noData")) << slot.what;
        expectCentredX(slot, "noData", midX);
        // Twice the usual tolerance, 3 pixels, since this text stands alone and has to be centred
        // in height as well.
        EXPECT_NEAR(slot["noData"].midY(), midY, 2 * kCentred) << slot.what;
    }
    // Checks all four labels whichever are shown, as expectLabelFits passes over the hidden and
    // the empty ones.
    for (const auto &[name, label] :
         std::map<std::string, const ui::Label *>{{"N", w.dueNorthLabel().get()},
                                                  {"number", w.windspeedLabel().get()},
                                                  {"direction", w.windDirectionLabel().get()},
                                                  {"noData", w.noDataLabel().get()}}) {
        expectLabelFits(slot, name, *label);
    }
}

void checkCircularDial(Slot &slot, ui::View &root, CompassRichCircularDialView &d) {
    add(slot, "background", layersOf({d.backgroundView().get()}));
    add(slot, "ticks", layersOf({d.ticksView().get()}));
    add(slot, "needle", layersOf({d.needleView().get()}));
    add(slot, "heading", layersOf({d.headingLabel().get()}));
    add(slot, "direction", layersOf({d.directionLabel().get()}));
    findInks(root, slot);
    expectInside(slot);
    // The background is left out of these pairs, because the texts are drawn over it.
    for (const char *text : {"heading", "direction"}) {
        expectApart(slot, text, "ticks");
        expectApart(slot, text, "needle");
        expectCentredX(slot, text, slot.width / 2.0);
        expectLabelFits(slot, text, *(std::string(text) == "heading" ? d.headingLabel() : d.directionLabel()));
    }
    expectApart(slot, "heading", "direction");
    // A heading brings its direction text with it, and the ASSERT guards the comparison of the
    // two.
    if (slot.has("heading")) {
        ASSERT_TRUE(slot.has("direction")) << slot.what;
        EXPECT_LT(slot["heading"].bottom, slot["direction"].top) << slot.what;
        // The two texts are centred as one block, from the top of the heading to the bottom of the
        // direction, so neither has to be in the middle alone. In a slot 100 pixels high the block
        // may be off by 12.
        const double block = (slot["heading"].top + slot["direction"].bottom) / 2.0;
        EXPECT_NEAR(block, slot.height / 2.0, 0.12 * slot.height) << slot.what << ": the texts are not in the middle";
    }
    expectCentredX(slot, "ticks", slot.width / 2.0);
}

// The graphic corner and bezel: the gauge in its frame, its text on the arc beside it.
void checkGaugeAndText(Slot &slot, ui::View &root, const orlenthost::Drawing &drawing, bool corner) {
    // Image and arc text are both optional, and a part that the drawing lacks is not added.
    if (drawing.image) {
        add(slot, "gauge", layersOf({drawing.image.get()}));
    }
    if (drawing.arcText) {
        add(slot, "text", layersOf({drawing.arcText.get()}));
    }
    findInks(root, slot);
    expectInside(slot);
    expectApart(slot, "gauge", "text");
    // Everything below measures from the gauge, so without one the edge check is all that is left.
    if (!slot.has("gauge")) {
        return;
    }
    // The frame is in points and the inks in pixels, hence the scale in each comparison.
    const ui::Rect frame = drawing.image->frame();
    expectCentredX(slot, "gauge", frame.midX() * kScale);
    EXPECT_NEAR(slot["gauge"].midY(), frame.midY() * kScale, kCentred) << slot.what;
    if (slot.has("text")) {
        // y grows downwards, so the smaller middle is the higher one.
        EXPECT_LT(slot["text"].midY(), frame.midY() * kScale) << slot.what << ": the text is not above its gauge";
        // In the corner the arc bends round the gauge, so its middle must lie to the left as well.
        // On the bezel the text is centred across the slot.
        if (corner) {
            EXPECT_LT(slot["text"].midX(), frame.midX() * kScale) << slot.what << ": the text is not round the corner";
        } else {
            expectCentredX(slot, "text", slot.width / 2.0);
        }
    }
}

void checkRectangular(Slot &slot, ui::View &root, const CompassRichRectangularDialView &v, bool rtl) {
    add(slot, "heading", layersOf({v.headingLabel().get()}));
    add(slot, "bearing", layersOf({v.bearingLabel().get()}));
    // All the letters of the strip make one element, and so do the angles and each kind of tick.
    // The checks hold the whole groups apart, not single marks.
    add(slot, "directions", layersOfMap(v.directions()));
    add(slot, "angles", layersOfMap(v.angles()));
    add(slot, "ticks", layersOfMap(v.ticks()));
    add(slot, "bearingTicks", layersOfMap(v.bearingTicks()));
    add(slot, "needle", layersOf({v.needleView().get(), v.needleShadow().get()}));
    add(slot, "fades", {v.leftGradient().get(), v.rightGradient().get()});
    findInks(root, slot);
    // Erased before the checks, so that expectInside does not see the fades.
    slot.elements.erase("fades"); // drawn over the strip on purpose
    expectInside(slot, true);     // the strip slides past both sides
    const std::vector<std::string> names{"heading", "bearing",      "directions", "angles",
                                         "ticks",   "bearingTicks", "needle"};
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t j = i + 1; j < names.size(); ++j) {
            // The one pair that may overlap, as the bearing's ticks lie on the same strip as the
            // ordinary ones.
            if (!(names[i] == "ticks" && names[j] == "bearingTicks")) {
                expectApart(slot, names[i], names[j]);
            }
        }
    }
    // The call to expectInside above left the sides unchecked for the strip's sake. These two
    // texts do not slide with it, so their sides are checked here.
    for (const char *label : {"heading", "bearing"}) {
        if (slot.has(label)) {
            EXPECT_GE(slot[label].left, 0) << slot.what << ": " << label;
            EXPECT_LE(slot[label].right, slot.width) << slot.what << ": " << label;
        }
    }
    expectLabelFits(slot, "heading", *v.headingLabel());
    expectLabelFits(slot, "bearing", *v.bearingLabel());
    if (slot.has("heading") && slot.has("bearing")) {
        // Whichever text ends before the other begins comes first. Read from right to left, the
        // heading must not be the first.
        const bool headingFirst = slot["heading"].right <= slot["bearing"].left;
        EXPECT_EQ(headingFirst, !rtl) << slot.what << ": the heading is not on the leading side";
    }
    // This and the next two checks fix the order from top to bottom: angles, ticks, directions,
    // needle. Without directions the needle has only to stay clear of the top edge.
    if (slot.has("needle")) {
        expectCentredX(slot, "needle", slot.width / 2.0);
        EXPECT_GT(slot["needle"].top, slot.has("directions") ? slot["directions"].bottom : 0) << slot.what;
    }
    if (slot.has("angles") && slot.has("ticks")) {
        EXPECT_LT(slot["angles"].bottom, slot["ticks"].top) << slot.what << ": the angles are not above the ticks";
    }
    if (slot.has("directions") && slot.has("ticks")) {
        EXPECT_GT(slot["directions"].top, slot["ticks"].bottom) << slot.what;
    }
}

void checkLines(Slot &slot, ui::View &root, const orlenthost::Drawing &drawing) {
    // The names count from 1, so a failure message tells the line as a reader would count it.
    for (size_t i = 0; i < drawing.lines.size(); ++i) {
        const std::string name = "line" + std::to_string(i + 1);
        add(slot, name, layersOf({drawing.lines[i].get()}));
    }
    findInks(root, slot);
    expectInside(slot);
    // A second loop, since the inks exist only after every line has been added and drawn.
    for (size_t i = 0; i < drawing.lines.size(); ++i) {
        const std::string name = "line" + std::to_string(i + 1);
        expectCentredX(slot, name, slot.width / 2.0);
        expectLabelFits(slot, name, *drawing.lines[i]);
        // i is the number of the line before: at i = 1, line1 is held against line2. Lines further
        // apart are not compared.
        if (i > 0) {
            expectApart(slot, "line" + std::to_string(i), name);
        }
    }
}

// --- Every slot ---------------------------------------------------------------------------------

struct Counter : JVQComplicationDataSourceDelegate {
    // Takes the data source's calls and does nothing, since the loop asks for each template
    // directly.
    void invalidateEntries() override {}
};

// The readings orlent-render's example gives, or the idealized ones.
void setReadings(JVQCComplicationBundleDataSource &source, bool example) {
    if (!example) {
        return;
    }
    // A cast to a reference throws if the source is of another class, so a source that could not
    // take the readings does not pass unnoticed.
    auto &compass = dynamic_cast<SkarnCompassBaseComplicationDataSource &>(source);
    auto heading = std::make_shared<VYHeading>();
    heading->setHasReading(true);
    // 350.7 and the bearing of 10 lie on either side of north, 19.3 degrees apart, so a drawing
    // that shows both has to carry on through 0.
    heading->setHeading(350.7);
    heading->setAccuracy(5);
    compass.setHeading(heading);
    auto bearing = std::make_shared<VYBearing>();
    bearing->setBearing(10);
    compass.setBearing(bearing);
}

// Draws and checks each combination of data source, size class, family, readings, data and colour,
// and returns how many it checked. The tests compare that count with a fixed number, so a family
// that is no longer accepted fails them even though nothing was drawn wrong.
size_t checkEverySlot(const char *content, bool rtl) {
    const auto direction = rtl ? ui::LayoutDirection::RightToLeft : ui::LayoutDirection::LeftToRight;
    // The application and its window carry the layout direction, so they are set up before any
    // view is made.
    ui::Application::makeShared(direction)->setKeyWindow(std::make_shared<ui::Window>(direction));
    std::string error;
    const auto bundle = loadComplicationBundle(ORLENT_BUNDLE, &error);
    // EXPECT and a return of 0 instead of ASSERT, which cannot stand in a function with a result.
    // The count then fails the test as well.
    EXPECT_TRUE(bundle) << error;
    if (!bundle) {
        return 0;
    }
    auto filters = std::make_shared<orlenthost::HostFilterProvider>();
    size_t slots = 0;
    for (const auto &dataSourceClass : bundle->container->complicationBundleDataSources()) {
        for (int sizeClass : {2, 3}) {
            auto device = JVQDevice::make(sizeClass, kScale);
            // Tries the family numbers from 0 to 12 and lets the data source say which it
            // supports.
            for (int64_t family = 0; family <= 12; ++family) {
                if (!dataSourceClass.acceptsComplicationFamily(family, *device)) {
                    continue;
                }
                for (const bool example : {false, true}) {
                    for (const bool data : {true, false}) {
                        // A new source for each combination, so the readings given to one do not
                        // carry over to the next.
                        auto source = dataSourceClass.make(nullptr, family, device);
                        auto host = std::make_shared<Counter>();
                        source->setDelegate(host);
                        setReadings(*source, example);
                        // With data the slot shows the switcher's template, without it the
                        // always-on one.
                        const auto t = data ? source->currentSwitcherTemplate() : source->alwaysOnTemplate();
                        EXPECT_TRUE(t);
                        if (!t) {
                            continue;
                        }
                        // Both colourings are composed from the same template, each into a drawing
                        // of its own.
                        for (const bool mono : {false, true}) {
                            auto drawing = orlenthost::compose(*t, family, device, mono, filters);
                            EXPECT_TRUE(drawing);
                            if (!drawing) {
                                continue;
                            }
                            // Names the slot for the failure messages. The size is printed one
                            // higher than the size class, so class 2 reads as size3.
                            Slot slot = slotOf(
                                *drawing, dataSourceClass.name + "/" + std::to_string(family) + "-" +
                                              (data ? "data" : "nodata") + "-" + content + "-" +
                                              (mono ? "mono" : "colour") + "-size" + std::to_string(sizeClass + 1) +
                                              (example ? " (350.7, bearing 10)" : "") + (rtl ? " right to left" : ""));
                            ui::View &root = *drawing->root;
                            // The class of the image view decides first, because a dial has rules
                            // of its own. What is not one of the three views is told apart by
                            // family: 8 is the corner, 9 the bezel, and the rest are judged as
                            // lines of text.
                            if (auto *wind =
                                    dynamic_cast<CompassWindRichComplicationCircularView *>(drawing->imageView.get())) {
                                checkWind(slot, root, *wind);
                            } else if (auto *circular =
                                           dynamic_cast<CompassRichCircularDialView *>(drawing->imageView.get())) {
                                checkCircularDial(slot, root, *circular);
                            } else if (auto *tape =
                                           dynamic_cast<CompassRichRectangularDialView *>(drawing->imageView.get())) {
                                checkRectangular(slot, root, *tape, rtl);
                            } else if (family == 8 || family == 9) {
                                checkGaugeAndText(slot, root, *drawing, family == 8);
                            } else {
                                checkLines(slot, root, *drawing);
                            }
                            // Counts the drawings that were checked. One that could not be
                            // composed was skipped above and lowers the total.
                            ++slots;
                        }
                    }
                }
            }
        }
    }
    return slots;
}

// Writes the preference file straight into the temporary root, so it has to run before the data
// sources are made. A failed write leaves only this helper; the test that called it goes on.
void hideSensitiveContent(const platform::testing::TempStateRoot &root) {
    ASSERT_TRUE(platform::replaceFileAtomically(root.path() + "/var/lib/ostrand/preferences/com.quenta.Skelvane.plist",
                                                R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                                                R"(<key>hideVennoxSensitiveUI</key><true/></dict></plist>)"));
}

TEST(OrlentLayout, EveryElementOfEveryShownSlotIsWhereItsViewPutsIt) {
    // The shared application, the current locale and the root belong to the whole process, so each
    // of these tests gets a fresh one and cannot disturb the others. The product in the body is
    // 160 slots.
    platform::testing::expectInFreshProcess([] {
        platform::testing::TempStateRoot root;
        platform::locale::setCurrentLocale("en_US");
        // Ten families, two size classes, two readings, data and none, colour and monochrome.
        EXPECT_EQ(checkEverySlot("shown", false), 10u * 2 * 2 * 2 * 2);
    });
}

TEST(OrlentLayout, EveryElementOfEveryHiddenSlotIsWhereItsViewPutsIt) {
    platform::testing::expectInFreshProcess([] {
        platform::testing::TempStateRoot root;
        // Comes ahead of checkEverySlot, so that the bundle is loaded with the preference in
        // place.
        hideSensitiveContent(root);
        platform::locale::setCurrentLocale("en_US");
        EXPECT_EQ(checkEverySlot("hidden", false), 10u * 2 * 2 * 2 * 2);
    });
}

TEST(OrlentLayout, RightToLeftPutsTheTapesHeadingOnTheRight) {
    platform::testing::expectInFreshProcess([] {
        platform::testing::TempStateRoot root;
        // The locale and the layout direction are set apart from each other: this call gives the
        // language of the texts, and the true passed below turns the layout round.
        platform::locale::setCurrentLocale("ar_EG");
        EXPECT_EQ(checkEverySlot("shown", true), 10u * 2 * 2 * 2 * 2);
    });
}

// Values the data sources never give the wind gauge (they always mask it): its own numbers of
// one, two and three characters, which take the long layout, still clear the ring.
TEST(OrlentLayout, TheWindGaugesOwnNumbersClearItsRing) {
    for (int sizeClass : {2, 3}) {
        for (const double direction : {7.0, -5.0, 99.6, 245.7, 359.0}) {
            auto device = JVQDevice::make(sizeClass, kScale);
            // Builds the provider by hand, with the view's class name and a function that makes
            // the view, since no data source is involved here.
            auto provider = JVQFullColorImageProvider::fullColorImageProviderWithImageViewClass(
                {"CompassWindRichComplicationCircularView",
                 [] { return std::make_shared<CompassWindRichComplicationCircularView>(); }});
            // With masked set to false the view shows the number given as direction.
            provider->setMetadata(JVQFullColorImageProvider::Metadata{{"direction", platform::Value(direction)},
                                                                      {"masked", platform::Value(false)}});
            JVQComplicationTemplateRichRoundImage t;
            t.setImageProvider(provider);
            auto drawing = orlenthost::compose(t, 10, device, false, nullptr);
            // This stands in the test's own body, so a failure ends all the remaining sizes and
            // values, not just this one.
            ASSERT_TRUE(drawing);
            auto *wind = dynamic_cast<CompassWindRichComplicationCircularView *>(drawing->imageView.get());
            ASSERT_TRUE(wind);
            Slot slot = slotOf(*drawing, "wind " + std::to_string(direction) + " size" + std::to_string(sizeClass + 1));
            // The arrow and the no-data text are not added, so nothing is checked about them here.
            add(slot, "N", layersOf({wind->dueNorthLabel().get()}));
            add(slot, "ring", layersOf({wind->backgroundView().get()}), true);
            add(slot, "number", layersOf({wind->windspeedLabel().get()}));
            add(slot, "direction", layersOf({wind->windDirectionLabel().get()}));
            findInks(*drawing->root, slot);
            expectInside(slot);
            expectApart(slot, "number", "ring");
            expectApart(slot, "direction", "ring");
            expectApart(slot, "N", "number");
            expectCentredX(slot, "number", slot.width / 2.0);
            expectLabelFits(slot, "number", *wind->windspeedLabel());
        }
    }
}

} // namespace
