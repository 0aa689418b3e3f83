// Programs that tests run: the host's own (busctl, setpriv, dbus-daemon), found where Debian puts
// them, and the build's, copied where another user may run them.
#pragma once

#include <string>
#include <vector>

namespace platform::testing {

// The canonical path of a program of the host. A missing one fails the calling test with the
// Debian package that brings it, rather than leaving a child to end with a bare status 127; the
// name itself is returned so that the caller goes on.
std::string hostProgram(const std::string &name);

// A program of the build, with the shared libraries it loads from outside the system's folders,
// copied into a folder that every user may enter: a test that runs it as another user cannot
// count on that user reaching the build tree (a checkout under /root is closed to others). The
// folder goes with the object.
class ProgramCopy {
public:
    explicit ProgramCopy(const std::string &program);
    ~ProgramCopy();
    ProgramCopy(const ProgramCopy &) = delete;
    ProgramCopy &operator=(const ProgramCopy &) = delete;

    // The copy; empty when it could not be made (the calling test has failed with the reason).
    const std::string &path() const { return fPath; }
    // The environment entry that makes the loader take the copied libraries.
    std::string libraryPathEntry() const { return "LD_LIBRARY_PATH=" + fFolder; }

private:
    std::string fFolder;
    std::string fPath;
};

// The command that runs what follows it as the unprivileged user nobody (uid and gid 65534, no
// supplementary groups).
std::vector<std::string> asNobody();

} // namespace platform::testing
