/*
 * Carries one request and at most one response over a Unix socket, with both the client and the
 * server end here. A client is looked up by service name in an endpoint table, and each send opens
 * its own connection, writes one archived frame and reads one back. The server's resume() blocks
 * its caller in a poll loop and hands accepted connections to workers, which decode the request,
 * call handleMessage and reply through a completion. An answer is an archive with a success flag
 * and, optionally, a root holding the response. The loop ends when stop() makes an eventfd
 * readable.
 */
#include "platform/plugin.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/dispatch.h"
#include "platform/frame.h"
#include "platform/paths.h"
#include "platform/process_log.h"
#include "platform/signal_source.h"
#include "platform/unix_socket.h"
#include "platform/value_summary.h"

namespace platform::plugin {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero, so a step that starts after the deadline gets no time rather than a negative
// timeout. With a 5 s budget and 2 s spent connecting, the write gets about 3 s, and the read gets
// what the write leaves.
std::chrono::nanoseconds left(Clock::time_point deadline) {
    return std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(deadline - Clock::now()));
}

// The client of a name no service answers to.
class AbsentClient : public HXPluginClient {
public:
    explicit AbsentClient(std::string why) : fWhy(std::move(why)) {}
    void sendMessage(const WLMessageRequest &, std::optional<WLMessageResponse> &) override {
        frameworkLog().error("no plug-in service answers: %s", fWhy);
    }

private:
    std::string fWhy;
};

// Holds no connection between calls, so a service restarted at the same path is reached by the
// next send. Failures are only logged; the caller recognises them by the response staying as it
// was passed in.
class SocketClient : public HXPluginClient {
public:
    SocketClient(std::string name, std::string path, std::chrono::nanoseconds timeout)
        : fName(std::move(name)), fPath(std::move(path)), fTimeout(timeout) {}

    void sendMessage(const WLMessageRequest &request, std::optional<WLMessageResponse> &response) override {
        // Fixed before connecting, so that connect, write and read share one budget instead of
        // each getting the full timeout.
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(fTimeout);
        std::string error;
        auto fd = unix_socket::connect(fPath, fTimeout, &error);
        if (!fd) {
            frameworkLog().error("plug-in %s: cannot connect: %s", fName, error);
            return;
        }
        // Checked before anything is written, so the request's contents never go to a process of
        // another user.
        if (!unix_socket::isTrustedPeer(fd->get())) {
            frameworkLog().error("plug-in %s: the server runs as another user; not used", fName);
            return;
        }
        auto payload = archive::encode(archive::kRootKey, request, &error);
        if (!payload) {
            frameworkLog().error("plug-in %s: the request cannot be archived: %s", fName, error);
            return;
        }
        if (!frame::write(fd->get(), *payload, left(deadline), &error)) {
            frameworkLog().error("plug-in %s: cannot send the request: %s", fName, error);
            return;
        }
        const frame::ReadResult answer = frame::read(fd->get(), left(deadline));
        if (answer.status != frame::ReadResult::Status::Ok) {
            frameworkLog().error("plug-in %s: no answer: %s", fName, answer.error);
            return;
        }
        archive::Error refusal;
        auto top = archive::decode(answer.payload, WLMessage::supportedClasses(), &refusal);
        if (!top) {
            frameworkLog().error("plug-in %s: the answer does not decode: %s", fName, refusal.message());
            return;
        }
        auto success = top->find(kSuccessKey);
        auto root = top->find(archive::kRootKey);
        // A missing key and an entry of another type both give a null flag here, so the test below
        // covers the two cases together.
        const Value *flag = success == top->end() ? nullptr : std::get_if<Value>(&success->second);
        if (!flag || !flag->isBool()) {
            frameworkLog().error("plug-in %s: the answer has no success flag", fName);
            return;
        }
        if (!*flag->boolValue()) {
            frameworkLog().error("plug-in %s: the plug-in reports failure", fName);
            return;
        }
        // Success without a root is a valid outcome, hence a notice and not an error; the response
        // stays untouched.
        if (root == top->end()) {
            frameworkLog().notice("plug-in %s: succeeded without a response", fName);
            return;
        }
        auto *answered = std::get_if<WLMessageResponse>(&root->second);
        if (!answered) {
            frameworkLog().error("plug-in %s: the answer's root is no WLMessageResponse", fName);
            return;
        }
        response = std::move(*answered);
    }

private:
    std::string fName;
    std::string fPath;
    std::chrono::nanoseconds fTimeout;
};

// One exchange on the server's side; the first completion answers it, later ones are ignored.
struct Exchange {
    UniqueFd fd;
    std::chrono::nanoseconds timeout;
    std::string service;
    // Atomic because the handler may keep the completion and call it from another thread.
    std::atomic<bool> answered{false};
};

// Uses the exchange alone and not the server, since a completion can arrive after serve() has
// returned.
void answer(const std::shared_ptr<Exchange> &exchange, bool success, const std::optional<WLMessageResponse> &response) {
    // The swap returns the old value: the first caller sees false and goes on, a later or
    // simultaneous one sees true and leaves. Two threads can therefore never both write to the
    // descriptor.
    if (exchange->answered.exchange(true)) {
        frameworkLog().error("plug-in %s: a request was completed twice; the second is dropped", exchange->service);
        return;
    }
    archive::TopLevel top{{kSuccessKey, Value(success)}};
    if (response) {
        top.emplace(archive::kRootKey, *response);
    }
    std::string error;
    auto payload = archive::encode(top, &error);
    if (!payload) {
        frameworkLog().error("plug-in %s: the response cannot be archived: %s", exchange->service, error);
        // The client still gets an answer when the response cannot be archived: a bare false flag,
        // which it reports as a failure at once instead of waiting for its timeout.
        payload = archive::encode(archive::TopLevel{{kSuccessKey, Value(false)}});
    }
    if (!frame::write(exchange->fd.get(), *payload, exchange->timeout, &error)) {
        frameworkLog().error("plug-in %s: cannot send the response: %s", exchange->service, error);
    }
    exchange->fd.reset();
}

} // namespace

// Both directions decode with this one set, so a class added to messages has to be listed here
// before either end accepts it.
archive::ClassSet WLMessage::supportedClasses() {
    using archive::Class;
    return {Class::Array, Class::Dictionary,     Class::Number,         Class::String,
            Class::Null,  Class::MessageRequest, Class::MessageResponse};
}

const EndpointTable &builtInEndpoints() {
    // Allocated once and never deleted, so references to the table stay valid even while other
    // statics are destroyed at exit.
    static const auto *table = new EndpointTable{
        {"quenta.Tamsel", "/var/run/ostrand/rqm/plugins/quenta.Tamsel.sock"},
    };
    return *table;
}

// The name must match exactly, and the first match wins if a name is listed twice.
std::optional<std::string> socketPath(const EndpointTable &table, std::string_view name) {
    for (const Endpoint &endpoint : table) {
        if (endpoint.name == name) {
            return resolvePath(endpoint.socketPath);
        }
    }
    return std::nullopt;
}

HXPluginClient::~HXPluginClient() = default;
HarrowPluginServerInterface::~HarrowPluginServerInterface() = default;

HXPluginManager &HXPluginManager::sharedManager() {
    static auto *manager = new HXPluginManager();
    return *manager;
}

HXPluginManager::HXPluginManager(EndpointTable table, std::chrono::nanoseconds timeout)
    : fTable(std::move(table)), fTimeout(timeout) {}

// Never returns null. An absent or unlisted name yields a client that logs the reason on each
// send, so callers need no separate error path; a listed name is not contacted until a message is
// sent.
std::shared_ptr<HXPluginClient> HXPluginManager::getClient(const std::optional<std::string> &name) const {
    if (!name) {
        return std::make_shared<AbsentClient>("the request names no service");
    }
    auto path = socketPath(fTable, *name);
    if (!path) {
        return std::make_shared<AbsentClient>("no service is listed as \"" + escapedPrefix(*name, 64) + "\"");
    }
    return std::make_shared<SocketClient>(*name, *path, fTimeout);
}

// The error pointer may be null. The descriptor stays the caller's, on success and on failure.
std::optional<WLMessageRequest> readRequest(int fd, std::chrono::nanoseconds timeout, std::string *error) {
    auto fail = [&](std::string why) -> std::optional<WLMessageRequest> {
        if (error) {
            *error = std::move(why);
        }
        return std::nullopt;
    };
    frame::ReadResult got = frame::read(fd, timeout);
    if (got.status != frame::ReadResult::Status::Ok) {
        return fail(got.error);
    }
    archive::Error refusal;
    auto top = archive::decode(got.payload, WLMessage::supportedClasses(), &refusal);
    if (!top) {
        return fail(refusal.message());
    }
    auto root = top->find(archive::kRootKey);
    // The root must be the sole entry: an archive with a root and a success flag, which is the
    // shape of an answer, has size 2 and is refused.
    if (top->size() != 1 || root == top->end()) {
        return fail("the archive holds something besides its root");
    }
    auto *request = std::get_if<WLMessageRequest>(&root->second);
    if (!request) {
        return fail("the root is no WLMessageRequest");
    }
    return std::move(*request);
}

// ---- HarrowPluginServer

struct HarrowPluginServer::Shared {
    // Nothing reads the counter back, so a stop is remembered: called before resume(), it makes
    // the loop end on its first poll.
    UniqueFd stopFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // Guards listening, which resume() changes and waitUntilListening() reads from other threads.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool listening = false;
};

HarrowPluginServer::HarrowPluginServer(std::string serviceName) : HarrowPluginServer(std::move(serviceName), {}) {}

HarrowPluginServer::HarrowPluginServer(std::string serviceName, Options options)
    : fServiceName(std::move(serviceName)), fOptions(std::move(options)), fShared(std::make_shared<Shared>()) {}

HarrowPluginServer::~HarrowPluginServer() = default;

// Only signals the loop and returns at once; the shutdown itself happens on the thread inside
// resume().
void HarrowPluginServer::stop() {
    const uint64_t one = 1;
    (void)::write(fShared->stopFd.get(), &one, sizeof one);
}

// Returns at once if the server is already listening and false if the timeout passes first. The
// predicate also absorbs spurious wakeups.
bool HarrowPluginServer::waitUntilListening(std::chrono::nanoseconds timeout) const {
    std::unique_lock<std::mutex> lock(fShared->mutex);
    return fShared->changed.wait_for(lock, timeout, [&] { return fShared->listening; });
}

// Returns false only when the name is unlisted or the socket cannot be set up; otherwise it blocks
// until the loop ends and the running requests are done.
bool HarrowPluginServer::resume() {
    const auto path = socketPath(fOptions.endpoints, fServiceName);
    if (!path) {
        frameworkLog().error("plug-in %s: the service is not listed", fServiceName);
        return false;
    }
    std::string error;
    auto listener = unix_socket::listen(*path, &error);
    if (!listener) {
        frameworkLog().error("plug-in %s: cannot listen at %s: %s", fServiceName, *path, error);
        return false;
    }
    // Remembers which file this server bound, for the comparison before the unlink at the end.
    struct stat bound {};
    ::lstat(path->c_str(), &bound);

    std::shared_ptr<DispatchQueue> signalQueue;
    std::shared_ptr<DispatchSignalSource> sigterm;
    if (fOptions.stopOnSIGTERM) {
        signalQueue = DispatchQueue::create(fServiceName + ".signals");
        sigterm = DispatchSignalSource::create(SIGTERM, signalQueue);
        if (sigterm) {
            sigterm->setHandler([this] {
                frameworkLog().notice("plug-in %s: SIGTERM, stopping", fServiceName);
                stop();
            });
            sigterm->resume();
        }
    }
    // A configured count of 0 is raised to 1, as accepted connections are served only by these
    // workers.
    auto workers = ConcurrentExecutor::create(fServiceName + ".requests", std::max<size_t>(1, fOptions.workers));
    {
        std::lock_guard<std::mutex> lock(fShared->mutex);
        // Set only once the socket listens, so a thread released by waitUntilListening() can
        // connect straight away.
        fShared->listening = true;
    }
    fShared->changed.notify_all();
    frameworkLog().notice("plug-in %s: serving at %s", fServiceName, *path);

    pollfd fds[2] = {{listener->get(), POLLIN, 0}, {fShared->stopFd.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            frameworkLog().error("plug-in %s: poll failed: %d", fServiceName, errno);
            break;
        }
        // Looked at before the listener, so a stop wins when both are ready and no further
        // connections are accepted.
        if (fds[1].revents) {
            break;
        }
        // One wakeup may stand for several waiting clients, so connections are taken until accept
        // yields none. The errno test below refers to that last, failed accept.
        while (auto connection = unix_socket::accept(listener->get())) {
            if (!unix_socket::isTrustedPeer(connection->get())) {
                frameworkLog().error("plug-in %s: a client of another user is refused", fServiceName);
                continue;
            }
            // The shared pointer makes the lambda copyable although the descriptor can only be
            // moved. release() then passes ownership to serve().
            auto fd = std::make_shared<UniqueFd>(std::move(*connection));
            workers->async([this, fd] { serve(fd->release()); });
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Out of descriptors, say: wait a little instead of spinning on a ready listener.
            frameworkLog().error("plug-in %s: accept failed: %d", fServiceName, errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (sigterm) {
        sigterm->cancel();
    }
    listener->reset();
    struct stat now {};
    // The path is removed only if it still names the same inode on the same device. If another
    // server has since bound its own socket there, that file is left alone.
    if (::lstat(path->c_str(), &now) == 0 && now.st_ino == bound.st_ino && now.st_dev == bound.st_dev) {
        ::unlink(path->c_str());
    }
    workers.reset(); // waits for the requests being handled
    {
        // Comes after the workers have finished, so the flag stays true while the last requests
        // are being handled.
        std::lock_guard<std::mutex> lock(fShared->mutex);
        fShared->listening = false;
    }
    frameworkLog().notice("plug-in %s: stopped", fServiceName);
    return true;
}

// Takes ownership of rawFd by placing it in the exchange. The completion holds a reference too, so
// the connection stays open for a handler that answers later.
void HarrowPluginServer::serve(int rawFd) {
    auto exchange = std::make_shared<Exchange>();
    exchange->fd.reset(rawFd);
    exchange->timeout = fOptions.requestTimeout;
    exchange->service = fServiceName;
    std::string error;
    auto request = readRequest(exchange->fd.get(), fOptions.requestTimeout, &error);
    // A request that cannot be read gets no answer frame; the client sees its read fail.
    if (!request) {
        frameworkLog().error("plug-in %s: a request is refused: %s", fServiceName, error);
        return;
    }
    // Exceptions stop here so that a failing handler does not take the worker down. No answer is
    // sent from the catch blocks, but one the handler gave before throwing stands.
    try {
        handleMessage(*request, [exchange](bool success, std::optional<WLMessageResponse> response) {
            answer(exchange, success, response);
        });
    } catch (const std::exception &e) {
        frameworkLog().error("plug-in %s: handling a request threw: %s", fServiceName, e.what());
    } catch (...) {
        frameworkLog().error("plug-in %s: handling a request threw", fServiceName);
    }
}

// Index 1 selects the framework log; every other value, including 0 and negatives, falls back to
// the system log.
const log::Channel &getLogHandle(int index) { return index == 1 ? frameworkLog() : systemLog(); }

} // namespace platform::plugin
