// Text providers of the watch complication host: a simple text (with an optional short form), or a
// format whose placeholders ("%@", "%n$@"; "%%" is "%") other providers fill in order. Either
// may carry a tint. A provider resolves to runs of text, each with the tint of the innermost
// provider that has one, or none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/object.h"
#include "platform/ui/color.h"

namespace platform::complication {

struct TextRun {
    std::string text;
    std::optional<ui::Color> tint;
    bool operator==(const TextRun &) const = default;
};

class JVQTextProvider : public Object {
public:
    using Arguments = std::vector<std::shared_ptr<const JVQTextProvider>>;

    // A null argument fills its placeholder with nothing.
    static std::shared_ptr<JVQTextProvider> textProviderWithFormat(std::string format, Arguments arguments);

    std::string className() const override { return "JVQTextProvider"; }
    std::string description() const override;

    const std::optional<ui::Color> &tintColor() const { return fTint; }
    void setTintColor(std::optional<ui::Color> tint) { fTint = std::move(tint); }

    const std::string &format() const { return fFormat; }
    const Arguments &arguments() const { return fArguments; }

    // Runs in order; empty texts are left out.
    std::vector<TextRun> runs() const;
    // The runs' texts joined.
    std::string text() const;

protected:
    JVQTextProvider() = default;
    virtual void appendRuns(std::vector<TextRun> &runs, const std::optional<ui::Color> &outer) const;

private:
    std::string fFormat;
    Arguments fArguments;
    std::optional<ui::Color> fTint;
};

class JVQSimpleTextProvider : public JVQTextProvider {
public:
    static std::shared_ptr<JVQSimpleTextProvider> textProviderWithText(std::string text);
    // The short text is what a slot too small for the text shows.
    static std::shared_ptr<JVQSimpleTextProvider> textProviderWithText(std::string text, std::string shortText);

    std::string className() const override { return "JVQSimpleTextProvider"; }

    const std::string &simpleText() const { return fText; }
    const std::optional<std::string> &shortText() const { return fShortText; }

protected:
    void appendRuns(std::vector<TextRun> &runs, const std::optional<ui::Color> &outer) const override;

private:
    std::string fText;
    std::optional<std::string> fShortText;
};

} // namespace platform::complication
