// The always-on time step's only screen: a welcome opt-in screen whose texts and image come from
// this bundle, and whose button completes the step.
#pragma once

#include <memory>
#include <string>

#include "platform/setupflow/mini_flow.h"
#include "platform/setupflow/welcome_optin.h"

namespace pirrow {

class YFBAlwaysOnTimePimloFirstViewController : public platform::setupflow::KRLWelcomeOptinViewController,
                                                public platform::setupflow::KRLMiniFlowStepController {
public:
    static constexpr int64_t kStyle = 66;
    static constexpr const char *kStringsTable = "Localizable-pimlo";
    static constexpr const char *kImageResource = "Screen-Pimlo";
    static constexpr const char *kBundleIdentifier = "com.quenta.pirrow";

    YFBAlwaysOnTimePimloFirstViewController();

    std::shared_ptr<platform::setupflow::KRLSetupMiniFlowControllerDelegate> miniFlowDelegate() const override {
        return fMiniFlowDelegate.lock();
    }
    void setMiniFlowDelegate(std::weak_ptr<platform::setupflow::KRLSetupMiniFlowControllerDelegate> delegate) override {
        fMiniFlowDelegate = std::move(delegate);
    }

protected:
    std::string titleString() const override;
    std::string detailString() const override;
    std::string suggestedButtonTitle() const override;
    void suggestedButtonPressed(const platform::setupflow::KRLButton &button) override;
    std::string imageResource() const override { return kImageResource; }
    std::string imageResourceBundleIdentifier() const override { return kBundleIdentifier; }

private:
    // The principal class that owns this screen.
    std::weak_ptr<platform::setupflow::KRLSetupMiniFlowControllerDelegate> fMiniFlowDelegate;
};

} // namespace pirrow
