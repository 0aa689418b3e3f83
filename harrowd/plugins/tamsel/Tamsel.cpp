/*
 * Each request is answered in one blocking pass: the response is built first, the calling thread
 * sleeps for the configured delay, and the completion then runs on that same thread before
 * handleMessage returns.
 */
#include "Tamsel.h"

#include <thread>

namespace tamsel {

using platform::plugin::getLogHandle;
using platform::plugin::WLMessageRequest;
using platform::plugin::WLMessageResponse;

Tamsel::Tamsel(std::string serviceName, std::chrono::nanoseconds delay, Options options)
    : HarrowPluginServer(std::move(serviceName), std::move(options)), fDelay(delay) {}

void Tamsel::handleMessage(const WLMessageRequest &request, platform::plugin::Completion completion) {
    getLogHandle(1).notice("Received Request : %@", request);
    WLMessageResponse response(request.messageStr(), kStatusCode, platform::Dictionary{{"key", "val"}});
    // The cast drops fractions of a second, so a 200 ms delay is logged as 0 seconds although the
    // sleep below still lasts the full 200 ms.
    getLogHandle(1).notice("Sleeping for %u seconds",
                           static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(fDelay).count()));
    std::this_thread::sleep_for(fDelay);
    getLogHandle(1).notice("Sending response back : %@", response);
    completion(true, std::move(response));
}

void Tamsel::upperCaseString(const std::string &text, const std::function<void(const std::string &)> &reply) const {
    std::string upper = text;
    // Bytes outside a to z pass through, so multi-byte UTF-8 characters stay whole.
    for (char &c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    reply(upper);
}

} // namespace tamsel
