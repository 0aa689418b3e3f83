// Views: a rectangle of the screen with a backing layer, subviews whose layers are sublayers of its
// own (so views and plain layers share one z-order, later above), and a layout pass. Frames,
// bounds and centres are the layer's; the transform is a rotation about the centre. A view may
// hold constraints on its subviews, which its layout pass resolves directly (see Constraint).
// Each view is an accessibility element whose children are its subviews; it is no element of its
// own and has no label until told.
#pragma once

#include <cairo.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/object.h"
#include "platform/ui/color.h"
#include "platform/ui/geometry.h"
#include "platform/ui/layer.h"

namespace platform::ui {

class View;

// The forms of constraint the dials use, each relating a subview to its container:
//   centre x or y = the container's centre + constant;
//   top, first or last baseline = the container's top + constant;
//   width or height = multiplier × the container's + constant;
//   leading ≥ the container's leading + constant, and the container's trailing ≥ trailing +
//   constant (the inset pair): a centred view then is min(natural width, width − twice the larger
//   inset) wide.
// Anything the resolver does not place keeps its frame; a view without a width or height
// constraint takes its natural size.
class Constraint : public Object {
public:
    enum class Attribute { Leading, Trailing, Top, CenterX, CenterY, Width, Height, FirstBaseline, LastBaseline };
    enum class Relation { Equal, GreaterThanOrEqual };
    static constexpr float kRequired = 1000;

    // `item` is the subview; the container is the view that holds the constraint.
    static std::shared_ptr<Constraint> make(const std::shared_ptr<View> &item, Attribute attribute,
                                            Relation relation = Relation::Equal, double constant = 0,
                                            double multiplier = 1);

    std::string className() const override { return "Constraint"; }
    std::shared_ptr<View> item() const { return fItem.lock(); }
    Attribute attribute() const { return fAttribute; }
    Relation relation() const { return fRelation; }
    double multiplier() const { return fMultiplier; }
    double constant() const { return fConstant; }
    void setConstant(double constant);
    float priority() const { return fPriority; }
    void setPriority(float priority) { fPriority = priority; }
    bool isActive() const { return fActive; }
    // Asks the container for a layout when it changes.
    void setActive(bool active);

private:
    friend class View;
    Constraint() = default;
    void changed() const;
    std::weak_ptr<View> fItem;
    View *fContainer = nullptr;
    Attribute fAttribute = Attribute::CenterX;
    Relation fRelation = Relation::Equal;
    double fMultiplier = 1;
    double fConstant = 0;
    float fPriority = kRequired;
    bool fActive = false;
};

class View : public Object, public accessibility::Element {
public:
    View();
    ~View() override;
    View(const View &) = delete;
    View &operator=(const View &) = delete;

    std::string className() const override { return "View"; }

    const std::shared_ptr<Layer> &layer() const { return fLayer; }

    Rect frame() const { return fLayer->frame(); }
    // A change of size asks for a layout.
    void setFrame(const Rect &frame);
    const Rect &bounds() const { return fLayer->bounds(); }
    void setBounds(const Rect &bounds);
    Point center() const { return fLayer->position(); }
    void setCenter(const Point &center) { fLayer->setPosition(center); }
    // The transform: a rotation in radians about the centre, 0 for the identity.
    double rotation() const { return fLayer->rotation(); }
    void setRotation(double radians) { fLayer->setRotation(radians); }

    bool isHidden() const { return fLayer->isHidden(); }
    void setHidden(bool hidden) { fLayer->setHidden(hidden); }
    bool clipsToBounds() const { return fLayer->masksToBounds(); }
    void setClipsToBounds(bool clips) { fLayer->setMasksToBounds(clips); }
    const std::optional<Color> &backgroundColor() const { return fLayer->backgroundColor(); }
    void setBackgroundColor(std::optional<Color> color) { fLayer->setBackgroundColor(std::move(color)); }
    const std::optional<Color> &tintColor() const { return fTintColor; }
    void setTintColor(std::optional<Color> color) { fTintColor = std::move(color); }

    const std::vector<std::shared_ptr<View>> &subviews() const { return fSubviews; }
    View *superview() const { return fSuperview; }
    // Moves the view from any earlier superview to the top of this one.
    void addSubview(const std::shared_ptr<View> &view);
    void removeFromSuperview();
    std::vector<accessibility::Element *> accessibilityChildren() const override;

    // Active constraints on subviews, resolved by the base layout pass.
    void addConstraint(const std::shared_ptr<Constraint> &constraint);
    const std::vector<std::shared_ptr<Constraint>> &constraints() const { return fConstraints; }

    void setNeedsLayout() { fNeedsLayout = true; }
    bool needsLayout() const { return fNeedsLayout; }
    // Runs layoutSubviews when asked for, then lays out the subviews.
    void layoutIfNeeded();
    // The base places the subviews that constraints name.
    virtual void layoutSubviews();

    // The natural size, none (negative parts) for a view without one.
    virtual Size intrinsicContentSize() const { return {-1, -1}; }
    virtual Size sizeThatFits(Size size) const;
    // Keeps the origin and takes the size that fits.
    void sizeToFit();
    // Distances from the top of the bounds to the first and last lines' baselines; the bottom for a
    // view without text.
    virtual double firstBaselineOffset() const { return bounds().height; }
    virtual double lastBaselineOffset() const { return bounds().height; }

    // Draws the view's content in its bounds' coordinates, above its background.
    virtual void draw(cairo_t *cr) const;

private:
    void resolveConstraints();
    std::shared_ptr<Layer> fLayer;
    std::vector<std::shared_ptr<View>> fSubviews;
    std::vector<std::shared_ptr<Constraint>> fConstraints;
    View *fSuperview = nullptr;
    std::optional<Color> fTintColor;
    bool fNeedsLayout = true;
};

} // namespace platform::ui
