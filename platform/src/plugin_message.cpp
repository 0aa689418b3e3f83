/*
 * Builds readable text for a message request and its response. Strings appear only as byte counts
 * and dictionaries pass through summary(), while the status code is written out as a number.
 */
#include "platform/plugin_message.h"

#include "platform/value_summary.h"

namespace platform::plugin {

std::string WLMessageRequest::description() const {
    return "WLMessageRequest{messageStr: string(" + std::to_string(fMessageStr.size()) +
           " bytes), requestDict: " + summary(fRequestDict) + ", deviceEnvironment: string(" +
           std::to_string(fDeviceEnvironment.size()) + " bytes)}";
}

std::string WLMessageResponse::description() const {
    return "WLMessageResponse{name: string(" + std::to_string(fName.size()) +
           " bytes), statusCode: " + std::to_string(fStatusCode) + ", responseDict: " + summary(fResponseDict) + "}";
}

} // namespace platform::plugin
