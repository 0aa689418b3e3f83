// Image views: an image at its natural size (its frame starts as the image's), drawn as it is, or
// as a mask filled with the tint colour when the rendering mode says so and a tint is set.
#pragma once

#include <memory>

#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace platform::ui {

enum class ImageRenderingMode { Original, Template };

class ImageView : public View {
public:
    explicit ImageView(std::shared_ptr<const Image> image = nullptr);
    std::string className() const override { return "ImageView"; }

    const std::shared_ptr<const Image> &image() const { return fImage; }
    void setImage(std::shared_ptr<const Image> image) { fImage = std::move(image); }
    ImageRenderingMode renderingMode() const { return fMode; }
    void setRenderingMode(ImageRenderingMode mode) { fMode = mode; }

    Size intrinsicContentSize() const override;
    void draw(cairo_t *cr) const override;

private:
    std::shared_ptr<const Image> fImage;
    ImageRenderingMode fMode = ImageRenderingMode::Original;
};

} // namespace platform::ui
