/*
 * Builds the welcome screen's contents from the subclass hooks and routes taps back to the
 * subclass. The first call of screen() asks the hooks and keeps the answers; later calls return
 * the same record. A tap counts only after that load, because the suggested button is created by
 * it.
 */
#include "platform/setupflow/welcome_optin.h"

#include "platform/bundle.h"

namespace platform::setupflow {

Value KRLWelcomeScreen::toValue() const {
    Dictionary image{
        {"name", imageName}, {"bundle", imageBundleIdentifier}, {"path", imagePath ? Value(*imagePath) : Value()}};
    return Dictionary{{"style", style},
                      {"title", title},
                      {"detail", detail},
                      {"image", std::move(image)},
                      {"button", suggestedButton ? Value(suggestedButton->title()) : Value()}};
}

KRLWelcomeOptinViewController::~KRLWelcomeOptinViewController() = default;

const KRLWelcomeScreen &KRLWelcomeOptinViewController::screen() {
    // A style set after the load no longer reaches the record. A hook must not call screen()
    // itself: fScreen is still empty while the hooks run, so the load would start again without
    // end.
    if (!fScreen) {
        KRLWelcomeScreen screen;
        screen.style = fStyle;
        screen.title = titleString();
        screen.detail = detailString();
        screen.imageName = imageResource();
        screen.imageBundleIdentifier = imageResourceBundleIdentifier();
        if (auto bundle = Bundle::loadedWithIdentifier(screen.imageBundleIdentifier)) {
            screen.imagePath = bundle->imagePath(screen.imageName);
        }
        screen.suggestedButton = std::make_shared<KRLButton>(suggestedButtonTitle());
        fScreen = std::move(screen);
    }
    return *fScreen;
}

void KRLWelcomeOptinViewController::tap(const KRLButton &button) {
    // Buttons are compared by address, so another button with the same title is ignored.
    if (fScreen && &button == fScreen->suggestedButton.get()) {
        suggestedButtonPressed(button);
    }
}

// The default hooks give empty texts and ignore the press, so a subclass overrides just what it
// needs.
std::string KRLWelcomeOptinViewController::titleString() const { return {}; }
std::string KRLWelcomeOptinViewController::detailString() const { return {}; }
std::string KRLWelcomeOptinViewController::suggestedButtonTitle() const { return {}; }
void KRLWelcomeOptinViewController::suggestedButtonPressed(const KRLButton &) {}
std::string KRLWelcomeOptinViewController::imageResource() const { return {}; }
std::string KRLWelcomeOptinViewController::imageResourceBundleIdentifier() const { return {}; }

} // namespace platform::setupflow
