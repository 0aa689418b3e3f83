/*
 * Makes the step available to a setup host under a class name and links its screen to that host.
 * Loading the library registers the class object, through which the host asks whether to run the
 * step and creates the controller. A button press then travels from the screen to the controller
 * and on to the host.
 */
#include "YFBAlwaysOnTimePimloPrincipalClass.h"

#include "platform/setupflow/paired_devices.h"

namespace pirrow {
namespace {

using platform::setupflow::YRPairedDeviceRegistry;

class PrincipalClass : public platform::setupflow::KRLSetupMiniFlowControllerClass {
public:
    PrincipalClass() : KRLSetupMiniFlowControllerClass(YFBAlwaysOnTimePimloPrincipalClass::kClassName) {}
    bool controllerNeedsToRun() const override { return YFBAlwaysOnTimePimloPrincipalClass::controllerNeedsToRun(); }
    std::shared_ptr<platform::setupflow::KRLSetupMiniFlowController> create() const override {
        return YFBAlwaysOnTimePimloPrincipalClass::create();
    }
};

// The host finds the class by name once the library is loaded.
const bool kRegistered = [] {
    // Runs during static initialisation, and the constant exists only to trigger it.
    platform::runtime::registerClass(std::make_shared<PrincipalClass>());
    return true;
}();

} // namespace

bool YFBAlwaysOnTimePimloPrincipalClass::controllerNeedsToRun() {
    auto devices = YRPairedDeviceRegistry::sharedInstance()->getAllDevicesMatching(
        YRPairedDeviceRegistry::activePairedDeviceSelectorBlock());
    // Only the first active device is asked, so a capable one further back does not count. The
    // empty check comes first because front() needs an element.
    return !devices.empty() && devices.front()->supportsCapability(kAlwaysOnTimeCapability);
}

std::shared_ptr<YFBAlwaysOnTimePimloPrincipalClass> YFBAlwaysOnTimePimloPrincipalClass::create() {
    auto controller = std::make_shared<YFBAlwaysOnTimePimloPrincipalClass>();
    controller->fFirstViewController = std::make_shared<YFBAlwaysOnTimePimloFirstViewController>();
    // A weak pointer needs a shared_ptr that already owns the controller, so the link is made here
    // and not in a constructor. The controller owns the screen, and a strong link back would keep
    // both alive forever.
    controller->fFirstViewController->setMiniFlowDelegate(controller);
    return controller;
}

void YFBAlwaysOnTimePimloPrincipalClass::miniFlowStepComplete(platform::setupflow::KRLMiniFlowStepController &) {
    // Without a host the completion is dropped.
    if (auto host = delegate()) {
        host->pimloControllerDone(*this);
    }
}

void YFBAlwaysOnTimePimloPrincipalClass::miniFlowStepComplete(platform::setupflow::KRLMiniFlowStepController &,
                                                              const std::string &) {}

} // namespace pirrow
