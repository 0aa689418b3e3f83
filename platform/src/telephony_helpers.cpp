/*
 * Keeps a process-wide registry of helper services by name. Registration and lookup may come from
 * different threads, so both hold the registry's mutex while they touch the map.
 */
#include "platform/telephony_helpers.h"

#include <map>
#include <mutex>

namespace platform::telephony {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<HelperService>> services;
};

// Never destroyed: a queue may look a service up while the process exits.
Registry &registry() {
    static auto *instance = new Registry();
    return *instance;
}

} // namespace

std::shared_ptr<HelperService> lookUpHelperService(const std::string &name, int32_t &status) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.services.find(name);
    if (it == r.services.end()) {
        status = kHelperUnknownService;
        return nullptr;
    }
    status = 0;
    // The shared_ptr is copied under the lock, so the caller's service stays alive even if its
    // name is removed right afterwards.
    return it->second;
}

void registerHelperService(const std::string &name, std::shared_ptr<HelperService> service) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A null service removes the name, so a successful lookup never returns null.
    if (service) {
        r.services[name] = std::move(service);
    } else {
        r.services.erase(name);
    }
}

} // namespace platform::telephony
