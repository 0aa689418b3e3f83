// The test plug-in: answers every request with a fixed response after a fixed delay, to
// exercise the daemon's version-1 path end to end. It shares no code with the daemon.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/plugin.h"

namespace tamsel {

inline constexpr const char *kServiceName = "quenta.Tamsel";
inline constexpr std::chrono::seconds kResponseDelay{2};
inline constexpr int64_t kStatusCode = 123;

class Tamsel : public platform::plugin::HarrowPluginServer {
public:
    explicit Tamsel(std::string serviceName, std::chrono::nanoseconds delay = kResponseDelay,
                    Options options = Options());

    // Name = the request's messageStr, status 123, {"key": "val"}; completed on the calling
    // thread after the delay.
    void handleMessage(const platform::plugin::WLMessageRequest &request,
                       platform::plugin::Completion completion) override;

    // Replies with the text in upper case (ASCII letters; other characters stay as they are).
    void upperCaseString(const std::string &text, const std::function<void(const std::string &)> &reply) const;

private:
    std::chrono::nanoseconds fDelay;
};

} // namespace tamsel
