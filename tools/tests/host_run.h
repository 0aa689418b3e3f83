// Runs a plug-in host once and keeps its result: the last line of its output that starts with the
// given prefix (its JSON; the log lines go beside it).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/child_process.h"

struct HostRun {
    int status;
    std::string output;
    std::string result; // empty when no line starts with the prefix
};

inline HostRun runHost(const std::string &tool, const std::string &prefix, std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    platform::testing::ChildProcess child(args);
    HostRun run{child.wait(), child.output(), {}};
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) {
            run.result = line;
        }
    }
    return run;
}
