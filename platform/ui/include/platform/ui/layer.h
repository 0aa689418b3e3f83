// Layers: the drawn tree under the views. A layer has a frame in its superlayer (kept as a
// position, the centre, and bounds), a rotation about its centre, visibility, clipping, a
// background colour with a corner radius, a filter list and an action table (both recorded: the
// filters are opaque objects that the renderer draws through their own hook when they are
// `LayerFilter`s; nothing here animates), and sublayers drawn in order, later ones above.
#pragma once

#include <array>
#include <cairo.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/object.h"
#include "platform/ui/color.h"
#include "platform/ui/geometry.h"

namespace platform::ui {

// A filter that the renderer applies: it gets the pixels (premultiplied ARGB32, the whole canvas)
// that the layer and its sublayers drew and changes them in place.
class LayerFilter : public Object {
public:
    virtual void apply(cairo_surface_t *pixels) const = 0;
};

// A colour matrix on unpremultiplied components: out = M · (r, g, b, a, 1), rows r, g, b, a.
class ColorMatrixFilter : public LayerFilter {
public:
    using Matrix = std::array<double, 20>;
    explicit ColorMatrixFilter(const Matrix &matrix) : fMatrix(matrix) {}
    // Luminance mapped onto the colour: black stays black, white becomes the colour.
    static std::shared_ptr<const ColorMatrixFilter> luminanceTo(const Color &color);

    std::string className() const override { return "ColorMatrixFilter"; }
    const Matrix &matrix() const { return fMatrix; }
    void apply(cairo_surface_t *pixels) const override;

private:
    Matrix fMatrix;
};

class Layer : public Object {
public:
    using Filters = std::vector<std::shared_ptr<const Object>>;
    using Actions = std::map<std::string, std::shared_ptr<const Object>>;

    Layer() = default;
    ~Layer() override;
    Layer(const Layer &) = delete;
    Layer &operator=(const Layer &) = delete;

    std::string className() const override { return "Layer"; }

    // The frame ignores the rotation: it is the untransformed box about the position.
    Rect frame() const;
    void setFrame(const Rect &frame);
    const Rect &bounds() const { return fBounds; }
    void setBounds(const Rect &bounds) { fBounds = bounds; }
    const Point &position() const { return fPosition; }
    void setPosition(const Point &position) { fPosition = position; }
    // Radians about the centre; positive turns clockwise on the screen.
    double rotation() const { return fRotation; }
    void setRotation(double radians) { fRotation = radians; }

    bool isHidden() const { return fHidden; }
    void setHidden(bool hidden) { fHidden = hidden; }
    bool masksToBounds() const { return fMasksToBounds; }
    void setMasksToBounds(bool masks) { fMasksToBounds = masks; }
    const std::optional<Color> &backgroundColor() const { return fBackgroundColor; }
    void setBackgroundColor(std::optional<Color> color) { fBackgroundColor = std::move(color); }
    double cornerRadius() const { return fCornerRadius; }
    void setCornerRadius(double radius) { fCornerRadius = radius; }

    const Filters &filters() const { return fFilters; }
    void setFilters(Filters filters) { fFilters = std::move(filters); }
    // None until set.
    const std::optional<Actions> &actions() const { return fActions; }
    void setActions(std::optional<Actions> actions) { fActions = std::move(actions); }

    const std::vector<std::shared_ptr<Layer>> &sublayers() const { return fSublayers; }
    Layer *superlayer() const { return fSuperlayer; }
    // Moves the layer from any earlier superlayer to the top of this one.
    void addSublayer(const std::shared_ptr<Layer> &layer);
    void removeFromSuperlayer();

    // Draws the layer's own content in its bounds' coordinates, below its sublayers.
    virtual void drawContent(cairo_t *cr) const;

private:
    Rect fBounds;
    Point fPosition;
    double fRotation = 0;
    bool fHidden = false;
    bool fMasksToBounds = false;
    std::optional<Color> fBackgroundColor;
    double fCornerRadius = 0;
    Filters fFilters;
    std::optional<Actions> fActions;
    std::vector<std::shared_ptr<Layer>> fSublayers;
    Layer *fSuperlayer = nullptr;
};

// One straight line, stroked with butt caps.
class ShapeLayer : public Layer {
public:
    std::string className() const override { return "ShapeLayer"; }
    void setLine(Point from, Point to) {
        fFrom = from;
        fTo = to;
    }
    Point lineFrom() const { return fFrom; }
    Point lineTo() const { return fTo; }
    const Color &strokeColor() const { return fStroke; }
    void setStrokeColor(const Color &color) { fStroke = color; }
    double lineWidth() const { return fLineWidth; }
    void setLineWidth(double width) { fLineWidth = width; }
    void drawContent(cairo_t *cr) const override;

private:
    Point fFrom, fTo;
    Color fStroke{0, 0, 0, 1};
    double fLineWidth = 1;
};

// A linear gradient between two colours, its points in the layer's unit square.
class GradientLayer : public Layer {
public:
    std::string className() const override { return "GradientLayer"; }
    void setColors(const Color &start, const Color &end) {
        fStartColor = start;
        fEndColor = end;
    }
    const Color &startColor() const { return fStartColor; }
    const Color &endColor() const { return fEndColor; }
    void setStartPoint(Point point) { fStartPoint = point; }
    void setEndPoint(Point point) { fEndPoint = point; }
    Point startPoint() const { return fStartPoint; }
    Point endPoint() const { return fEndPoint; }
    void drawContent(cairo_t *cr) const override;

private:
    Color fStartColor{0, 0, 0, 1}, fEndColor{0, 0, 0, 0};
    Point fStartPoint{0.5, 0}, fEndPoint{0.5, 1};
};

} // namespace platform::ui
