/*
 * Answers decoded requests in two ways: version 1 is forwarded to a plug-in client chosen by the
 * message name, while version 0 is only validated and given a failure dictionary or the success
 * template. Both methods report through a response slot owned by the caller, and what the slot
 * held on entry affects the version-0 result.
 */
#include "WLMessageProcessor.h"

#include "WLLog.h"
#include "WLMessages.h"
#include "platform/process_log.h"
#include "platform/value_summary.h"

namespace harrowd {
namespace {

using platform::Dictionary;
using platform::Value;

constexpr size_t kShownCommandBytes = 64;

// A missing key counts as empty, but a value that is not a string does not: a number under the key
// makes this false.
bool emptyText(const Dictionary &d, const char *key) {
    auto it = d.find(key);
    return it == d.end() || (it->second.isString() && it->second.string()->empty());
}

// No output, no error, status 0 and no data: a success that says nothing.
bool isEmptySuccess(const Dictionary &d) {
    auto status = d.find(kStatusKey);
    // A status held as a string is not zero here, even "0", so such a dictionary is kept as it is.
    const bool statusZero = status == d.end() || (status->second.isNumber() && status->second.int64Value() == 0);
    auto data = d.find(kDataKey);
    const bool noData = data == d.end() || (data->second.isString() && data->second.string()->empty()) ||
                        (data->second.isDictionary() && data->second.dictionary()->empty());
    return emptyText(d, kOutputKey) && emptyText(d, kErrorKey) && statusZero && noData;
}

} // namespace

WLMessageProcessor::WLMessageProcessor() : fManager(platform::plugin::HXPluginManager::sharedManager()) {}

WLMessageProcessor::WLMessageProcessor(const platform::plugin::HXPluginManager &manager) : fManager(manager) {}

int WLMessageProcessor::processMessagev1(const std::optional<platform::plugin::WLMessageRequest> &request,
                                         std::optional<platform::plugin::WLMessageResponse> &response) {
    platform::systemLog().notice("Processing Message in v1 format");
    // A missing request still asks for a client, with no name, and a default-built request is then
    // sent to it.
    auto client = fManager.getClient(request ? std::optional<std::string>(request->messageStr()) : std::nullopt);
    platform::systemLog().notice("Message : %@", request ? request->description() : std::string("(null)"));
    client->sendMessage(request.value_or(platform::plugin::WLMessageRequest()), response);
    return 0;
}

int WLMessageProcessor::processMessage(const Value &message, std::optional<Dictionary> *response) {
    int result = kStatusRefused;
    if (!response) {
        WL_LOG(4, "Input response dictionary pointer is NULL.");
    } else {
        // Built before the checks, which only replace its error text; a well-formed command leaves
        // the default text in place.
        Dictionary failure = defaultFailure();
        const Dictionary success = successTemplate();
        // The lookup comes before the type check, but its result counts only once the message is
        // known to be a dictionary.
        const Value *command = message.find("Command");
        if (!message.isDictionary()) {
            WL_LOG(4, "Message is not a dictionary. This is not supported\n");
            failure[kErrorKey] = "Message is not a dictionary. This is not supported";
        } else if (!command || !command->isString()) {
            WL_LOG(4, "Command is not a string. This is not supported\n");
            failure[kErrorKey] = "Command is not a string. This is not supported";
        } else {
            WL_LOG(2, "command = %@", platform::escapedPrefix(*command->string(), kShownCommandBytes));
        }
        // The checks decide what an empty slot receives. A filled slot is judged by its own
        // content, even when the message was malformed.
        if (!*response) {
            *response = std::move(failure);
        } else if (isEmptySuccess(**response)) {
            *response = success;
        }
    }
    WL_LOG(2, "%s:%d %@", "-[WLMessageProcessor processMessage:response:]", __LINE__,
           response && *response ? platform::summary(**response) : std::string("(null)"));
    WL_LOG(2, "rval = %d", result);
    return result;
}

} // namespace harrowd
