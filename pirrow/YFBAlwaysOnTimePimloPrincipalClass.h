// The always-on time step's principal class: the setup flow's host finds it by name, runs it only
// when the active paired watch supports the feature, and is told when its screen is done.
#pragma once

#include <memory>
#include <string>

#include "YFBAlwaysOnTimePimloFirstViewController.h"
#include "platform/setupflow/mini_flow.h"

namespace pirrow {

class YFBAlwaysOnTimePimloPrincipalClass : public platform::setupflow::KRLSetupMiniFlowController,
                                           public platform::setupflow::KRLSetupMiniFlowControllerDelegate,
                                           public std::enable_shared_from_this<YFBAlwaysOnTimePimloPrincipalClass> {
public:
    static constexpr const char *kClassName = "YFBAlwaysOnTimePimloPrincipalClass";
    // The capability of the watches that keep the time on their display.
    static constexpr const char *kAlwaysOnTimeCapability = "6AABB66B-8E1B-4CAB-8FC4-AC577BA0AFB0";

    static bool controllerNeedsToRun();
    // A controller with its screen, which holds it weakly.
    static std::shared_ptr<YFBAlwaysOnTimePimloPrincipalClass> create();

    std::shared_ptr<platform::setupflow::KRLViewController> viewController() const override {
        return fFirstViewController;
    }
    const std::shared_ptr<YFBAlwaysOnTimePimloFirstViewController> &firstViewController() const {
        return fFirstViewController;
    }

    void miniFlowStepComplete(platform::setupflow::KRLMiniFlowStepController &step) override;
    void miniFlowStepComplete(platform::setupflow::KRLMiniFlowStepController &step,
                              const std::string &nextControllerClass) override;

private:
    std::shared_ptr<YFBAlwaysOnTimePimloFirstViewController> fFirstViewController;
};

} // namespace pirrow
