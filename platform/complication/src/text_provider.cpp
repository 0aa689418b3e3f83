/*
 * Resolves a tree of text providers into a flat list of tinted runs. runs() starts with no tint,
 * and appendRuns walks the tree depth first, handing down the nearest tint; formats are the
 * branches and simple texts the leaves. text() and description() are built on runs(), so they
 * follow the same rules.
 */
#include "platform/complication/text_provider.h"

#include "platform/format.h"
#include "platform/placeholders.h"

namespace platform::complication {
namespace {

// Both appendRuns versions add text through here, which keeps empty runs out of the list.
// Neighbouring runs of equal tint are not merged.
void appendRun(std::vector<TextRun> &runs, std::string text, const std::optional<ui::Color> &tint) {
    if (!text.empty()) {
        runs.push_back({std::move(text), tint});
    }
}

} // namespace

std::shared_ptr<JVQTextProvider> JVQTextProvider::textProviderWithFormat(std::string format, Arguments arguments) {
    std::shared_ptr<JVQTextProvider> provider(new JVQTextProvider);
    provider->fFormat = std::move(format);
    provider->fArguments = std::move(arguments);
    return provider;
}

std::string JVQTextProvider::description() const {
    std::string tint = fTint ? fTint->description() : "none";
    // className() and the runs behind text() are virtual, so a simple provider is described
    // correctly without an override.
    return platform::format("<%s: \"%s\" tint %s>", className(), text(), tint);
}

std::vector<TextRun> JVQTextProvider::runs() const {
    std::vector<TextRun> out;
    appendRuns(out, std::nullopt);
    return out;
}

std::string JVQTextProvider::text() const {
    std::string out;
    for (const TextRun &run : runs()) {
        out += run.text;
    }
    return out;
}

void JVQTextProvider::appendRuns(std::vector<TextRun> &runs, const std::optional<ui::Color> &outer) const {
    // The provider's own tint wins over the one handed down, and becomes the outer tint for its
    // arguments.
    const std::optional<ui::Color> &tint = fTint ? fTint : outer;
    for (const FormatPiece &piece : parsePlaceholders(fFormat)) {
        // A piece without an argument index is literal text, such as the space in "%@ %@", and
        // takes this format's tint.
        if (!piece.argument) {
            appendRun(runs, piece.literal, tint);
        } else if (*piece.argument < fArguments.size() && fArguments[*piece.argument]) {
            // Reached only for an argument that exists and is not null; otherwise the placeholder
            // adds nothing, so "%@ %@" with just "a" gives "a ".
            fArguments[*piece.argument]->appendRuns(runs, tint);
        }
    }
}

std::shared_ptr<JVQSimpleTextProvider> JVQSimpleTextProvider::textProviderWithText(std::string text) {
    std::shared_ptr<JVQSimpleTextProvider> provider(new JVQSimpleTextProvider);
    provider->fText = std::move(text);
    return provider;
}

std::shared_ptr<JVQSimpleTextProvider> JVQSimpleTextProvider::textProviderWithText(std::string text,
                                                                                   std::string shortText) {
    auto provider = textProviderWithText(std::move(text));
    provider->fShortText = std::move(shortText);
    return provider;
}

void JVQSimpleTextProvider::appendRuns(std::vector<TextRun> &runs, const std::optional<ui::Color> &outer) const {
    // Resolves the full text only; a slot that wants the short form has to ask shortText().
    appendRun(runs, fText, tintColor() ? tintColor() : outer);
}

} // namespace platform::complication
