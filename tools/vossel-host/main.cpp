// vossel-host: a process that shows a markup preview, with the accessibility runtime loading
// Vossel.bundle into it. Builds the preview from the options, loads it and shows it, and prints
// one JSON object: whether the bundle's category is installed, and the accessibility tree below
// the preview's scroll view.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BundleHost.h"
#include "platform/accessibility_runtime.h"
#include "platform/json.h"
#include "platform/preview/preview.h"

namespace {

using namespace platform::preview;
namespace ax = platform::accessibility;

constexpr const char *kCategoryName = "BXMarkupItemViewControllerAccessibility";

int usage(const char *program) {
    std::cerr << "usage: " << program
              << " [--bundle DIR] [--label TEXT] [--title TEXT] [--no-image] [--drop MEMBER]...\n";
    return 2;
}

// Walks depth first and builds one node per element. An element that is not a platform::Object
// gets the class "?". A missing label is written as an empty Value, which keeps it distinct from
// an empty string, and "children" is left out for a leaf.
platform::Value tree(const ax::Element &element) {
    const auto *object = dynamic_cast<const platform::Object *>(&element);
    platform::Dictionary node{
        {"class", object ? object->className() : std::string("?")},
        {"element", element.isAccessibilityElement()},
        {"label", element.accessibilityLabel() ? platform::Value(*element.accessibilityLabel()) : platform::Value()}};
    platform::Array children;
    for (const ax::Element *child : element.accessibilityChildren()) {
        children.push_back(tree(*child));
    }
    if (!children.empty()) {
        node.emplace("children", std::move(children));
    }
    return node;
}

// Takes the member out of whichever preview class has it, as an older framework would lack it.
bool drop(const std::string &member) {
    // Stops at the first class that gives the member up, so one call changes one class at most. If
    // two classes have the member, naming it twice on the command line is what reaches the second.
    for (const char *cls :
         {kMarkupItemViewControllerClassName, kItemViewControllerClassName, kPreviewContextClassName}) {
        if (auto table = ax::members(cls); table && table->removeMember(member)) {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    std::string bundleOption;
    // Optional, so that a label or title given as an empty string differs from one not given at
    // all.
    std::optional<std::string> label, title;
    bool image = true;
    std::vector<std::string> dropped;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that comes last without its value fails its test here and falls through to the
        // usage message.
        const bool hasValue = i + 1 < argc;
        if (arg == "--bundle" && hasValue) {
            bundleOption = argv[++i];
        } else if (arg == "--label" && hasValue) {
            label = argv[++i];
        } else if (arg == "--title" && hasValue) {
            title = argv[++i];
        } else if (arg == "--drop" && hasValue) {
            dropped.push_back(argv[++i]);
        } else if (arg == "--no-image") {
            image = false;
        } else {
            return usage(argv[0]);
        }
    }
    ::setenv("OSTRAND_LOG_STDERR", "1", 1);
    // Members go before the bundle is loaded and initialized, so its code meets the reduced
    // classes from the start. A name that no class has ends the run, since the output would
    // otherwise describe an unchanged preview.
    for (const std::string &member : dropped) {
        if (!drop(member)) {
            std::cerr << "no preview class has the member " << member << "\n";
            return 2;
        }
    }

    std::string error;
    auto bundle = bundlehost::load(bundlehost::locate(bundleOption, "Vossel.bundle", VOSSEL_DEFAULT_BUNDLE), &error);
    if (!bundle) {
        std::cerr << error << "\n";
        return 1;
    }
    // The cast gives null both when the lookup finds no class and when the class is of another
    // kind, so one check covers both.
    auto entry = std::dynamic_pointer_cast<const ax::AccessibilityBundleClass>(
        platform::runtime::lookupClass(bundle->principalClassName()));
    if (!entry) {
        std::cerr << bundle->path() << ": no accessibility bundle class \"" << bundle->principalClassName() << "\"\n";
        return 1;
    }
    // Done before the controller is created, so whatever the bundle installs is in place for the
    // whole life of the preview.
    entry->accessibilityInitializeBundle();

    // The controller hands its completions to this queue instead of having them run at once. The
    // lambda holds the queue by reference, so it is declared first and outlives the local
    // controller pointer.
    std::vector<BXMarkupItemViewController::Completion> pending;
    auto controller = std::make_shared<BXMarkupItemViewController>(
        [&](BXMarkupItemViewController::Completion completion) { pending.push_back(std::move(completion)); });
    auto context = std::make_shared<BXPreviewContext>(title);
    context->setAccessibilityLabel(label);
    // The label is already on the context at this point. With --no-image the contents get no size;
    // otherwise they get 320 by 240.
    controller->loadPreviewControllerWithContents(
        std::make_shared<BXMarkupContents>(image ? std::optional<platform::ui::Size>({320, 240}) : std::nullopt),
        context, [] {});
    // Runs the queued work only after the load call has returned, and before the preview is told
    // that it appeared.
    for (auto &completion : pending) {
        completion();
    }
    controller->previewDidAppear(true);

    // Read last, once loading and appearance are done. A category that is not installed is a
    // result to report, not a failure, so the exit status is still 0.
    const platform::Dictionary out{{"category", ax::ValidationManager::sharedInstance().isInstalled(kCategoryName)
                                                    ? "installed"
                                                    : "not installed"},
                                   {"tree", tree(*controller->scrollView())}};
    std::cout << platform::json::encode(platform::Value(out)).value_or("null") << "\n";
    return 0;
}
