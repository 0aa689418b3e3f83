// Text laid on an arc, as a watch face curves a complication's text round its corner or bezel:
// each glyph upright on the baseline circle, its top outward, reading clockwise, the whole
// centred on one angle. A text longer than the sweep shrinks to fit, down to half its size.
#pragma once

#include "platform/ui/color.h"
#include "platform/ui/font.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

namespace platform::ui {

class ArcLabel : public View {
public:
    std::string className() const override { return "ArcLabel"; }
    // Runs without a colour of their own take the text colour.
    const AttributedString &attributedText() const { return fText; }
    void setAttributedText(AttributedString text) { fText = std::move(text); }
    const Color &textColor() const { return fTextColor; }
    void setTextColor(const Color &color) { fTextColor = color; }
    const Font &font() const { return fFont; }
    void setFont(const Font &font) { fFont = font; }
    // The baseline circle's centre and radius in the bounds; angles in radians clockwise from up.
    void setArc(Point centre, double radius, double middleAngle, double maxSweep);
    void draw(cairo_t *cr) const override;

private:
    AttributedString fText;
    Color fTextColor{1, 1, 1, 1};
    Font fFont;
    Point fCentre;
    double fRadius = 0;
    double fMiddle = 0;
    double fSweep = 0;
};

} // namespace platform::ui
