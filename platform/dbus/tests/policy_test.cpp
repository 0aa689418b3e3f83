// The system bus policy shipped beside the daemon, on a private bus that denies what the system
// bus denies: root owns the daemon's names, and anyone may call them.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/ipc_dbus.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_programs.h"
#include "platform/testing/private_bus.h"

namespace {

using namespace platform::ipc;
using platform::testing::ChildProcess;
using platform::testing::PrivateBus;

// What the system bus allows without any service's file.
constexpr const char *kSystemDefaults = R"(  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <policy user="root">
    <allow own="com.quenta.other"/>
  </policy>
)";

// The bus applies rules of one context in order and the last match wins, so the shipped file is
// included after the defaults whose denials it has to lift.
PrivateBus::Config systemLike() {
    return {"system",
            std::string(kSystemDefaults) + "  <include>" + OSTRAND_DIST_DIR + "/com.quenta.ostrand.conf</include>\n",
            true};
}

// A root-owned name with one method.
struct Served {
    // The name is requested only after the object is complete, so a caller that finds the name
    // also finds Ping. The event loop then answers calls on its own thread while the test waits
    // for busctl.
    Served(const std::string &address, const std::string &name)
        : connection(openBusConnection(BusAddress::at(address))), object(sdbus::createObject(*connection, "/p")) {
        object->registerMethod("Ping").onInterface("test.policy").implementedAs([] {});
        object->finishRegistration();
        connection->requestName(name);
        connection->enterEventLoopAsync();
    }
    // The loop stops here, before the members go, so no call reaches an object being destroyed.
    ~Served() { connection->leaveEventLoop(); }
    // Declared before the object because the object is created on it, and members are destroyed in
    // reverse: the object goes first, the connection last.
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IObject> object;
};

// busctl as the unprivileged user.
int asNobody(const std::string &address, std::vector<std::string> call) {
    // The words that switch the user come first, then busctl and its option, then the call itself,
    // so the whole list runs as one command.
    std::vector<std::string> args = platform::testing::asNobody();
    args.push_back(platform::testing::hostProgram("busctl"));
    args.push_back("--address=" + address);
    args.insert(args.end(), call.begin(), call.end());
    ChildProcess child(args);
    const int status = child.wait();
    // Tests of a denial accept any status but 0, so -1 is reported here; otherwise it would pass
    // for a denial.
    EXPECT_NE(status, -1) << child.output();
    return status;
}

TEST(SystemBusPolicy, RootOwnsTheDaemonsNamesAndAnyoneMayCallThem) {
    PrivateBus bus(systemLike());
    // The skip comes after the bus is constructed, so a run without root still goes through that
    // step with the shipped policy.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // The defaults deny owning to everyone and give root only com.quenta.other, so taking these
    // two names depends on the shipped file.
    Served ranging(bus.address(), "com.quenta.ostrand.rqm.ranging");
    Served diagnostics(bus.address(), "com.quenta.ostrand.rqm.diagnostics");
    // Not named by the file: the system's default denies calling it.
    Served other(bus.address(), "com.quenta.other");

    for (const char *name : {"com.quenta.ostrand.rqm.ranging", "com.quenta.ostrand.rqm.diagnostics"}) {
        EXPECT_EQ(asNobody(bus.address(), {"call", name, "/p", "test.policy", "Ping"}), 0) << name;
    }
    // The name is owned and Ping is served just as for the other two, which leaves the policy as
    // the difference.
    EXPECT_NE(asNobody(bus.address(), {"call", "com.quenta.other", "/p", "test.policy", "Ping"}), 0);
    // "su" announces a string and an unsigned number: the name and flags of 0. The defaults allow
    // calls to the bus itself, so the request gets through and it is the owning that is refused.
    EXPECT_NE(asNobody(bus.address(), {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", "su", "com.quenta.ostrand.rqm.beacon", "0"}),
              0);
}

} // namespace
