// Drawing a view tree into pixels with Cairo and Pango, and reading them back. The root is drawn
// at the canvas's origin, untransformed; every point is `scale` pixels. A layer whose frame,
// bounds or rotation is not finite is skipped with its sublayers (logged once per process).
#pragma once

#include <cairo.h>
#include <cstdint>
#include <string>

#include "platform/ui/view.h"

namespace platform::ui {

struct Pixel {
    uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const Pixel &) const = default;
};

// An ARGB canvas.
class Bitmap {
public:
    Bitmap(int width, int height);
    ~Bitmap();
    Bitmap(Bitmap &&other) noexcept;
    Bitmap &operator=(Bitmap &&) = delete;
    Bitmap(const Bitmap &) = delete;

    int width() const;
    int height() const;
    // Unpremultiplied; transparent outside the canvas.
    Pixel pixel(int x, int y) const;
    cairo_surface_t *surface() const { return fSurface; }
    // Written through a temporary file and a rename; false (with the reason) on failure.
    bool writePNG(const std::string &path, std::string *error = nullptr) const;

private:
    cairo_surface_t *fSurface;
};

// The view's bounds at the scale, rounded up to whole pixels.
Bitmap render(const View &view, double scale);
// Draws the view into a context whose user space is the view's parent.
void renderLayer(cairo_t *cr, const Layer &layer);

} // namespace platform::ui
