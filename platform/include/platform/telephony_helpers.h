// The telephony daemon's helper services, found by name as the system's name server would find
// them. A client checks in for a session of its own, asks through it for an application's
// preference (answered as property-list bytes), and hears once when the service goes away. The
// process has none registered unless the simulator or a test registered one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::telephony {

// Statuses as a kernel message transport gives them.
inline constexpr int32_t kHelperUnknownService = 1102;        // no service of that name
inline constexpr int32_t kHelperSendInvalidDest = 0x10000003; // the session is gone, or there is none
inline constexpr int32_t kHelperServerDied = -308;            // the service went while answering

struct HelperReply {
    int32_t status = 0;
    std::string bytes; // a property list; empty: no value
};

class HelperSession {
public:
    virtual ~HelperSession() = default;
    // Non-zero for a live session, unique in the process.
    virtual uint32_t port() const = 0;
    // Blocks until the service answered.
    virtual HelperReply copyPreference(const std::string &applicationId, const std::string &key) = 0;
    // Runs at most once, on the thread that stops the service, when the service goes away.
    virtual void setInvalidationHandler(std::function<void()> handler) = 0;
    // Ends the session from the client's side; the handler is dropped without being called.
    virtual void invalidate() = 0;
};

class HelperService {
public:
    virtual ~HelperService() = default;
    // A session, or null with a non-zero status.
    virtual std::shared_ptr<HelperSession> checkIn(int32_t &status) = 0;
};

// Null with kHelperUnknownService when no service of that name is registered.
std::shared_ptr<HelperService> lookUpHelperService(const std::string &name, int32_t &status);
// A null service takes the name off.
void registerHelperService(const std::string &name, std::shared_ptr<HelperService> service);

} // namespace platform::telephony
