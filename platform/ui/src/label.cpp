/*
 * Implements the font value, whose helpers return changed copies, and a label that draws runs of
 * text with optional colours of their own. Measuring, baselines and drawing all go through the
 * shared Pango helpers. The font that may be shrunk to the bounds' width feeds both the baselines
 * and the drawing, so they agree on size. The natural size uses the unshrunk font and so does not
 * depend on the bounds.
 */
#include <algorithm>
#include <cmath>
#include <pango/pangocairo.h>

#include "platform/ui/font.h"
#include "platform/ui/label.h"
#include "text_layout.h"

namespace platform::ui {

const char *const kFontDesignDefault = "default";
const char *const kFontDesignRounded = "rounded";

Font Font::systemFont(double size, double weight, const std::string &design) {
    Font font;
    font.pointSize = size;
    font.weight = weight;
    font.design = design;
    return font;
}

Font Font::withMonospacedDigits() const {
    Font font = *this;
    font.monospacedDigits = true;
    return font;
}

Font Font::withAlternativePunctuation() const {
    Font font = *this;
    font.alternativePunctuation = true;
    return font;
}

Font Font::withSize(double size) const {
    Font font = *this;
    font.pointSize = size;
    return font;
}

int Font::pangoWeight() const {
    // The usual weights of the -1 ... 1 scale against Pango's.
    static const std::pair<double, int> kWeights[] = {{-0.8, 100}, {-0.6, 200}, {-0.4, 300}, {0, 400},   {0.23, 500},
                                                      {0.3, 600},  {0.4, 700},  {0.56, 800}, {0.62, 900}};
    // The nearest entry wins, and the earlier one on a tie: 0.5 is 0.1 from 0.4 but 0.06 from
    // 0.56, so it gives 800. A NaN weight matches nothing and stays at 400.
    int best = 400;
    double distance = INFINITY;
    for (const auto &[value, pango] : kWeights) {
        if (std::fabs(value - weight) < distance) {
            distance = std::fabs(value - weight);
            best = pango;
        }
    }
    return best;
}

namespace {

using detail::fill;
using detail::Layout;
using detail::measure;
using detail::MeasuringContext;

bool isEmpty(const AttributedString &text) {
    // True for no runs at all as well as for runs that are all empty.
    return std::all_of(text.begin(), text.end(), [](const AttributedRun &run) { return run.text.empty(); });
}

} // namespace

std::string Label::text() const {
    std::string joined;
    for (const auto &run : fText) {
        joined += run.text;
    }
    return joined;
}

// Replaces all runs, and their colours with them; the new run has no colour, so it takes the
// label's.
void Label::setText(const std::string &text) { fText = {AttributedRun{text, std::nullopt}}; }

Size Label::intrinsicContentSize() const {
    if (isEmpty(fText)) {
        return {0, 0};
    }
    return measure(fText, fFont);
}

Size Label::sizeThatFits(Size) const { return intrinsicContentSize(); }

Font Label::effectiveFont() const {
    if (!fAdjusts || isEmpty(fText)) {
        return fFont;
    }
    const double available = bounds().width, natural = measure(fText, fFont).width;
    // Text that fits keeps its full size, and so does a label without width yet, which would give
    // a factor of 0.
    if (!(natural > available) || !(available > 0)) {
        return fFont;
    }
    // A text's width does not follow its size exactly (fallback faces, rounding), so the factor is
    // refined until the text fits or the minimum is reached.
    const double minimum = std::clamp(fMinimumScale, 0.0, 1.0);
    // With 200 natural and 150 available the first guess is 0.75. If the text then measures 153,
    // the next is 0.75 × 150 / 153 × 0.999, about 0.735; the 0.999 keeps rounding from leaving it
    // just too wide.
    double factor = std::max(minimum, available / natural);
    for (int i = 0; i < 4 && factor > minimum; ++i) {
        const double width = measure(fText, fFont.withSize(fFont.pointSize * factor)).width;
        if (!(width > available)) {
            break;
        }
        factor = std::max(minimum, factor * available / width * 0.999);
    }
    return fFont.withSize(fFont.pointSize * factor);
}

namespace {

// The text's top in the bounds (centred vertically) and the baselines of its first and last lines.
struct Baselines {
    double first = 0;
    double last = 0;
};

Baselines baselines(const AttributedString &text, const Font &font, double boundsHeight) {
    MeasuringContext context;
    Layout layout(context.cr);
    fill(layout.layout, text, font);
    PangoRectangle logical;
    pango_layout_get_extents(layout.layout, nullptr, &logical);
    // Negative when the text is taller than the bounds, as it then overhangs equally above and
    // below.
    const double top = (boundsHeight - static_cast<double>(logical.height) / PANGO_SCALE) / 2;
    PangoLayoutIter *iter = pango_layout_get_iter(layout.layout);
    const double first = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
    // A single line never enters the loop, so its first and last baselines are the same.
    double last = first;
    while (pango_layout_iter_next_line(iter)) {
        last = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
    }
    pango_layout_iter_free(iter);
    return {top + first, top + last};
}

} // namespace

double Label::firstBaselineOffset() const {
    // Without text the baseline is the bottom of the bounds, as for a plain view.
    if (isEmpty(fText)) {
        return bounds().height;
    }
    return baselines(fText, effectiveFont(), bounds().height).first;
}

double Label::lastBaselineOffset() const {
    if (isEmpty(fText)) {
        return bounds().height;
    }
    return baselines(fText, effectiveFont(), bounds().height).last;
}

void Label::draw(cairo_t *cr) const {
    if (isEmpty(fText)) {
        return;
    }
    const Rect b = bounds();
    Layout layout(cr);
    fill(layout.layout, fText, effectiveFont());
    // Clamped before the conversion, since 1e6 in Pango's units still fits an int. Both alignment
    // and the ellipsis need this width.
    pango_layout_set_width(layout.layout, static_cast<int>(std::clamp(b.width, 0.0, 1e6) * PANGO_SCALE));
    if (fLines == 1) {
        pango_layout_set_ellipsize(layout.layout, PANGO_ELLIPSIZE_END);
    }
    pango_layout_set_alignment(layout.layout, fAlignment == TextAlignment::Center  ? PANGO_ALIGN_CENTER
                                              : fAlignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                                   : PANGO_ALIGN_LEFT);
    PangoRectangle logical;
    pango_layout_get_extents(layout.layout, nullptr, &logical);
    cairo_save(cr);
    cairo_rectangle(cr, b.x, b.y, b.width, b.height);
    cairo_clip(cr);
    // Centred vertically by the same sum as the baselines, so a change here must be made there
    // too.
    cairo_move_to(cr, b.x, b.y + (b.height - static_cast<double>(logical.height) / PANGO_SCALE) / 2);
    // Colours the runs that have no foreground attribute of their own.
    cairo_set_source_rgba(cr, fTextColor.red, fTextColor.green, fTextColor.blue, fTextColor.alpha);
    pango_cairo_show_layout(cr, layout.layout);
    cairo_restore(cr);
}

} // namespace platform::ui
