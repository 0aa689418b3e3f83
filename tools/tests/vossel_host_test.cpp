#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/child_process.h"

namespace {

struct HostRun {
    int status;
    std::string output;
    std::string result; // the line of JSON, empty when there is none
};

HostRun runHost(std::vector<std::string> args) {
    args.insert(args.begin(), VOSSEL_HOST_TOOL);
    platform::testing::ChildProcess child(args);
    HostRun run{child.wait(), child.output(), {}};
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("{\"category\"", 0) == 0) {
            run.result = line;
        }
    }
    return run;
}

std::string preview(const char *category, const std::string &image) {
    return std::string(R"({"category":")") + category + R"(","tree":{"children":[{"children":[)" + image +
           R"(],"class":"View","element":false,"label":null}],"class":"ScrollView","element":false,"label":null}})";
}

TEST(VosselHost, PrintsTheAccessibilityTreeOfThePreview) {
    const std::string unlabelled = R"({"class":"ImageView","element":false,"label":null})";
    const struct {
        std::vector<std::string> args;
        std::string result;
    } cases[] = {
        {{"--title", "Plan", "--label", "Floor plan"},
         preview("installed", R"({"class":"ImageView","element":true,"label":"Floor plan"})")},
        {{"--title", "Plan"}, preview("installed", R"({"class":"ImageView","element":true,"label":"Plan"})")},
        {{}, preview("installed", R"({"class":"ImageView","element":true,"label":null})")},
        {{"--title", "Plan", "--no-image"},
         R"({"category":"installed","tree":{"children":[{"class":"View","element":false,"label":null}],)"
         R"("class":"ScrollView","element":false,"label":null}})"},
        {{"--title", "Plan", "--drop", "previewTitle"}, preview("not installed", unlabelled)},
        {{"--title", "Plan", "--drop", "loadPreviewControllerWithContents:context:completionHandler:"},
         preview("not installed", unlabelled)},
    };
    for (const auto &c : cases) {
        const HostRun run = runHost(c.args);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.result, c.result) << run.output;
    }
}

TEST(VosselHost, RefusesUnknownMembersAndOptions) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--drop", "nothing"}, {"--what"}, {"--title"}}) {
        const HostRun run = runHost(args);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_EQ(run.result, "");
    }
}

} // namespace
