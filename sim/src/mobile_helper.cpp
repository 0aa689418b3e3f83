/*
 * Simulates a helper service that hands out preferences. A client checks in, gets a session with
 * its own port and asks that session for values; the setters change what is served or make calls
 * fail. The helper and its sessions share one State, whose mutex also guards each session's fEnded
 * and fHandler. stop refuses new check-ins, unregisters the service and then tells the live
 * sessions.
 */
#include "sim/mobile_helper.h"

#include <atomic>
#include <functional>

#include "platform/plist.h"

namespace sim {

using platform::telephony::HelperReply;
using platform::telephony::HelperSession;

class MobileHelperSession;

struct MobileHelper::State {
    mutable std::mutex mutex;
    bool running = true;
    // Keyed by application id and key together; copyPreference matches the pair exactly, with no
    // fallback to kAnyApplication.
    std::map<std::pair<std::string, std::string>, platform::Value> preferences;
    int32_t checkInStatus = 0;
    int32_t preferenceStatus = 0;
    std::optional<std::string> rawReply;
    size_t checkIns = 0;
    std::vector<std::pair<std::string, std::string>> requests;
    // Weak, because sessions own the State and strong pointers back would form a cycle that frees
    // neither.
    std::vector<std::weak_ptr<MobileHelperSession>> sessions;
};

class MobileHelperSession : public HelperSession {
public:
    MobileHelperSession(std::shared_ptr<MobileHelper::State> state, uint32_t port)
        : fState(std::move(state)), fPort(port) {}

    uint32_t port() const override { return fPort; }

    HelperReply copyPreference(const std::string &applicationId, const std::string &key) override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        HelperReply reply;
        if (!fState->running || fEnded) {
            reply.status = platform::telephony::kHelperSendInvalidDest;
            return reply;
        }
        // Recorded before the forced status is looked at, so refused requests count too, but those
        // made after the end of the session do not.
        fState->requests.emplace_back(applicationId, key);
        if (fState->preferenceStatus != 0) {
            reply.status = fState->preferenceStatus;
            return reply;
        }
        // Sent as it stands whatever was asked, even if it is an empty string; a non-zero
        // preferenceStatus still takes precedence.
        if (fState->rawReply) {
            reply.bytes = *fState->rawReply;
            return reply;
        }
        const auto it = fState->preferences.find({applicationId, key});
        // An unknown preference leaves the reply as constructed, while a value that cannot be
        // encoded yields empty bytes.
        if (it != fState->preferences.end()) {
            reply.bytes = platform::plist::encode(it->second, platform::plist::Format::Binary).value_or("");
        }
        return reply;
    }

    void setInvalidationHandler(std::function<void()> handler) override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        fHandler = std::move(handler);
    }

    // The client's own way to end the session, so the handler is dropped without being called.
    void invalidate() override {
        std::lock_guard<std::mutex> lock(fState->mutex);
        fEnded = true;
        fHandler = nullptr;
    }

    // The service went: the handler runs once, outside the lock.
    void serviceStopped() {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(fState->mutex);
            if (fEnded) {
                return;
            }
            fEnded = true;
            // Moved out so that it can run unlocked: a handler that calls back into this session
            // would otherwise deadlock on the mutex.
            handler = std::move(fHandler);
            fHandler = nullptr;
        }
        if (handler) {
            handler();
        }
    }

private:
    std::shared_ptr<MobileHelper::State> fState;
    const uint32_t fPort;
    bool fEnded = false;
    std::function<void()> fHandler;
};

namespace {
uint32_t nextPort() {
    static std::atomic<uint32_t> port{0x1103};
    // fetch_add returns the value before the addition, so sessions get 0x1103, 0x1105, 0x1107 and
    // so on across all helpers in the process.
    return port.fetch_add(2);
}
} // namespace

MobileHelper::MobileHelper() : fState(std::make_shared<State>()) {}

std::shared_ptr<MobileHelper> MobileHelper::start(std::vector<std::string> languages) {
    std::shared_ptr<MobileHelper> helper(new MobileHelper());
    // Stored before registration, so the first client to check in already finds the languages.
    helper->setLanguages(languages);
    platform::telephony::registerHelperService(kServiceName, helper);
    return helper;
}

// Does not end the sessions: they keep the State alive and go on answering unless stop was called.
MobileHelper::~MobileHelper() = default;

void MobileHelper::stop() {
    std::vector<std::shared_ptr<MobileHelperSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(fState->mutex);
        if (!fState->running) {
            return;
        }
        fState->running = false;
        for (const auto &weak : fState->sessions) {
            // Sessions already released by their clients are skipped; the strong copies keep the
            // others alive until their handlers have run.
            if (auto session = weak.lock()) {
                sessions.push_back(std::move(session));
            }
        }
        fState->sessions.clear();
    }
    platform::telephony::registerHelperService(kServiceName, nullptr);
    // Handlers run last, so one that checks in again on this helper is refused, as running is
    // already false.
    for (const auto &session : sessions) {
        session->serviceStopped();
    }
}

void MobileHelper::setLanguages(const std::vector<std::string> &languages) {
    platform::Array array;
    for (const auto &language : languages) {
        array.emplace_back(language);
    }
    setPreference(kAnyApplication, kLanguagesKey, platform::Value(std::move(array)));
}

// No value removes the entry, which differs from storing an empty one: setLanguages with an empty
// list still stores an array.
void MobileHelper::setPreference(const std::string &applicationId, const std::string &key,
                                 std::optional<platform::Value> value) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    if (value) {
        fState->preferences.insert_or_assign({applicationId, key}, std::move(*value));
    } else {
        fState->preferences.erase({applicationId, key});
    }
}

void MobileHelper::setCheckInStatus(int32_t status) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->checkInStatus = status;
}

// Read at each request, so it affects sessions that are already open, whereas the check-in status
// matters only to later check-ins.
void MobileHelper::setPreferenceStatus(int32_t status) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->preferenceStatus = status;
}

void MobileHelper::setRawReply(std::optional<std::string> bytes) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->rawReply = std::move(bytes);
}

std::shared_ptr<HelperSession> MobileHelper::checkIn(int32_t &status) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    // Counted before the checks below, so refused attempts are included.
    ++fState->checkIns;
    if (!fState->running) {
        status = platform::telephony::kHelperSendInvalidDest;
        return nullptr;
    }
    if (fState->checkInStatus != 0) {
        status = fState->checkInStatus;
        return nullptr;
    }
    status = 0;
    auto session = std::make_shared<MobileHelperSession>(fState, nextPort());
    fState->sessions.push_back(session);
    return session;
}

size_t MobileHelper::checkIns() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->checkIns;
}

std::vector<std::pair<std::string, std::string>> MobileHelper::requests() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->requests;
}

} // namespace sim
