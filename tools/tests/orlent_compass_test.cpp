/*
 * Runs the compass tool as a child process and judges it by its exit status and its printed text.
 * runTool puts the tool's path before the arguments, waits for the end and hands both back. The
 * tests give it format calls with known texts, arguments that it must refuse with status 2, and a
 * watch of two seconds whose lines are parsed. They share no state, but the watch test sets LC_ALL
 * in this process around its run.
 */
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace {

struct ToolRun {
    int status;
    std::string output;
};

// Takes the arguments by value, so inserting the tool's path leaves the caller's table as it was.
ToolRun runTool(std::vector<std::string> args) {
    args.insert(args.begin(), ORLENT_COMPASS_TOOL);
    platform::testing::ChildProcess child(args);
    // The wait is a statement of its own, so the output is read after the child has ended.
    const int status = child.wait();
    return {status, child.output()};
}

TEST(OrlentCompass, FormatPrintsEveryTextInTheLocale) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } cases[] = {
        {{"format", "--locale", "en_US", "heading", "359.7", "25"},
         {"SkarnCompassFormattedHeading marked: ~359°", "SkarnCompassFormattedHeadingAndDirection: ~359° N",
          "SkarnCompassFormattedFullHeadingAndDirection: ~359° North",
          "SkarnCompassComplicationHeadingDirectionBearingTextProvider: 359° N",
          "SkarnCompassComplicationLayoutIsRTL: false"}},
        {{"format", "--locale", "en_US", "altitude", "100", "3", "1"},
         {"SkarnCompassFormattedAltitudeAndUnits: 330ft", "SkarnCompassFormattedAltitudeAccuracy: ±9.84"}},
        {{"format", "--locale", "fr_FR", "altitude", "12345", "3.256", "3"},
         {"SkarnCompassFormattedAltitudeAndUnits: 12\u202f345\u00a0m", "SkarnCompassFormattedAltitudeAccuracy: ±3,26"}},
        {{"format", "--locale", "fr_FR", "bearing", "-90"}, {"SkarnCompassFormattedBearingAndDirection: 270° O"}},
        {{"format", "--locale", "fa", "heading", "315", "5"},
         {"SkarnCompassFormattedHeading: \u06f3\u06f1\u06f5°", "SkarnCompassComplicationLayoutIsRTL: true"}},
        {{"format", "location", "46.5197", "-6.6323", "10"},
         {"SkarnCompassFormattedLocationAndDirectionForComponent SkarnCompassLocationComponentLatitudeKey seconds: "
          "46°31′10″ N",
          "SkarnCompassFormattedLocationAndDirectionForComponent SkarnCompassLocationComponentLongitudeKey: 6°37′ W"}},
        {{"format", "incline", "0", "-1", "0"}, {"SkarnCompassFormattedIncline: 0°"}},
    };
    for (const auto &c : cases) {
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, 0) << run.output;
        // The newline pins the end of the line, so ±9.84 would not pass for a longer number.
        for (const std::string &line : c.lines) {
            EXPECT_NE(run.output.find(line + "\n"), std::string::npos) << line << "\n" << run.output;
        }
    }
}

TEST(OrlentCompass, BadArgumentsAreRefused) {
    // The first element names its type, from which the type of the whole list is deduced.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"format", "heading", "north", "5"},
                                                 {"format", "heading", "5"},
                                                 {"format", "altitude", "12", "3", "7"},
                                                 {"format", "altitude", "12", "3", "-1"},
                                                 {"format", "altitude", "12", "3", "2.5"},
                                                 {"format", "altitude", "12", "3", "nan"},
                                                 {"format"},
                                                 {"watch", "--seconds", "-1"},
                                                 {"watch", "--bogus", "1"},
                                                 {"nothing"}}) {
        EXPECT_EQ(runTool(args).status, 2) << args[0] << " " << args.size();
    }
}

TEST(OrlentCompass, WatchFollowsTheSimulatedHeading) {
    platform::testing::TempStateRoot root;
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    const ToolRun run = runTool({"watch", "--seconds", "2"});
    ::unsetenv("LC_ALL");
    // Stands after unsetenv, because a failed ASSERT leaves the test at once and would keep LC_ALL
    // set for later tests.
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    int headings = 0;
    while (std::getline(lines, line)) {
        double heading = 0, accuracy = 0;
        char direction[8] = {};
        // Lines of another form fill fewer than three values and are skipped. %7s leaves room for
        // the terminator in the eight bytes.
        if (std::sscanf(line.c_str(), "heading %lf accuracy %lf direction %7s", &heading, &accuracy, direction) != 3) {
            continue;
        }
        ++headings;
        // The range of 30 degrees either side of north wraps at 360: 345 passes, 40 does not.
        EXPECT_TRUE(heading <= 30.01 || heading >= 329.99) << line;
        EXPECT_TRUE(std::string(direction) == "N" || std::string(direction) == "NE" || std::string(direction) == "NW")
            << line;
        EXPECT_EQ(accuracy, 5) << line;
    }
    // Also keeps the test from passing when no line matched and the loop checked nothing.
    EXPECT_GE(headings, 2) << run.output;
    EXPECT_NE(run.output.find("calibrated true"), std::string::npos) << run.output;
}

} // namespace
