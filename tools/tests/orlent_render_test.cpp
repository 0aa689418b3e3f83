/*
 * Runs the render tool as a child process and checks the images and the index.json it leaves in a
 * temporary folder. The first test builds the set of expected file names from its own tables, then
 * walks the index and compares names, pixel sizes and some entries' contents. The layout test
 * measures in the image itself where the heading label sits, so the index's word on direction is
 * not taken alone. The last test checks exit codes: 2 for a command line the tool cannot use, 1
 * for a bundle that is not there.
 */
#include <cairo.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"
#include "platform/ui/image.h"

namespace {

// Takes the arguments by value because the program's path is put in front of them. The output is
// fetched only after wait(), when the process has ended.
int runTool(std::vector<std::string> args, std::string *output = nullptr) {
    args.insert(args.begin(), ORLENT_RENDER_TOOL);
    platform::testing::ChildProcess child(args);
    const int status = child.wait();
    if (output) {
        *output = child.output();
    }
    return status;
}

TEST(OrlentRender, WritesEveryAcceptedFamilyInEveryVariant) {
    platform::testing::TempStateRoot root;
    const std::string out = root.path() + "/out";
    std::string output;
    // An assertion that stops the test, since nothing below makes sense without the index; the
    // tool's own output is the failure message.
    ASSERT_EQ(
        runTool({"--bundle", ORLENT_BUNDLE, "--out", out, "--locale", "en_US", "--heading", "350.7", "--bearing", "10"},
                &output),
        0)
        << output;
    std::ifstream in(out + "/index.json");
    const auto index = nlohmann::json::parse(in);
    // Pixels of each family's slot at scale 2, on the third and fourth size classes.
    const std::map<int, std::pair<std::pair<int, int>, std::pair<int, int>>> pixels{
        {0, {{100, 100}, {108, 108}}}, {2, {{120, 44}, {132, 48}}},   {3, {{300, 44}, {324, 48}}},
        {4, {{88, 88}, {96, 96}}},     {6, {{120, 44}, {132, 48}}},   {7, {{300, 200}, {324, 216}}},
        {8, {{96, 96}, {104, 104}}},   {9, {{142, 142}, {152, 152}}}, {10, {{94, 94}, {104, 104}}},
        {11, {{336, 134}, {368, 148}}}};
    const std::map<std::string, std::vector<int>> families{{"CompassComplicationDataSource", {0, 2, 3, 4, 6, 7, 10}},
                                                           {"CompassBearingComplicationDataSource", {8, 9, 11}}};
    // Ten family numbers, each in two variants, two content states, two colourings and two sizes,
    // make 160 names, such as CompassComplicationDataSource/0-data-shown-colour-size3.png.
    std::set<std::string> expected;
    for (const auto &[name, list] : families) {
        for (int family : list) {
            for (const char *variant : {"data", "nodata"}) {
                for (const char *content : {"shown", "hidden"}) {
                    for (const char *colour : {"colour", "mono"}) {
                        for (int size : {3, 4}) {
                            expected.insert(name + "/" + std::to_string(family) + "-" + variant + "-" + content + "-" +
                                            colour + "-size" + std::to_string(size) + ".png");
                        }
                    }
                }
            }
        }
    }
    std::set<std::string> listed;
    for (const auto &entry : index["renders"]) {
        const std::string file = entry["file"];
        listed.insert(file);
        const auto image = platform::ui::Image::fromFile(out + "/" + file, 1);
        ASSERT_TRUE(image) << file;
        // The first pair of the table belongs to size class 3, the second to 4: family 3 at class
        // 4 must be 324 by 48 pixels. A family that is not in the table makes at() throw, which
        // fails the test.
        const auto &size =
            entry["sizeClass"] == 3 ? pixels.at(entry["family"]).first : pixels.at(entry["family"]).second;
        EXPECT_EQ(image->pixelWidth(), size.first) << file;
        EXPECT_EQ(image->pixelHeight(), size.second) << file;
    }
    // Comparing whole sets catches a missing image as well as one too many. It also guarantees
    // that the entries picked out by name further down exist, as those checks would otherwise be
    // passed over silently.
    EXPECT_EQ(listed, expected);
    // The refused numbers are the rest of 0 to 12 after the accepted ones, so a family that
    // changes sides must be moved in both places.
    EXPECT_EQ(index["refusedFamilies"]["CompassComplicationDataSource"], nlohmann::json({1, 5, 8, 9, 11, 12}));
    EXPECT_EQ(index["refusedFamilies"]["CompassBearingComplicationDataSource"],
              nlohmann::json({0, 1, 2, 3, 4, 5, 6, 7, 10, 12}));

    // What the index says of two templates: the readings given, and the hidden wind gauge.
    for (const auto &entry : index["renders"]) {
        if (entry["file"] == "CompassComplicationDataSource/0-data-shown-colour-size3.png") {
            EXPECT_EQ(entry["template"], "JVQComplicationTemplateGridSmallStackText");
            // The heading of 350.7 is cut to 350, not rounded to 351.
            EXPECT_EQ(entry["text"]["line1"]["runs"][0]["text"], "350°");
            EXPECT_EQ(entry["text"]["line2"]["runs"][0]["text"], "N");
        }
        if (entry["file"] == "CompassComplicationDataSource/10-data-hidden-colour-size4.png") {
            EXPECT_EQ(entry["viewClass"], "CompassWindRichComplicationCircularView");
            EXPECT_EQ(entry["metadata"]["masked"], true);
            // Hidden content is marked as masked, yet the metadata keeps the full heading with its
            // fraction.
            EXPECT_EQ(entry["metadata"]["direction"], 350.7);
        }
        if (entry["file"] == "CompassBearingComplicationDataSource/11-nodata-shown-mono-size4.png") {
            EXPECT_EQ(entry["metadata"]["nodata"], true);
            // The run was given a bearing of 10, but the variant without data must not carry it.
            EXPECT_EQ(entry["metadata"]["bearing"], nullptr);
        }
    }
}

// The middle of the app tint's pixels in the top rows of a tape: where its heading label is.
double headingX(const std::string &png) {
    // EXPECT and an early return are used because ASSERT needs a function that returns void.
    const auto image = platform::ui::Image::fromFile(png, 1);
    EXPECT_TRUE(image) << png;
    if (!image) {
        return -1;
    }
    cairo_surface_t *s = image->surface();
    // Cairo requires a flush before the pixel memory is read directly, so that pending drawing has
    // reached it.
    cairo_surface_flush(s);
    const unsigned char *data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    double sum = 0;
    int count = 0;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < image->pixelWidth(); ++x) {
            // The stride counts bytes, so the row offset is added before the cast, and x then
            // steps in whole 32-bit pixels. Red is in bits 16 to 23, green in 8 to 15 and blue in
            // 0 to 7.
            const auto *p = reinterpret_cast<const uint32_t *>(data + y * stride) + x;
            const int r = (*p >> 16) & 0xFF, g = (*p >> 8) & 0xFF, b = *p & 0xFF;
            // A strong orange within narrow bounds, which leaves out white, grey and black.
            if (r > 200 && g > 60 && g < 110 && b < 40) {
                sum += x;
                ++count;
            }
        }
    }
    // A handful of stray pixels must not pass for a label.
    EXPECT_GT(count, 20) << png;
    // The mean column as a share of the width: 92 in an image 368 wide gives 0.25. Without a
    // match, -1 avoids dividing by zero; the caller would take it for the left half, so the
    // expectation above has to report it.
    return count ? sum / count / image->pixelWidth() : -1;
}

// The layout direction comes from the locale's language; --rtl forces right to left.
TEST(OrlentRender, ARightToLeftLocaleLaysOutRightToLeft) {
    platform::testing::TempStateRoot root;
    const std::string tape = "/CompassBearingComplicationDataSource/11-data-shown-colour-size4.png";
    const struct {
        std::vector<std::string> options;
        bool rightToLeft;
    } cases[] = {{{"--locale", "en_US"}, false}, {{"--locale", "ar_EG"}, true}, {{"--locale", "en_US", "--rtl"}, true}};
    for (const auto &c : cases) {
        // The locale and the number of options keep the runs apart: en_US2, ar_EG2 and en_US3. The
        // locale must therefore stay the second option of a case.
        const std::string out = root.path() + "/" + c.options[1] + std::to_string(c.options.size());
        std::vector<std::string> args{"--bundle", ORLENT_BUNDLE, "--out", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string output;
        ASSERT_EQ(runTool(args, &output), 0) << output;
        std::ifstream in(out + "/index.json");
        EXPECT_EQ(nlohmann::json::parse(in)["rightToLeft"], c.rightToLeft) << c.options[1];
        const double x = headingX(out + tape);
        // The label lies in the right half exactly when the layout runs right to left.
        EXPECT_EQ(x > 0.5, c.rightToLeft) << c.options[1] << ": the heading's middle at " << x << " of the width";
    }
}

TEST(OrlentRender, RefusesWhatItCannotUse) {
    platform::testing::TempStateRoot root;
    const std::string out = root.path() + "/out";
    EXPECT_EQ(runTool({"--out", out}), 2);
    EXPECT_EQ(runTool({"--bundle", ORLENT_BUNDLE}), 2);
    EXPECT_EQ(runTool({"--bundle", ORLENT_BUNDLE, "--out", out, "--heading", "north"}), 2);
    // Number parsers such as strtod accept "nan", so it needs a case apart from "north".
    EXPECT_EQ(runTool({"--bundle", ORLENT_BUNDLE, "--out", out, "--heading", "nan"}), 2);
    EXPECT_EQ(runTool({"--bundle", ORLENT_BUNDLE, "--out", out, "--frobnicate"}), 2);
    std::string output;
    EXPECT_EQ(runTool({"--bundle", root.path() + "/missing.bundle", "--out", out}, &output), 1);
    EXPECT_NE(output.find("missing.bundle"), std::string::npos) << output;
}

} // namespace
