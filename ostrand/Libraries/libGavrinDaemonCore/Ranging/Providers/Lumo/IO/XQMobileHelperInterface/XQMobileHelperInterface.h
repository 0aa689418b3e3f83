// The daemon's client of the telephony daemon's mobile-helper service: check-in for a session,
// copies of an application's preference, and one call of the client's callback when the service
// goes away. Any thread may use a helper; requests run on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/telephony_helpers.h"
#include "platform/value.h"

inline constexpr const char *kXQMobileHelperServiceName = "com.quenta.tessik.mobile-helper";
// The preferences domain shared by every application.
inline constexpr const char *kXQAnyApplication = "any-application";
// Each string goes in a field of this many bytes, its terminating NUL included.
inline constexpr size_t kXQHelperStringField = 256;

// A request's outcome as one value: the domain in the low 8 bits, a signed code in the high 32.
// Domain 2 carries a transport status (0 success); domain 1 a POSIX error.
using XQHelperResult = uint64_t;
inline constexpr uint8_t kXQHelperDomainPOSIX = 1;
inline constexpr uint8_t kXQHelperDomainTransport = 2;

constexpr XQHelperResult XQHelperResultMake(uint8_t domain, int32_t code) {
    return static_cast<uint64_t>(static_cast<uint32_t>(code)) << 32 | domain;
}
constexpr uint8_t XQHelperResultDomain(XQHelperResult result) { return static_cast<uint8_t>(result & 0xff); }
constexpr int32_t XQHelperResultCode(XQHelperResult result) { return static_cast<int32_t>(result >> 32); }

class XQHelper;
using XQHelperInvalidationCallback = void (*)(void *context, XQHelper *helper);

class XQHelper {
public:
    // Runs XQHelperDestroy.
    ~XQHelper();
    XQHelper(const XQHelper &) = delete;
    XQHelper &operator=(const XQHelper &) = delete;

private:
    XQHelper() = default;
    friend struct XQHelperAccess;

    std::shared_ptr<platform::telephony::HelperSession> fServerPort;
    XQHelperInvalidationCallback fCallback = nullptr;
    void *fContext = nullptr;
    mutable std::mutex fMutex;
};

// Never null: without the service the helper has no server port, and its requests fail.
std::shared_ptr<XQHelper> XQHelperInit(const std::string &serviceName, XQHelperInvalidationCallback callback,
                                       void *context);
// The session's port number, 0 when there is none.
uint32_t XQHelperGetServerPort(const XQHelper *helper);
// The property list the service holds for the application and key; `out` is empty on failure,
// and when the answer is not a property list.
XQHelperResult XQHelperCopyPreferenceValue(XQHelper *helper, const std::string &applicationId, const std::string &key,
                                           std::optional<platform::Value> &out);
// Ends the session; with callClient the client's callback runs once, outside the lock.
void XQHelperInvalidate(XQHelper *helper, bool callClient);
void XQHelperDestroy(XQHelper *helper);
// Check-in with the service: a non-zero status, or a session.
int32_t XQHelperCheckIn(platform::telephony::HelperService &service,
                        std::shared_ptr<platform::telephony::HelperSession> &session);
// "<XQHelper address,port [allocator]>{}"
std::string XQHelperCopyDescription(const XQHelper *helper);
