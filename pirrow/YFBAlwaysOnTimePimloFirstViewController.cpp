/*
 * Gives a setup screen its texts from the string table in the library's own bundle, and passes a
 * press of its button on to the mini flow delegate as completion of the step.
 */
#include "YFBAlwaysOnTimePimloFirstViewController.h"

#include "platform/bundle.h"

namespace pirrow {
namespace {

// The bundle that holds this class: the folder of the library this code is in.
const std::shared_ptr<const platform::Bundle> &ownBundle() {
    // The address of this function identifies the library to search for. The pointer is created
    // once and never freed, so it stays usable while other statics are destroyed at exit.
    static const auto *bundle = new std::shared_ptr<const platform::Bundle>(
        platform::Bundle::containingAddress(reinterpret_cast<const void *>(&ownBundle)));
    return *bundle;
}

std::string localized(const std::string &key) {
    const auto &bundle = ownBundle();
    // Without a bundle the text is an empty string, not the key.
    return bundle ? bundle->localizedString(key, {}, YFBAlwaysOnTimePimloFirstViewController::kStringsTable, {})
                  : std::string();
}

} // namespace

YFBAlwaysOnTimePimloFirstViewController::YFBAlwaysOnTimePimloFirstViewController() { setStyle(kStyle); }

std::string YFBAlwaysOnTimePimloFirstViewController::titleString() const { return localized("TITLE"); }

std::string YFBAlwaysOnTimePimloFirstViewController::detailString() const { return localized("DETAIL"); }

std::string YFBAlwaysOnTimePimloFirstViewController::suggestedButtonTitle() const { return localized("BUTTON_TITLE"); }

void YFBAlwaysOnTimePimloFirstViewController::suggestedButtonPressed(const platform::setupflow::KRLButton &) {
    // The delegate is held weakly and may be gone, in which case the press does nothing. The local
    // pointer keeps it alive during the call.
    if (auto delegate = miniFlowDelegate()) {
        delegate->miniFlowStepComplete(*this);
    }
}

} // namespace pirrow
