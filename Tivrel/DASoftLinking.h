// Optional frameworks loaded only when a reporter needs them, so the extension runs on devices
// that lack them: the biometric and near-field frameworks with their classes by name, and the
// two Wi-Fi client functions behind links resolved at their first call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime.h"
#include "platform/wlan.h"

// File names in the frameworks folder (platform::runtime::frameworksFolder()).
extern const char *const kDABiometricFrameworkPath;
extern const char *const kDANfcFrameworkPath;

// One optional framework: loaded with lazy binding at the first availability question, at most
// once, and never unloaded.
class SoftLinkedFramework {
public:
    // Loads the library at the path; true when it loaded.
    using Loader = std::function<bool(const std::string &path)>;

    explicit SoftLinkedFramework(std::function<std::string()> path, Loader loader = nullptr);
    bool isAvailable();
    // The class of that name when the framework is available, else null without a look-up.
    std::shared_ptr<const platform::runtime::Class> frameworkClass(const std::string &name);

private:
    std::function<std::string()> fPath;
    Loader fLoader;
    std::once_flag fOnce;
    bool fAvailable = false;
};

class DASoftLinking {
public:
    static bool isBiometricFrameworkAvailable();
    static std::shared_ptr<const platform::runtime::Class> biometricFrameworkClass(const std::string &name);
    static bool isNfcFrameworkAvailable();
    static std::shared_ptr<const platform::runtime::Class> nfcFrameworkClass(const std::string &name);
};

// The Wi-Fi client library and its two functions, resolved once each under a guard at their
// first call. A library or symbol that is missing is logged at fault level, saying so, and the
// call answers null instead of ending the process.
class WlanLinks {
public:
    explicit WlanLinks(std::function<std::string()> libraryPath);

    // The process's links, to the frameworks folder's Wi-Fi client library.
    static WlanLinks &shared();

    // Null when no client can be made or the link cannot be resolved.
    platform::wlan::Client *WlanManagerClientCreate(void *allocator, int options);
    // Null when the client has no devices to give or the link cannot be resolved.
    platform::Array *WlanManagerClientCopyDevices(platform::wlan::Client *client);

private:
    void *frameworkLibrary();
    // The library's symbol, or null (logged) when the library or the symbol is missing.
    void *frameworkSymbol(const char *name);
    void initWlanManagerClientCreate();
    void initWlanManagerClientCopyDevices();

    std::function<std::string()> fLibraryPath;
    std::mutex fMutex;
    bool fLibraryTried = false;
    void *fLibrary = nullptr; // WlanClientLibrary
    std::string fLibraryName;
    std::once_flag fCreateOnce;
    std::once_flag fCopyOnce;
    platform::wlan::CreateFunction softLinkWlanManagerClientCreate = nullptr;
    platform::wlan::CopyDevicesFunction softLinkWlanManagerClientCopyDevices = nullptr;
};
