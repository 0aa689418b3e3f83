// The command runner: runs a program of a fixed table with its fixed arguments (no shell, no
// search path, an empty environment, descriptors 0 to 2 only), waits for it, and answers with a
// version-0 response: "Status" 0 or 7, "Error", and what it wrote under "Output".
//
// A program or argument list outside the table is refused without running anything. A child is
// killed after the time limit; output past the size limit is read and dropped. The output is
// decoded once, at the end: bytes that are not UTF-8, and NUL, become U+FFFD.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/value.h"

namespace harrowd {

struct AllowedCommand {
    std::string program; // an absolute path
    std::vector<std::string> options;
    // The program is taken under the state root (the system's own tools), and gets OSTRAND_ROOT
    // when that is not "/"; false for a path as it is.
    bool underStateRoot = true;
};
using CommandTable = std::vector<AllowedCommand>;

// "/usr/sbin/nvram" with "-x", "boot-args".
const CommandTable &builtInCommands();

struct RunnerLimits {
    CommandTable table = builtInCommands();
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);
    size_t maxOutput = 1 << 20;
};

class WLPipeUtil {
public:
    // 0 when the program exited with 0, else 7. The response slot receives the response; the
    // error slot, when given, the failure ("WLErrorDomain", code 7).
    static int WLPipeUtilExecCommand(const std::string &path, const std::vector<std::string> &options,
                                     std::optional<platform::Dictionary> *response,
                                     std::optional<platform::ErrorValue> *error,
                                     const RunnerLimits &limits = RunnerLimits());
    // As above, with the data as the program's standard input; standard error is not captured.
    static int WLPipeUtilExecCommandWithData(const std::string &path, const std::vector<std::string> &options,
                                             std::span<const uint8_t> data,
                                             std::optional<platform::Dictionary> *response,
                                             std::optional<platform::ErrorValue> *error,
                                             const RunnerLimits &limits = RunnerLimits());
};

// The text of output bytes: valid UTF-8 as it is, every other byte and NUL as U+FFFD.
std::string decodeOutput(std::string_view bytes);

} // namespace harrowd
