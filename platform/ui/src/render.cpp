/*
 * Paints a view's layer tree into a bitmap and reads or saves the result. A layer is moved into
 * its own coordinates, then its body is drawn, through a separate canvas if it has filters; the
 * body draws its background, content and sublayers, and the sublayers come back through the same
 * path. Saved and restored Cairo state keeps one layer's transform and clip from reaching its
 * siblings. The bitmap owns its surface and hands it over when moved.
 */
#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/ui/render.h"

namespace platform::ui {

Bitmap::Bitmap(int width, int height)
    : fSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 0), std::max(height, 0))) {}

Bitmap::~Bitmap() {
    if (fSurface) {
        cairo_surface_destroy(fSurface);
    }
}

// The source is left without a surface, which its destructor and size methods allow for; its size
// is then 0 by 0.
Bitmap::Bitmap(Bitmap &&other) noexcept : fSurface(other.fSurface) { other.fSurface = nullptr; }

int Bitmap::width() const { return fSurface ? cairo_image_surface_get_width(fSurface) : 0; }
int Bitmap::height() const { return fSurface ? cairo_image_surface_get_height(fSurface) : 0; }

Pixel Bitmap::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) {
        return {};
    }
    cairo_surface_flush(fSurface);
    const unsigned char *data = cairo_image_surface_get_data(fSurface);
    if (!data) {
        return {};
    }
    const uint32_t p = *reinterpret_cast<const uint32_t *>(
        data + static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(fSurface) + static_cast<ptrdiff_t>(x) * 4);
    const uint32_t a = p >> 24;
    if (a == 0) {
        return {};
    }
    auto unpremultiply = [a](uint32_t c) {
        // Undoes the multiplication by alpha, rounding to nearest: 64 at alpha 128 gives (16320 +
        // 64) / 128 = 128.
        return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
    };
    return {unpremultiply((p >> 16) & 0xff), unpremultiply((p >> 8) & 0xff), unpremultiply(p & 0xff),
            static_cast<uint8_t>(a)};
}

bool Bitmap::writePNG(const std::string &path, std::string *error) const {
    std::string bytes;
    // Encoded in memory first, so a failure here returns before the file at the path is touched.
    const cairo_status_t status = cairo_surface_write_to_png_stream(
        fSurface,
        [](void *closure, const unsigned char *data, unsigned int length) {
            static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    if (status != CAIRO_STATUS_SUCCESS) {
        if (error) {
            *error = cairo_status_to_string(status);
        }
        return false;
    }
    return replaceFileAtomically(path, bytes, error);
}

namespace {

bool drawable(const Layer &layer) {
    if (layer.frame().isFinite() && layer.bounds().isFinite() && std::isfinite(layer.rotation()) &&
        std::isfinite(layer.cornerRadius())) {
        return true;
    }
    static std::atomic<bool> logged{false};
    // Logged once per process, as a bad layer would otherwise repeat the message on every render.
    if (!logged.exchange(true)) {
        log::platformChannel().error("render: skipping a %s whose frame or transform is not finite", layer.className());
    }
    return false;
}

void drawBody(cairo_t *cr, const Layer &layer);

// With filters the layer draws onto a canvas of its own, which each filter then changes before
// it is laid over the target.
void drawFiltered(cairo_t *cr, const Layer &layer) {
    std::vector<const LayerFilter *> filters;
    for (const auto &filter : layer.filters()) {
        // Filters of other kinds are passed over; if none remain, the layer draws straight to the
        // target.
        if (const auto *own = dynamic_cast<const LayerFilter *>(filter.get())) {
            filters.push_back(own);
        }
    }
    cairo_surface_t *target = cairo_get_target(cr);
    // The canvas takes its size from the target, which only an image surface can tell; on other
    // targets the layer is drawn unfiltered.
    if (filters.empty() || cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) {
        drawBody(cr, layer);
        return;
    }
    cairo_surface_t *canvas = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(target),
                                                         cairo_image_surface_get_height(target));
    cairo_t *own = cairo_create(canvas);
    cairo_matrix_t matrix;
    cairo_get_matrix(cr, &matrix);
    // With the same matrix, the canvas's pixels line up one to one with the target's.
    cairo_set_matrix(own, &matrix);
    drawBody(own, layer);
    cairo_destroy(own);
    for (const LayerFilter *filter : filters) {
        filter->apply(canvas);
    }
    cairo_save(cr);
    // The canvas is already in target pixels, so the transform must not apply again. The target's
    // clip still does, so a clipping superlayer cuts the filtered result.
    cairo_identity_matrix(cr);
    cairo_set_source_surface(cr, canvas, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(canvas);
}

void roundedRect(cairo_t *cr, const Rect &b, double radius) {
    // At most half the shorter side, so the corners never overlap: 100 by 40 with radius 30 gets
    // 20.
    radius = std::clamp(radius, 0.0, std::min(b.width, b.height) / 2);
    if (radius <= 0) {
        cairo_rectangle(cr, b.x, b.y, b.width, b.height);
        return;
    }
    constexpr double kPi = 3.14159265358979323846;
    cairo_new_sub_path(cr);
    cairo_arc(cr, b.maxX() - radius, b.minY() + radius, radius, -kPi / 2, 0);
    cairo_arc(cr, b.maxX() - radius, b.maxY() - radius, radius, 0, kPi / 2);
    cairo_arc(cr, b.minX() + radius, b.maxY() - radius, radius, kPi / 2, kPi);
    cairo_arc(cr, b.minX() + radius, b.minY() + radius, radius, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

void drawBody(cairo_t *cr, const Layer &layer) {
    const Rect &b = layer.bounds();
    cairo_save(cr);
    // The clip holds for the background, the content and all sublayers, until the last restore.
    if (layer.masksToBounds()) {
        roundedRect(cr, b, layer.cornerRadius());
        cairo_clip(cr);
    }
    if (const auto &colour = layer.backgroundColor()) {
        roundedRect(cr, b, layer.cornerRadius());
        cairo_set_source_rgba(cr, colour->red, colour->green, colour->blue, colour->alpha);
        cairo_fill(cr);
    }
    // Keeps state that the content changes, such as line width or transform, from reaching the
    // sublayers.
    cairo_save(cr);
    layer.drawContent(cr);
    cairo_restore(cr);
    // In list order, so later sublayers cover earlier ones.
    for (const auto &sublayer : layer.sublayers()) {
        renderLayer(cr, *sublayer);
    }
    cairo_restore(cr);
}

} // namespace

void renderLayer(cairo_t *cr, const Layer &layer) {
    // Returning here leaves out the sublayers too.
    if (layer.isHidden() || !drawable(layer)) {
        return;
    }
    const Rect &b = layer.bounds();
    cairo_save(cr);
    cairo_translate(cr, layer.position().x, layer.position().y);
    cairo_rotate(cr, layer.rotation());
    // Puts the centre of the bounds on the position, so rotation turns about it: bounds at x 10
    // and 40 wide shift by -30, taking their middle to 0.
    cairo_translate(cr, -b.width / 2 - b.x, -b.height / 2 - b.y);
    drawFiltered(cr, layer);
    cairo_restore(cr);
}

Bitmap render(const View &view, double scale) {
    const Rect &b = view.bounds();
    const bool finite = b.isFinite() && std::isfinite(scale) && scale > 0;
    auto pixels = [&](double points) {
        // Rounded up so a partial pixel is kept: 10.2 points at scale 2 make 21 pixels. A side is
        // capped at 16384.
        return finite ? static_cast<int>(std::clamp(std::ceil(points * scale), 0.0, 16384.0)) : 0;
    };
    Bitmap bitmap(pixels(b.width), pixels(b.height));
    if (!finite || view.isHidden() || bitmap.width() == 0 || bitmap.height() == 0) {
        return bitmap;
    }
    cairo_t *cr = cairo_create(bitmap.surface());
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, -b.x, -b.y);
    // Enters below renderLayer on purpose of placement: the root's position and rotation are not
    // applied, and its bounds' origin lands on pixel 0, 0.
    drawFiltered(cr, *view.layer());
    cairo_destroy(cr);
    cairo_surface_flush(bitmap.surface());
    return bitmap;
}

} // namespace platform::ui
