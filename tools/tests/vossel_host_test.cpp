/*
 * Runs the host program with different titles, labels and missing members, and compares the
 * accessibility tree it prints as exact JSON text. A helper builds the part that stays the same,
 * so that the cases differ in the category and the image's entry.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_run.h"

namespace {

HostRun host(std::vector<std::string> args) { return runHost(VOSSEL_HOST_TOOL, R"({"category")", std::move(args)); }

// Nests the image in a View inside a ScrollView; neither container is an accessibility element.
std::string preview(const char *category, const std::string &image) {
    return std::string(R"({"category":")") + category + R"(","tree":{"children":[{"children":[)" + image +
           R"(],"class":"View","element":false,"label":null}],"class":"ScrollView","element":false,"label":null}})";
}

TEST(VosselHost, PrintsTheAccessibilityTreeOfThePreview) {
    const std::string unlabelled = R"({"class":"ImageView","element":false,"label":null})";
    // The label wins over the title, and the title stands in when there is no label. With neither,
    // the image is still an element, but its label is null. Without an image, the View has no
    // "children" key at all. Dropping either member gives "not installed" and leaves the image a
    // plain view, even though a title was given.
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
        const HostRun run = host(c.args);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.result, c.result) << run.output;
    }
}

TEST(VosselHost, RefusesUnknownMembersAndOptions) {
    // An unknown member to drop, an unknown option and an option without its value.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--drop", "nothing"}, {"--what"}, {"--title"}}) {
        const HostRun run = host(args);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_EQ(run.result, "");
    }
}

} // namespace
