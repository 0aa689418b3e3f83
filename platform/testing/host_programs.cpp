/*
 * Finds programs on the host and prepares them to run as another user. A program's path goes
 * through ldd, and the program is copied with its libraries from outside the system folders into
 * one temporary folder, which lives as long as the ProgramCopy. Problems are recorded as test
 * failures and do not throw, so callers carry on with a fallback value or an unset path.
 */
#include "platform/testing/host_programs.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace platform::testing {

namespace {

// Which Debian package brings each program the tests run (scripts/install-deps installs them).
const std::map<std::string, std::string> &packages() {
    static const std::map<std::string, std::string> table{
        {"busctl", "systemd"}, {"systemd-analyze", "systemd"}, {"dbus-daemon", "dbus"}, {"setpriv", "util-linux"},
        {"ldd", "libc-bin"},
    };
    return table;
}

bool systemLibrary(const std::string &path) {
    for (const char *folder : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"}) {
        if (path.rfind(folder, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The shared libraries the loader finds for a program, from ldd's "name => path (address)" lines.
std::vector<std::string> loadedLibraries(const std::string &program, std::string *failure) {
    // Standard error joins the pipe so that ldd's own message ends up in the failure text.
    const std::string command = hostProgram("ldd") + " '" + program + "' 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *failure = "cannot run ldd";
        return {};
    }
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
    }
    if (::pclose(pipe) != 0) {
        *failure = "ldd " + program + ": " + text;
        return {};
    }
    std::vector<std::string> libraries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t arrow = line.find("=> ");
        // Lines without an arrow name no file looked up, as for the kernel's virtual library.
        if (arrow == std::string::npos) {
            continue;
        }
        const std::string rest = line.substr(arrow + 3);
        // "libx.so => /opt/x/libx.so (0x7f00)" gives "/opt/x/libx.so"; "libx.so => not found"
        // gives "not".
        const std::string path = rest.substr(0, rest.find(' '));
        if (path == "not") {
            *failure = "a library of " + program + " is not found: " + line;
            return {};
        }
        libraries.push_back(path);
    }
    return libraries;
}

} // namespace

std::string hostProgram(const std::string &name) {
    for (const char *folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        std::error_code ec;
        // Resolves symbolic links and sets ec when nothing is there, so the first folder holding
        // the program wins.
        const auto path = std::filesystem::canonical(std::string(folder) + "/" + name, ec);
        if (!ec) {
            return path.string();
        }
    }
    const auto package = packages().find(name);
    ADD_FAILURE() << name << " is not installed: install the Debian package "
                  << (package == packages().end() ? "that provides it" : package->second)
                  << " (scripts/install-deps lists it)";
    return name;
}

ProgramCopy::ProgramCopy(const std::string &program) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "ostrand-program-XXXXXX").string();
    // mkdtemp fills in the name in place and makes the folder for its owner only; the chmod lets
    // other users reach the copy.
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot make a folder for a copy of " << program;
        return;
    }
    // Set before any copying, so the destructor removes the folder even after an early return.
    fFolder = pattern;
    std::string failure;
    std::vector<std::string> files = loadedLibraries(program, &failure);
    if (!failure.empty()) {
        ADD_FAILURE() << failure;
        return;
    }
    files.push_back(program);
    for (const std::string &file : files) {
        // The program itself is copied even from a system folder.
        if (file != program && systemLibrary(file)) {
            continue;
        }
        const fs::path target = fs::path(fFolder) / fs::path(file).filename();
        std::error_code ec;
        fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
        if (ec || ::chmod(target.c_str(), 0755) != 0) {
            ADD_FAILURE() << "cannot copy " << file << " to " << target << ": " << ec.message();
            return;
        }
    }
    // Reached only when every copy succeeded.
    fPath = (fs::path(fFolder) / fs::path(program).filename()).string();
}

ProgramCopy::~ProgramCopy() {
    if (!fFolder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(fFolder, ec);
    }
}

std::vector<std::string> asNobody() {
    // A command prefix: the program and its arguments go after it. Clearing the groups drops
    // supplementary ones that a new user and group id would leave.
    return {hostProgram("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"};
}

} // namespace platform::testing
