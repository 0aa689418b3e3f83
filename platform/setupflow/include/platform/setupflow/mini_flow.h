// The setup flow's mini flows: a step bundle's principal class is a mini-flow controller that the
// flow's host finds by name in the class table (platform::runtime), asks whether it needs to run,
// shows its view controller and is told through its delegate when the step is done.
#pragma once

#include <memory>
#include <string>

#include "platform/runtime.h"

namespace platform::setupflow {

// A screen the host shows. Our stand-in keeps what it shows as a small record, not as views.
class KRLViewController {
public:
    virtual ~KRLViewController();
};

class KRLMiniFlowStepController;

// What a step's screens tell the controller that owns them.
class KRLSetupMiniFlowControllerDelegate {
public:
    virtual ~KRLSetupMiniFlowControllerDelegate();
    virtual void miniFlowStepComplete(KRLMiniFlowStepController &step) = 0;
    // The step is done and names the controller class that follows it.
    virtual void miniFlowStepComplete(KRLMiniFlowStepController &step, const std::string &nextControllerClass) = 0;
};

// The step protocol: a screen of a mini flow, holding its controller weakly.
class KRLMiniFlowStepController {
public:
    virtual ~KRLMiniFlowStepController();
    virtual std::shared_ptr<KRLSetupMiniFlowControllerDelegate> miniFlowDelegate() const = 0;
    virtual void setMiniFlowDelegate(std::weak_ptr<KRLSetupMiniFlowControllerDelegate> delegate) = 0;
};

class KRLSetupMiniFlowController;

// What the host is told by the mini flows it runs.
class KRLSetupFlowHostDelegate {
public:
    virtual ~KRLSetupFlowHostDelegate();
    // The always-on time step is done.
    virtual void pimloControllerDone(KRLSetupMiniFlowController &controller) = 0;
};

class KRLSetupMiniFlowController {
public:
    virtual ~KRLSetupMiniFlowController();

    // The host, held weakly; null once it is gone.
    std::shared_ptr<KRLSetupFlowHostDelegate> delegate() const { return fDelegate.lock(); }
    void setDelegate(std::weak_ptr<KRLSetupFlowHostDelegate> delegate) { fDelegate = std::move(delegate); }

    virtual std::shared_ptr<KRLViewController> viewController() const = 0;

private:
    std::weak_ptr<KRLSetupFlowHostDelegate> fDelegate;
};

// A mini-flow controller class as the class table holds it: its class method and its
// initialiser.
class KRLSetupMiniFlowControllerClass : public runtime::Class {
public:
    using runtime::Class::Class;
    virtual bool controllerNeedsToRun() const = 0;
    virtual std::shared_ptr<KRLSetupMiniFlowController> create() const = 0;
};

} // namespace platform::setupflow
