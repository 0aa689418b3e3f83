/*
 * Loads the built library and drives it as a setup host would: finds the principal class by name,
 * asks whether it needs to run, creates the controller and taps its button. It works through the
 * platform interfaces and does not include the library's own headers. Paired devices come from
 * JSON written into a fixture root, while texts and image are compared with the bundle at
 * PIRROW_BUNDLE.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/bundle.h"
#include "platform/runtime.h"
#include "platform/setupflow/mini_flow.h"
#include "platform/setupflow/welcome_optin.h"
#include "platform/testing/fixture_root.h"

namespace {

using namespace platform::setupflow;

// Repeats the library's value as a literal, so a change there must be made here as well.
constexpr const char *kCapability = "6AABB66B-8E1B-4CAB-8FC4-AC577BA0AFB0";

const KRLSetupMiniFlowControllerClass &principalClass() {
    std::string error;
    // The library has to be opened before the lookup, because loading it is what registers the
    // class.
    EXPECT_TRUE(platform::runtime::open(std::string(PIRROW_BUNDLE) + "/libpirrow.so",
                                        platform::runtime::Binding::Immediate, &error))
        << error;
    auto cls = std::dynamic_pointer_cast<const KRLSetupMiniFlowControllerClass>(
        platform::runtime::lookupClass("YFBAlwaysOnTimePimloPrincipalClass"));
    if (!cls) {
        ADD_FAILURE() << "no principal class";
        // A reference must be returned and there is no object for it, so the run ends here.
        std::abort();
    }
    return *cls;
}

// Counts completions and keeps the address of the controller that reported last.
class Host : public KRLSetupFlowHostDelegate {
public:
    int done = 0;
    KRLSetupMiniFlowController *from = nullptr;
    void pimloControllerDone(KRLSetupMiniFlowController &controller) override {
        ++done;
        from = &controller;
    }
};

// Builds one JSON object. The name goes in unescaped, so it must not contain quotes. For example,
// device("A", true, "") gives {"name": "A", "active": true, "capabilities": []}.
std::string device(const char *name, bool active, const std::string &capability) {
    return std::string(R"({"name": ")") + name + R"(", "active": )" + (active ? "true" : "false") +
           R"(, "capabilities": [)" + (capability.empty() ? "" : "\"" + capability + "\"") + "]}";
}

TEST(Pirrow, RunsOnlyWhenTheFirstActiveWatchHasTheCapability) {
    std::string lower = kCapability;
    for (char &c : lower) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Order matters in the cases with two watches. An inactive A is filtered out, so B is asked
    // and the step runs. An active A without the capability stays in front, so B is not asked and
    // the step does not run.
    const struct {
        std::string json; // empty: no file
        bool runs;
    } cases[] = {
        {"", false},
        {"[]", false},
        {"[" + device("A", false, kCapability) + "]", false},
        {"[" + device("A", true, "") + "]", false},
        {"[" + device("A", true, "6AABB66B-8E1B-4CAB-8FC4-AC577BA0AFB1") + "]", false},
        {"[" + device("A", true, kCapability) + "]", true},
        {"[" + device("A", true, lower) + "]", true},
        {"[" + device("A", false, kCapability) + "," + device("B", true, lower) + "]", true},
        {"[" + device("A", true, "") + "," + device("B", true, kCapability) + "]", false},
        {"[" + device("A", true, kCapability) + ", 1]", false}, // malformed: no device
    };
    for (const auto &c : cases) {
        // A new root for each case keeps the device file of one case from reaching the next.
        platform::testing::FixtureRoot root;
        if (!c.json.empty()) {
            root.write("paired-devices", c.json);
        }
        EXPECT_EQ(principalClass().controllerNeedsToRun(), c.runs) << c.json;
    }
}

TEST(Pirrow, TheScreenComesFromTheBundle) {
    auto controller = principalClass().create();
    auto screen = std::dynamic_pointer_cast<KRLWelcomeOptinViewController>(controller->viewController());
    ASSERT_TRUE(screen);
    const KRLWelcomeScreen &shown = screen->screen();
    auto bundle = platform::Bundle::atPath(PIRROW_BUNDLE);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->identifier(), "com.quenta.pirrow");
    EXPECT_EQ(shown.style, 66);
    for (const auto &[text, key] : {std::pair{shown.title, "TITLE"}, std::pair{shown.detail, "DETAIL"},
                                    std::pair{shown.suggestedButton->title(), "BUTTON_TITLE"}}) {
        // Compared with the bundle's own lookup, so the wording can change without breaking the
        // test.
        EXPECT_EQ(text, bundle->localizedString(key, {}, "Localizable-pimlo", {}));
        EXPECT_NE(text, key); // the table has it
    }
    EXPECT_EQ(shown.imageName, "Screen-Pimlo");
    EXPECT_EQ(shown.imageBundleIdentifier, "com.quenta.pirrow");
    ASSERT_TRUE(shown.imagePath);
    EXPECT_EQ(std::filesystem::path(*shown.imagePath),
              std::filesystem::path(PIRROW_BUNDLE) / "Resources/Images/Screen-Pimlo.png");
    // Zeroed first, so a file that cannot be read gives a mismatch below instead of stray bytes.
    // The expected eight bytes are the PNG signature.
    char magic[8] = {};
    std::ifstream(*shown.imagePath, std::ios::binary).read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(Pirrow, APressReportsDoneOnceToALivingHost) {
    auto host = std::make_shared<Host>();
    auto controller = principalClass().create();
    controller->setDelegate(host);
    auto screen = std::dynamic_pointer_cast<KRLWelcomeOptinViewController>(controller->viewController());
    auto button = screen->screen().suggestedButton;

    // The step naming a next class reports nothing.
    auto asDelegate = std::dynamic_pointer_cast<KRLSetupMiniFlowControllerDelegate>(controller);
    // Casts across from one base class of the screen to the other, which works only because the
    // object implements both interfaces.
    auto asStep = std::dynamic_pointer_cast<KRLMiniFlowStepController>(screen);
    ASSERT_TRUE(asDelegate && asStep);
    EXPECT_EQ(asStep->miniFlowDelegate(), asDelegate);
    asDelegate->miniFlowStepComplete(*asStep, "Next");
    EXPECT_EQ(host->done, 0);

    // The tap goes through the screen's button handler to the controller, which passes itself to
    // the host.
    screen->tap(*button);
    EXPECT_EQ(host->done, 1);
    EXPECT_EQ(host->from, controller.get());

    // The screen holds its controller weakly: once the controller is gone a press reaches nobody.
    std::weak_ptr<KRLSetupMiniFlowController> weak = controller;
    controller.reset();
    // asDelegate is a second strong reference to the same controller, so both must be released
    // before the weak pointer can expire.
    asDelegate.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(asStep->miniFlowDelegate());
    // The screen and button are still held here, so the tap itself works. The count stays at 1
    // because the delegate can no longer be locked.
    screen->tap(*button);
    EXPECT_EQ(host->done, 1);
}

} // namespace
