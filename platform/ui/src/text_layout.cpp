/*
 * Holds the Pango work that the text views share, so that text is measured and drawn with the same
 * settings. A layout is created for a Cairo context, then filled with the joined runs and a font;
 * callers may fill it again with another size. Measuring does both steps on a context of its own.
 */
#include "text_layout.h"

#include <algorithm>
#include <cmath>

namespace platform::ui::detail {

namespace {

// Pango's colour channels have 16 bits: 0.5 becomes 32768.
uint16_t channel(double value) { return static_cast<uint16_t>(std::lround(std::clamp(value, 0.0, 1.0) * 65535)); }

} // namespace

Layout::Layout(cairo_t *cr) : layout(pango_cairo_create_layout(cr)) {
    cairo_font_options_t *options = cairo_font_options_create();
    // Unhinted metrics are not rounded to whole pixels, so widths follow the font size closely.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    cairo_font_options_destroy(options);
    // The layout must be told that its context's options changed.
    pango_layout_context_changed(layout);
}

void fill(PangoLayout *layout, const AttributedString &text, const Font &font) {
    std::string joined;
    PangoAttrList *attributes = pango_attr_list_new();
    for (const auto &run : text) {
        // Attribute ranges are byte offsets into the joined text: runs "ab" and "c" cover 0 to 2
        // and 2 to 3.
        const auto start = static_cast<guint>(joined.size());
        joined += run.text;
        if (run.foregroundColor) {
            const Color &c = *run.foregroundColor;
            PangoAttribute *colour = pango_attr_foreground_new(channel(c.red), channel(c.green), channel(c.blue));
            colour->start_index = start;
            colour->end_index = static_cast<guint>(joined.size());
            pango_attr_list_insert(attributes, colour);
            // Pango reads an alpha of 0 as unset, so a fully clear run gets 1 instead.
            PangoAttribute *alpha = pango_attr_foreground_alpha_new(std::max<uint16_t>(1, channel(c.alpha)));
            alpha->start_index = start;
            alpha->end_index = static_cast<guint>(joined.size());
            pango_attr_list_insert(attributes, alpha);
        }
    }
    if (font.monospacedDigits) {
        // Without indices of its own the attribute covers the whole text.
        pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum"));
    }
    PangoFontDescription *description = pango_font_description_new();
    pango_font_description_set_family(description, "DejaVu Sans");
    pango_font_description_set_weight(description, static_cast<PangoWeight>(font.pangoWeight()));
    // Infinite or NaN sizes become 0 before they reach Pango.
    const double size = std::isfinite(font.pointSize) ? std::clamp(font.pointSize, 0.0, 10000.0) : 0;
    pango_font_description_set_absolute_size(description, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, description);
    pango_font_description_free(description);
    pango_layout_set_text(layout, joined.c_str(), static_cast<int>(joined.size()));
    pango_layout_set_attributes(layout, attributes);
    // The layout holds its own reference to the list.
    pango_attr_list_unref(attributes);
}

Size measure(const AttributedString &text, const Font &font) {
    MeasuringContext context;
    Layout layout(context.cr);
    fill(layout.layout, text, font);
    PangoRectangle logical;
    // No width is set, so lines break only where the text itself does.
    pango_layout_get_extents(layout.layout, nullptr, &logical);
    return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

} // namespace platform::ui::detail
