/*
 * Checks PNG loading, colour components and the shared application's lifetime. Image tests write
 * their files into a temporary root and read them back, at the default scale of 2 unless one is
 * given. The application test works on process-wide state, so it needs an empty slot at its start
 * and leaves one behind.
 */
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/testing/temp_root.h"
#include "platform/ui/application.h"
#include "platform/ui/color.h"
#include "platform/ui/image.h"

namespace {

using namespace platform::ui;

// Writes a blank, fully transparent image, as the tests look only at its measures, and returns the
// path so that the call can be nested.
std::string writePng(const std::string &path, int width, int height) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
    return path;
}

TEST(Image, APngIsReadAtScaleTwo) {
    platform::testing::TempStateRoot root;
    auto image = Image::fromFile(writePng(root.path() + "/a.png", 84, 40));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->scale(), 2);
    EXPECT_EQ(image->pixelWidth(), 84);
    EXPECT_EQ(image->size(), (Size{42, 20}));
    EXPECT_EQ(Image::fromFile(root.path() + "/a.png", 1)->size(), (Size{84, 40}));
}

TEST(Image, WhatIsNoPngGivesNone) {
    platform::testing::TempStateRoot root;
    std::ofstream(root.path() + "/text.png") << "not a png";
    const std::string png = writePng(root.path() + "/cut.png", 10, 10);
    // Half the file still begins as a PNG, so the failure comes when Cairo asks for more bytes
    // than are left.
    std::filesystem::resize_file(png, std::filesystem::file_size(png) / 2);
    // Nobody writes to the FIFO, so a reader that waited for it would hang the test.
    ASSERT_EQ(::mkfifo((root.path() + "/fifo.png").c_str(), 0600), 0);
    std::filesystem::create_directory(root.path() + "/folder.png");
    for (const char *name : {"missing.png", "text.png", "cut.png", "fifo.png", "folder.png"}) {
        EXPECT_FALSE(Image::fromFile(root.path() + "/" + name)) << name;
    }
}

TEST(Color, ComponentsOnTheByteScale) {
    const Color tint = Color::fromRGB255(255, 85, 10);
    EXPECT_DOUBLE_EQ(tint.red, 1.0);
    EXPECT_DOUBLE_EQ(tint.green, 85.0 / 255);
    EXPECT_DOUBLE_EQ(tint.blue, 10.0 / 255);
    EXPECT_EQ(tint.alpha, 1);
    EXPECT_EQ(tint.description(), "rgba(1.000, 0.333, 0.039, 1.000)");
}

TEST(Application, AbsentUntilAHostMakesOne) {
    EXPECT_FALSE(Application::shared());
    auto app = Application::makeShared(LayoutDirection::RightToLeft);
    EXPECT_EQ(Application::shared(), app);
    EXPECT_FALSE(app->keyWindow());
    app->setKeyWindow(std::make_shared<Window>(LayoutDirection::LeftToRight));
    EXPECT_EQ(app->keyWindow()->effectiveUserInterfaceLayoutDirection(), LayoutDirection::LeftToRight);
    Application::removeShared();
    EXPECT_FALSE(Application::shared());
}

} // namespace
