/*
 * Supplies the inert defaults that reporters override as needed, and forwards componentIdentity to
 * the ReporterController base.
 */
#include "ComponentBase.h"

void ComponentBase::setupWithContext(const platform::diagnostics::Context &) {}

bool ComponentBase::isPresent() { return false; }

void ComponentBase::populateAttributes(platform::Dictionary &) {}

const platform::diagnostics::ComponentIdentity &ComponentBase::componentIdentity() const {
    return ReporterController::componentIdentity();
}
