// Stand-in for the biometric framework: loading it registers its class.
#include "platform/runtime.h"

namespace {

const bool kRegistered = [] {
    platform::runtime::registerClass(std::make_shared<platform::runtime::Class>("QBiometricIdentity"));
    return true;
}();

} // namespace
