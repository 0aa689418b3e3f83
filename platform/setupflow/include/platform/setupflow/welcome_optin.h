// The welcome opt-in screen: a title, a detail text, an image and one suggested button. A
// subclass gives the contents through the hooks; the screen asks for them once, when it loads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/setupflow/mini_flow.h"
#include "platform/value.h"

namespace platform::setupflow {

class KRLButton {
public:
    explicit KRLButton(std::string title) : fTitle(std::move(title)) {}
    const std::string &title() const { return fTitle; }

private:
    std::string fTitle;
};

// What the screen shows once loaded.
struct KRLWelcomeScreen {
    int64_t style = 0;
    std::string title;
    std::string detail;
    std::string imageName;
    std::string imageBundleIdentifier;
    // The image's file: the named image of the loaded bundle with that identifier; none when
    // there is no such bundle or image.
    std::optional<std::string> imagePath;
    std::shared_ptr<const KRLButton> suggestedButton;

    // {"style", "title", "detail", "image": {"name", "bundle", "path" or null}, "button"}
    Value toValue() const;
};

class KRLWelcomeOptinViewController : public KRLViewController {
public:
    ~KRLWelcomeOptinViewController() override;

    // What the style selects is the framework's; it is kept as given.
    int64_t style() const { return fStyle; }
    void setStyle(int64_t style) { fStyle = style; }

    // Loads the screen at first use.
    const KRLWelcomeScreen &screen();
    // A tap on a button: the screen reacts only to its own suggested button.
    void tap(const KRLButton &button);

protected:
    virtual std::string titleString() const;
    virtual std::string detailString() const;
    virtual std::string suggestedButtonTitle() const;
    virtual void suggestedButtonPressed(const KRLButton &button);
    virtual std::string imageResource() const;
    virtual std::string imageResourceBundleIdentifier() const;

private:
    int64_t fStyle = 0;
    std::optional<KRLWelcomeScreen> fScreen;
};

} // namespace platform::setupflow
