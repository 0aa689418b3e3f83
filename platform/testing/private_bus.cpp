/*
 * Runs a dbus-daemon of the test's own in a fresh temporary folder that holds its config and its
 * socket. The constructor writes the config, spawns the daemon with its standard output on a pipe
 * and blocks until the address line arrives, so a constructed object has a usable fAddress. The
 * destructor ends the process and then deletes the folder.
 */
#include "platform/testing/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char **environ;

namespace platform::testing {

namespace {

constexpr const char *kOpenPolicy = "  <policy context=\"default\">\n"
                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          "    <allow eavesdrop=\"true\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "  </policy>\n";

// The body goes into the XML as it stands, so the caller must pass well-formed busconfig elements.
// The stream closes on return, which puts the text on disk before the daemon is started.
void writeConfig(const std::string &path, const std::string &folder, const PrivateBus::Config &config) {
    std::ofstream out(path);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>"
        << config.type << "</type>\n  <listen>unix:dir=" << folder
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
        << config.body << "</busconfig>\n";
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    // Waiting reaps the child, so no zombie stays behind; a signal that interrupts the wait starts
    // it again, and any other error ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

PrivateBus::PrivateBus() : PrivateBus(Config{"session", kOpenPolicy, false}) {}

PrivateBus::PrivateBus(const Config &busConfig) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrand-bus-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("PrivateBus: mkdtemp failed");
    }
    fFolder = pattern;
    // mkdtemp makes the folder with mode 0700; adding read and search for group and others gives
    // 0755, so other users can reach the socket.
    if (busConfig.everyoneMayConnect) {
        std::filesystem::permissions(fFolder,
                                     std::filesystem::perms::others_read | std::filesystem::perms::others_exec |
                                         std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                                     std::filesystem::perm_options::add);
    }
    const std::string config = fFolder + "/bus.conf";
    writeConfig(config, fFolder, busConfig);

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the daemon; the dup2 copy on its standard output
    // doesn't inherit that flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("PrivateBus: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::string configArg = "--config-file=" + config;
    std::vector<char *> argv{const_cast<char *>("dbus-daemon"), configArg.data(), const_cast<char *>("--nofork"),
                             const_cast<char *>("--print-address"), nullptr};
    // posix_spawnp returns the error number itself instead of setting errno, and looks the daemon
    // up on PATH.
    const int spawned = ::posix_spawnp(&fPid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("PrivateBus: cannot start dbus-daemon (install the Debian package dbus)");
    }

    // The daemon prints its address on one line once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string line;
    // The line may arrive in pieces, so reads are joined until a newline shows up. Each poll gets
    // just what is left of the ten seconds.
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd fd{pipeFds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        // Zero means the daemon closed its output, which can be seen because the parent has closed
        // its own write end.
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    const auto end = line.find('\n');
    // A timeout, an error and an early exit all end here; the child is stopped first because the
    // destructor won't run for a constructor that throws.
    if (end == std::string::npos) {
        stop(fPid);
        throw std::runtime_error("PrivateBus: dbus-daemon printed no address");
    }
    fAddress = line.substr(0, end);
}

PrivateBus::~PrivateBus() {
    if (fPid > 0) {
        stop(fPid);
    }
    // The error code form reports failure without throwing, as a destructor must not.
    std::error_code ec;
    std::filesystem::remove_all(fFolder, ec);
}

} // namespace platform::testing
