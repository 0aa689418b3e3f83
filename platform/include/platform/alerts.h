// Blocking user alerts and URL opening. The default implementation shows nothing: it logs the
// alert and answers with the default button, as an unattended device would. A test installs its
// own recorder to script the answers and failures.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace platform {

struct Alert {
    enum class Level { Plain, Note, Caution, Stop };
    Level level = Level::Plain;
    std::string title;
    std::string message;
    std::string defaultButton;
    std::string alternateButton;          // empty: none
    std::optional<double> timeoutSeconds; // none: wait for the user
    bool topMost = false;
    bool dismissOnLock = true;
};

struct AlertResult {
    enum class Outcome {
        Answered,   // the user chose `button`
        NotShown,   // the alert could not be created; `status` says why
        WaitFailed, // shown, but waiting for the answer failed
    };
    enum class Button { Default, Alternate, Other };
    Outcome outcome = Outcome::Answered;
    Button button = Button::Default;
    int32_t status = 0;
};

// Called once, on a thread of the service's choosing; an error when the URL could not be opened.
using OpenURLCompletion = std::function<void(const std::optional<ErrorValue> &error)>;

class UserAlerts {
public:
    virtual ~UserAlerts() = default;
    // Blocks until the alert is answered or fails.
    virtual AlertResult present(const Alert &alert) = 0;
    virtual void openURL(const std::string &url, OpenURLCompletion completion) = 0;
};

std::shared_ptr<UserAlerts> userAlerts();
void setUserAlerts(std::shared_ptr<UserAlerts> service); // null restores the default

class RecordingUserAlerts : public UserAlerts {
public:
    AlertResult present(const Alert &alert) override;
    void openURL(const std::string &url, OpenURLCompletion completion) override;

    std::vector<Alert> alerts() const;
    std::vector<std::string> openedURLs() const;
    // Results for the next alerts, in order; once used up, alerts are answered with the default button.
    void queueResult(AlertResult result);
    // While set, openURL completes with this error.
    void setOpenURLError(std::optional<ErrorValue> error);

private:
    mutable std::mutex fMutex;
    std::deque<Alert> fAlerts;
    std::deque<std::string> fURLs;
    std::deque<AlertResult> fResults;
    std::optional<ErrorValue> fOpenURLError;
};

} // namespace platform
