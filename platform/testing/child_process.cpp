/*
 * Runs a program with stdout and stderr joined in one pipe. A test can read the text, kill the
 * child or collect its exit code. If the child may fill the pipe, call output() before wait(), or
 * both sides block.
 */
#include "platform/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace platform::testing {

ChildProcess::ChildProcess(std::vector<std::string> args) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the dup2 copies lack that
    // flag and survive.
    if (args.empty() || ::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&fPid, args.front().c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        fPid = -1;
    }
    // The parent's write end must be closed too, or output() would wait for an end of file that
    // cannot come.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fOutput = fds[0];
}

ChildProcess::~ChildProcess() {
    if (fPid > 0) {
        kill();
        wait();
    }
    if (fOutput >= 0) {
        ::close(fOutput);
    }
}

void ChildProcess::kill() {
    if (fPid > 0) {
        ::kill(fPid, SIGKILL);
    }
}

int ChildProcess::wait() {
    if (fPid <= 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
    }
    // Forgetting the reaped pid stops a later kill() from hitting a process that reuses it.
    fPid = -1;
    // Death by signal has no exit code, so a killed child gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ChildProcess::output() {
    std::string text;
    char buffer[512];
    ssize_t n;
    while (fOutput >= 0 && (n = ::read(fOutput, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

} // namespace platform::testing
