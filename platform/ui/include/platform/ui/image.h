// Images: PNG artwork drawn at twice the resolution of the points it covers (scale 2), kept as a
// Cairo surface for whoever draws it.
#pragma once

#include <cairo.h>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/object.h"
#include "platform/ui/geometry.h"

namespace platform::ui {

class Image : public Object {
public:
    static constexpr double kScale = 2;
    // Larger files are refused unread.
    static constexpr uint64_t kMaxFileSize = 16u << 20;

    // The PNG at the path; null when it does not read as one (logged).
    static std::shared_ptr<const Image> fromFile(const std::string &path, double scale = kScale);
    ~Image() override;
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    std::string className() const override { return "Image"; }
    std::string description() const override;

    double scale() const { return fScale; }
    // In points: pixels divided by the scale.
    Size size() const;
    int pixelWidth() const;
    int pixelHeight() const;
    cairo_surface_t *surface() const { return fSurface; }

private:
    Image(cairo_surface_t *surface, double scale, std::string path);
    cairo_surface_t *fSurface;
    double fScale;
    std::string fPath;
};

} // namespace platform::ui
