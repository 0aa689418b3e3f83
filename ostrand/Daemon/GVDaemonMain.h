#pragma once
// The daemon's process entry, apart from main so that a test can run it in a process of its own:
//   ostrand [--root DIR] [--bus session|system|ADDRESS] [--scenario FILE]
// --root is the state root every absolute path lives under (OSTRAND_ROOT); --bus the bus the
// services are published on (default system); --scenario the simulated world (default: the
// built-in one). The device is always the simulated one.

#include <optional>
#include <string>
#include <vector>

#include "platform/ipc_dbus.h"

struct GVDaemonArguments {
    std::optional<std::string> root;
    platform::ipc::BusAddress bus = platform::ipc::BusAddress::system();
    std::optional<std::string> scenario;
};

// The arguments after the program's name; none, with the reason in `error`, for ones it does not
// take.
std::optional<GVDaemonArguments> GVParseDaemonArguments(const std::vector<std::string> &arguments, std::string *error);

// Runs the daemon: never returns once it started; returns a non-zero status when it could not.
int GVDaemonMain(int argc, char **argv);
