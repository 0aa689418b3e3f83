/*
 * Sets up both ends of one connection inside the test process. The fixture's constructor resumes a
 * listener and connects a client to it, and the listener's delegate builds the proxy under test on
 * the accepted connection, working on the fixture's queue. Calls from the proxy to the client end
 * up in a recorder, and reply blocks store their outcome, so a test acts first and compares values
 * afterwards. Teardown runs in a fixed order because proxy, queue and manager refer to each other.
 */
#pragma once
// A client proxy on an in-process connection, over a ranging manager whose stack answers as a
// test says. The client end has no queue: what the proxy sends waits there until deliver().

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GVErrors.h"
#include "GVFakeRangingStack.h"
#include "platform/client/GVClientKeys.h"
#include "platform/client/GVProtocols.h"
#include "platform/ipc_inprocess.h"
#include "platform/log.h"
#include "platform/testing/temp_root.h"

// What the client received, in order.
class RecordingClient : public GVAidedRangingClientProtocol {
public:
    // A flat copy of an error value, with defaulted equality so that a test can compare whole
    // lists of errors at once.
    struct Error {
        int64_t code;
        std::string description;
        std::string reason;
        bool operator==(const Error &) const = default;
    };
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    // A missing description, a missing reason and a reason that is not a string are all recorded
    // as "", so a test cannot tell them apart.
    void didFailWithError(const platform::ErrorValue &error) override {
        std::string reason;
        if (error.userInfo) {
            const auto it = error.userInfo->find(kGVLocalizedFailureReasonKey);
            if (it != error.userInfo->end() && it->second.string()) {
                reason = *it->second.string();
            }
        }
        errors.push_back({error.code, error.localizedDescription().value_or(""), reason});
        events.push_back("error");
    }
    void rangingServiceDidUpdateState(uint64_t state) override {
        states.push_back(state);
        events.push_back("state");
    }
    // Batches are joined in one list while events gets one entry per call: batches of 2 and 1
    // leave three solutions and two "solutions" events.
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &s) override {
        solutions.insert(solutions.end(), s.begin(), s.end());
        events.push_back("solutions");
    }
    void rangingRequestDidUpdateStatus(uint64_t status) override {
        statuses.push_back(status);
        events.push_back("status");
    }
    void sendDataToPeers(const platform::Data &data) override {
        packets.push_back(data);
        events.push_back("packet");
    }

    std::vector<Error> errors;
    std::vector<uint64_t> states, statuses;
    std::vector<GVLumoSolution> solutions;
    std::vector<platform::Data> packets;
    // The only record of order between different kinds of callback; the other lists keep order
    // within their own kind.
    std::vector<std::string> events;
};

// The outcome of a reply block.
struct Reply {
    // Stays empty until the block has run, which tells "no reply yet" from a reply of false.
    std::optional<bool> success;
    std::optional<platform::ErrorValue> error;

    // The block points at this object, so the Reply must stay in place until the block has run. A
    // second reply fails the test but still overwrites the first outcome.
    GVReplyBlock block() {
        return [this](bool ok, const std::optional<platform::ErrorValue> &e) {
            EXPECT_FALSE(success) << "a second reply";
            success = ok;
            error = e;
        };
    }
    std::string description() const { return error ? error->localizedDescription().value_or("") : ""; }
    // Gives "" when there is no error, no user info, no such key or a value that is not a string.
    std::string text(const char *key) const {
        if (!error || !error->userInfo) {
            return "";
        }
        const auto it = error->userInfo->find(key);
        return it != error->userInfo->end() && it->second.string() ? *it->second.string() : "";
    }
    std::string reason() const { return text(kGVLocalizedFailureReasonKey); }
    std::string recovery() const { return text(kGVLocalizedRecoverySuggestionKey); }
};

template <class Proxy> class ProxyFixture : public ::testing::Test {
public:
    ProxyFixture(const char *serviceName, std::shared_ptr<const platform::ipc::Protocol> clientProtocol,
                 bool withConfigurationManager = true)
        : fake(std::make_unique<GVFakeRangingManager>(withConfigurationManager)) {
        // Accepting a connection reads both delegate fields and the manager in fake, so all three
        // are set before the listener can offer a connection.
        delegate->fixture = this;
        delegate->clientProtocol = clientProtocol;
        listener = bus->listenerForService(serviceName);
        listener->setDelegate(delegate);
        listener->resume();
        client = bus->connect(serviceName, platform::ipc::Credentials{4242, 501, "/usr/bin/tool"}, {});
        client->setExportedInterface(platform::ipc::Interface::withProtocol(clientProtocol));
        client->setExportedObject(clientObject);
        client->resume();
    }
    ~ProxyFixture() override {
        // The proxy goes before the manager it names.
        client->invalidate();
        // An empty block waits for the work queued before it, here whatever the invalidation put
        // on the proxy's queue.
        queue->sync([] {});
        proxy.reset();
        // Waits again, for work queued while the proxy was let go, so that it runs while the
        // manager still exists.
        queue->sync([] {});
        fake.reset();
    }

    GVFakeRangingStack &stack() { return *fake->stack; }
    // Runs what the client has been sent.
    void deliver() { client->takePending(); }
    // Calls the proxy directly on the test's thread, not over the connection. The process
    // identifier matches the 4242 in the connection's credentials.
    void connectClient() {
        proxy->connectWithClientInfo(platform::Dictionary{{GVProcessNameKey, platform::Value("tool")},
                                                          {GVProcessIdentifierKey, platform::Value(4242)}});
    }

    struct Delegate : platform::ipc::ListenerDelegate {
        // Interface, queue and exported object are in place before resume, so no message can meet
        // a half-configured connection. A further connection would replace the fixture's proxy.
        bool shouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection) override {
            connection->setRemoteObjectInterface(platform::ipc::Interface::withProtocol(clientProtocol));
            connection->setQueue(fixture->queue);
            fixture->proxy = Proxy::create(connection, fixture->queue, fixture->fake->manager);
            connection->setExportedObject(fixture->proxy);
            connection->resume();
            return true;
        }
        ProxyFixture *fixture = nullptr;
        std::shared_ptr<const platform::ipc::Protocol> clientProtocol;
    };

    // Members are built in this order and destroyed in reverse, so the temporary root and the log
    // sink exist before the manager and outlast everything below them.
    platform::testing::TempStateRoot root;
    platform::log::CaptureSink log;
    std::unique_ptr<GVFakeRangingManager> fake;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("com.quenta.ostrand.rqmQueue");
    std::shared_ptr<platform::ipc::InProcessBus> bus = platform::ipc::InProcessBus::create();
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::shared_ptr<platform::ipc::Listener> listener;
    std::shared_ptr<RecordingClient> clientObject = std::make_shared<RecordingClient>();
    std::shared_ptr<platform::ipc::InProcessConnection> client;
    std::shared_ptr<Proxy> proxy;
};
