// The daemon as a process on a private bus, reached as its clients reach it: the client library,
// busctl, and ostrand-range killed mid-ranging.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "DaemonProcess.h"
#include "platform/testing/private_bus.h"

namespace {

using namespace daemon_testing;
using platform::Value;

constexpr uint64_t kPeer = 0x020000000001ull; // the default scenario's peer
constexpr const char *kObject = "/com/quenta/ostrand/rqm/ranging";
constexpr const char *kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char *kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// The one option set the tests expect to be accepted. Several malformed cases start from the same
// role 0 and add a bad entry, so the role is not what gets them refused.
const platform::Dictionary kInitiator{{GVP2PArgsRangingRole, Value(0)}, {GVDebugConfigArgSolutionVariant, Value(1)}};

class DaemonOnTheBus : public ::testing::Test {
protected:
    // Puts the fixture's own bus address over whatever the caller passed, which is why tests can
    // leave bus empty. It returns once the ranging name is on the bus, since a started process is
    // not yet a daemon that can be called.
    void start(DaemonProcess::Options options = {}) {
        options.bus = bus.address();
        daemon = std::make_unique<DaemonProcess>(options);
        ASSERT_TRUE(waitForBusName(platform::ipc::BusAddress::at(bus.address()), GVRangingServiceName, 60))
            << daemon->log();
    }
    // Runs one busctl command to its end against the private bus, for calls the client library
    // would not make. The caller's arguments follow the address and the timeout; the exit status
    // is stored only if a pointer is given.
    std::vector<std::string> busctl(std::vector<std::string> args, int *status = nullptr) {
        std::vector<std::string> all{busctlPath(), "--address=" + bus.address(), "--timeout=10"};
        all.insert(all.end(), args.begin(), args.end());
        platform::testing::ChildProcess process(all);
        const int exit = process.wait();
        if (status) {
            *status = exit;
        }
        // The whole output is a single element, so out[0] exists even when busctl printed nothing.
        return {process.output()};
    }

    platform::testing::PrivateBus bus;
    // Declared after the bus, so it is destroyed first and the daemon is killed while its bus is
    // still up.
    std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(DaemonOnTheBus, ConfiguresStartsAndDeliversThePeersSolutions) {
    start();
    // Only the ranging service is published; the companion name never is.
    for (const char *name : {GVCompanionRangingServiceName}) {
        EXPECT_FALSE(waitForBusName(platform::ipc::BusAddress::at(bus.address()), name, 0.1)) << name;
    }
    // The constructor already sends the connect call; ready() then waits for the "state 2" line
    // that the recorder adds when the service reports that state.
    RangingClient client(bus.address());
    ASSERT_TRUE(client.ready()) << daemon->log();
    // The daemon's state folder is private to it.
    struct stat folder {};
    ASSERT_EQ(::stat((daemon->root() + "/var/db/ostrand").c_str(), &folder), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so one extra bit of any of these fails the comparison.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    const GVRemoteDevice peer = peerDevice(kPeer);
    // The reply comes before the device's configured state.
    EXPECT_EQ(client.run([&](GVReplyBlock r) { client.service->configureForP2PRanging(peer, kInitiator, r); }, 1),
              (std::vector<std::string>{"reply true", "device 1"}));
    // No further line is asked for, so run() returns at the reply. Any line other than a request
    // status arriving before it would make the vectors differ.
    EXPECT_EQ(client.run([&](GVReplyBlock r) { client.service->startP2PRanging(peer, r); }),
              std::vector<std::string>{"reply true"});
    // The predicate may read solutions directly because waitFor evaluates it with the recorder's
    // mutex held. Outside a wait, takeSolutions() is the way to get at them, as callbacks can
    // still be adding.
    ASSERT_TRUE(client.recorder->waitFor([&] { return client.recorder->solutions.size() >= 10; })) << daemon->log();
    for (const GVLumoSolution &s : client.recorder->takeSolutions()) {
        EXPECT_EQ(s.macAddr, kPeer);
        // Accepts ranges from 2.0 to 5.0 m.
        EXPECT_NEAR(s.range_m, 3.5, 1.5);
    }
    // Only the first line is compared below, so a state line after the reply would not matter.
    const auto stopped = client.run([&](GVReplyBlock r) { client.service->stopP2PRanging(peer, r); });
    EXPECT_EQ(stopped.at(0), "reply true");
    // Exactly one line with this test's own pid: configure, start and stop all went over a single
    // connection.
    EXPECT_TRUE(daemon->count("GVGenericRanging: RQM connection credentials. pid: " + std::to_string(::getpid())) == 1)
        << daemon->log();
}

// The entitlements file is read at each accept: without a grant the call is refused, nothing is
// kept, and busctl sees the same refusal.
TEST_F(DaemonOnTheBus, AnUnentitledCallerIsRefusedWithAccessDenied) {
    // The empty list replaces the default grant to this test's executable. With no scenario text,
    // the daemon is started without a --scenario argument.
    start({.bus = {}, .entitled = {}, .scenarioText = {}});
    RangingClient client(bus.address());
    // ready() is not awaited, because this client is expected to be refused; the reply to the call
    // itself carries the refusal.
    const auto lines =
        client.run([&](GVReplyBlock r) { client.service->configureForP2PRanging(peerDevice(kPeer), kInitiator, r); });
    ASSERT_EQ(lines.size(), 1u);
    // A prefix comparison: rfind from position 0 can match only at the start. The error code that
    // follows the error's name is left open.
    EXPECT_EQ(lines[0].rfind(std::string("reply false ") + kAccessDenied, 0), 0u) << lines[0];
    int status = 0;
    // The a{sv} argument with a count of 0 is an empty dictionary, so the call is well formed and
    // only the missing grant can stand in its way.
    const auto out = busctl(
        {"call", GVRangingServiceName, kObject, GVRangingServiceName, "ConnectWithClientInfo", "a{sv}", "0"}, &status);
    EXPECT_NE(status, 0) << out[0];
    // At least two refusals, as both the library client and busctl tried. Waiting for them first
    // gives the zero count on the next line its meaning.
    EXPECT_TRUE(daemon->waitForLog("Entitlement check failed! - rejecting unentitled client with pid", 2));
    EXPECT_EQ(daemon->count("RQM connection created"), 0u);
}

// A client killed while it ranges is torn down, and its ticket leaves the service provider.
TEST_F(DaemonOnTheBus, AClientKilledMidRangingIsTornDownAndItsTicketErased) {
    start({.bus = {}, .entitled = {OSTRAND_RANGE_TOOL, selfExecutable()}, .scenarioText = {}});
    platform::testing::ChildProcess range(
        {OSTRAND_RANGE_TOOL, "--bus", bus.address(), "--seconds", "600", "--ready-timeout", "60"});
    // The kill must come after ranging has begun, or there would be no ticket to erase.
    ASSERT_TRUE(daemon->waitForLog("RQM command - startP2PRanging. Process name: ostrand-range")) << daemon->log();
    std::this_thread::sleep_for(500ms); // a few cycles reach it
    // Kept before the kill because the log line awaited below names the dead process by this
    // number.
    const pid_t pid = range.pid();
    ::kill(pid, SIGKILL);
    range.wait();
    EXPECT_TRUE(daemon->waitForLog("connection invalidated for pid: " + std::to_string(pid))) << daemon->log();
    EXPECT_TRUE(daemon->waitForLog("GVGenericRangingService: RQM connection teardown. Process name: ostrand-range"));
    // Tickets count from 1 in a fresh daemon, and the killed tool is the only client that has
    // started ranging here.
    EXPECT_TRUE(daemon->waitForLog("LumoServiceProvider::unregisterForService ticket: 1")) << daemon->log();
    EXPECT_TRUE(daemon->waitForLog("GVRangingServiceProxy dealloc"));

    // The next client starts from an empty table again.
    RangingClient next(bus.address());
    ASSERT_TRUE(next.ready());
    EXPECT_EQ(
        next.run([&](GVReplyBlock r) { next.service->configureForP2PRanging(peerDevice(kPeer), kInitiator, r); }, 1),
        (std::vector<std::string>{"reply true", "device 1"}));
}

// Wraps the integer 1 in one dictionary per level: nested(2) is {"n": {"n": 1}}, and nested(0) is
// the bare integer.
Value nested(int depth) {
    Value value(1);
    for (int i = 0; i < depth; ++i) {
        value = Value(platform::Dictionary{{"n", value}});
    }
    return value;
}

// Options the service refuses, each answered, and the next call served.
TEST_F(DaemonOnTheBus, MalformedOptionsAreRefusedAndTheNextCallIsServed) {
    // busctl is entitled too, so that its call further down fails for its signature and not for
    // lack of a grant.
    start({.bus = {}, .entitled = {selfExecutable(), busctlPath()}, .scenarioText = {}});
    RangingClient client(bus.address());
    ASSERT_TRUE(client.ready());
    const struct {
        const char *name;
        platform::Dictionary options;
        // The full line the recorder builds: the word reply, the result, the error's domain and
        // its code. The deeply nested case expects the ranging domain's error, while the blob case
        // expects the bus's InvalidArgs.
        std::string reply;
    } cases[] = {
        {"the role as a string",
         {{GVP2PArgsRangingRole, Value("initiator")}},
         "reply false com.quenta.Gavrin.ErrorDomain 100"},
        {"a role out of range", {{GVP2PArgsRangingRole, Value(7)}}, "reply false com.quenta.Gavrin.ErrorDomain 100"},
        {"an interval out of range",
         {{GVP2PArgsRangingRole, Value(0)},
          {GVDebugConfigArgRangingIntervalMin, Value(70000)},
          {GVDebugConfigArgRangingIntervalMax, Value(80000)}},
         "reply false com.quenta.Gavrin.ErrorDomain 100"},
        {"a channel that does not exist",
         {{GVP2PArgsRangingRole, Value(0)}, {GVDebugConfigArgRFChannel, Value(2)}},
         "reply false com.quenta.Gavrin.ErrorDomain 100"},
        {"a class the options may not hold",
         {{GVP2PArgsRangingRole, Value(0)}, {"blob", Value(platform::Data{1, 2})}},
         std::string("reply false ") + kInvalidArgs + " 0"},
        {"deep nesting and no role", {{"deep", nested(18)}}, "reply false com.quenta.Gavrin.ErrorDomain 100"},
    };
    // One client goes through all cases, so each case also shows that the refusal before it left
    // the connection usable.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = client.run(
            [&](GVReplyBlock r) { client.service->configureForP2PRanging(peerDevice(kPeer), c.options, r); });
        ASSERT_FALSE(lines.empty());
        // run() stops at the reply, so the reply is the last line even if a state line came before
        // it.
        EXPECT_EQ(lines.back(), c.reply);
    }
    // A wrong signature, from busctl.
    int status = 0;
    const auto out =
        busctl({"call", GVRangingServiceName, kObject, GVRangingServiceName, "ConfigureForP2PRanging", "ss", "a", "b"},
               &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(client.run(
                  [&](GVReplyBlock r) { client.service->configureForP2PRanging(peerDevice(kPeer), kInitiator, r); }, 1),
              (std::vector<std::string>{"reply true", "device 1"}));
}

// The dictionary is spelled out for busctl as a count of 2, then key, type and value for each
// entry. Pid 12 is only what the message claims, and the log repeats it; the executable line shows
// the path of the real caller.
TEST_F(DaemonOnTheBus, AnEntitledBusctlConnectsWithItsClientInformation) {
    start({.bus = {}, .entitled = {busctlPath()}, .scenarioText = {}});
    int status = -1;
    const auto out = busctl({"call", GVRangingServiceName, kObject, GVRangingServiceName, "ConnectWithClientInfo",
                             "a{sv}", "2", GVProcessNameKey, "s", "busctl", GVProcessIdentifierKey, "x", "12"},
                            &status);
    EXPECT_EQ(status, 0) << out[0];
    EXPECT_TRUE(daemon->waitForLog("GVGenericRanging: RQM connection created. Process name: busctl, pid: 12"));
    EXPECT_TRUE(daemon->waitForLog("executable: " + busctlPath())) << daemon->log();
}

// Unset, non-numeric, zero and negative values all give the fallback: "0" and "many" yield
// otherwise, while "8" yields 8.
int environmentNumber(const char *name, int otherwise) {
    const char *text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : otherwise;
}

// What the process holds: resident memory, threads and descriptors.
struct Footprint {
    long rssKiB = 0;
    long threads = 0;
    long descriptors = 0;
};

// Reads procfs, so the process needs no cooperation. For a pid that is gone the status file does
// not open and the folder walk fails, which leaves all fields at 0.
Footprint footprintOf(pid_t pid) {
    Footprint f;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of "VmRSS:"; atol passes over the blanks and stops at the
            // unit.
            f.rssKiB = std::atol(line.c_str() + 6);
        } else if (line.rfind("Threads:", 0) == 0) {
            f.threads = std::atol(line.c_str() + 8);
        }
    }
    std::error_code ec;
    // The error_code overloads keep a process that exits during the walk from throwing; the count
    // reached so far stands.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++f.descriptors;
    }
    return f;
}

// Clients ranging to as many peers at once: each gets only its own peer's solutions, and once
// they leave every ticket is cancelled. Four clients for a few seconds here; OSTRAND_LOAD_CLIENTS
// and OSTRAND_LOAD_SECONDS make it the load run whose rates and footprint it prints.
TEST_F(DaemonOnTheBus, ClientsEachGetOnlyTheirPeersSolutions) {
    const int clientCount = environmentNumber("OSTRAND_LOAD_CLIENTS", 4);
    const int seconds = environmentNumber("OSTRAND_LOAD_SECONDS", 2);
    start({.bus = {}, .entitled = {selfExecutable()}, .scenarioText = scenarioWithPeers(clientCount)});
    {
        // Takes the daemon through one connection and its teardown before the idle footprint is
        // read. It never ranges, so it uses no ticket, but it does count in the teardown totals
        // below.
        RangingClient probe(bus.address());
        ASSERT_TRUE(probe.ready());
    }
    std::this_thread::sleep_for(1s);
    const Footprint idle = footprintOf(daemon->pid());

    std::vector<std::unique_ptr<RangingClient>> clients;
    for (int i = 0; i < clientCount; ++i) {
        clients.push_back(std::make_unique<RangingClient>(bus.address(), "client-" + std::to_string(i)));
        ASSERT_TRUE(clients.back()->ready());
        // The same consecutive addresses that scenarioWithPeers gave the simulated peers, so
        // client i ranges to peer i.
        const GVRemoteDevice peer = peerDevice(kPeer + i);
        RangingClient &c = *clients.back();
        ASSERT_EQ(c.run([&](GVReplyBlock r) { c.service->configureForP2PRanging(peer, kInitiator, r); }, 1).at(0),
                  "reply true");
        ASSERT_EQ(c.run([&](GVReplyBlock r) { c.service->startP2PRanging(peer, r); }).at(0), "reply true");
    }
    // Measuring begins only when every client has received something. What arrived until then is
    // thrown away, so uneven starts do not distort the rates.
    for (int i = 0; i < clientCount; ++i) {
        RangingClient &c = *clients[i];
        ASSERT_TRUE(c.recorder->waitFor([&] { return !c.recorder->solutions.empty(); })) << "client " << i;
        c.recorder->takeSolutions();
    }
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Footprint ranging = footprintOf(daemon->pid());
    // Measured, not taken from seconds, because the sleep can overrun and reading the footprint
    // takes time as well.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    double slowest = 1e9, fastest = 0;
    for (int i = 0; i < clientCount; ++i) {
        const std::vector<GVLumoSolution> solutions = clients[i]->recorder->takeSolutions();
        std::set<uint64_t> peers;
        size_t cycles = 0;
        for (const GVLumoSolution &s : solutions) {
            peers.insert(s.macAddr);
            // Adds 1 for a solution that is not sensor-fused and 0 for others, so each raw cycle
            // counts once. Ten of them in 2.0 s give a rate of 5.0.
            cycles += s.variant == GVLumoSolutionNotSensorFused;
        }
        // Equality with a one-element set fails on a foreign peer and also on a client that
        // received nothing in the window.
        EXPECT_EQ(peers, std::set<uint64_t>{kPeer + i}) << "client " << i;
        slowest = std::min(slowest, cycles / elapsed);
        fastest = std::max(fastest, cycles / elapsed);
    }
    // Destroying the clients is what makes the daemon tear their connections down; none of them
    // sends a stop first.
    clients.clear();
    for (int ticket = 1; ticket <= clientCount; ++ticket) {
        EXPECT_TRUE(daemon->waitForLog("LumoServiceProvider::unregisterForService ticket: " + std::to_string(ticket)))
            << ticket;
    }
    // One more than the clients, for the probe: with the default four, five teardowns.
    EXPECT_TRUE(daemon->waitForLog("RQM connection teardown", clientCount + 1));
    EXPECT_TRUE(daemon->waitForLog("GVRangingServiceProxy dealloc", clientCount + 1));
    std::this_thread::sleep_for(2s);
    const Footprint after = footprintOf(daemon->pid());
    std::printf("%d clients, %.1f s: raw cycles per client per second %.1f to %.1f\n"
                "daemon idle: RSS %ld KiB, %ld threads, %ld descriptors\n"
                "ranging:     RSS %ld KiB, %ld threads, %ld descriptors\n"
                "after:       RSS %ld KiB, %ld threads, %ld descriptors\n",
                clientCount, elapsed, slowest, fastest, idle.rssKiB, idle.threads, idle.descriptors, ranging.rssKiB,
                ranging.threads, ranging.descriptors, after.rssKiB, after.threads, after.descriptors);
}

} // namespace
