#include "DASoftLinking.h"

#include "TivrelLog.h"
#include "platform/nearfield.h"

const char *const kDABiometricFrameworkPath = "Biometric.so";
const char *const kDANfcFrameworkPath = platform::nearfield::kFrameworkFile;

namespace {

SoftLinkedFramework &biometric() {
    static auto *framework =
        new SoftLinkedFramework([] { return platform::runtime::frameworkPath(kDABiometricFrameworkPath); });
    return *framework;
}

SoftLinkedFramework &nearField() {
    static auto *framework =
        new SoftLinkedFramework([] { return platform::runtime::frameworkPath(kDANfcFrameworkPath); });
    return *framework;
}

// The failed assertion's text, logged where the process used to end.
void logFailedLink(const char *expression, const char *function, unsigned line) {
    tivrel::diagnosticsLog().fault("ComponentWiFi:%u: %s: Assertion `%s' failed.", line, function, expression);
}

} // namespace

SoftLinkedFramework::SoftLinkedFramework(std::function<std::string()> path, Loader loader)
    : fPath(std::move(path)), fLoader(std::move(loader)) {
    if (!fLoader) {
        fLoader = [](const std::string &p) {
            return platform::runtime::open(p, platform::runtime::Binding::Lazy) != nullptr;
        };
    }
}

bool SoftLinkedFramework::isAvailable() {
    std::call_once(fOnce, [this] { fAvailable = fLoader(fPath()); });
    return fAvailable;
}

std::shared_ptr<const platform::runtime::Class> SoftLinkedFramework::frameworkClass(const std::string &name) {
    return isAvailable() ? platform::runtime::lookupClass(name) : nullptr;
}

bool DASoftLinking::isBiometricFrameworkAvailable() { return biometric().isAvailable(); }

std::shared_ptr<const platform::runtime::Class> DASoftLinking::biometricFrameworkClass(const std::string &name) {
    return biometric().frameworkClass(name);
}

bool DASoftLinking::isNfcFrameworkAvailable() { return nearField().isAvailable(); }

std::shared_ptr<const platform::runtime::Class> DASoftLinking::nfcFrameworkClass(const std::string &name) {
    return nearField().frameworkClass(name);
}

WlanLinks::WlanLinks(std::function<std::string()> libraryPath) : fLibraryPath(std::move(libraryPath)) {}

WlanLinks &WlanLinks::shared() {
    static auto *links = new WlanLinks([] { return platform::runtime::frameworkPath(platform::wlan::kLibraryFile); });
    return *links;
}

void *WlanLinks::frameworkLibrary(const char *function) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fLibraryTried) {
        fLibraryTried = true;
        fLibrary = platform::runtime::open(fLibraryPath(), platform::runtime::Binding::Immediate);
        if (!fLibrary) {
            logFailedLink("frameworkLibrary", function, 16);
        }
    }
    return fLibrary;
}

void WlanLinks::initWlanManagerClientCreate() {
    void *library = frameworkLibrary("initWlanManagerClientCreate");
    softLinkWlanManagerClientCreate = reinterpret_cast<platform::wlan::CreateFunction>(
        platform::runtime::symbol(library, platform::wlan::kCreateSymbol));
    if (library && !softLinkWlanManagerClientCreate) {
        logFailedLink("softLinkWlanManagerClientCreate", "initWlanManagerClientCreate", 22);
    }
}

void WlanLinks::initWlanManagerClientCopyDevices() {
    void *library = frameworkLibrary("initWlanManagerClientCopyDevices");
    softLinkWlanManagerClientCopyDevices = reinterpret_cast<platform::wlan::CopyDevicesFunction>(
        platform::runtime::symbol(library, platform::wlan::kCopyDevicesSymbol));
    if (library && !softLinkWlanManagerClientCopyDevices) {
        logFailedLink("softLinkWlanManagerClientCopyDevices", "initWlanManagerClientCopyDevices", 28);
    }
}

platform::wlan::Client *WlanLinks::WlanManagerClientCreate(void *allocator, int options) {
    std::call_once(fCreateOnce, [this] { initWlanManagerClientCreate(); });
    return softLinkWlanManagerClientCreate ? softLinkWlanManagerClientCreate(allocator, options) : nullptr;
}

platform::Array *WlanLinks::WlanManagerClientCopyDevices(platform::wlan::Client *client) {
    std::call_once(fCopyOnce, [this] { initWlanManagerClientCopyDevices(); });
    return softLinkWlanManagerClientCopyDevices && client ? softLinkWlanManagerClientCopyDevices(client) : nullptr;
}
