/*
 * Tests where the screen reader setting comes from and how the element tree is searched. The
 * setting is read from the "accessibility" fixture unless a FakeAccessibility is alive. The search
 * runs over Nodes, which own their children and lend them out as plain pointers.
 */
#include "platform/accessibility.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/testing/fake_accessibility.h"
#include "platform/testing/fixture_root.h"

using namespace platform;
namespace pt = platform::testing;

TEST(Accessibility, TheScreenReaderFromTheFixtureOrAFake) {
    // A missing file and a missing key both mean off, without an error being expected; a number
    // instead of a boolean, or an unknown key, means off with an error that gives the key's path.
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
        // While the fake lives it answers instead of the fixture; once it is gone, the file
        // written below counts again.
        pt::FakeAccessibility fake;
        EXPECT_FALSE(accessibility::isScreenReaderEnabled());
        fake.setScreenReaderEnabled(true);
        EXPECT_TRUE(accessibility::isScreenReaderEnabled());
    }
    root.write("accessibility", R"({"screenReaderEnabled": true})");
    EXPECT_TRUE(accessibility::isScreenReaderEnabled());
}

namespace {

struct Node : accessibility::Element {
    std::string name;
    std::vector<std::unique_ptr<Node>> children;
    explicit Node(std::string n) : name(std::move(n)) {}
    // The returned reference stays good when the vector grows, because each child has an
    // allocation of its own.
    Node &add(std::string n) { return *children.emplace_back(std::make_unique<Node>(std::move(n))); }
    std::vector<Element *> accessibilityChildren() const override {
        std::vector<Element *> out;
        for (const auto &child : children) {
            out.push_back(child.get());
        }
        return out;
    }
};

} // namespace

TEST(Accessibility, DescendantSearchIsDepthFirstInOrderAndSkipsTheRoot) {
    Node root("x");
    Node &a = root.add("a");
    a.add("b").add("x");
    root.add("x");
    const auto named = [](const char *name) {
        return [name](const accessibility::Element &e) { return static_cast<const Node &>(e).name == name; };
    };
    auto *found = static_cast<Node *>(accessibility::findDescendant(root, named("x")));
    ASSERT_TRUE(found);
    // Both this node and root's second child are called "x"; a search level by level would have
    // found the other one.
    EXPECT_EQ(found, a.children[0]->children[0].get()); // under a, before root's own second child
    EXPECT_EQ(accessibility::findDescendant(root, named("b")), a.children[0].get());
    EXPECT_EQ(accessibility::findDescendant(root, named("none")), nullptr);
    // The root matches by name but isn't one of its own descendants.
    EXPECT_EQ(accessibility::findDescendant(Node("x"), named("x")), nullptr);
}
