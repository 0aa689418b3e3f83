// A private D-Bus daemon for one test: a bus of its own under a temporary folder, with a policy
// that lets every local peer own names and call anyone. The daemon is stopped, by its pid, and
// the folder removed when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::testing {

class PrivateBus {
public:
    // A bus of another kind: its type, the configuration between the listen line and the end
    // (policies, includes), and whether peers of other users may connect.
    struct Config {
        std::string type;
        std::string body;
        bool everyoneMayConnect = false;
    };

    // Throws std::runtime_error when the daemon does not start within a few seconds.
    PrivateBus();
    explicit PrivateBus(const Config &config);
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // The address clients connect to ("unix:path=...,guid=...").
    const std::string &address() const { return fAddress; }
    pid_t pid() const { return fPid; }

private:
    std::string fFolder;
    std::string fAddress;
    pid_t fPid = -1;
};

} // namespace platform::testing
