#pragma once
// The daemon object: its event queue, the handlers of the two event streams, the background
// activity manager and the services manager, made in that order and kept for the life of the
// process.

#include <functional>
#include <memory>

#include "GVRQMServicesManager.h"
#include "platform/dispatch.h"
#include "platform/ipc.h"

class GVDaemon {
public:
    // Makes the activity manager on the event queue; its registration happens there. Empty: the
    // daemon runs without one.
    using ActivityManagerMaker = std::function<std::shared_ptr<void>(const std::shared_ptr<platform::DispatchQueue> &)>;

    // The daemon's: installs the platform's activity scheduler, then registers the
    // power-statistics activity (GVRQMActivityManager) with it.
    static ActivityManagerMaker daemonActivityManager();

    struct Options {
        std::shared_ptr<platform::ipc::Backend> backend;
        std::vector<GVRQMServicesManager::ServiceMaker> services = GVRQMServicesManager::daemonServices();
        ActivityManagerMaker makeActivityManager = daemonActivityManager();
    };

    explicit GVDaemon(Options options);

    // Installs the event-stream handlers, then starts the services.
    void run();
    void startServices();

    const std::shared_ptr<platform::DispatchQueue> &eventQueue() const { return fEventQueue; }
    const std::shared_ptr<void> &rqmActivityManager() const { return fRqmActivityManager; }
    const std::shared_ptr<GVRQMServicesManager> &rqmManager() const { return fRqmManager; }

    static constexpr const char *kBrakelStream = "com.quenta.brakel.matching";
    static constexpr const char *kPellumStream = "com.quenta.pellum.matching";

private:
    Options fOptions;
    const std::shared_ptr<platform::DispatchQueue> fEventQueue;
    std::shared_ptr<void> fRqmActivityManager;
    std::shared_ptr<GVRQMServicesManager> fRqmManager;
};
