/*
 * Draws a short text along a circular arc, one glyph at a time. The arc is stored first, and
 * drawing reads it afresh, so nothing is cached between the two. The text is laid out as a
 * straight line, shrunk if that line is longer than the arc allows, and then each distance along
 * the line becomes an angle about the centre.
 */
#include "platform/ui/arc_label.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "text_layout.h"

namespace platform::ui {

void ArcLabel::setArc(Point centre, double radius, double middleAngle, double maxSweep) {
    fCentre = centre;
    fRadius = radius;
    fMiddle = middleAngle;
    fSweep = maxSweep;
}

void ArcLabel::draw(cairo_t *cr) const {
    // Written as a negated comparison so that a NaN radius is refused too; lengths are divided by
    // the radius below.
    if (fText.empty() || !(fRadius > 0) || !std::isfinite(fRadius)) {
        return;
    }
    // Each glyph is drawn in its run's colour, found by its byte in the joined text.
    struct Span {
        size_t start, end;
        Color color;
    };
    std::vector<Span> spans;
    size_t length = 0;
    for (const auto &run : fText) {
        spans.push_back({length, length + run.text.size(), run.foregroundColor.value_or(fTextColor)});
        length += run.text.size();
    }
    detail::Layout layout(cr);
    detail::fill(layout.layout, fText, fFont);
    PangoRectangle logical;
    pango_layout_get_extents(layout.layout, nullptr, &logical);
    double width = static_cast<double>(logical.width) / PANGO_SCALE;
    // Sweep times radius is the arc's length: a sweep of 2 at radius 50 leaves 100, so text 125
    // wide is set at 0.8 of its size. The factor stops at 0.5, so very long text can still pass
    // the sweep.
    if (width > fSweep * fRadius && width > 0) {
        detail::fill(layout.layout, fText, fFont.withSize(fFont.pointSize * std::max(0.5, fSweep * fRadius / width)));
        pango_layout_get_extents(layout.layout, nullptr, &logical);
        width = static_cast<double>(logical.width) / PANGO_SCALE;
    }
    const double start = fMiddle - width / fRadius / 2;
    PangoGlyphString *one = pango_glyph_string_new();
    pango_glyph_string_set_size(one, 1);
    PangoLayoutIter *iter = pango_layout_get_iter(layout.layout);
    do {
        // The run is null at the end of a line; continue still evaluates the loop's condition, so
        // the iterator moves on.
        PangoLayoutRun *run = pango_layout_iter_get_run_readonly(iter);
        if (!run) {
            continue;
        }
        PangoRectangle runLogical;
        pango_layout_iter_get_run_extents(iter, nullptr, &runLogical);
        double x = static_cast<double>(runLogical.x - logical.x) / PANGO_SCALE;
        const PangoGlyphString *glyphs = run->glyphs;
        for (int i = 0; i < glyphs->num_glyphs; ++i) {
            PangoGlyphInfo glyph = glyphs->glyphs[i];
            const double advance = static_cast<double>(glyph.geometry.width) / PANGO_SCALE;
            // Cluster offsets count from the item's start, so the item's own offset is added to
            // compare with the spans.
            const size_t byte = static_cast<size_t>(run->item->offset + glyphs->log_clusters[i]);
            Color color = fTextColor;
            for (const auto &span : spans) {
                if (byte >= span.start && byte < span.end) {
                    color = span.color;
                }
            }
            cairo_save(cr);
            cairo_translate(cr, fCentre.x, fCentre.y);
            // The glyph's middle sets its angle. Angle 0 is straight above the centre, and angles
            // grow clockwise because y points down.
            cairo_rotate(cr, start + (x + advance / 2) / fRadius);
            cairo_translate(cr, -advance / 2 + static_cast<double>(glyph.geometry.x_offset) / PANGO_SCALE,
                            -fRadius + static_cast<double>(glyph.geometry.y_offset) / PANGO_SCALE);
            // The offsets are already in the translation and would otherwise count twice.
            glyph.geometry.x_offset = 0;
            glyph.geometry.y_offset = 0;
            one->glyphs[0] = glyph;
            one->log_clusters[0] = 0;
            cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
            cairo_move_to(cr, 0, 0);
            pango_cairo_show_glyph_string(cr, run->item->analysis.font, one);
            cairo_restore(cr);
            x += advance;
        }
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    pango_glyph_string_free(one);
}

} // namespace platform::ui
