/*
 * Drives the welcome screen through a subclass with fixed contents, checking that the hooks are
 * asked once and that a tap reaches the subclass only from the screen's own button.
 */
#include "platform/setupflow/welcome_optin.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace {

using platform::setupflow::KRLButton;

class Screen : public platform::setupflow::KRLWelcomeOptinViewController {
public:
    int asked = 0;
    int pressed = 0;

protected:
    // Each call puts a new number in the title, so a second load would show as "T2". The cast is
    // needed because the hook is const and the counter is not.
    std::string titleString() const override { return "T" + std::to_string(++const_cast<Screen *>(this)->asked); }
    std::string detailString() const override { return "D"; }
    std::string suggestedButtonTitle() const override { return "B"; }
    void suggestedButtonPressed(const KRLButton &) override { ++pressed; }
    std::string imageResource() const override { return "I"; }
    std::string imageResourceBundleIdentifier() const override { return "com.quenta.nowhere"; }
};

TEST(WelcomeOptin, LoadsItsContentsOnceAndReactsOnlyToItsButton) {
    Screen screen;
    screen.setStyle(7);
    const KRLButton other("B");
    screen.tap(other); // not loaded: no button of its own yet
    // This reference stays valid through the later calls, since the record is loaded once and
    // kept.
    const auto &shown = screen.screen();
    screen.screen();
    EXPECT_EQ(screen.asked, 1);
    EXPECT_EQ(platform::json::encode(shown.toValue()),
              R"({"button":"B","detail":"D","image":{"bundle":"com.quenta.nowhere","name":"I","path":null},)"
              R"("style":7,"title":"T1"})");
    // This button also has the title "B", so only its identity can tell it from the suggested one.
    screen.tap(other);
    EXPECT_EQ(screen.pressed, 0);
    screen.tap(*shown.suggestedButton);
    screen.tap(*shown.suggestedButton);
    EXPECT_EQ(screen.pressed, 2);
}

} // namespace
