// pirrow-host: the setup flow's host for the always-on time step. Loads pirrow.bundle, asks its
// principal class whether the step runs, shows its screen, presses its button when told to, and
// prints one JSON object: whether the step runs, the screen, and what the host was told.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "BundleHost.h"
#include "platform/json.h"
#include "platform/setupflow/mini_flow.h"
#include "platform/setupflow/welcome_optin.h"

namespace {

using namespace platform::setupflow;

int usage(const char *program) {
    std::cerr << "usage: " << program << " [--root DIR] [--bundle DIR] [--press]\n";
    return 2;
}

class Host : public KRLSetupFlowHostDelegate {
public:
    platform::Array told;
    void pimloControllerDone(KRLSetupMiniFlowController &) override { told.emplace_back("pimloControllerDone"); }
};

} // namespace

int main(int argc, char **argv) {
    std::string root, bundleOption;
    bool press = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--root" || arg == "--bundle") && i + 1 < argc) {
            (arg == "--root" ? root : bundleOption) = argv[++i];
        } else if (arg == "--press") {
            press = true;
        } else {
            return usage(argv[0]);
        }
    }
    // Before anything logs: log lines go to standard error, the result to standard output.
    ::setenv("OSTRAND_LOG_STDERR", "1", 1);
    if (!root.empty()) {
        ::setenv("OSTRAND_ROOT", root.c_str(), 1);
    }

    std::string error;
    auto bundle = bundlehost::load(bundlehost::locate(bundleOption, "pirrow.bundle", PIRROW_DEFAULT_BUNDLE), &error);
    if (!bundle) {
        std::cerr << error << "\n";
        return 1;
    }
    const std::string className = bundle->principalClassName();
    auto principal =
        std::dynamic_pointer_cast<const KRLSetupMiniFlowControllerClass>(platform::runtime::lookupClass(className));
    if (!principal) {
        std::cerr << bundle->path() << ": no mini-flow controller class \"" << className << "\"\n";
        return 1;
    }

    platform::Dictionary out;
    const bool runs = principal->controllerNeedsToRun();
    out.emplace("controllerNeedsToRun", runs);
    if (runs) {
        auto host = std::make_shared<Host>();
        auto controller = principal->create();
        controller->setDelegate(host);
        auto screen = std::dynamic_pointer_cast<KRLWelcomeOptinViewController>(controller->viewController());
        if (!screen) {
            std::cerr << className << ": its view controller is no welcome screen\n";
            return 1;
        }
        const KRLWelcomeScreen &shown = screen->screen();
        out.emplace("screen", shown.toValue());
        if (press) {
            screen->tap(*shown.suggestedButton);
        }
        out.emplace("pressed", press);
        out.emplace("told", host->told);
    }
    std::cout << platform::json::encode(platform::Value(std::move(out))).value_or("null") << "\n";
    return 0;
}
