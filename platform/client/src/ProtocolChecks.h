// The allowed-class check of one value argument, run where the call is delivered against the
// receiver's exported interface.
#pragma once

#include "platform/ipc.h"

namespace platform::client {

inline ipc::Link::Check allowsAt(const char *selector, unsigned index, Value value) {
    return [selector, index, value = std::move(value)](const ipc::Interface &interface) {
        return interface.allows(selector, index, false, value);
    };
}

} // namespace platform::client
