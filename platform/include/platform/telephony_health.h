// The telephony framework's radio boot health: whether the cellular radio booted healthy, with an
// error when the framework has one, through a completion on the client's queue. The process's
// service answers from <root>/etc/ostrand/platform/telephony.json (docs/device-fixtures.md);
// without an answer there the radio is not healthy, with an error, at once. Tests install
// their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch.h"
#include "platform/value.h"

namespace platform::telephony {

inline constexpr const char *kRadioHealthErrorDomain = "com.quenta.telephony.radio";
// The device has no answer about its radio.
inline constexpr int64_t kRadioHealthErrorUnavailable = 1;
// The radio reported a fault; the localized description says which.
inline constexpr int64_t kRadioHealthErrorReported = 2;

// Called once, or never when the framework stays silent.
using RadioBootHealthCompletion = std::function<void(bool healthy, std::optional<ErrorValue> error)>;

class RadioHealthService {
public:
    virtual ~RadioHealthService() = default;
    virtual void checkRadioBootHealth(const std::shared_ptr<ConcurrentExecutor> &queue,
                                      RadioBootHealthCompletion completion) = 0;
};

std::shared_ptr<RadioHealthService> radioHealthService();
// Replaces it (tests); null restores the default.
void setRadioHealthService(std::shared_ptr<RadioHealthService> service);

// A client of the framework bound to the queue its completions run on.
class RadioHealthClient {
public:
    explicit RadioHealthClient(std::shared_ptr<ConcurrentExecutor> queue);
    void checkRadioBootHealth(RadioBootHealthCompletion completion);

private:
    std::shared_ptr<ConcurrentExecutor> fQueue;
};

} // namespace platform::telephony
