// The reporter base: every reporter derives from it and inherits its defaults (no set-up, not
// present, no attributes).
#pragma once

#include "platform/diagnostics.h"

class ComponentBase : public platform::diagnostics::ReporterController, public platform::diagnostics::Reporter {
public:
    void setupWithContext(const platform::diagnostics::Context &context) override;
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
    const platform::diagnostics::ComponentIdentity &componentIdentity() const override;
};
