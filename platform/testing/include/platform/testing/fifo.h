// FIFOs where a file is expected: a reader that waits on one would hang the test, so the wait is
// bounded and a stuck reader is let go.
#pragma once

#include <functional>
#include <string>

namespace platform::testing {

// Creates a FIFO at the path, with its parent folders.
void makeFifo(const std::string &path);

// Runs the work on a thread of its own; false when it was still running after a few seconds, in
// which case a writer opens and closes the FIFO so that a reader blocked on it returns.
bool finishesWithoutWaitingOn(const std::string &fifo, const std::function<void()> &work);

} // namespace platform::testing
