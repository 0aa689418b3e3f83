/*
 * Holds a session with the telephony helper service and copies preferences through it.
 * XQHelperInit looks the service up, checks in and stores the session, and it hands back a helper
 * even when both tries fail. The session, callback and context are shared between threads under
 * the helper's mutex, but requests and the client's callback run outside it. A session ends
 * through XQHelperInvalidate, whether the service went away or the helper is being destroyed.
 */
#include "XQMobileHelperInterface.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/assert.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/plist.h"

namespace {

const platform::log::Channel &log() {
    // The channel is never deleted, so it can still be used while other statics are destroyed at
    // exit.
    static auto *channel = new platform::log::Channel("com.quenta.ostrand", "XQMobileHelperInterface");
    return *channel;
}

constexpr int kTries = 2;
// The pause follows each failed try, the last one included, so a failed init sleeps at least 200
// microseconds.
constexpr auto kRetryPause = std::chrono::microseconds(100);

// The extra byte is the terminating NUL: 255 characters fit the 256-byte field, 256 do not.
bool fitsField(const std::string &text) { return text.size() + 1 <= kXQHelperStringField; }

} // namespace

// Lets the free functions reach the helper's private constructor and fields. The accessors return
// references without locking, so the caller takes the mutex. `make` uses new because make_shared
// cannot call a private constructor.
struct XQHelperAccess {
    static std::shared_ptr<XQHelper> make() { return std::shared_ptr<XQHelper>(new XQHelper()); }
    static std::shared_ptr<platform::telephony::HelperSession> &port(XQHelper &h) { return h.fServerPort; }
    static XQHelperInvalidationCallback &callback(XQHelper &h) { return h.fCallback; }
    static void *&context(XQHelper &h) { return h.fContext; }
    static std::mutex &mutex(const XQHelper &h) { return h.fMutex; }
};

XQHelper::~XQHelper() { XQHelperDestroy(this); }

int32_t XQHelperCheckIn(platform::telephony::HelperService &service,
                        std::shared_ptr<platform::telephony::HelperSession> &session) {
    int32_t status = 0;
    session = service.checkIn(status);
    // A zero status without a session becomes an error, so a caller that sees 0 does have a
    // session.
    if (!session && status == 0) {
        status = platform::telephony::kHelperSendInvalidDest;
    }
    return status;
}

std::shared_ptr<XQHelper> XQHelperInit(const std::string &serviceName, XQHelperInvalidationCallback callback,
                                       void *context) {
    auto helper = XQHelperAccess::make();
    OSTRAND_ASSERT_COND(helper);
    // Set before the session's handler is installed, so an invalidation finds them in place. No
    // lock is needed while no other thread knows the helper.
    XQHelperAccess::callback(*helper) = callback;
    XQHelperAccess::context(*helper) = context;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        int32_t status = 0;
        const auto service = platform::telephony::lookUpHelperService(serviceName, status);
        if (!service) {
            log().error("Unable to locate service: %s. Are the Tessik helper processes present on the system?",
                        serviceName);
            std::this_thread::sleep_for(kRetryPause);
            continue;
        }
        std::shared_ptr<platform::telephony::HelperSession> session;
        if (XQHelperCheckIn(*service, session) == 0 && session) {
            // The service's going tears the session down early and tells the client once.
            session->setInvalidationHandler([weak = std::weak_ptr<XQHelper>(helper)] {
                // A strong pointer in the handler would close a cycle of helper, session and
                // handler, and the helper would never be destroyed. The locked pointer keeps it
                // alive through the invalidation.
                if (auto self = weak.lock()) {
                    XQHelperInvalidate(self.get(), true);
                }
            });
            std::lock_guard<std::mutex> lock(XQHelperAccess::mutex(*helper));
            XQHelperAccess::port(*helper) = std::move(session);
            return helper;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
    log().error("Unable to initialize the helper object for service %s", serviceName);
    return helper;
}

uint32_t XQHelperGetServerPort(const XQHelper *helper) {
    OSTRAND_ASSERT_COND(helper);
    std::lock_guard<std::mutex> lock(XQHelperAccess::mutex(*helper));
    const auto &port = XQHelperAccess::port(const_cast<XQHelper &>(*helper));
    return port ? port->port() : 0;
}

XQHelperResult XQHelperCopyPreferenceValue(XQHelper *helper, const std::string &applicationId, const std::string &key,
                                           std::optional<platform::Value> &out) {
    OSTRAND_ASSERT_COND(helper);
    // Cleared first, so each early return below leaves no old value behind.
    out.reset();
    // Cut to its field, the request would ask for another preference: refused, nothing sent.
    if (!fitsField(applicationId) || !fitsField(key)) {
        return XQHelperResultMake(kXQHelperDomainPOSIX, EINVAL);
    }
    std::shared_ptr<platform::telephony::HelperSession> session;
    {
        std::lock_guard<std::mutex> lock(XQHelperAccess::mutex(*helper));
        // The copy keeps the session alive if another thread invalidates the helper during the
        // request, and the request itself runs without holding the mutex.
        session = XQHelperAccess::port(*helper);
    }
    if (!session) {
        return XQHelperResultMake(kXQHelperDomainTransport, platform::telephony::kHelperSendInvalidDest);
    }
    const platform::telephony::HelperReply reply = session->copyPreference(applicationId, key);
    // A reply with status 0 and no bytes reports success with `out` empty, so callers must test
    // `out` as well as the code.
    if (reply.status != 0 || reply.bytes.empty()) {
        return XQHelperResultMake(kXQHelperDomainTransport, reply.status);
    }
    out = platform::plist::decode(reply.bytes);
    return XQHelperResultMake(kXQHelperDomainTransport, 0);
}

void XQHelperInvalidate(XQHelper *helper, bool callClient) {
    XQHelperInvalidationCallback callback = nullptr;
    void *context = nullptr;
    {
        std::lock_guard<std::mutex> lock(XQHelperAccess::mutex(*helper));
        auto &port = XQHelperAccess::port(*helper);
        if (port) {
            // The handler goes first so that invalidate() cannot run it: it would re-enter this
            // function and lock a std::mutex this thread already holds.
            port->setInvalidationHandler(nullptr);
            port->invalidate();
            port.reset();
        }
        // Taking the callback and clearing it under one lock is what limits it to a single call,
        // even when two threads invalidate at once.
        if (callClient) {
            callback = XQHelperAccess::callback(*helper);
            context = XQHelperAccess::context(*helper);
            XQHelperAccess::callback(*helper) = nullptr;
            XQHelperAccess::context(*helper) = nullptr;
        }
    }
    // With the lock released, the callback may itself call functions that take the mutex, such as
    // XQHelperGetServerPort.
    if (callback) {
        callback(context, helper);
    }
}

void XQHelperDestroy(XQHelper *helper) {
    OSTRAND_ASSERT_COND(helper);
    // The client is not told of an end it asked for. After an explicit destroy, the destructor's
    // second pass finds no port and changes nothing.
    XQHelperInvalidate(helper, false);
}

std::string XQHelperCopyDescription(const XQHelper *helper) {
    // The port is read through a function that asserts on null and takes the mutex, so do not call
    // this with the lock held. The allocator slot is always printed from a null pointer.
    return platform::format("<XQHelper %p,%u [%p]>{}", static_cast<const void *>(helper), XQHelperGetServerPort(helper),
                            static_cast<const void *>(nullptr));
}
