/*
 * Records and logs alerts and URLs instead of showing or opening them, and answers with values set
 * beforehand. fMutex guards the recordings and the prepared answers; it is released before logging
 * and before the completion runs, so a completion can call back into the recorder.
 */
#include "platform/alerts.h"

#include "platform/log.h"
#include "recorder_support.h"

namespace platform {
std::shared_ptr<UserAlerts> userAlerts() { return detail::serviceSlot<UserAlerts, RecordingUserAlerts>().get(); }
void setUserAlerts(std::shared_ptr<UserAlerts> service) {
    // Must name the same template arguments as userAlerts, since others would select a different
    // slot.
    detail::serviceSlot<UserAlerts, RecordingUserAlerts>().set(std::move(service));
}

AlertResult RecordingUserAlerts::present(const Alert &alert) {
    AlertResult result;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        detail::pushBounded(fAlerts, alert);
        // Queued results are used once each, in order: after two queueResult calls, the third
        // present returns a default AlertResult.
        if (!fResults.empty()) {
            result = fResults.front();
            fResults.pop_front();
        }
    }
    log::platformChannel().notice("alert: would show \"%s\": \"%s\" [%s] [%s]", alert.title, alert.message,
                                  alert.defaultButton, alert.alternateButton);
    return result;
}

void RecordingUserAlerts::openURL(const std::string &url, OpenURLCompletion completion) {
    std::optional<ErrorValue> error;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        detail::pushBounded(fURLs, url);
        // Unlike a queued result, the error stays in force for later calls until setOpenURLError
        // changes it.
        error = fOpenURLError;
    }
    log::platformChannel().notice("alert: would open %s", url);
    if (completion) {
        completion(error);
    }
}

std::vector<Alert> RecordingUserAlerts::alerts() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return {fAlerts.begin(), fAlerts.end()};
}

std::vector<std::string> RecordingUserAlerts::openedURLs() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return {fURLs.begin(), fURLs.end()};
}

void RecordingUserAlerts::queueResult(AlertResult result) {
    std::lock_guard<std::mutex> lock(fMutex);
    fResults.push_back(result);
}

void RecordingUserAlerts::setOpenURLError(std::optional<ErrorValue> error) {
    std::lock_guard<std::mutex> lock(fMutex);
    fOpenURLError = std::move(error);
}

} // namespace platform
