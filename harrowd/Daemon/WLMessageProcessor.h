// Turns one decoded host request into a response: a version-1 request goes to the plug-in
// service its message name designates, through the plug-in manager, and its response comes back
// synchronously; a version-0 command dictionary is checked and answered here.
#pragma once

#include <optional>

#include "platform/plugin.h"
#include "platform/value.h"

namespace harrowd {

class WLMessageProcessor {
public:
    // With the process's shared plug-in manager.
    WLMessageProcessor();
    explicit WLMessageProcessor(const platform::plugin::HXPluginManager &manager);
    virtual ~WLMessageProcessor() = default;

    // Fills the slot with the plug-in's response, or leaves it as it was when nothing answered.
    // Always 0.
    virtual int processMessagev1(const std::optional<platform::plugin::WLMessageRequest> &request,
                                 std::optional<platform::plugin::WLMessageResponse> &response);

    // The outcome's status: 4 for every message, as no command is recognised. A null slot is a
    // missing one. An empty slot receives the default failure (with the reason under "Error"); a
    // slot that holds a dictionary keeps it, unless it is an empty success, which becomes the
    // success template.
    virtual int processMessage(const platform::Value &message, std::optional<platform::Dictionary> *response);

private:
    const platform::plugin::HXPluginManager &fManager;
};

} // namespace harrowd
