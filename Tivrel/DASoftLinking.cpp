/*
 * Loads optional frameworks at first use, so that the program can run without them. The biometric
 * and NFC frameworks share one scheme: load once, remember the outcome, then look up classes by
 * name. The Wi-Fi library is opened once and its two functions are resolved separately, each on
 * its first call. A failed load is remembered rather than retried, and callers get false or null.
 */
#include "DASoftLinking.h"

#include "TivrelLog.h"
#include "platform/nearfield.h"

const char *const kDABiometricFrameworkPath = "Biometric.so";
const char *const kDANfcFrameworkPath = platform::nearfield::kFrameworkFile;

namespace {

SoftLinkedFramework &biometric() {
    // Allocated once and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static auto *framework =
        new SoftLinkedFramework([] { return platform::runtime::frameworkPath(kDABiometricFrameworkPath); });
    return *framework;
}

SoftLinkedFramework &nearField() {
    static auto *framework =
        new SoftLinkedFramework([] { return platform::runtime::frameworkPath(kDANfcFrameworkPath); });
    return *framework;
}

} // namespace

SoftLinkedFramework::SoftLinkedFramework(std::function<std::string()> path, Loader loader)
    : fPath(std::move(path)), fLoader(std::move(loader)) {
    // Without a loader of the caller's own, the platform's runtime opens the path, and a non-null
    // handle counts as available.
    if (!fLoader) {
        fLoader = [](const std::string &p) {
            return platform::runtime::open(p, platform::runtime::Binding::Lazy) != nullptr;
        };
    }
}

bool SoftLinkedFramework::isAvailable() {
    // The path is worked out here and not at construction. Concurrent first callers wait for the
    // one load, and its answer holds for the life of the object.
    std::call_once(fOnce, [this] { fAvailable = fLoader(fPath()); });
    return fAvailable;
}

std::shared_ptr<const platform::runtime::Class> SoftLinkedFramework::frameworkClass(const std::string &name) {
    // The availability check comes first because it is what loads the framework; the class lookup
    // itself is repeated on each call.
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

// A missing library or symbol does not end the process: the call answers null, which the Wi-Fi
// reporter reports as an unknown device count (no client) or as no devices.
void *WlanLinks::frameworkLibrary() {
    // The two functions have separate once flags, so two threads can get here together; the lock
    // makes them share one open.
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fLibraryTried) {
        // Set before the open, so a failure is neither retried nor logged a second time.
        fLibraryTried = true;
        fLibraryName = fLibraryPath();
        std::string error;
        fLibrary = platform::runtime::open(fLibraryName, platform::runtime::Binding::Immediate, &error);
        if (!fLibrary) {
            tivrel::diagnosticsLog().fault("ComponentWiFi: cannot open the Wi-Fi framework %s (%s); its functions "
                                           "answer nothing",
                                           fLibraryName, error);
        }
    }
    return fLibrary;
}

void *WlanLinks::frameworkSymbol(const char *name) {
    void *library = frameworkLibrary();
    void *function = platform::runtime::symbol(library, name);
    // With no library the open has already logged the fault, so only a symbol missing from a
    // loaded library is reported here.
    if (library && !function) {
        // The name can be read without the lock: it is written once, before frameworkLibrary first
        // returns.
        tivrel::diagnosticsLog().fault("ComponentWiFi: the Wi-Fi framework %s has no %s; %s answers nothing",
                                       fLibraryName, name, name);
    }
    return function;
}

void WlanLinks::initWlanManagerClientCreate() {
    softLinkWlanManagerClientCreate =
        reinterpret_cast<platform::wlan::CreateFunction>(frameworkSymbol(platform::wlan::kCreateSymbol));
}

void WlanLinks::initWlanManagerClientCopyDevices() {
    softLinkWlanManagerClientCopyDevices =
        reinterpret_cast<platform::wlan::CopyDevicesFunction>(frameworkSymbol(platform::wlan::kCopyDevicesSymbol));
}

platform::wlan::Client *WlanLinks::WlanManagerClientCreate(void *allocator, int options) {
    // Besides resolving the symbol once, call_once makes the stored pointer visible to threads
    // that arrive later.
    std::call_once(fCreateOnce, [this] { initWlanManagerClientCreate(); });
    return softLinkWlanManagerClientCreate ? softLinkWlanManagerClientCreate(allocator, options) : nullptr;
}

platform::Array *WlanLinks::WlanManagerClientCopyDevices(platform::wlan::Client *client) {
    std::call_once(fCopyOnce, [this] { initWlanManagerClientCopyDevices(); });
    // The client check lets a caller pass on a null from a failed WlanManagerClientCreate and get
    // null back.
    return softLinkWlanManagerClientCopyDevices && client ? softLinkWlanManagerClientCopyDevices(client) : nullptr;
}
