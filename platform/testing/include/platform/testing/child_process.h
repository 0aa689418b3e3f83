// A program run for one test with its standard output and error kept; killed and waited for,
// by its pid, if it still runs when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::testing {

class ChildProcess {
public:
    // args[0] is the program's path; pid() is -1 when it could not be started.
    explicit ChildProcess(std::vector<std::string> args);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return fPid; }
    void kill();
    // The exit status, or -1 when it did not exit normally.
    int wait();
    // Everything it wrote, once it has ended.
    std::string output();

private:
    pid_t fPid = -1;
    int fOutput = -1;
};

} // namespace platform::testing
