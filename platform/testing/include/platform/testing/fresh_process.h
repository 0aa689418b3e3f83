// Checks of what a process does only once (a function-local static read on first use, a
// process-wide cache that starts empty): they run in a fresh process of the test binary, so the
// test passes however many tests ran before it in this one.
#pragma once

#include <functional>

namespace platform::testing {

// Call from a test body: the checks run in a child that re-executes only this test, and their
// failures (printed by the child) fail the test.
void expectInFreshProcess(const std::function<void()> &checks);

} // namespace platform::testing
