/*
 * Feeds a table of command lines to GVParseDaemonArguments and checks either the parsed bus, root
 * and scenario or a refusal that comes with an error text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GVDaemonMain.h"

namespace {

using platform::ipc::BusAddress;

TEST(DaemonArguments, TakesRootBusAndScenarioAndRefusesAnythingElse) {
    // A bus word other than session or system, here unix:path=/tmp/b, is kept as the address with
    // kind Address. An option with a missing or empty value is refused, and so is a bare word.
    const struct {
        std::vector<std::string> arguments;
        bool accepted;
        BusAddress::Kind bus;
        std::string address, root, scenario;
    } cases[] = {
        {{}, true, BusAddress::Kind::System, "", "", ""},
        {{"--bus", "session"}, true, BusAddress::Kind::Session, "", "", ""},
        {{"--bus", "system"}, true, BusAddress::Kind::System, "", "", ""},
        {{"--bus", "unix:path=/tmp/b", "--root", "r", "--scenario", "s.json"},
         true,
         BusAddress::Kind::Address,
         "unix:path=/tmp/b",
         "r",
         "s.json"},
        {{"--root"}, false, {}, "", "", ""},
        {{"--root", ""}, false, {}, "", "", ""},
        {{"--verbose"}, false, {}, "", "", ""},
        {{"root"}, false, {}, "", "", ""},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.arguments) {
            joined += a + " ";
        }
        // Names the failing row by its arguments.
        SCOPED_TRACE(joined);
        std::string error;
        const auto parsed = GVParseDaemonArguments(c.arguments, &error);
        ASSERT_EQ(parsed.has_value(), c.accepted);
        if (!parsed) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(parsed->bus.kind, c.bus);
        EXPECT_EQ(parsed->bus.address, c.address);
        // An absent root reads as "" here, which is not ambiguous because an empty --root value is
        // refused earlier.
        EXPECT_EQ(parsed->root.value_or(""), c.root);
        EXPECT_EQ(parsed->scenario.value_or(""), c.scenario);
    }
}

} // namespace
