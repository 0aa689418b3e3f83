/*
 * Decides whether the current boot still needs the alert, shows it, and reports the result to
 * analytics. The entry point compares the boot id kept in preferences with the present one, and
 * stores the present one after the alert was shown. The texts come from a chain of lookups: the
 * user's language list picks one localization of the daemon's bundle, and its strings table
 * supplies the text for a key. An Outcome passes through these steps collecting flags. Its URL
 * flag is shared, because the result of opening the page can arrive after the entry point has
 * returned.
 */
#include "FailForwardNotification.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>

#include "GVLumo.h"
#include "LumoLog.h"
#include "XQMobileHelperInterface.h"
#include "platform/alerts.h"
#include "platform/analytics.h"
#include "platform/bundle.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/system_control.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

// The daemon's bundle, at <root>/usr/share/ostrand/com.quenta.Gavrin.
std::shared_ptr<const platform::Bundle> gavrinBundle() {
    return platform::Bundle::atPath(platform::resolvePath(std::string(kBundlesFolder) + "/" + kGavrinBundleIdentifier));
}

bool equalIgnoringCase(const std::string &a, const std::string &b) {
    // The sizes are compared first because this form of std::equal takes no end for b and would
    // read past a shorter one. "AB-1" equals "ab-1", while "ab" and "ab-1" differ before a
    // character is looked at.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, which a signed char
               // can hold, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A copy of this struct duplicates the plain flags but shares the atomic one through its pointer,
// so a late URL failure reaches every copy.
struct Outcome {
    bool failedToNotify = false;
    bool userDismissedWithDefault = false;
    bool successfullyNotified = false;
    bool failedToGetBootSessionId = false;
    bool failedToCancelNotification = false;
    // Set by the URL opening's completion, on a thread of the platform's choosing.
    std::shared_ptr<std::atomic<bool>> failedLearnMoreURLOpen = std::make_shared<std::atomic<bool>>(false);
};

void sendOutcome(const Outcome &outcome) {
    // The lambda owns a copy of the outcome, so it does not depend on the caller's stack. The
    // shared URL flag is read when the lambda runs; a failure that arrives later is not in the
    // event.
    platform::analytics()->send("com.quenta.ostrand.LumoFailedForward", [outcome] {
        return platform::Dictionary{
            {"FailedToNotify", platform::Value(outcome.failedToNotify)},
            {"UserDismissedWithDefault", platform::Value(outcome.userDismissedWithDefault)},
            {"FailedLearnMoreURLOpen", platform::Value(outcome.failedLearnMoreURLOpen->load())},
            {"SuccessfullyNotified", platform::Value(outcome.successfullyNotified)},
            {"FailedToGetBootSessionId", platform::Value(outcome.failedToGetBootSessionId)},
            {"FailedToCancelNotification", platform::Value(outcome.failedToCancelNotification)},
        };
    });
}

// The outcome can be const here because the failure is stored through the shared pointer, not in
// the struct itself.
void openLearnMoreURL(const Outcome &outcome) {
    const auto url = copyLocalizedAlertString("BAD_LUMO_ALERT_LEARN_MORE_URL");
    if (!url || url->empty()) {
        log().error("FailForwardRsp: failed to open URL - %s", "no URL");
        outcome.failedLearnMoreURLOpen->store(true);
        return;
    }
    // The completion captures the flag and not the outcome, which is a local of the entry point
    // and may be gone by the time it runs.
    platform::userAlerts()->openURL(
        *url, [flag = outcome.failedLearnMoreURLOpen](const std::optional<platform::ErrorValue> &error) {
            if (error) {
                log().error("FailForwardRsp: failed to open URL - %@", platform::Value(*error));
                flag->store(true);
            } else {
                log().notice("FailForwardRsp: URL opened successfully");
            }
        });
}

// True once the alert was shown, whatever the user then did.
bool presentAlert(Outcome &outcome) {
    // Each lookup reads the language preference and the strings file anew. One missing text is
    // enough to give up, so the alert never appears half labelled.
    const auto title = copyLocalizedAlertString("BAD_LUMO_ALERT_TITLE");
    const auto message = copyLocalizedAlertString("BAD_LUMO_ALERT_MESSAGE");
    const auto ok = copyLocalizedAlertString("BAD_LUMO_ALERT_OK_BUTTON");
    const auto learnMore = copyLocalizedAlertString("BAD_LUMO_ALERT_LEARN_MORE_BUTTON");
    if (!title || !message || !ok || !learnMore) {
        log().error("not presenting UI because we could not get localized strings");
        outcome.failedToNotify = true;
        return false;
    }
    platform::Alert alert;
    alert.level = platform::Alert::Level::Caution;
    alert.title = *title;
    alert.message = *message;
    alert.defaultButton = *ok;
    alert.alternateButton = *learnMore;
    alert.topMost = true;
    alert.dismissOnLock = false;
    const platform::AlertResult result = platform::userAlerts()->present(alert);
    switch (result.outcome) {
    case platform::AlertResult::Outcome::NotShown:
        log().error("FailForwardRsp: failed to show a notification");
        outcome.failedToNotify = true;
        return false;
    // The alert counts as shown although no answer is known: returning true lets the caller store
    // the boot id, and neither button is recorded.
    case platform::AlertResult::Outcome::WaitFailed:
        log().error("failed to cancel notification");
        outcome.failedToCancelNotification = true;
        return true;
    case platform::AlertResult::Outcome::Answered:
        break;
    }
    // Alternate is the button carrying the learn-more text. Any other button value is counted as
    // the default one.
    if (result.button == platform::AlertResult::Button::Alternate) {
        openLearnMoreURL(outcome);
    } else {
        log().notice("FailForwardRsp: user dismissed notification via the default option");
        outcome.userDismissedWithDefault = true;
    }
    return true;
}

} // namespace

// Runs on the caller's thread through to the analytics call. When the alert was already shown in
// this boot it returns early and sends no event.
void FailForwardNotification() {
    Outcome outcome;
    const auto suite = platform::Preferences::suite(GVLumo::kPreferencesSuite);
    const auto bootId = copyBootSessionId();
    if (suite && bootId) {
        const auto presented = suite->stringValue(kFailForwardSessionKey);
        if (presented && equalIgnoringCase(*presented, *bootId)) {
            log().notice("FailForwardNotification: dialog was already presented, skipping...");
            return;
        }
        log().notice("FailForwardNotification: presenting fail forward notification");
    } else {
        // Without both the preferences and a boot id, the check for an earlier alert cannot be
        // made. The alert is then shown anyway and nothing is stored, so a later call may show it
        // again.
        log().error("FailForwardNotification: could not retrieve a boot session id");
        outcome.failedToGetBootSessionId = true;
    }
    // The marker is written only once the user saw the alert: one that could not be shown is
    // tried again at the next start.
    if (presentAlert(outcome) && suite && bootId) {
        (void)suite->setValue(kFailForwardSessionKey, platform::Value(*bootId));
    }
    // Follows failedToNotify alone. After a failed wait that flag is still false, so the event
    // carries both SuccessfullyNotified and FailedToCancelNotification as true.
    outcome.successfullyNotified = !outcome.failedToNotify;
    sendOutcome(outcome);
}

std::optional<std::string> copyBootSessionId() {
    // The Linux kernel generates this id once per boot and keeps it until the next, so a stored
    // copy that still matches means the same boot.
    auto id = platform::sysctl::readString("kernel.random.boot_id");
    if (!id || id->empty()) {
        log().error("failed to get size of boot session id");
        return std::nullopt;
    }
    return id;
}

// Gives none at the first step that fails, and presentAlert then shows nothing.
std::optional<std::string> copyLocalizedAlertString(const std::string &key) {
    const auto localizations = copyPreferredLocalizations();
    if (!localizations) {
        log().notice("could not determine language preference");
        return std::nullopt;
    }
    const auto bundle = gavrinBundle();
    if (!bundle) {
        log().error("could not load gavrin bundle");
        return std::nullopt;
    }
    // front() is valid because copyPreferredLocalizations returns either none or a list with one
    // entry.
    const std::string &language = localizations->front();
    log().notice("User language preference: %s", language);
    const auto available = bundle->localizations();
    const std::string path = bundle->resourcesPath() + "/" + language + "/Localizable.strings";
    std::error_code error;
    // The language must be listed by the bundle and its file must exist. The error_code overload
    // reports a file system failure as false instead of throwing.
    if (std::find(available.begin(), available.end(), language) == available.end() ||
        !std::filesystem::is_regular_file(path, error)) {
        log().error("could not find localization in bundle");
        return std::nullopt;
    }
    log().notice("Language Resource File Path: %s", path);
    const platform::plist::FileContents contents = platform::plist::readFile(path);
    // The table points into contents, which therefore has to stay alive until the text has been
    // copied out by the return.
    const platform::Dictionary *table = contents.value ? contents.value->dictionary() : nullptr;
    if (table == nullptr) {
        log().error("could not create a localization dict");
        return std::nullopt;
    }
    const auto it = table->find(key);
    if (it == table->end() || it->second.string() == nullptr) {
        return std::nullopt;
    }
    return *it->second.string();
}

std::optional<std::vector<std::string>> copyPreferredLocalizations() {
    const auto helper = XQHelperInit(kXQMobileHelperServiceName, nullptr, nullptr);
    if (!helper) {
        log().error("failed to get XQ Mobile Helper instance");
        return std::nullopt;
    }
    std::optional<platform::Value> value;
    const XQHelperResult result =
        XQHelperCopyPreferenceValue(helper.get(), kXQAnyApplication, "QuentaLanguages", value);
    // A zero code does not promise a usable value: an absent one, or one that is not an array,
    // leaves the language list empty and is refused further down.
    if (XQHelperResultCode(result) != 0) {
        log().error("failed to read language key from XQ Mobile Helpers");
        return std::nullopt;
    }
    const platform::Array *list = value ? value->array() : nullptr;
    std::vector<std::string> languages;
    if (list != nullptr) {
        for (const platform::Value &item : *list) {
            // Entries that are not strings are skipped and the order of preference is kept: a list
            // of "fr", 7, "en" becomes "fr", "en".
            if (item.string() != nullptr) {
                languages.push_back(*item.string());
            }
        }
    }
    if (languages.empty()) {
        log().error("result returned is invalid");
        return std::nullopt;
    }
    const auto bundle = gavrinBundle();
    if (!bundle) {
        log().error("failed to get Gavrin bundle");
        return std::nullopt;
    }
    // The bundle reduces the user's whole list to one localization, which is wrapped in a vector
    // to fit the return type.
    return std::vector<std::string>{bundle->localizationFor(languages)};
}
