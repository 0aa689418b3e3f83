/*
 * Defines the interfaces' virtual destructors out of line, which under the Itanium C++ ABI places
 * their vtables in this translation unit.
 */
#include "platform/setupflow/mini_flow.h"

namespace platform::setupflow {

KRLViewController::~KRLViewController() = default;
KRLSetupMiniFlowControllerDelegate::~KRLSetupMiniFlowControllerDelegate() = default;
KRLMiniFlowStepController::~KRLMiniFlowStepController() = default;
KRLSetupFlowHostDelegate::~KRLSetupFlowHostDelegate() = default;
KRLSetupMiniFlowController::~KRLSetupMiniFlowController() = default;

} // namespace platform::setupflow
