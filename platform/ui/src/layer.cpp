/*
 * Keeps the layer tree and holds the content drawing of the line and gradient layers, along with a
 * colour filter that works on finished pixels. A layer owns its sublayers through shared pointers,
 * while the link back to the superlayer is a plain pointer that adding, removing and destruction
 * must keep in step. Geometry is stored as a centre and bounds, from which the frame is worked
 * out.
 */
#include <algorithm>
#include <cmath>

#include "platform/ui/layer.h"

namespace platform::ui {

Layer::~Layer() {
    // Sublayers may be held elsewhere and outlive this layer, so their plain back pointers are
    // cleared.
    for (const auto &sublayer : fSublayers) {
        sublayer->fSuperlayer = nullptr;
    }
}

Rect Layer::frame() const {
    // Rotation and the bounds' origin play no part: this is the upright rectangle about the
    // position.
    return {fPosition.x - fBounds.width / 2, fPosition.y - fBounds.height / 2, fBounds.width, fBounds.height};
}

void Layer::setFrame(const Rect &frame) {
    fBounds.width = frame.width;
    fBounds.height = frame.height;
    // An x of 10 with a width of 40 puts the centre at 30. The bounds' origin is left as it was.
    fPosition = {frame.x + frame.width / 2, frame.y + frame.height / 2};
}

void Layer::addSublayer(const std::shared_ptr<Layer> &layer) {
    if (!layer || layer.get() == this) {
        return;
    }
    const std::shared_ptr<Layer> keep = layer; // the old superlayer may hold the last reference
    // Removing first also means that adding a present sublayer again moves it to the top instead
    // of listing it twice.
    keep->removeFromSuperlayer();
    keep->fSuperlayer = this;
    fSublayers.push_back(keep);
}

void Layer::removeFromSuperlayer() {
    if (!fSuperlayer) {
        return;
    }
    auto &siblings = fSuperlayer->fSublayers;
    // Cleared before the erase, which may drop the last reference and destroy this layer; no
    // member may be touched after it.
    fSuperlayer = nullptr;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [this](const std::shared_ptr<Layer> &layer) { return layer.get() == this; }),
                   siblings.end());
}

void Layer::drawContent(cairo_t *) const {}

void ShapeLayer::drawContent(cairo_t *cr) const {
    cairo_set_source_rgba(cr, fStroke.red, fStroke.green, fStroke.blue, fStroke.alpha);
    cairo_set_line_width(cr, fLineWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_move_to(cr, fFrom.x, fFrom.y);
    cairo_line_to(cr, fTo.x, fTo.y);
    cairo_stroke(cr);
}

void GradientLayer::drawContent(cairo_t *cr) const {
    const Rect &b = bounds();
    cairo_pattern_t *pattern =
        cairo_pattern_create_linear(b.x + fStartPoint.x * b.width, b.y + fStartPoint.y * b.height,
                                    b.x + fEndPoint.x * b.width, b.y + fEndPoint.y * b.height);
    cairo_pattern_add_color_stop_rgba(pattern, 0, fStartColor.red, fStartColor.green, fStartColor.blue,
                                      fStartColor.alpha);
    cairo_pattern_add_color_stop_rgba(pattern, 1, fEndColor.red, fEndColor.green, fEndColor.blue, fEndColor.alpha);
    cairo_set_source(cr, pattern);
    cairo_rectangle(cr, b.x, b.y, b.width, b.height);
    cairo_fill(cr);
    cairo_pattern_destroy(pattern);
}

std::shared_ptr<const ColorMatrixFilter> ColorMatrixFilter::luminanceTo(const Color &color) {
    constexpr double kR = 0.2126, kG = 0.7152, kB = 0.0722;
    Matrix m{};
    const double target[3] = {color.red, color.green, color.blue};
    for (int row = 0; row < 3; ++row) {
        // Every colour row computes the luminance and scales it by one target channel. The weights
        // add up to 1, so white becomes the target colour itself and black stays black.
        m[row * 5 + 0] = target[row] * kR;
        m[row * 5 + 1] = target[row] * kG;
        m[row * 5 + 2] = target[row] * kB;
    }
    // Alpha passes through unchanged.
    m[3 * 5 + 3] = 1;
    return std::make_shared<ColorMatrixFilter>(m);
}

void ColorMatrixFilter::apply(cairo_surface_t *pixels) const {
    cairo_surface_flush(pixels);
    unsigned char *data = cairo_image_surface_get_data(pixels);
    if (!data) {
        return;
    }
    const int width = cairo_image_surface_get_width(pixels), height = cairo_image_surface_get_height(pixels);
    const int stride = cairo_image_surface_get_stride(pixels);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<uint32_t *>(data + static_cast<ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const uint32_t p = row[x];
            const double a = (p >> 24) / 255.0;
            // Skipped to avoid dividing by zero, so a matrix's constant column does not colour
            // clear pixels.
            if (a == 0) {
                continue;
            }
            // Cairo stores colour multiplied by alpha, so it is divided out first: red 64 at alpha
            // 128 is 0.5. The final 1 makes the matrix's fifth column a constant offset.
            const double in[5] = {((p >> 16) & 0xff) / 255.0 / a, ((p >> 8) & 0xff) / 255.0 / a, (p & 0xff) / 255.0 / a,
                                  a, 1};
            double out[4];
            for (int r = 0; r < 4; ++r) {
                double v = 0;
                for (int c = 0; c < 5; ++c) {
                    v += fMatrix[r * 5 + c] * in[c];
                }
                out[r] = std::clamp(v, 0.0, 1.0);
            }
            auto byte = [](double v) { return static_cast<uint32_t>(std::lround(v * 255)); };
            row[x] =
                byte(out[3]) << 24 | byte(out[0] * out[3]) << 16 | byte(out[1] * out[3]) << 8 | byte(out[2] * out[3]);
        }
    }
    cairo_surface_mark_dirty(pixels);
}

} // namespace platform::ui
