// The services manager and the daemon object over the in-process bus with services of the
// test's own: where connections are routed, how the services are stored, the order of start-up
// and the event streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "GVDaemon.h"
#include "GVRQMServicesManager.h"
#include "platform/background_activity.h"
#include "platform/client/GVClientKeys.h"
#include "platform/ipc_inprocess.h"
#include "platform/log.h"

namespace {

using namespace platform;
using namespace platform::ipc;

// Accepts every connection it is given (configured only with a queue) and records it.
class RecordingService : public GVService {
public:
    // With an order list given, construction itself is logged there, which lets the start-up test
    // see when the service was made.
    RecordingService(std::string name, std::shared_ptr<DispatchQueue> queue, std::vector<std::string> *order)
        : fName(std::move(name)), fQueue(std::move(queue)) {
        if (order) {
            order->push_back("service " + fName);
        }
    }
    std::string ipcServiceName() const override { return fName; }
    bool shouldAcceptNewConnection(const std::shared_ptr<Connection> &connection) override {
        // Recorded before the answer is given, so a refused connection also counts as having
        // reached this service.
        accepted.push_back(connection);
        // The queue is set before resuming, so the connection has its queue once it becomes
        // active.
        connection->setQueue(fQueue);
        connection->resume();
        // The connection is configured the same way whatever the answer; a test sets answer to
        // false to see how the manager handles a refusal.
        return answer;
    }
    const std::shared_ptr<DispatchQueue> &queue() const { return fQueue; }
    bool answer = true;
    std::vector<std::shared_ptr<Connection>> accepted;

private:
    std::string fName;
    std::shared_ptr<DispatchQueue> fQueue;
};

// Builds a factory that the manager calls with its queue. The made and order pointers are captured
// as they are, so both vectors must outlive the factory. Services are appended to made as they are
// created, which lets a test reach them by index.
GVRQMServicesManager::ServiceMaker maker(std::string name, std::vector<std::shared_ptr<RecordingService>> *made,
                                         std::vector<std::string> *order = nullptr) {
    return [name, made, order](const std::shared_ptr<DispatchQueue> &queue) {
        made->push_back(std::make_shared<RecordingService>(name, queue, order));
        return made->back();
    };
}

// Connects with fixed credentials, pid 321, uid 501 and an executable path, which the log checks
// look for in the connection's description.
std::shared_ptr<InProcessConnection> connectTo(InProcessBus &bus, const std::string &name) {
    auto client = bus.connect(name, Credentials{321, 501, "/usr/bin/tool"}, {});
    client->resume();
    return client;
}

TEST(RQMServicesManager, ServicesAreStoredUnderTheNamesTheyReportWhateverTheOrder) {
    // Runs with the makers in both orders, so storing a service by its position instead of its
    // reported name would be caught.
    for (const bool reversed : {false, true}) {
        std::vector<std::shared_ptr<RecordingService>> made;
        std::vector<GVRQMServicesManager::ServiceMaker> makers{maker(GVBeaconRangingServiceName, &made),
                                                               maker(GVRangingServiceName, &made)};
        if (reversed) {
            std::swap(makers[0], makers[1]);
        }
        auto manager = GVRQMServicesManager::create(InProcessBus::create(), makers);
        ASSERT_EQ(manager->ipcServices().size(), 2u);
        for (const auto &[name, service] : manager->ipcServices()) {
            EXPECT_EQ(name, service->ipcServiceName());
        }
        std::vector<std::string> listened;
        for (const auto &listener : manager->listeners()) {
            listened.push_back(listener->serviceName());
        }
        // The order of the listeners is left open, so the names are sorted before they are
        // compared.
        std::sort(listened.begin(), listened.end());
        EXPECT_EQ(listened, (std::vector<std::string>{GVBeaconRangingServiceName, GVRangingServiceName}));
        // Every service shares the one rqmQueue.
        EXPECT_EQ(made[0]->queue(), manager->rqmQueue());
        EXPECT_EQ(made[1]->queue(), manager->rqmQueue());
        EXPECT_EQ(manager->rqmQueue()->label(), "com.quenta.ostrand.rqmQueue");
    }
}

// A connection reaches the service of its name, with that service's answer; one for a name no
// service owns is refused with one error line.
TEST(RQMServicesManager, RoutesEachConnectionToTheServiceOfItsName) {
    log::CaptureSink log;
    auto bus = InProcessBus::create();
    std::vector<std::shared_ptr<RecordingService>> made;
    auto manager = GVRQMServicesManager::create(
        bus, {maker(GVBeaconRangingServiceName, &made), maker(GVRangingServiceName, &made)});
    // The manager's listeners have to be resumed before the clients connect.
    manager->startServices();
    // made[0] is the beacon service because its maker comes first in the list. Only this one
    // refuses, so the two connections must end differently.
    made[0]->answer = false;

    auto ranging = connectTo(*bus, GVRangingServiceName);
    auto beacon = connectTo(*bus, GVBeaconRangingServiceName);
    // Both services saw exactly one connection, the refusing one included, so the refusal below
    // comes from the service and not from failed routing.
    EXPECT_EQ(made[1]->accepted.size(), 1u);
    EXPECT_EQ(made[0]->accepted.size(), 1u);
    EXPECT_TRUE(ranging->isValid());
    EXPECT_FALSE(beacon->isValid()) << "the service's refusal is passed on";
    EXPECT_TRUE(log.contains("[GVRQMServicesManager] listener shouldAcceptNewConnection. Connection: <" +
                             std::string(GVRangingServiceName) + " pid 321 uid 501 executable /usr/bin/tool>"));

    // A listener for a name the manager has no service for, delegating to it.
    auto stray = bus->listenerForService(GVCompanionRangingServiceName);
    // The stray listener is set up by hand, because the manager makes listeners just for the
    // services it was given.
    stray->setDelegate(manager);
    stray->resume();
    auto companion = connectTo(*bus, GVCompanionRangingServiceName);
    EXPECT_FALSE(companion->isValid());
    // The text stops after the pid, so the rest of the connection's description is not checked,
    // but the line must appear exactly once.
    EXPECT_EQ(log.count("[GVRQMServicesManager] no service listening for com.quenta.ostrand.rqm.companion, "
                        "connection: <com.quenta.ostrand.rqm.companion pid 321"),
              1u);
}

// The daemon's start-up: the activity manager on the event queue before the services, the
// services before any listener resumes; each stream event is one line and nothing else.
TEST(Daemon, StartsInOrderAndLogsEachStreamEvent) {
    log::CaptureSink log;
    auto streams = std::make_shared<RecordingEventStreams>();
    // Installed before run(), during which the daemon registers for both streams.
    setEventStreams(streams);
    std::vector<std::string> order;
    std::vector<std::shared_ptr<RecordingService>> made;
    GVDaemon::Options options;
    options.backend = InProcessBus::create();
    options.services = {maker(GVRangingServiceName, &made, &order)};
    std::shared_ptr<DispatchQueue> activityQueue;
    // Notes when the factory is called and keeps the queue it receives, so that the queue can be
    // compared with the daemon's event queue later.
    options.makeActivityManager = [&](const std::shared_ptr<DispatchQueue> &queue) {
        order.push_back("activity manager");
        activityQueue = queue;
        // Any non-null object will do, since the test only checks that the daemon holds on to it.
        return std::make_shared<int>(1);
    };
    GVDaemon daemon(options);
    daemon.run();
    // Shares one list between the activity manager's factory and the service's constructor, so the
    // sequence between the two is proved directly.
    EXPECT_EQ(order, (std::vector<std::string>{"activity manager", "service " + std::string(GVRangingServiceName)}));
    EXPECT_EQ(activityQueue, daemon.eventQueue());
    EXPECT_EQ(daemon.eventQueue()->label(), "com.quenta.ostrand.eventQueue");
    ASSERT_TRUE(daemon.rqmManager());
    ASSERT_TRUE(daemon.rqmActivityManager());

    std::vector<std::string> lines;
    for (const auto &record : log.records()) {
        // Keeps the lines that begin with "[GV"; rfind with position 0 can match only at the start
        // of the text. Other log lines may come and go without breaking the test.
        if (record.text.rfind("[GV", 0) == 0) {
            lines.push_back(record.text);
        }
    }
    const std::vector<std::string> expected{
        "[GVDaemon] run",
        "[GVDaemon] registering for brakel rqm events",
        "[GVDaemon] registering for pellum rqm events",
        "[GVDaemon] starting services",
        "[GVRQMServicesManager] setting up RQM listeners",
        "[GVRQMServicesManager] setting up RQM listener for IPC service: com.quenta.ostrand.rqm.ranging",
        "[GVRQMServicesManager] resuming listener for IPC service: com.quenta.ostrand.rqm.ranging",
    };
    // An exact comparison: an extra, missing or moved line with that prefix fails. The listener is
    // set up before it is resumed.
    EXPECT_EQ(lines, expected);

    // Drops the start-up lines, so the count below covers the two events alone.
    log.clear();
    ASSERT_TRUE(streams->post(GVDaemon::kBrakelStream, "lumo-attached"));
    ASSERT_TRUE(streams->post(GVDaemon::kPellumStream, "com.quenta.ostrand.wake"));
    // An empty block on the event queue returns after the work queued ahead of it, so both
    // handlers have written their lines before the log is read.
    daemon.eventQueue()->sync([] {});
    const auto records = log.records();
    // Not filtered by prefix this time, so an event that logs anything more would fail here.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "[GVDaemon] Got brakel RQM event: lumo-attached");
    EXPECT_EQ(records[1].text, "[GVDaemon] Got pellum RQM event: com.quenta.ostrand.wake");
    EXPECT_EQ(records[0].level, log::Level::Default);
    // The streams are process-wide and are taken out again for later tests.
    setEventStreams(nullptr);
}

} // namespace
