/*
 * Keeps a tree of views, each with a layer that follows it in the layer tree, and places subviews
 * by the constraints their container holds. Changes of size, subviews or constraints only raise a
 * flag; layoutIfNeeded() then works from the top down, and resolveConstraints() computes frames
 * directly, without a solver. Parents hold subviews and constraints by shared pointer, while the
 * pointers back to superview, container and view are raw and have to be cleared in time.
 */
#include <algorithm>

#include "platform/ui/view.h"

namespace platform::ui {
namespace {

// The layer behind a view draws the view's content.
class ViewLayer : public Layer {
public:
    explicit ViewLayer(View *view) : fView(view) {}
    std::string className() const override { return "ViewLayer"; }
    void drawContent(cairo_t *cr) const override {
        if (fView) {
            fView->draw(cr);
        }
    }
    // The layer is shared and can outlive its view; from here on it draws no content.
    void detach() { fView = nullptr; }

private:
    View *fView;
};

} // namespace

std::shared_ptr<Constraint> Constraint::make(const std::shared_ptr<View> &item, Attribute attribute, Relation relation,
                                             double constant, double multiplier) {
    std::shared_ptr<Constraint> constraint(new Constraint);
    constraint->fItem = item;
    constraint->fAttribute = attribute;
    constraint->fRelation = relation;
    constraint->fConstant = constant;
    constraint->fMultiplier = multiplier;
    return constraint;
}

void Constraint::changed() const {
    // Before addConstraint() there is no container to tell; adding the constraint raises the flag
    // itself.
    if (fContainer) {
        fContainer->setNeedsLayout();
    }
}

void Constraint::setConstant(double constant) {
    fConstant = constant;
    changed();
}

void Constraint::setActive(bool active) {
    fActive = active;
    changed();
}

View::View() : fLayer(std::make_shared<ViewLayer>(this)) {}

View::~View() {
    // Others may still hold the layer, the subviews or the constraints, so their raw pointers to
    // this view are cleared before it goes.
    static_cast<ViewLayer *>(fLayer.get())->detach();
    for (const auto &subview : fSubviews) {
        subview->fSuperview = nullptr;
    }
    for (const auto &constraint : fConstraints) {
        constraint->fContainer = nullptr;
    }
}

void View::setFrame(const Rect &frame) {
    // Compared with the old bounds, so this comes before the layer takes the frame. A move alone
    // asks for no layout.
    if (frame.size() != bounds().size()) {
        fNeedsLayout = true;
    }
    fLayer->setFrame(frame);
}

void View::setBounds(const Rect &bounds) {
    if (bounds.size() != this->bounds().size()) {
        fNeedsLayout = true;
    }
    fLayer->setBounds(bounds);
}

void View::addSubview(const std::shared_ptr<View> &view) {
    if (!view || view.get() == this) {
        return;
    }
    // The argument may refer to the very list element that the removal erases, so a copy keeps the
    // view alive. Adding a view to its present superview again moves it to the end.
    const std::shared_ptr<View> keep = view;
    keep->removeFromSuperview();
    keep->fSuperview = this;
    fSubviews.push_back(keep);
    fLayer->addSublayer(keep->fLayer);
    fNeedsLayout = true;
}

std::vector<accessibility::Element *> View::accessibilityChildren() const {
    std::vector<accessibility::Element *> children;
    for (const auto &subview : fSubviews) {
        children.push_back(subview.get());
    }
    return children;
}

void View::removeFromSuperview() {
    if (!fSuperview) {
        return;
    }
    auto &siblings = fSuperview->fSubviews;
    fSuperview = nullptr;
    fLayer->removeFromSuperlayer();
    // The list may hold the last reference, so the erase comes last: no member is touched after
    // it, and the predicate compares only the address.
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [this](const std::shared_ptr<View> &view) { return view.get() == this; }),
                   siblings.end());
}

void View::addConstraint(const std::shared_ptr<Constraint> &constraint) {
    if (!constraint) {
        return;
    }
    constraint->fContainer = this;
    fConstraints.push_back(constraint);
    fNeedsLayout = true;
}

void View::layoutIfNeeded() {
    if (fNeedsLayout) {
        // Lowered before the pass, so that a request made during it survives for the next one.
        fNeedsLayout = false;
        layoutSubviews();
    }
    // Copied: a layout pass may add or remove subviews.
    const std::vector<std::shared_ptr<View>> subviews = fSubviews;
    // Visited even when this view was not flagged, as a subview may be flagged on its own, and
    // after the pass, which may have resized it.
    for (const auto &subview : subviews) {
        subview->layoutIfNeeded();
    }
}

void View::layoutSubviews() { resolveConstraints(); }

Size View::sizeThatFits(Size size) const {
    const Size natural = intrinsicContentSize();
    // A negative natural measure means none, and the offered one stays: natural {-1, 20} in {50,
    // 30} gives {50, 20}.
    return {natural.width >= 0 ? natural.width : size.width, natural.height >= 0 ? natural.height : size.height};
}

void View::sizeToFit() {
    const Rect old = frame();
    const Size size = sizeThatFits(old.size());
    setFrame({old.x, old.y, size.width, size.height});
}

void View::draw(cairo_t *) const {}

// Each subview is placed against the container's bounds alone, never against a sibling, and one
// without active constraints keeps its frame. Priorities are not read: of several constraints on
// one attribute, the first added counts.
void View::resolveConstraints() {
    using A = Constraint::Attribute;
    const Rect container = bounds();
    for (const auto &subview : fSubviews) {
        std::vector<const Constraint *> own;
        for (const auto &constraint : fConstraints) {
            if (constraint->isActive() && constraint->item().get() == subview.get()) {
                own.push_back(constraint.get());
            }
        }
        if (own.empty()) {
            continue;
        }
        auto find = [&](A attribute) -> const Constraint * {
            for (const Constraint *c : own) {
                if (c->attribute() == attribute) {
                    return c;
                }
            }
            return nullptr;
        };
        const Rect old = subview->frame();
        const Size natural = subview->sizeThatFits(old.size());
        double width = natural.width, height = natural.height;
        if (const Constraint *c = find(A::Width)) {
            width = c->multiplier() * container.width + c->constant();
        }
        if (const Constraint *c = find(A::Height)) {
            height = c->multiplier() * container.height + c->constant();
        }
        const Constraint *centerX = find(A::CenterX);
        const Constraint *leading = find(A::Leading);
        const Constraint *trailing = find(A::Trailing);
        const double lead =
            leading && leading->relation() == Constraint::Relation::GreaterThanOrEqual ? leading->constant() : 0;
        const double trail =
            trailing && trailing->relation() == Constraint::Relation::GreaterThanOrEqual ? trailing->constant() : 0;
        // The insets cap the width. A centred view must clear the larger one on both sides: in a
        // width of 100, insets of 10 and 20 leave 100 - 2 * 20 = 60 when centred and 70 otherwise.
        if (lead > 0 || trail > 0) {
            const double room = centerX ? container.width - 2 * std::max(lead, trail) : container.width - lead - trail;
            width = std::min(width, std::max(0.0, room));
        }
        // The size first: a label's baselines depend on the width it gets.
        subview->setBounds({subview->bounds().x, subview->bounds().y, width, height});
        double x = old.x, y = old.y;
        if (centerX) {
            x = container.midX() + centerX->constant() - width / 2;
        } else if (leading && leading->relation() == Constraint::Relation::Equal) {
            x = container.minX() + leading->constant();
        } else if (lead > 0) {
            // An inequality only pushes: with an inset of 16 from 0, an old x of 5 becomes 16,
            // while 30 stays.
            x = std::max(x, container.minX() + lead);
        }
        // The first vertical constraint in the order added decides y, and the rest are passed
        // over.
        for (const Constraint *c : own) {
            if (c->attribute() == A::CenterY) {
                y = container.midY() + c->constant() - height / 2;
            } else if (c->attribute() == A::Top) {
                y = container.minY() + c->constant();
            } else if (c->attribute() == A::FirstBaseline) {
                // The offset counts from the view's own top, so a constant of 48 and an offset of
                // 20 put the top at 28.
                y = container.minY() + c->constant() - subview->firstBaselineOffset();
            } else if (c->attribute() == A::LastBaseline) {
                y = container.minY() + c->constant() - subview->lastBaselineOffset();
            } else {
                continue;
            }
            break;
        }
        subview->setFrame({x, y, width, height});
    }
}

} // namespace platform::ui
