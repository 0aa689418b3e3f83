// What the labels of the scene graph share for laying text out with Pango: a layout on the
// context it is drawn in (hinting off, so that sizes are the same at every scale), a small canvas
// to measure on, and an attributed text in a font put into a layout.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include "platform/ui/font.h"
#include "platform/ui/geometry.h"
#include "platform/ui/label.h"

namespace platform::ui::detail {

struct Layout {
    PangoLayout *layout = nullptr;
    explicit Layout(cairo_t *cr);
    ~Layout() { g_object_unref(layout); }
    Layout(const Layout &) = delete;
    Layout &operator=(const Layout &) = delete;
};

struct MeasuringContext {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t *cr = cairo_create(surface);
    ~MeasuringContext() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    MeasuringContext() = default;
    MeasuringContext(const MeasuringContext &) = delete;
    MeasuringContext &operator=(const MeasuringContext &) = delete;
};

// The runs joined, each with its colour, in the system face of the font.
void fill(PangoLayout *layout, const AttributedString &text, const Font &font);
// The text's logical size in the font, unwrapped.
Size measure(const AttributedString &text, const Font &font);

} // namespace platform::ui::detail
