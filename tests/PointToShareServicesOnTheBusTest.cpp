// The daemon in this process on the simulated device, its services published on a private bus,
// and clients reaching the beacon, aided and companion services through the client library as
// other processes would. Entitlements come from the daemon's file, which each test writes before
// its clients connect (every client is this process: the file decides what it may do).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GVDaemon.h"
#include "LumoSupervisorCommands.h"
#include "platform/client/GVBusServices.h"
#include "platform/client/GVClientKeys.h"
#include "platform/client/GVServiceClient.h"
#include "platform/entitlements.h"
#include "platform/ipc_dbus.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/testing/private_bus.h"
#include "platform/testing/temp_root.h"
#include "sim/device.h"

namespace {

using namespace std::chrono_literals;
using namespace platform;
using platform::client::ServiceClientOptions;

constexpr auto kGenerous = 30s; // a guard against hanging only
constexpr const char *kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr uint32_t kBeaconAllowListProperty = 210;

// What a client received: replies by name, states, packets.
class Client : public GVAidedRangingClientProtocol {
public:
    void didFailWithError(const ErrorValue &) override {}
    void rangingServiceDidUpdateState(uint64_t state) override {
        change([&] { states.push_back(state); });
    }
    void sendDataToPeers(const Data &data) override {
        change([&] { packets.push_back(data); });
    }
    GVReplyBlock reply(const std::string &name) {
        return [this, name](bool ok, const std::optional<ErrorValue> &error) {
            change([&] {
                replies.push_back({name, ok, error ? error->domain : std::string(),
                                   error ? error->localizedDescription().value_or("") : std::string()});
            });
        };
    }
    struct Reply {
        std::string name;
        bool ok;
        std::string domain; // the bus error's name when the bus failed the call
        std::string description;
    };
    // The named reply, once it came.
    std::optional<Reply> waitForReply(const std::string &name) {
        std::unique_lock<std::mutex> lock(fMutex);
        std::optional<Reply> found;
        fChanged.wait_for(lock, kGenerous, [&] {
            for (const Reply &r : replies) {
                if (r.name == name) {
                    found = r;
                }
            }
            return found.has_value();
        });
        return found;
    }
    template <class F> bool waitUntil(F condition) {
        std::unique_lock<std::mutex> lock(fMutex);
        return fChanged.wait_for(lock, kGenerous, condition);
    }

    std::vector<Reply> replies;
    std::vector<uint64_t> states;
    std::vector<Data> packets;

private:
    template <class F> void change(F f) {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            f();
        }
        fChanged.notify_all();
    }
    std::mutex fMutex;
    std::condition_variable fChanged;
};

std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The daemon, the device and the bus, for every test of this binary; they live until it exits.
class PointToShareServicesOnTheBus : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        root = new platform::testing::TempStateRoot();
        writeEntitlements(false);
        sim::Device::Options deviceOptions;
        deviceOptions.booterPath = SIM_BOOTER_PATH;
        device = new std::shared_ptr<sim::Device>(sim::Device::start(deviceOptions));
        bus = new platform::testing::PrivateBus();
        GVDaemon::Options options;
        options.backend = ipc::DBusBackend::create({ipc::BusAddress::at(bus->address()), GVBusServices()});
        daemon = new GVDaemon(std::move(options));
        daemon->run();
    }

    // The ranging manager and the device stay (queues may still run while the process exits); the
    // daemon's services, the bus daemon and the state folder go.
    static void TearDownTestSuite() {
        delete daemon; // its bus connections close before the bus goes
        daemon = nullptr;
        delete bus;
        bus = nullptr;
        delete root;
        root = nullptr;
    }

    // Grants the ranging entitlement to this executable, or writes a file that grants nothing.
    static void writeEntitlements(bool granted) {
        Array entries;
        if (granted) {
            entries.push_back(
                Value(Dictionary{{"Executable", Value(selfExecutable())},
                                 {"Entitlements", Value(Dictionary{{"com.quenta.ostrand.rqm", Value(true)}})}}));
        }
        const std::string path = root->path() + ipc::kEntitlementsPath;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(plist::writeFile(path, Value(std::move(entries))));
    }

    static ServiceClientOptions options() {
        ServiceClientOptions o;
        o.bus = ipc::BusAddress::at(bus->address());
        o.callTimeout = 15s;
        return o;
    }

    // A beacon client whose first call answered with something other than "no such service":
    // the daemon's listeners own their names a little after start-up.
    static std::shared_ptr<client::GVBeaconRangingServiceClient> beaconClient(const std::shared_ptr<Client> &object) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto beacon = client::GVBeaconRangingServiceClient::create(options(), object);
            if (!beacon) {
                return nullptr;
            }
            const std::string name = "probe " + std::to_string(attempt);
            beacon->clearBeaconWhitelist(object->reply(name));
            const auto reply = object->waitForReply(name);
            if (reply && reply->domain != kServiceUnknown) {
                return beacon;
            }
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }

    static platform::testing::TempStateRoot *root;
    static std::shared_ptr<sim::Device> *device;
    static platform::testing::PrivateBus *bus;
    static GVDaemon *daemon;
};

platform::testing::TempStateRoot *PointToShareServicesOnTheBus::root = nullptr;
std::shared_ptr<sim::Device> *PointToShareServicesOnTheBus::device = nullptr;
platform::testing::PrivateBus *PointToShareServicesOnTheBus::bus = nullptr;
GVDaemon *PointToShareServicesOnTheBus::daemon = nullptr;

TEST_F(PointToShareServicesOnTheBus, AnEntitledBeaconClientBeaconsAndItsAllowListReachesTheSupervisorReversed) {
    writeEntitlements(true);
    auto object = std::make_shared<Client>();
    auto beacon = beaconClient(object);
    ASSERT_TRUE(beacon);
    beacon->connectWithClientInfo({{GVProcessNameKey, Value("beacon-test")}, {GVProcessIdentifierKey, Value(1)}});
    // Probed on connecting; the commands wait for the ranging stack to be ready.
    ASSERT_TRUE(object->waitUntil([&] { return !object->states.empty() && object->states.back() == 2; }));

    beacon->startBeaconing(1, {}, object->reply("start"));
    beacon->stopBeaconing(1, object->reply("stop"));
    GVRemoteDevice allowed;
    allowed.btAdvAddress = Data{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    beacon->pushBeaconWhitelist({allowed}, object->reply("push"));
    for (const char *name : {"start", "stop", "push"}) {
        const auto reply = object->waitForReply(name);
        ASSERT_TRUE(reply) << name;
        EXPECT_TRUE(reply->ok) << name << " " << reply->domain << " " << reply->description;
    }
    const auto property = (*device)->supervisor()->property(kBeaconAllowListProperty);
    ASSERT_TRUE(property);
    const auto packet = BeaconAllowListPacket::decode(property->data(), property->size());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->identifierKind, 0u);
    EXPECT_EQ(packet->addresses, (std::vector<BeaconAllowListPacket::Address>{{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}}));
}

TEST_F(PointToShareServicesOnTheBus, AnUnentitledBeaconClientIsDenied) {
    writeEntitlements(true);
    auto probe = std::make_shared<Client>();
    ASSERT_TRUE(beaconClient(probe)); // the service is up
    writeEntitlements(false);
    auto object = std::make_shared<Client>();
    auto beacon = client::GVBeaconRangingServiceClient::create(options(), object);
    ASSERT_TRUE(beacon);
    beacon->startBeaconing(1, {}, object->reply("start"));
    const auto reply = object->waitForReply("start");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->domain, ipc::kBusErrorAccessDenied);
}

TEST_F(PointToShareServicesOnTheBus, AnAidedClientWithoutEntitlementsCoordinatesASession) {
    writeEntitlements(true);
    auto probe = std::make_shared<Client>();
    ASSERT_TRUE(beaconClient(probe));
    writeEntitlements(false);
    auto object = std::make_shared<Client>();
    auto aided = client::GVAidedRangingServiceClient::create(options(), object);
    ASSERT_TRUE(aided);
    aided->connectWithClientInfo({{GVProcessNameKey, Value("aided-test")}, {GVProcessIdentifierKey, Value(2)}});
    ASSERT_TRUE(object->waitUntil([&] { return !object->states.empty() && object->states.back() == 2; }));
    aided->runWithConfiguration({{GVDebugConfigMultiSessionDevIndex, Value(1)}}, object->reply("run"));
    const auto reply = object->waitForReply("run");
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok) << reply->domain << " " << reply->description;
    aided->resume();
    EXPECT_TRUE(object->waitUntil([&] { return !object->packets.empty(); }));
    EXPECT_EQ(object->packets.front(), (Data{2, 0, 0}));
}

TEST_F(PointToShareServicesOnTheBus, TheCompanionServiceIsNotOnTheBus) {
    writeEntitlements(true);
    auto probe = std::make_shared<Client>();
    ASSERT_TRUE(beaconClient(probe));
    auto object = std::make_shared<Client>();
    auto companion = client::GVCompanionRangingServiceClient::create(options(), object);
    ASSERT_TRUE(companion);
    GVRemoteDevice device;
    device.deviceType = GVDeviceTypeCompanion;
    device.UUID = Data(16, 1);
    companion->configureForCompanionRanging(device, {}, object->reply("configure"));
    const auto reply = object->waitForReply("configure");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->domain, kServiceUnknown);
}

} // namespace
