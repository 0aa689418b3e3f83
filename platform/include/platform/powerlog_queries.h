// The power-log service's registered queries: a client identifier and a query name give a
// dictionary, or nothing. A query answers on the caller's thread and may take its time. The
// process's service answers from <root>/etc/ostrand/platform/powerlog.json
// (docs/device-fixtures.md); tests install their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value.h"

namespace platform::powerlog {

class Queries {
public:
    virtual ~Queries() = default;
    virtual std::optional<Dictionary> registeredQuery(int32_t client, const std::string &name,
                                                      const Dictionary &arguments) = 0;
};

// The process-wide service.
std::shared_ptr<Queries> queries();
// Replaces it (tests); null restores the default.
void setQueries(std::shared_ptr<Queries> service);

} // namespace platform::powerlog
