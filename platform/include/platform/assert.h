// Assertion and abort routines. Each logs at fault level, writes the same text to standard
// error (so death tests can match it) and ends the process.
#pragma once

#include <string_view>

namespace platform {

// "<file>:<line>: assertion failure in <function>"
[[noreturn]] void assertionFailure(const char *file, int line, const char *function);

// The C library's form: the failed condition with its function, file and line.
[[noreturn]] void assertFail(const char *condition, const char *file, unsigned line, const char *function);

// "Invalid parameter: <name> must not be null"
[[noreturn]] void parameterAssertionFailure(std::string_view name);

// Ends the process with an abort report carrying the reason.
[[noreturn]] void abortWithReason(std::string_view reason);

} // namespace platform

#define OSTRAND_ASSERT(cond) ((cond) ? (void)0 : ::platform::assertionFailure(__FILE__, __LINE__, __func__))
#define OSTRAND_ASSERT_COND(cond)                                                                                      \
    ((cond) ? (void)0 : ::platform::assertFail(#cond, __FILE__, __LINE__, __func__))
#define OSTRAND_PARAMETER_ASSERT(ptr, name) ((ptr) ? (void)0 : ::platform::parameterAssertionFailure(name))
