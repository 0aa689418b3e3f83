// The host's complication templates, one class per layout of a family, with the setters the
// complications fill them through, and the timeline entry that dates a template.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/complication/image_provider.h"
#include "platform/complication/text_provider.h"
#include "platform/ui/color.h"
#include "platform/value.h"

namespace platform::complication {

// Base class that lets a reader handle any layout through one pointer. Each virtual getter has an
// empty default, and a layout overrides just those for the parts it holds, so a reader must be
// ready for an empty list, null or false.
class JVQComplicationTemplate : public Object {
public:
    using TextSlots = std::vector<std::pair<std::string, std::shared_ptr<const JVQTextProvider>>>;

    // Returns a reference into the template, so it lasts only as long as the template and shows
    // later calls of the setter.
    const std::optional<ui::Color> &tintColor() const { return fTint; }
    void setTintColor(std::optional<ui::Color> tint) { fTint = std::move(tint); }
    const std::optional<int64_t> &uiSensitivity() const { return fSensitivity; }
    // Takes a plain integer, so a sensitivity that has been set can be replaced but not returned
    // to unset, whereas the tint can be cleared with std::nullopt.
    void setUISensitivity(int64_t sensitivity) { fSensitivity = sensitivity; }

    // The template's text slots by name ("line1", "textProvider", ...), null where unset.
    virtual TextSlots textSlots() const { return {}; }
    // Null either because the layout has no image or because none was set yet; the result does not
    // tell the two apart.
    virtual std::shared_ptr<JVQFullColorImageProvider> imageProvider() const { return nullptr; }
    // Typed as the base class, so a reader can go into the nested template with the same getters
    // it uses on the outer one.
    virtual std::shared_ptr<JVQComplicationTemplate> circularTemplate() const { return nullptr; }
    virtual bool highlightLine2() const { return false; }

private:
    std::optional<ui::Color> fTint;
    std::optional<int64_t> fSensitivity;
};

// Two lines of text.
class JVQStackTextTemplate : public JVQComplicationTemplate {
public:
    // The template shares the provider and does not copy it. It cannot change the provider through
    // this pointer, but a caller that kept a non-const one can, and the template then shows the
    // change.
    void setLine1TextProvider(std::shared_ptr<const JVQTextProvider> provider) { fLine1 = std::move(provider); }
    void setLine2TextProvider(std::shared_ptr<const JVQTextProvider> provider) { fLine2 = std::move(provider); }
    const std::shared_ptr<const JVQTextProvider> &line1TextProvider() const { return fLine1; }
    const std::shared_ptr<const JVQTextProvider> &line2TextProvider() const { return fLine2; }
    // Both slots are listed even when null, line1 first, so the list has two entries whatever was
    // set. It is built anew at each call and does not follow later setters.
    TextSlots textSlots() const override { return {{"line1", fLine1}, {"line2", fLine2}}; }

private:
    std::shared_ptr<const JVQTextProvider> fLine1, fLine2;
};

// Adds only a class name; the text and its slots come from the stack text base. className() is
// what tells these layouts apart through a base pointer.
class JVQComplicationTemplateGridSmallStackText : public JVQStackTextTemplate {
public:
    std::string className() const override { return "JVQComplicationTemplateGridSmallStackText"; }
};
class JVQComplicationTemplateRoundSmallStackText : public JVQStackTextTemplate {
public:
    std::string className() const override { return "JVQComplicationTemplateRoundSmallStackText"; }
};
// The one stack text layout here that can ask for its second line to be highlighted.
class JVQComplicationTemplateJumboStackText : public JVQStackTextTemplate {
public:
    std::string className() const override { return "JVQComplicationTemplateJumboStackText"; }
    void setHighlightLine2(bool highlight) { fHighlight = highlight; }
    // Replaces the base's constant false, so a reader can ask any template without first finding
    // out its type.
    bool highlightLine2() const override { return fHighlight; }

private:
    bool fHighlight = false;
};

// One text provider.
class JVQFlatTextTemplate : public JVQComplicationTemplate {
public:
    void setTextProvider(std::shared_ptr<const JVQTextProvider> provider) { fText = std::move(provider); }
    const std::shared_ptr<const JVQTextProvider> &textProvider() const { return fText; }
    // One entry, present with a null provider when no text was set.
    TextSlots textSlots() const override { return {{"textProvider", fText}}; }

private:
    std::shared_ptr<const JVQTextProvider> fText;
};

class JVQComplicationTemplatePlainSmallFlat : public JVQFlatTextTemplate {
public:
    std::string className() const override { return "JVQComplicationTemplatePlainSmallFlat"; }
};
class JVQComplicationTemplatePlainLargeFlat : public JVQFlatTextTemplate {
public:
    std::string className() const override { return "JVQComplicationTemplatePlainLargeFlat"; }
};

// Holds an image and no text, so textSlots() stays the base's empty list.
class JVQComplicationTemplateRichRoundImage : public JVQComplicationTemplate {
public:
    std::string className() const override { return "JVQComplicationTemplateRichRoundImage"; }
    void setImageProvider(std::shared_ptr<JVQFullColorImageProvider> provider) { fImage = std::move(provider); }
    std::shared_ptr<JVQFullColorImageProvider> imageProvider() const override { return fImage; }

private:
    std::shared_ptr<JVQFullColorImageProvider> fImage;
};

// Has the same members as the round image template but is a type of its own, so the bezel
// template's setCircularTemplate does not accept it.
class JVQComplicationTemplateRichRectangularFull : public JVQComplicationTemplate {
public:
    std::string className() const override { return "JVQComplicationTemplateRichRectangularFull"; }
    void setImageProvider(std::shared_ptr<JVQFullColorImageProvider> provider) { fImage = std::move(provider); }
    std::shared_ptr<JVQFullColorImageProvider> imageProvider() const override { return fImage; }

private:
    std::shared_ptr<JVQFullColorImageProvider> fImage;
};

// Combines the flat text base with an image. textSlots() lists the text alone, so a reader must
// also ask imageProvider() to get the whole content.
class JVQComplicationTemplateRichCornerTextImage : public JVQFlatTextTemplate {
public:
    std::string className() const override { return "JVQComplicationTemplateRichCornerTextImage"; }
    void setImageProvider(std::shared_ptr<JVQFullColorImageProvider> provider) { fImage = std::move(provider); }
    std::shared_ptr<JVQFullColorImageProvider> imageProvider() const override { return fImage; }

private:
    std::shared_ptr<JVQFullColorImageProvider> fImage;
};

// Nests a round image template beside its text. imageProvider() is not overridden and gives null
// here; the image is reached through circularTemplate(), which is itself null until set.
class JVQComplicationTemplateRichBezelRoundText : public JVQFlatTextTemplate {
public:
    std::string className() const override { return "JVQComplicationTemplateRichBezelRoundText"; }
    // Accepts only the round image layout, although the getter hands it back as the base type.
    void setCircularTemplate(std::shared_ptr<JVQComplicationTemplateRichRoundImage> circular) {
        fCircular = std::move(circular);
    }
    // Returned by value because the conversion to a base pointer makes a new shared_ptr; a
    // reference would refer to a temporary.
    std::shared_ptr<JVQComplicationTemplate> circularTemplate() const override { return fCircular; }

private:
    std::shared_ptr<JVQComplicationTemplateRichRoundImage> fCircular;
};

// Ties a template to a date. Neither can be replaced after construction, but the template is
// shared, so changes made through another pointer to it show in the entry.
class JVQComplicationTimelineEntry : public Object {
public:
    static std::shared_ptr<JVQComplicationTimelineEntry>
    entryWithDate(Date date, std::shared_ptr<JVQComplicationTemplate> complicationTemplate);
    std::string className() const override { return "JVQComplicationTimelineEntry"; }
    const Date &date() const { return fDate; }
    const std::shared_ptr<JVQComplicationTemplate> &complicationTemplate() const { return fTemplate; }

private:
    // Private, so entryWithDate is the way to make an entry and the result is owned by a
    // shared_ptr from the start.
    JVQComplicationTimelineEntry(Date date, std::shared_ptr<JVQComplicationTemplate> t)
        : fDate(date), fTemplate(std::move(t)) {}
    Date fDate;
    std::shared_ptr<JVQComplicationTemplate> fTemplate;
};

} // namespace platform::complication
