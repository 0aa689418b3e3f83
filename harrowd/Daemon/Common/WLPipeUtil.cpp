/*
 * Runs a program from a fixed table of allowed commands and turns its output and exit status into
 * a response dictionary. Both public methods lead to execute, which checks the table, spawns the
 * child with pipes, lets collect exchange data with it and reap it, then fills in the reply and
 * error. One deadline covers both the data exchange and the wait for exit. Results narrow on the
 * way out: an exit status, or -1 when there is none, becomes status 0 or 7 for the caller.
 */
#include "WLPipeUtil.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "WLLog.h"
#include "WLMessages.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "platform/utf8.h"
#include "platform/value_summary.h"

namespace harrowd {
namespace {

using platform::Dictionary;
using platform::UniqueFd;
using platform::Value;
using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = 1023;
constexpr const char *kPlainName = "+[WLPipeUtil WLPipeUtilExecCommand:options:response:error:]";
constexpr const char *kDataName = "+[WLPipeUtil WLPipeUtilExecCommandWithData:options:data:response:error:]";

// The options must match in number, order and spelling: {"-x", "boot-args"} is found,
// {"boot-args", "-x"} is not. The path is compared as the caller gave it, before any resolving
// under the state root.
const AllowedCommand *findAllowed(const CommandTable &table, const std::string &path,
                                  const std::vector<std::string> &options) {
    for (const auto &entry : table) {
        if (entry.program == path && entry.options == options) {
            return &entry;
        }
    }
    return nullptr;
}

// The parent's side of a running program: its end of each pipe and the process id. Nothing here
// reaps the process, so whoever receives a Child must pass it to collect.
struct Child {
    pid_t pid = -1;
    UniqueFd output;
    UniqueFd input;
};

bool makePipe(UniqueFd &readEnd, UniqueFd &writeEnd) {
    int fds[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
    // copy of a write end would hold back the end of file. The copies that dup2 makes in the child
    // don't carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// Starts the program with the descriptors 0 to 2 only and no environment; nothing on failure.
std::optional<Child> wl_spawn_command(const std::string &program, const std::vector<std::string> &argv, bool joinStderr,
                                      bool wantInput, bool underStateRoot) {
    WL_LOG(2, "executing %s\n", argv.front());
    Child child;
    UniqueFd outputWrite, inputRead;
    if (!makePipe(child.output, outputWrite) || (wantInput && !makePipe(inputRead, child.input))) {
        WL_LOG(2, "pipe failed while preparing to execute %s: %s\n", argv.front(), std::strerror(errno));
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (wantInput) {
        posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
    if (joinStderr) {
        posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // File actions run in the order they were added, so this must come last: the pipe ends have to
    // be duplicated onto 0 to 2 before everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char *> args;
    for (const auto &arg : argv) {
        // These pointers borrow from argv, which must stay unchanged until posix_spawn returns.
        // The cast only satisfies its signature.
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    // No environment, but for a tool of a state root other than "/": it reads its files there.
    std::string rootVariable;
    std::vector<char *> environment;
    if (underStateRoot && platform::stateRoot() != "/") {
        // Declared outside this block because the environment array points into its characters
        // until the spawn.
        rootVariable = "OSTRAND_ROOT=" + platform::stateRoot();
        environment.push_back(rootVariable.data());
    }
    environment.push_back(nullptr);
    // The resolved program is what runs, while argv[0] keeps the path the caller named. Failure
    // comes back as the return value, not through errno.
    const int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, args.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        WL_LOG(2, "posix_spawn %s failed: %s\n", argv.front(), std::strerror(rc));
        return std::nullopt;
    }
    // Returning closes the parent's copies of the child's ends. If the output's write end stayed
    // open here, collect would never see the end of the output.
    return child;
}

// SIGPIPE held back in this thread while it writes to the child: a child that stops reading
// gives EPIPE, and the process's disposition is never touched.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        fActive = ::pthread_sigmask(SIG_BLOCK, &set, &fPrevious) == 0;
    }
    ~SigpipeHeld() {
        if (!fActive) {
            return;
        }
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pending;
        // A SIGPIPE raised by a write is still pending here and would be delivered as soon as the
        // mask is restored, so it is consumed first. If the caller already had the signal blocked,
        // a pending one may be the caller's and is left alone.
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) && !sigismember(&fPrevious, SIGPIPE)) {
            const timespec now{0, 0};
            (void)::sigtimedwait(&set, nullptr, &now);
        }
        ::pthread_sigmask(SIG_SETMASK, &fPrevious, nullptr);
    }
    SigpipeHeld(const SigpipeHeld &) = delete;
    SigpipeHeld &operator=(const SigpipeHeld &) = delete;

private:
    sigset_t fPrevious;
    bool fActive = false;
};

// The result stays -1 unless the child exits by itself, which keeps a timeout or a fatal signal
// apart from exit statuses 0 to 255.
struct Outcome {
    int result = -1;
    std::string output;
};

// Feeds the input and reads the output together, so a child that answers while it reads never
// waits on us; then reaps it. The child is killed when time runs out.
Outcome collect(Child &child, const std::string &name, std::span<const uint8_t> input, const RunnerLimits &limits) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limits.timeout);
    Outcome outcome;
    std::string bytes;
    size_t dropped = 0;
    size_t written = 0;
    // With nothing to send, the pipe is closed at once, so a child that reads its input meets the
    // end instead of waiting.
    if (child.input && input.empty()) {
        child.input.reset();
    }
    // Input larger than the room in the pipe would block a plain write while the child may itself
    // be blocked on a full output pipe, and neither would move. Non-blocking writes take what fits
    // and go back to poll.
    if (child.input) {
        ::fcntl(child.input.get(), F_SETFL, O_NONBLOCK);
    }
    bool timedOut = false;
    char piece[kPiece];
    while (child.output || child.input) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2] = {{child.output.get(), POLLIN, 0}, {child.input.get(), POLLOUT, 0}};
        // An interrupted poll falls through with both revents still zero from the initialiser, so
        // nothing is read or written and the loop works out the time left again.
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        // Any event counts, not just POLLOUT: when the child has closed its input, poll reports an
        // error and the write then fails with EPIPE, which ends the feeding.
        if (child.input && fds[1].revents) {
            const ssize_t n = ::write(child.input.get(), input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                WL_LOG(2, "write failed for %s: %s\n", name, std::strerror(errno));
                // Marks the input as finished so that the check below closes the pipe; the child's
                // output is still read to its end.
                written = input.size();
            }
            if (written == input.size()) {
                child.input.reset(); // the child sees the end of its input
            }
        }
        if (child.output && fds[0].revents) {
            const ssize_t n = ::read(child.output.get(), piece, sizeof piece);
            if (n > 0) {
                // Past the limit the output is still read but thrown away, because a child facing
                // a full pipe would stall. With a limit of 2000 and 1023 bytes held, a second
                // piece of 1023 keeps 977 and drops 46. The held size never exceeds the limit, so
                // the subtraction can't wrap.
                const size_t keep = std::min(static_cast<size_t>(n), limits.maxOutput - bytes.size());
                bytes.append(piece, keep);
                dropped += static_cast<size_t>(n) - keep;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                child.output.reset();
            }
        }
    }
    if (dropped > 0) {
        WL_LOG(2, "%s wrote %lu bytes past the %lu kept; they were dropped\n", name,
               static_cast<unsigned long>(dropped), static_cast<unsigned long>(limits.maxOutput));
    }
    // Done before the reaping, so what was read is returned even when the child is killed or can't
    // be waited for.
    outcome.output = decodeOutput(bytes);

    int status = 0;
    for (;;) {
        // WNOHANG gives 0 while the child runs. A timeout uses that same 0 without asking, which
        // leads straight to the kill below. A child that closed its output but keeps running is
        // asked every 5 ms until the deadline.
        const pid_t done = timedOut ? 0 : ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            WL_LOG(2, "waitpid failed for %s: %s\n", name, std::strerror(errno));
            return outcome;
        }
        // The second, blocking wait collects the killed child so that no zombie remains. Its
        // status is ignored and the result stays -1.
        if (timedOut || Clock::now() >= deadline) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, nullptr, 0);
            WL_LOG(
                2, "%s did not finish within %lld ms and was killed\n", name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(limits.timeout).count()));
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFSTOPPED(status)) {
        WL_LOG(2, "%s was stopped by signal %d\n", name, WSTOPSIG(status));
    } else if (WIFSIGNALED(status)) {
        WL_LOG(2, "%s was terminated by signal %d\n", name, WTERMSIG(status));
    } else {
        outcome.result = WEXITSTATUS(status);
    }
    return outcome;
}

int execute(const char *method, const char *failureFormat, const std::string &path,
            const std::vector<std::string> &options, const std::optional<std::span<const uint8_t>> &input,
            std::optional<Dictionary> *response, std::optional<platform::ErrorValue> *error,
            const RunnerLimits &limits) {
    // Whether input is present, even if empty, selects the mode: with it the child gets a pipe as
    // standard input and its error output is discarded; without it the input is /dev/null and
    // error output is merged into the reply's text.
    WL_LOG(2, "Enter %s at line %d\n", method, __LINE__);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), options.begin(), options.end());
    if (input) {
        for (size_t i = 0; i < argv.size(); ++i) {
            WL_LOG(2, "argv[%d] = %s\n", static_cast<int>(i), platform::escapedPrefix(argv[i], 64));
        }
    }
    int result = -1;
    Dictionary reply{{kStatusKey, statusValue(kStatusCommandFailed)}, {kErrorKey, Value("")}, {kOutputKey, Value("")}};
    // Without a response slot nothing is run, yet the call still ends as a failure with result -1
    // and fills the error slot if there is one.
    if (!response) {
        WL_LOG(4, "Input response dictionary pointer is NULL.");
    } else if (const AllowedCommand *allowed = findAllowed(limits.table, path, options); !allowed) {
        WL_LOG(2, "%s is not an allowed command\n", platform::escapedPrefix(path, 64));
    } else {
        const std::string program = allowed->underStateRoot ? platform::resolvePath(path) : path;
        // Lives to the end of this branch, so SIGPIPE stays blocked through all of collect's
        // writes and is released after the child is reaped.
        std::optional<SigpipeHeld> held;
        if (input) {
            held.emplace();
            WL_LOG(2, "entering wl_execute_command_with_input_data: %s (%p - %zu)\n", path,
                   static_cast<const void *>(input->data()), input->size());
        }
        if (auto child = wl_spawn_command(program, argv, !input, input.has_value(), allowed->underStateRoot)) {
            WL_LOG(2, "Start Reading output from shell command\n");
            Outcome outcome = collect(*child, path, input.value_or(std::span<const uint8_t>()), limits);
            result = outcome.result;
            reply[kOutputKey] = Value(std::move(outcome.output));
            if (input && result >= 0) {
                WL_LOG(2, "exit status: %d\n", result);
            }
        }
        reply[kStatusKey] = statusValue(result == 0 ? kStatusSuccess : kStatusCommandFailed);
    }
    // For a child that exits with 3, the text ends in "result = 3", while the reply's status and
    // the returned number are both 7. The exit status itself survives only in that text. Without
    // an error slot, the reply's "Error" stays empty.
    if (result != 0) {
        const std::string description = platform::format(failureFormat, result);
        WL_LOG(2, "%s", description);
        if (error) {
            *error = makeWLError(kStatusCommandFailed, description);
            reply[kErrorKey] = Value(description);
        }
    }
    if (response) {
        *response = std::move(reply);
    }
    const int returned = result == 0 ? 0 : 7;
    WL_LOG(2, "Exit %s at line %d, success = %d\n", method, __LINE__, returned);
    return returned;
}

} // namespace

const CommandTable &builtInCommands() {
    // Allocated once and never destroyed, so the reference holds even while the process is
    // shutting down. The last field makes the program path resolve under the state root and lets
    // the child learn of that root.
    static const auto *table = new CommandTable{{"/usr/sbin/nvram", {"-x", "boot-args"}, true}};
    return *table;
}

// Makes any bytes into valid UTF-8 without NULs by putting U+FFFD in their place. The bytes 'a',
// 0x00, 'b', 0xFF, 'c' become a, U+FFFD, b, U+FFFD, c.
std::string decodeOutput(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t valid = platform::utf8::firstInvalidByte(bytes).value_or(bytes.size());
        const std::string_view good = bytes.substr(0, valid);
        // NUL is valid UTF-8, so the validity check lets it through and it has to be replaced
        // separately within each good stretch.
        for (size_t at = 0; at < good.size();) {
            const size_t nul = good.find('\0', at);
            text.append(good.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
            if (nul == std::string_view::npos) {
                break;
            }
            text.append(kReplacement);
            at = nul + 1;
        }
        if (valid < bytes.size()) {
            text.append(kReplacement);
            // Drops the good stretch and one bad byte, so each round shortens the input and the
            // loop ends. Bytes after the bad one are examined afresh and may each get their own
            // replacement.
            bytes.remove_prefix(valid + 1);
        } else {
            bytes = {};
        }
    }
    return text;
}

int WLPipeUtil::WLPipeUtilExecCommand(const std::string &path, const std::vector<std::string> &options,
                                      std::optional<Dictionary> *response, std::optional<platform::ErrorValue> *error,
                                      const RunnerLimits &limits) {
    return execute(kPlainName, "Error executing command, result = %d\n", path, options, std::nullopt, response, error,
                   limits);
}

int WLPipeUtil::WLPipeUtilExecCommandWithData(const std::string &path, const std::vector<std::string> &options,
                                              std::span<const uint8_t> data, std::optional<Dictionary> *response,
                                              std::optional<platform::ErrorValue> *error, const RunnerLimits &limits) {
    // The span becomes a present optional even when it is empty, so empty data still selects the
    // mode with input.
    return execute(kDataName, "Error executing command with data, result = %d\n", path, options, data, response, error,
                   limits);
}

} // namespace harrowd
