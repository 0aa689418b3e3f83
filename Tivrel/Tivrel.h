// The principal class: turns the identity the host gives into one reporter and forwards the
// host's three operations to it.
#pragma once

#include <memory>

#include "platform/diagnostics.h"

class Tivrel : public platform::diagnostics::ReporterController, public platform::diagnostics::Reporter {
public:
    // Resolves "Component" + type (+ identifier); a name that resolves nothing keeps the component
    // there was.
    void setupWithContext(const platform::diagnostics::Context &context) override;
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
    const platform::diagnostics::ComponentIdentity &componentIdentity() const override;

    const std::shared_ptr<platform::diagnostics::Reporter> &component() const { return fComponent; }
    void setComponent(std::shared_ptr<platform::diagnostics::Reporter> component) { fComponent = std::move(component); }

private:
    std::shared_ptr<platform::diagnostics::Reporter> fComponent;
};

// The extension's entry: hands the arguments unchanged to the extension main routine.
extern "C" int ventrak_extension_main(int argc, char **argv);
