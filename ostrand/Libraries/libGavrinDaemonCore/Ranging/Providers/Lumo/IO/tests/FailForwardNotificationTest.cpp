// The failed-update alert: once per boot of the device, in the user's language, its outcome in
// one analytics event; and the controller, which never waits for it.
#include <filesystem>
#include <future>

#include "FailForwardNotification.h"
#include "gvlumo_rig.h"
#include "platform/alerts.h"
#include "platform/system_control.h"
#include "platform/testing/fresh_process.h"
#include "platform/testing/gate.h"
#include "sim/mobile_helper.h"

namespace gvlumotest {
namespace {

using platform::AlertResult;
using platform::Value;

// outcome() filters on this name, so other analytics events add nothing to the flags it returns.
constexpr const char *kOutcomeEvent = "com.quenta.ostrand.LumoFailedForward";
// Kept in lower case: the letter-case test stores the same identifier in upper case and expects
// the two to match.
constexpr const char *kBootId = "7d3c0f6e-52b1-4b8e-9d2a-0c1f2e3d4a5b";

// Each test calls FailForwardNotification directly and then reads three things: the recorded
// alerts, the recorded analytics event and the marker left in the preferences. The boot identifier
// and the user's languages are the inputs, supplied by the sysctl override and the simulated
// helper.
class FailForwardNotificationTest : public ::testing::Test {
public:
    void SetUp() override {
        // The parent directories come first because the recursive copy creates only the last
        // directory of its target path.
        std::filesystem::create_directories(root.path() + "/usr/share/ostrand/com.quenta.Gavrin");
        std::filesystem::copy(GAVRIN_RESOURCES_DIR, root.path() + "/usr/share/ostrand/com.quenta.Gavrin/Resources",
                              std::filesystem::copy_options::recursive);
        // Comes after the copy, so the texts are in place before any test can raise the alert.
        reset();
    }
    // A device that has not shown the alert in this boot, with a user of French, then English.
    void reset() {
        // The pointer is null on the first call, from SetUp. Outcomes calls reset() again for each
        // case, and the old helper has to stop before a new one takes its place.
        if (helper) {
            helper->stop();
        }
        // Fresh recorders keep one case's alerts and events out of the next one's counts, so each
        // row of Outcomes can expect absolute numbers.
        alerts = std::make_shared<platform::RecordingUserAlerts>();
        analytics = std::make_shared<platform::RecordingAnalytics>();
        (void)platform::Preferences::suite(GVLumo::kPreferencesSuite)->removeValue(kFailForwardSessionKey);
        platform::setUserAlerts(alerts);
        platform::setAnalytics(analytics);
        // Set on each reset, because one case of Outcomes removes the identifier and the case
        // after it needs it back.
        platform::sysctl::setOverride("kernel.random.boot_id", std::string(kBootId));
        helper = sim::MobileHelper::start({"fr-CA", "en"});
    }
    // The override and the two installed recorders are not owned by the fixture, so they are
    // undone here or they would reach the next test. The helper may be stopped for the second
    // time, since the last case of Outcomes has already stopped it.
    void TearDown() override {
        helper->stop();
        platform::sysctl::clearOverrides();
        platform::setUserAlerts(nullptr);
        platform::setAnalytics(nullptr);
    }

    // Empty when no alert has been recorded for a boot; otherwise the boot identifier that was
    // stored.
    std::optional<std::string> marker() {
        return platform::Preferences::suite(GVLumo::kPreferencesSuite)->stringValue(kFailForwardSessionKey);
    }
    // The outcome event's flags, in their order; empty without an event.
    std::vector<bool> outcome() const {
        // The flags of all matching events go into one list, so a comparison with six flags also
        // proves that there was exactly one event: two would give twelve. A missing key throws
        // from at(), while a value that is not a boolean reads as false.
        std::vector<bool> flags;
        for (const auto &event : analytics->events()) {
            if (event.name != kOutcomeEvent) {
                continue;
            }
            for (const char *key : {"FailedToNotify", "UserDismissedWithDefault", "FailedLearnMoreURLOpen",
                                    "SuccessfullyNotified", "FailedToGetBootSessionId", "FailedToCancelNotification"}) {
                flags.push_back(event.payload.at(key).boolValue().value_or(false));
            }
        }
        return flags;
    }

    // Declared first, so it is ready before SetUp uses its path and is destroyed after the other
    // members.
    platform::testing::TempStateRoot root;
    platform::log::CaptureSink logs;
    std::shared_ptr<platform::RecordingUserAlerts> alerts = std::make_shared<platform::RecordingUserAlerts>();
    std::shared_ptr<platform::RecordingAnalytics> analytics = std::make_shared<platform::RecordingAnalytics>();
    std::shared_ptr<sim::MobileHelper> helper;
};

// The call returns with the outcome already recorded, so nothing here has to wait. A case that
// queues no result gets the default button as the user's answer.
TEST_F(FailForwardNotificationTest, Outcomes) {
    struct Case {
        const char *name;
        std::function<void(FailForwardNotificationTest &)> arrange;
        // Counts the alerts handed to the recorder, which includes one that then reports it was
        // not shown. It is 0 only when the texts are missing.
        size_t alertsShown;
        // FailedToNotify, UserDismissedWithDefault, FailedLearnMoreURLOpen, SuccessfullyNotified,
        // FailedToGetBootSessionId, FailedToCancelNotification
        std::vector<bool> flags;
        // True only when the alert was shown and the boot identifier is known. Without an
        // identifier the user is still notified, but there is nothing to store.
        bool markerStored;
    };
    const Case cases[] = {
        {"the default button", [](auto &) {}, 1, {false, true, false, true, false, false}, true},
        {"learn more, the page opened",
         [](auto &t) {
             t.alerts->queueResult({AlertResult::Outcome::Answered, AlertResult::Button::Alternate, 0});
         },
         1,
         {false, false, false, true, false, false},
         true},
        {"learn more, the page not opened",
         [](auto &t) {
             t.alerts->queueResult({AlertResult::Outcome::Answered, AlertResult::Button::Alternate, 0});
             // The failed opening only adds its own flag: the user has seen the alert, so it still
             // counts as notified and the marker is stored.
             t.alerts->setOpenURLError(platform::ErrorValue{"com.quenta.test", 1, nullptr});
         },
         1,
         {false, false, true, true, false, false},
         true},
        {"the wait for the answer failed",
         [](auto &t) {
             // A failed wait comes after the alert was shown, so this too counts as notified and
             // stores the marker.
             t.alerts->queueResult({AlertResult::Outcome::WaitFailed, AlertResult::Button::Default, 0});
         },
         1,
         {false, false, false, true, false, true},
         true},
        {"the alert could not be shown",
         [](auto &t) {
             // With no marker stored, a later call in the same boot is not skipped.
             t.alerts->queueResult({AlertResult::Outcome::NotShown, AlertResult::Button::Default, 5});
         },
         1,
         {true, false, false, false, false, false},
         false},
        {"no boot identifier",
         [](auto &) { platform::sysctl::setOverride("kernel.random.boot_id", std::nullopt); },
         1,
         {false, true, false, true, true, false},
         false},
        {"no telephony service, so no texts",
         [](auto &t) { t.helper->stop(); },
         0,
         {true, false, false, false, false, false},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before arrange, which works on the recorders and the helper that reset() has
        // just replaced.
        reset();
        c.arrange(*this);
        FailForwardNotification();
        EXPECT_EQ(alerts->alerts().size(), c.alertsShown);
        EXPECT_EQ(outcome(), c.flags);
        EXPECT_EQ(marker().has_value(), c.markerStored);
    }
}

TEST_F(FailForwardNotificationTest, TheAlertInTheUsersLanguage) {
    // The alternate button is what leads to the page being opened, so this answer is needed for
    // the URL check below.
    alerts->queueResult({AlertResult::Outcome::Answered, AlertResult::Button::Alternate, 0});
    FailForwardNotification();
    const auto shown = alerts->alerts();
    ASSERT_EQ(shown.size(), 1u);
    // The user's first language is fr-CA, and the plain French texts serve it; the page's address
    // carries "fr" as well.
    EXPECT_EQ(shown[0].title, "Ultra-large bande indisponible");
    EXPECT_EQ(shown[0].defaultButton, "OK");
    EXPECT_EQ(shown[0].alternateButton, "En savoir plus");
    EXPECT_EQ(shown[0].level, platform::Alert::Level::Caution);
    // With no timeout and no dismissal on lock, the alert stays until the user answers.
    EXPECT_FALSE(shown[0].timeoutSeconds);
    EXPECT_TRUE(shown[0].topMost);
    EXPECT_FALSE(shown[0].dismissOnLock);
    EXPECT_EQ(alerts->openedURLs(),
              std::vector<std::string>{"https://support.quenta.com/fr/ultra-wideband-unavailable"});
    EXPECT_EQ(marker(), kBootId);

    // A language the bundle lacks falls back to English.
    helper->setLanguages({"ja-JP"});
    // The first call stored its marker for kBootId, so without a new identifier the second call
    // would be skipped.
    platform::sysctl::setOverride("kernel.random.boot_id", std::string("another boot"));
    FailForwardNotification();
    // There is no reset in between, so the recorder holds both alerts and the English one is at
    // index 1.
    ASSERT_EQ(alerts->alerts().size(), 2u);
    EXPECT_EQ(alerts->alerts()[1].title, "Ultra-Wideband Unavailable");
}

TEST_F(FailForwardNotificationTest, OncePerBootOfTheDeviceInAnyLetterCase) {
    ASSERT_TRUE(platform::Preferences::suite(GVLumo::kPreferencesSuite)
                    ->setValue(kFailForwardSessionKey, Value(std::string("7D3C0F6E-52B1-4B8E-9D2A-0C1F2E3D4A5B"))));
    FailForwardNotification();
    EXPECT_TRUE(alerts->alerts().empty());
    // A skipped alert reports no outcome either, so the event count is also once per boot.
    EXPECT_TRUE(outcome().empty());
    EXPECT_TRUE(logs.contains("FailForwardNotification: dialog was already presented, skipping..."));
}

// The alert is shown once per process: a fresh one, whatever ran before.
TEST(GVLumoFailureAlert, TheControllerGoesOnWhileTheAlertWaitsForTheUser) {
    platform::testing::expectInFreshProcess([] {
        Rig::Setup setup;
        setup.realRecovery = true;
        setup.chipFaults = [](sim::ChipFaults &f) { f.failedForward = true; };
        Rig rig(setup);
        // Shared with the hook, so the gate lives as long as either side still uses it.
        auto user = std::make_shared<platform::testing::Gate>();
        rig.failureAlerts->hook = [user] { user->enterAndWait(); };
        rig.make();
        rig.lumo->activate();
        // Once this returns, the alert is up and held in the hook, so what follows runs while the
        // user has yet to answer.
        ASSERT_TRUE(user->waitEntered());
        // The user has not answered, and the controller's queue is already past the activation.
        auto seen = std::make_shared<std::promise<GVLumo::State>>();
        auto state = seen->get_future();
        // Queued behind the activation: if the controller waited for the alert on its own queue,
        // this block could not run before the gate opens.
        rig.queue->async([seen, &rig] { seen->set_value(rig.lumo->currentState()); });
        // The result is kept rather than asserted at once, because a failed assertion leaves the
        // test body and the gate would never be released.
        const bool answered = state.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        user->release();
        ASSERT_TRUE(answered);
        EXPECT_EQ(state.get(), GVLumo::State::Unavailable);
        rig.drain();
        EXPECT_EQ(rig.failureAlerts->shown.load(), 1);
    });
}

} // namespace
} // namespace gvlumotest
