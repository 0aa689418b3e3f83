/*
 * Draws an image stretched over the view's bounds, in its own colours or as a mask filled with the
 * tint, and sizes a new view to its image.
 */
#include "platform/ui/image_view.h"

namespace platform::ui {

ImageView::ImageView(std::shared_ptr<const Image> image) : fImage(std::move(image)) {
    const Size size = intrinsicContentSize();
    setFrame({0, 0, size.width, size.height});
}

Size ImageView::intrinsicContentSize() const { return fImage ? fImage->size() : Size{0, 0}; }

void ImageView::draw(cairo_t *cr) const {
    if (!fImage) {
        return;
    }
    // Stretched to the bounds, as the frame may differ from the image's size.
    const Size natural = fImage->size();
    const Rect b = bounds();
    if (!(natural.width > 0) || !(natural.height > 0)) {
        return;
    }
    cairo_save(cr);
    cairo_translate(cr, b.x, b.y);
    // The surface is painted in pixels: 40 pixels across bounds 20 wide give a scale of 0.5.
    cairo_scale(cr, b.width / fImage->pixelWidth(), b.height / fImage->pixelHeight());
    // A template image without a tint is drawn in its own colours.
    if (fMode == ImageRenderingMode::Template && tintColor()) {
        const Color &tint = *tintColor();
        cairo_set_source_rgba(cr, tint.red, tint.green, tint.blue, tint.alpha);
        cairo_mask_surface(cr, fImage->surface(), 0, 0);
    } else {
        cairo_set_source_surface(cr, fImage->surface(), 0, 0);
        cairo_paint(cr);
    }
    cairo_restore(cr);
}

} // namespace platform::ui
