// The messages of the plug-in framework: a request names the plug-in service that answers it
// and carries a dictionary; a response carries a name, a status code chosen by the plug-in and
// a dictionary. Their descriptions are summaries (keys, kinds, sizes), never payloads.
#pragma once

#include <cstdint>
#include <string>

#include "platform/value.h"

namespace platform::plugin {

class WLMessageRequest {
public:
    WLMessageRequest() = default;
    WLMessageRequest(std::string messageStr, Dictionary requestDict)
        : fMessageStr(std::move(messageStr)), fRequestDict(std::move(requestDict)) {}

    // The name of the plug-in service the request is for.
    const std::string &messageStr() const { return fMessageStr; }
    const Dictionary &requestDict() const { return fRequestDict; }
    // Where the device runs ("Ramdisk", "NonUI"); empty until set.
    const std::string &deviceEnvironment() const { return fDeviceEnvironment; }
    void setDeviceEnvironment(std::string environment) { fDeviceEnvironment = std::move(environment); }

    std::string description() const;
    bool operator==(const WLMessageRequest &) const = default;

private:
    std::string fMessageStr;
    Dictionary fRequestDict;
    std::string fDeviceEnvironment;
};

class WLMessageResponse {
public:
    WLMessageResponse() = default;
    WLMessageResponse(std::string name, int64_t statusCode, Dictionary response)
        : fName(std::move(name)), fStatusCode(statusCode), fResponseDict(std::move(response)) {}

    const std::string &name() const { return fName; }
    int64_t statusCode() const { return fStatusCode; }
    const Dictionary &responseDict() const { return fResponseDict; }

    std::string description() const;
    bool operator==(const WLMessageResponse &) const = default;

private:
    std::string fName;
    int64_t fStatusCode = 0;
    Dictionary fResponseDict;
};

} // namespace platform::plugin
