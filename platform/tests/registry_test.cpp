/*
 * Runs lookups, driver plug-ins and user client calls of the registry against fakes that are
 * registered for as long as the fake objects live. The tests declare their fakes as locals before
 * the first lookup, so the entries are gone again when the scope ends. From a matched service the
 * path leads on to its properties, to a child entry that creates a plug-in, or to a connection
 * whose calls the fake answers from a script.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_lumo_driver.h"
#include "platform/testing/fake_supervisor.h"

using namespace platform;
namespace pt = platform::testing;

TEST(Registry, FindsByNameOrByClassWithNameMatch) {
    pt::FakeSupervisor supervisor;
    auto driver = std::make_shared<pt::FakeLumoDriver>();
    pt::FakeLumoService lumo(driver);

    auto byName = registry::getMatchingService(registry::nameMatching("lumo-supervisor"));
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->className(), "QuentaSPUInterface");

    Dictionary classAndName = registry::serviceMatching("QuentaSPUInterface");
    classAndName[registry::kNameMatchKey] = "lumo-supervisor";
    EXPECT_TRUE(registry::getMatchingService(classAndName));
    // Class and name have to match together. The class still fits the supervisor, but "lumo" is
    // the name of the other service, so nothing is found.
    classAndName[registry::kNameMatchKey] = "lumo";
    EXPECT_FALSE(registry::getMatchingService(classAndName));

    auto service = registry::getMatchingService(registry::nameMatching("lumo"));
    ASSERT_TRUE(service);
    EXPECT_EQ(service->property("UCID"), Value(driver->ucid));
    EXPECT_FALSE(service->property("absent"));
}

TEST(Registry, ServiceLeavesWithItsRegistration) {
    {
        pt::FakeSupervisor supervisor;
        EXPECT_TRUE(registry::getMatchingService(registry::nameMatching("lumo-supervisor")));
    }
    EXPECT_FALSE(registry::getMatchingService(registry::nameMatching("lumo-supervisor")));
}

TEST(Registry, DriverPlugInAnswersOnlyItsTypeAndInterface) {
    auto driver = std::make_shared<pt::FakeLumoDriver>();
    pt::FakeLumoService lumo(driver);
    auto service = registry::getMatchingService(registry::nameMatching("lumo"));
    ASSERT_TRUE(service);
    std::shared_ptr<registry::DriverEntry> child;
    ASSERT_EQ(service->firstChild(child), registry::kSuccess);
    std::shared_ptr<registry::DriverPlugIn> plugIn;
    // A refused type has to leave the out pointer null, which the next line checks before the same
    // variable is used for the type that works.
    EXPECT_NE(child->createPlugIn("00000000-0000-0000-0000-000000000000", plugIn), registry::kSuccess);
    EXPECT_FALSE(plugIn);
    ASSERT_EQ(child->createPlugIn(kLumoDriverPlugInType, plugIn), registry::kSuccess);
    EXPECT_FALSE(plugIn->queryInterface("00000000-0000-0000-0000-000000000000"));
    EXPECT_EQ(plugIn->queryInterface(kLumoDriverInterfaceID), driver);
}

TEST(Registry, UserClientNeverWritesPastTheCallersBuffer) {
    pt::FakeSupervisor supervisor;
    // Selector 3 is scripted to answer 40 bytes, more than the caller below has room for.
    supervisor.script(3, registry::kSuccess, std::vector<uint8_t>(40, 0xAB));
    auto service = registry::getMatchingService(registry::nameMatching("lumo-supervisor"));
    std::shared_ptr<registry::UserClient> connection;
    ASSERT_EQ(service->openUserClient(0, connection), registry::kSuccess);

    std::vector<uint8_t> buffer(16, 0);
    // The call is told of 8 bytes although the buffer has 16. The other 8 stay zero unless the
    // copy runs over, so exactly 8 bytes of 0xAB may be counted.
    size_t length = 8;
    const uint64_t scalar = 37;
    EXPECT_EQ(connection->callMethod(3, {&scalar, 1}, {}, buffer.data(), &length), registry::kSuccess);
    EXPECT_EQ(length, 40u); // the service's claim
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAB), 8);
    EXPECT_EQ(supervisor.openConnections(), 1u);
    // Dropping the last reference closes the connection, which takes the supervisor's count from 1
    // to 0.
    connection.reset();
    EXPECT_EQ(supervisor.openConnections(), 0u);
}
