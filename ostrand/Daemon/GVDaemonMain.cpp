/*
 * Takes the process from its command line to a running main loop. Arguments are parsed first, then
 * the root is put into the environment, the state folder is created, the simulated device is
 * started, and last the daemon is built on a D-Bus backend and run. The order matters, because
 * paths are resolved against the root and the folder must exist before the device starts. Bad
 * arguments end with status 2, a failed folder or device with status 1.
 */
#include "GVDaemonMain.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include "GVDaemon.h"
#include "LumoLog.h"
#include "platform/client/GVBusServices.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "sim/device.h"

namespace {

constexpr const char *kUsage = "usage: ostrand [--root DIR] [--bus session|system|ADDRESS] [--scenario FILE]";

// The daemon's state folder, private to its user, before any component writes there.
bool createStateFolder(std::string *error) {
    const std::filesystem::path folder = platform::resolvePath(sim::Device::kStateFolder);
    std::error_code ec;
    // Only the parents are made here, with ordinary permissions; the last folder is created
    // separately so that it can have its own mode.
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) {
        *error = "cannot create " + folder.parent_path().string() + ": " + ec.message();
        return false;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // The umask can only take bits away from the mode given to mkdir, so the mode is set again
        // to get exactly 0700.
        if (::chmod(folder.c_str(), 0700) != 0) { // past the umask
            *error = "cannot set the mode of " + folder.string() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // A folder left by an earlier start counts as success; a plain file under that name does not.
    if (errno == EEXIST && std::filesystem::is_directory(folder, ec)) {
        return true;
    }
    *error = "cannot create " + folder.string() + ": " + std::strerror(errno);
    return false;
}

} // namespace

std::optional<GVDaemonArguments> GVParseDaemonArguments(const std::vector<std::string> &arguments, std::string *error) {
    GVDaemonArguments parsed;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string &option = arguments[i];
        if (option != "--root" && option != "--bus" && option != "--scenario") {
            *error = "unknown argument " + option;
            return std::nullopt;
        }
        // The next argument is taken as the value whatever it looks like, so "--root --bus" sets
        // the root to "--bus". An option at the end, or one followed by an empty string, is an
        // error.
        if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
            *error = option + " needs a value";
            return std::nullopt;
        }
        // Steps over the value, so the loop goes on with the next option. When an option is
        // repeated, the last one wins.
        const std::string &value = arguments[++i];
        if (option == "--root") {
            parsed.root = value;
        } else if (option == "--bus") {
            parsed.bus = platform::ipc::BusAddress::parse(value);
        } else {
            parsed.scenario = value;
        }
    }
    return parsed;
}

int GVDaemonMain(int argc, char **argv) {
    std::string error;
    // Skips the program's name. With an argc of 0 the minimum keeps the range empty instead of
    // starting past its end.
    const std::optional<GVDaemonArguments> arguments =
        GVParseDaemonArguments(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), &error);
    if (!arguments) {
        std::cerr << "ostrand: " << error << "\n" << kUsage << "\n";
        return 2;
    }
    // Made absolute now, so a relative root does not depend on later changes of the working
    // directory. It replaces an inherited value; without --root the environment stays as it is.
    if (arguments->root) {
        ::setenv("OSTRAND_ROOT", std::filesystem::absolute(*arguments->root).c_str(), 1);
    }

    const platform::log::Channel &log = lumo::generalLog();
    log.notice("starting daemon - ranging service");
    if (!createStateFolder(&error)) {
        log.fault("%s", error);
        return 1;
    }

    // The process's device, daemon and backend live until it ends: queues may still run at exit.
    try {
        sim::Device::Options device;
        device.scenarioPath = arguments->scenario;
        new std::shared_ptr<sim::Device>(sim::Device::start(device));
    } catch (const std::exception &e) {
        log.fault("cannot start the simulated device: %s", e.what());
        return 1;
    }
    GVDaemon::Options options;
    options.backend = platform::ipc::DBusBackend::create({arguments->bus, GVBusServices()});
    auto *daemon = new GVDaemon(std::move(options));
    daemon->run();
    platform::runMainLoop();
    return 0;
}
