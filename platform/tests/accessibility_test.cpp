#include "platform/accessibility.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/testing/fake_accessibility.h"
#include "platform/testing/fixture_root.h"

using namespace platform;
namespace pt = platform::testing;

TEST(Accessibility, TheScreenReaderFromTheFixtureOrAFake) {
    const struct {
        const char *file; // null: none
        bool enabled;
        const char *logged;
    } cases[] = {
        {R"({"screenReaderEnabled": true})", true, nullptr},
        {R"({"screenReaderEnabled": false})", false, nullptr},
        {R"({})", false, nullptr},
        {nullptr, false, nullptr},
        {R"({"screenReaderEnabled": 1})", false, "/screenReaderEnabled: not a boolean"},
        {R"({"screenReader": true})", false, "/screenReader: unknown key"},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        if (c.file) {
            root.write("accessibility", c.file);
        }
        log::CaptureSink capture;
        EXPECT_EQ(accessibility::isScreenReaderEnabled(), c.enabled) << (c.file ? c.file : "none");
        if (c.logged) {
            EXPECT_TRUE(capture.contains(log::Level::Error, c.logged));
        }
    }
    pt::FixtureRoot root;
    {
        pt::FakeAccessibility fake;
        EXPECT_FALSE(accessibility::isScreenReaderEnabled());
        fake.setScreenReaderEnabled(true);
        EXPECT_TRUE(accessibility::isScreenReaderEnabled());
    }
    root.write("accessibility", R"({"screenReaderEnabled": true})");
    EXPECT_TRUE(accessibility::isScreenReaderEnabled());
}
