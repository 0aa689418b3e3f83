// Labels: one or more lines of text in a font and colour, plain or as attributed runs each with an
// optional colour of its own, aligned in the bounds and centred vertically. With
// adjustsFontSizeToFitWidth a line wider than the bounds shrinks its font, down to the minimum
// scale factor, keeping the text's vertical centre. The baseline offsets are measured with the
// font in effect.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/font.h"
#include "platform/ui/view.h"

namespace platform::ui {

struct AttributedRun {
    std::string text;
    std::optional<Color> foregroundColor;
    bool operator==(const AttributedRun &) const = default;
};
using AttributedString = std::vector<AttributedRun>;

enum class TextAlignment { Natural, Left, Center, Right };

class Label : public View {
public:
    std::string className() const override { return "Label"; }

    // Plain text: one run without a colour of its own.
    std::string text() const;
    void setText(const std::string &text);
    const AttributedString &attributedText() const { return fText; }
    void setAttributedText(AttributedString text) { fText = std::move(text); }

    const Font &font() const { return fFont; }
    void setFont(const Font &font) { fFont = font; }
    const Color &textColor() const { return fTextColor; }
    void setTextColor(const Color &color) { fTextColor = color; }
    TextAlignment textAlignment() const { return fAlignment; }
    void setTextAlignment(TextAlignment alignment) { fAlignment = alignment; }
    int numberOfLines() const { return fLines; }
    void setNumberOfLines(int lines) { fLines = lines; }
    bool adjustsFontSizeToFitWidth() const { return fAdjusts; }
    void setAdjustsFontSizeToFitWidth(bool adjusts) { fAdjusts = adjusts; }
    double minimumScaleFactor() const { return fMinimumScale; }
    void setMinimumScaleFactor(double factor) { fMinimumScale = factor; }

    // The text's size in its font, unwrapped.
    Size intrinsicContentSize() const override;
    Size sizeThatFits(Size size) const override;
    double firstBaselineOffset() const override;
    double lastBaselineOffset() const override;
    // The font after any shrinking to the bounds' width.
    Font effectiveFont() const;

    void draw(cairo_t *cr) const override;

private:
    AttributedString fText;
    Font fFont;
    Color fTextColor{0, 0, 0, 1};
    TextAlignment fAlignment = TextAlignment::Natural;
    int fLines = 1;
    bool fAdjusts = false;
    double fMinimumScale = 0;
};

} // namespace platform::ui
