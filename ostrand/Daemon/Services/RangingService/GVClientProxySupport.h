#pragma once
// What the client proxies share: the client's name and pid for log lines, errors of the
// daemon's domain with their texts, and callbacks sent to the client through the cap.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GVErrors.h"
#include "GVOBRQMConnection.h"
#include "LumoLog.h"
#include "platform/client/GVClientKeys.h"
#include "platform/value.h"

// The process name and pid of a client-information dictionary ("" and 0 where absent).
std::string GVClientProcessName(const std::optional<platform::Dictionary> &clientInfo);
int32_t GVClientProcessIdentifier(const std::optional<platform::Dictionary> &clientInfo);

// An error of the daemon's domain whose description, and failure reason and recovery
// suggestion where given, replace the code's own.
platform::ErrorValue GVProxyError(int64_t code, const std::string &description,
                                  const std::optional<std::string> &failureReason = std::nullopt,
                                  const std::optional<std::string> &recoverySuggestion = std::nullopt);

// "(a, b, ...)" of the items' descriptions.
template <class T> std::string GVListDescription(const std::vector<T> &items) {
    std::string text = "(";
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i ? ", " : "") + items[i].description();
    }
    return text + ")";
}

// Hands `call` the client's remote object as a P through the cap; a refusal is logged with
// `failureLine` (one "%@" for the error) and the call dropped.
template <class P, class F> void GVSendToClient(GVOBRQMConnection &connWrapper, const char *failureLine, F call) {
    connWrapper.actOnRemoteObjectAndScheduleBarrierBlock(
        [failureLine, &call](const std::shared_ptr<platform::ipc::Object> &remote,
                             const std::optional<platform::ErrorValue> &error) {
            if (error) {
                lumo::generalLog().error(failureLine, *error);
                return;
            }
            if (auto client = std::dynamic_pointer_cast<P>(remote)) {
                call(*client);
            }
        });
}
