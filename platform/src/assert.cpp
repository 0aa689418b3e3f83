/*
 * Turns a failed check into one line of text and ends the process. The public functions just build
 * the message; die writes it to the platform log and to stderr, then aborts, so none of them
 * returns to its caller.
 */
#include "platform/assert.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/log.h"

namespace platform {
namespace {

[[noreturn]] void die(const std::string &text) {
    log::platformChannel().write(log::Level::Fault, text);
    std::fprintf(stderr, "%s\n", text.c_str());
    // abort need not flush stdio streams, so the flush comes before it.
    std::fflush(stderr);
    std::abort();
}

} // namespace

void assertionFailure(const char *file, int line, const char *function) {
    die(format("%s:%d: assertion failure in %s", file, line, function));
}

void assertFail(const char *condition, const char *file, unsigned line, const char *function) {
    die(format("%s:%u: %s: Assertion `%s' failed.", file, line, function, condition));
}

void parameterAssertionFailure(std::string_view name) {
    die(format("Invalid parameter: %@ must not be null", name));
}

void abortWithReason(std::string_view reason) { die(format("abort with reason: %s", reason)); }

} // namespace platform
