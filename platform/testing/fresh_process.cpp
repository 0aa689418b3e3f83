#include "platform/testing/fresh_process.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace platform::testing {
namespace {

// In the child: runs the checks, prints their failures to standard error (which the parent
// shows; a death-test child reports nothing itself) and ends with their verdict.
[[noreturn]] void runChecks(const std::function<void()> &checks) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        checks();
    }
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult &result = results.GetTestPartResult(i);
        if (result.failed()) {
            failed = true;
            std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                         result.message());
        }
    }
    std::fflush(stderr);
    std::_Exit(failed ? 1 : 0);
}

} // namespace

void expectInFreshProcess(const std::function<void()> &checks) {
    // Re-executed rather than forked: the child starts with no statics set and no threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runChecks(checks), ::testing::ExitedWithCode(0), "") << "the checks failed in a fresh process";
}

} // namespace platform::testing
