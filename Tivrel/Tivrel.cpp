/*
 * Builds a class name from the host's component identity, asks the registry for a reporter of that
 * name and hands it the context. Presence and attribute calls then go to that reporter; while none
 * is held, the component counts as absent and adds no attributes.
 */
#include "Tivrel.h"

#include "ReporterRegistry.h"
#include "TivrelLog.h"

void Tivrel::setupWithContext(const platform::diagnostics::Context &context) {
    const auto &identity = componentIdentity();
    if (!identity.type) {
        return;
    }
    // Type "Battery" with identifier "Mirren" gives "ComponentBatteryMirren"; without an
    // identifier the name ends after the type.
    std::string className = "Component" + *identity.type;
    if (identity.identifier) {
        className += *identity.identifier;
    }
    auto reporter = tivrel::makeReporter(className);
    if (!reporter) {
        return;
    }
    fComponent = std::move(reporter);
    fComponent->setupWithContext(context);
    tivrel::diagnosticsLog().notice("Running [%@]", className);
}

bool Tivrel::isPresent() { return fComponent && fComponent->isPresent(); }

void Tivrel::populateAttributes(platform::Dictionary &attributes) {
    if (fComponent) {
        fComponent->populateAttributes(attributes);
    }
}

const platform::diagnostics::ComponentIdentity &Tivrel::componentIdentity() const {
    return ReporterController::componentIdentity();
}

extern "C" __attribute__((visibility("default"))) int ventrak_extension_main(int argc, char **argv) {
    return platform::diagnostics::extensionMain(argc, argv, [] { return std::make_shared<Tivrel>(); });
}
