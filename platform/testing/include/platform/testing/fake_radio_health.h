// The telephony framework's radio boot health for tests: healthy or not, with or without an
// error, delivered late, never, or when the test lets it go.
#pragma once

#include <mutex>
#include <optional>

#include "platform/telephony_health.h"
#include "platform/testing/fake_deliveries.h"

namespace platform::testing {

class FakeRadioHealth : public telephony::RadioHealthService {
public:
    struct Answer {
        bool healthy = true;
        std::optional<std::string> error; // the localized description of the error that comes with it
        Delivery delivery = Delivery::Answer;
        Nanoseconds delay{0};
    };

    void setAnswer(Answer answer);
    void checkRadioBootHealth(const std::shared_ptr<ConcurrentExecutor> &queue,
                              telephony::RadioBootHealthCompletion completion) override;

    FakeDeliveries &deliveries() { return fDeliveries; }
    size_t checks() const;

private:
    mutable std::mutex fMutex;
    Answer fAnswer;
    size_t fChecks = 0;
    FakeDeliveries fDeliveries;
};

} // namespace platform::testing
