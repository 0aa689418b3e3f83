#pragma once
// The per-connection object of a ranging service: made for an accepted connection, told to
// activate when the client connects and to terminate when the connection ends (possibly twice).

#include <optional>

#include "platform/value.h"

class GVClientProxy {
public:
    virtual ~GVClientProxy() = default;
    virtual void activate() = 0;
    virtual void terminate() = 0;
    // What the client sent with connectWithClientInfo, or nothing before that.
    virtual std::optional<platform::Dictionary> clientInfo() const = 0;
};
