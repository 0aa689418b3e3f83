/*
 * Answers radio boot health checks with a configured result. A check copies the answer and counts
 * itself under the lock, then hands the completion to fDeliveries, so changing the answer later
 * does not affect a check already made.
 */
#include "platform/testing/fake_radio_health.h"

namespace platform::testing {

void FakeRadioHealth::setAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(fMutex);
    fAnswer = std::move(answer);
}

void FakeRadioHealth::checkRadioBootHealth(const std::shared_ptr<ConcurrentExecutor> &queue,
                                           telephony::RadioBootHealthCompletion completion) {
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        answer = fAnswer;
        ++fChecks;
    }
    std::optional<ErrorValue> error;
    // The configured text becomes the localized description of an error in the radio health
    // domain. Without it the completion gets no error, whatever the healthy flag says.
    if (answer.error) {
        error = ErrorValue{telephony::kRadioHealthErrorDomain, telephony::kRadioHealthErrorReported,
                           std::make_shared<const Dictionary>(Dictionary{{kLocalizedDescriptionKey, *answer.error}})};
    }
    fDeliveries.deliver(
        answer.delivery, answer.delay, queue,
        [completion = std::move(completion), healthy = answer.healthy, error] { completion(healthy, error); });
}

size_t FakeRadioHealth::checks() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fChecks;
}

} // namespace platform::testing
