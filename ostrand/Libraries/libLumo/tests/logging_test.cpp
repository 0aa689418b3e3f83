/*
 * Checks that the logging functions format their arguments printf-style and deliver the result
 * twice: to a standard stream, with a newline added, and to the platform log, without one. Errors
 * go to standard error, default and debug lines to standard output. Both streams are captured in
 * each test, so a line sent to the wrong one is noticed.
 */
#include <gtest/gtest.h>

#include <string>

#include "LumoLogging.h"

using platform::log::CaptureSink;
using platform::log::Level;

namespace {

// Matches a complete line at the start of the text or after a newline, so a longer line that
// merely contains the wanted text does not count. Other lines may surround it.
bool hasLine(const std::string &text, const std::string &line) {
    return text == line + "\n" || text.rfind(line + "\n", 0) == 0 || text.find("\n" + line + "\n") != std::string::npos;
}

TEST(LumoLogging, ErrorGoesToStandardErrorWithNewline) {
    CaptureSink sink;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Lumo::logError("failed %d at 0x%x: %s", 3, 255u, "bus");
    // Fetching the captured text also ends the capture, so it is done before the checks print
    // anything.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(hasLine(err, "failed 3 at 0xff: bus")) << err;
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].level, Level::Error);
    EXPECT_EQ(sink.records()[0].subsystem, "com.quenta.liblumo");
    EXPECT_EQ(sink.records()[0].category, "client");
    EXPECT_EQ(sink.records()[0].text, "failed 3 at 0xff: bus");
}

TEST(LumoLogging, DefaultAndDebugGoToStandardOutput) {
    CaptureSink sink;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Lumo::logDefault("state %s", "ready");
    Lumo::logDebug("%.3f", 1.5);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "state ready\n1.500\n");
    EXPECT_FALSE(hasLine(err, "state ready"));
    EXPECT_TRUE(sink.contains(Level::Default, "state ready"));
    EXPECT_TRUE(sink.contains(Level::Debug, "1.500"));
}

} // namespace
