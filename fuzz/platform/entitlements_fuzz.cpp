// The entitlements file reader on arbitrary bytes: every entry it keeps is well formed, and a
// caller is granted exactly what the last applying entry says under each key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/entitlements.h"
#include "platform/plist.h"

namespace {

using platform::ipc::Credentials;
using platform::ipc::EntitlementEntry;

void check(const std::vector<EntitlementEntry> &entries, const Credentials &credentials) {
    const platform::Dictionary granted = platform::ipc::entitlementsFor(entries, credentials);
    platform::Dictionary expected;
    for (const EntitlementEntry &entry : entries) {
        const bool applies =
            (!entry.uid || *entry.uid == credentials.uid) &&
            (!entry.executable || (!credentials.executable.empty() && *entry.executable == credentials.executable));
        if (entry.appliesTo(credentials) != applies) {
            std::abort();
        }
        if (applies) {
            for (const auto &[key, value] : entry.entitlements) {
                expected.insert_or_assign(key, value);
            }
        }
    }
    // Compared by their encoding: a NaN kept as written equals itself there, unlike under ==.
    const auto encode = [](const platform::Dictionary &d) {
        return platform::plist::encode(platform::Value(d), platform::plist::Format::Binary);
    };
    if (encode(granted) != encode(expected)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> problems;
    auto entries = platform::ipc::parseEntitlements(bytes, nullptr, &problems);
    if (!entries) {
        return 0;
    }
    std::vector<Credentials> callers{{0, 0, ""}, {1, 4242, "/nowhere"}};
    for (const EntitlementEntry &entry : *entries) {
        if (entry.executable && entry.executable->front() != '/') {
            std::abort();
        }
        callers.push_back({1, entry.uid.value_or(0), entry.executable.value_or("")});
    }
    for (const Credentials &caller : callers) {
        check(*entries, caller);
    }
    return 0;
}
