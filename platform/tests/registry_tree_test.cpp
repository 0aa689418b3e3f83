/*
 * Checks a registry whose entries come from a JSON fixture written under a temporary root. A test
 * writes the "registry" file first and then reads it back through plane walks, matching
 * dictionaries, property reads or user client calls. Registrations made in code join the same
 * registry, and they invalidate walks that are under way. A fixture with one mistake is dropped
 * whole, and the log names the path of the mistake.
 */
#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/registry.h"
#include "platform/testing/fixture_root.h"

using namespace platform;
namespace pt = platform::testing;

namespace {

// Six entries chosen for their differences: "driver-only" is not marked for the device tree, "lcd"
// refuses a bulk property read, "gyro" has a superclass, and "device-tree" and "lcd" have no class
// at all.
constexpr const char *kTree = R"({"entries": [
  {"name": "device-tree", "deviceTree": true, "children": [
    {"name": "arm-io", "class": "QuentaARMIO", "deviceTree": true, "children": [
      {"name": "gyro", "class": "QuentaGyro", "superclasses": ["QuentaSensor"], "deviceTree": true,
       "properties": {"rate": {"$int": 200, "$width": 2}}},
      {"name": "driver-only", "class": "QuentaDriver", "properties": {"name": {"$hex": "64 72 00"}}}
    ]},
    {"name": "lcd", "deviceTree": true, "propertiesReadable": false}
  ]},
  {"name": "pmu", "class": "QuentaPMU", "properties": {"BrakelPMUBootErrorClear": 0, "UPO": 3}}
]})";

// The entry stays registered only while the returned object lives, so the caller has to keep it.
registry::Registration registerNamed(const char *name) {
    registry::ServiceDescription d;
    d.name = name;
    d.className = "QuentaLate";
    return registry::registerService(std::move(d));
}

// Collects names in the order the iterator hands entries out, until it returns null. An EXPECT is
// used because a fatal ASSERT cannot stand in a function that returns a value.
std::vector<std::string> walk(const char *plane) {
    std::shared_ptr<registry::PlaneIterator> it;
    EXPECT_EQ(registry::createPlaneIterator(plane, it), registry::kSuccess);
    std::vector<std::string> names;
    while (auto entry = it->next()) {
        names.push_back(entry->name());
    }
    return names;
}

std::vector<std::string> names(const std::vector<std::shared_ptr<registry::Service>> &services) {
    std::vector<std::string> out;
    for (const auto &s : services) {
        out.push_back(s->name());
    }
    return out;
}

} // namespace

TEST(RegistryTree, PlanesWalkTheFixtureParentsFirst) {
    pt::FixtureRoot root;
    root.write("registry", kTree);
    using V = std::vector<std::string>;
    // A parent comes before its children, and a whole branch before the next sibling: "gyro" under
    // "arm-io" precedes "lcd". "driver-only" shows up only in the service plane below.
    EXPECT_EQ(walk(registry::kDeviceTreePlane), (V{"device-tree", "arm-io", "gyro", "lcd"}));
    EXPECT_EQ(walk(registry::kServicePlane), (V{"device-tree", "arm-io", "gyro", "driver-only", "lcd", "pmu"}));
    std::shared_ptr<registry::PlaneIterator> it;
    for (const char *plane : {"", "BrakelPower", "brakeldevicetree"}) {
        EXPECT_EQ(registry::createPlaneIterator(plane, it), registry::kBadArgument) << plane;
        EXPECT_FALSE(it);
    }
}

TEST(RegistryTree, ClassChainsNamesAndPropertyReads) {
    pt::FixtureRoot root;
    root.write("registry", kTree);
    // "QuentaSensor" is not the class of "gyro" but one of its superclasses, so class matching has
    // to search the whole chain.
    auto gyro = registry::getMatchingService(registry::serviceMatching("QuentaSensor"));
    ASSERT_TRUE(gyro);
    EXPECT_EQ(gyro->name(), "gyro");
    // The chain runs from the entry's own class through its listed superclasses to BrakelService,
    // which the fixture does not mention.
    EXPECT_EQ(gyro->classChain(), (std::vector<std::string>{"QuentaGyro", "QuentaSensor", "BrakelService"}));
    EXPECT_EQ(gyro->property("rate")->numberWidth(), 2);
    // A name property of its own wins; otherwise the name reads as zero-terminated data.
    EXPECT_EQ(gyro->property("name"), Value(Data{'g', 'y', 'r', 'o', 0}));
    auto driver = registry::getMatchingService(registry::nameMatching("driver-only"));
    // The hex bytes 64 72 00 are "dr" with its terminator, so the entry's property is returned and
    // not its registry name "driver-only".
    EXPECT_EQ(driver->property("name"), Value(Data{'d', 'r', 0}));

    Dictionary all;
    EXPECT_EQ(gyro->allProperties(all), registry::kSuccess);
    // The fixture gives "gyro" only "rate"; the second property is the name that the registry
    // supplies.
    EXPECT_EQ(all.size(), 2u);
    auto lcd = registry::getMatchingService(registry::nameMatching("lcd"));
    // An unreadable entry fails the bulk read, yet a read of its name alone still answers.
    EXPECT_NE(lcd->allProperties(all), registry::kSuccess);
    EXPECT_EQ(lcd->property("name"), Value(Data{'l', 'c', 'd', 0}));
}

TEST(RegistryTree, MatchingSelectsByClassNameAndProperties) {
    pt::FixtureRoot root;
    root.write("registry", kTree);
    auto match = [](Dictionary m) { return names(registry::getMatchingServices(m)); };
    using V = std::vector<std::string>;
    // All six entries match, including those without a class, since BrakelService is at the root
    // of their chains too.
    EXPECT_EQ(match(registry::serviceMatching("BrakelService")).size(), 6u);
    Dictionary pmu = registry::serviceMatching("BrakelService");
    // The nested dictionary compares values, not just the presence of the key: 0 finds "pmu",
    // while 1 below finds nothing.
    pmu[registry::kPropertyMatchKey] = Dictionary{{"BrakelPMUBootErrorClear", Value(0)}};
    EXPECT_EQ(match(pmu), V{"pmu"});
    pmu[registry::kPropertyMatchKey] = Dictionary{{"BrakelPMUBootErrorClear", Value(1)}};
    EXPECT_EQ(match(pmu), V{});
    // A malformed property condition matches nothing. If it were ignored, the class condition
    // alone would return all six entries.
    pmu[registry::kPropertyMatchKey] = Value("not a dictionary");
    EXPECT_EQ(match(pmu), V{});
    // A key that is not one of the matching keys is compared as a property. The width of 4 does
    // not keep this 3 from equalling the plain 3 in the fixture.
    Dictionary byProperty{{"UPO", Value(3).withNumberWidth(4)}};
    EXPECT_EQ(match(byProperty), V{"pmu"});
    // A name match that is not a string matches nothing.
    Dictionary optionalKey = registry::nameMatching("gyro");
    optionalKey[registry::kNameMatchKey] = Dictionary{{"key", Value(true)}};
    EXPECT_EQ(match(optionalKey), V{});
    Dictionary arm = registry::serviceMatching("QuentaARMIO");
    arm[registry::kNameMatchKey] = "arm-io";
    EXPECT_EQ(match(arm), V{"arm-io"});
}

TEST(RegistryTree, AnyRegistrationOrRemovalInvalidatesAWalk) {
    pt::FixtureRoot root;
    root.write("registry", kTree);
    std::shared_ptr<registry::PlaneIterator> it;
    ASSERT_EQ(registry::createPlaneIterator(registry::kDeviceTreePlane, it), registry::kSuccess);
    ASSERT_TRUE(it->next());
    // Held by pointer so that the test can choose the moment of removal with reset() further down.
    auto added = std::make_unique<registry::Registration>(registerNamed("late"));
    EXPECT_FALSE(it->isValid());
    EXPECT_FALSE(it->next());
    // A reset makes the iterator valid again and starts it over, so the next entry is the first
    // one and not the second.
    it->reset();
    EXPECT_TRUE(it->isValid());
    EXPECT_EQ(it->next()->name(), "device-tree");
    added.reset();
    EXPECT_FALSE(it->isValid());

    // The hook runs as each entry is handed out.
    int steps = 0;
    std::unique_ptr<registry::Registration> fromHook;
    // The second step registers a service in the middle of next(). That call still returns its
    // entry, and the third finds the walk invalid and returns null without running the hook, so
    // steps ends at 2.
    registry::setWalkHook([&] {
        if (++steps == 2) {
            fromHook = std::make_unique<registry::Registration>(registerNamed("hook"));
        }
    });
    ASSERT_EQ(registry::createPlaneIterator(registry::kDeviceTreePlane, it), registry::kSuccess);
    EXPECT_TRUE(it->next());
    EXPECT_TRUE(it->next()); // handed out as the hook registers
    EXPECT_FALSE(it->next());
    // The hook refers to locals of this test and is not tied to the iterator, so it has to be
    // removed before they go out of scope.
    registry::setWalkHook(nullptr);
    EXPECT_EQ(steps, 2);
}

TEST(RegistryTree, ABadFixtureIsLoggedAndIgnoredWhole) {
    // Pairs a faulty fixture with text the log must contain. The path counts array elements from
    // 0: in the first case the second entry lacks a name, hence /entries/1/name, and the sound
    // entry "a" is dropped along with it.
    const struct {
        const char *text;
        const char *logged;
    } cases[] = {
        {R"({"entries": [{"name": "a"}, {"class": "X"}]})", "/entries/1/name: missing string"},
        {R"({"entries": [{"name": "a", "children": [{"name": "b", "colour": 1}]}]})",
         "/entries/0/children/0/colour: unknown key"},
        {R"({"entries": [{"name": "a", "superclasses": ["S", 1]}]})", "/entries/0/superclasses/1: not a string"},
        {R"({"entries": [{"name": "a", "deviceTree": 1}]})", "/entries/0/deviceTree: not a boolean"},
        {R"({"entries": {}})", "/entries: not an array"},
        {R"([])", "not an object"},
        {R"({"entries": [{"name": "a", "properties": {"p": {"$data": "%"}}}]})", "/entries/0/properties/p/$data"},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        root.write("registry", c.text);
        // The capture begins after the file is written and before the walk, so it sees the error
        // logged when the registry reads the fixture.
        log::CaptureSink capture;
        EXPECT_TRUE(walk(registry::kServicePlane).empty()) << c.text;
        EXPECT_TRUE(capture.contains(log::Level::Error, c.logged)) << c.text;
    }
    // Without a fixture file the registry is simply empty, and the walk still succeeds.
    pt::FixtureRoot missing;
    EXPECT_TRUE(walk(registry::kServicePlane).empty());
}

TEST(RegistryTree, UserClientsAnswerFromTheirMethodTables) {
    pt::FixtureRoot root;
    // "userClients" is keyed by connection type and "methods" by selector. A selector lists
    // several possible calls, and the scalar input decides which one answers.
    root.write("registry", R"({"entries": [
      {"name": "eeprom", "class": "QuentaEEPROM", "userClients": {"0": {"methods": {
        "2": [{"scalarInput": [0], "scalarOutput": [5]}, {"scalarInput": [1], "return": 3758097084}],
        "1": [{"scalarInput": [0], "structOutput": {"$hex": "01 02 03 04 05"}}],
        "4": [{}]}},
        "1": {"openStatus": -536870203}}},
      {"name": "plain"}
    ]})");
    auto eeprom = registry::getMatchingService(registry::serviceMatching("QuentaEEPROM"));
    ASSERT_TRUE(eeprom);
    std::shared_ptr<registry::UserClient> connection;
    // The fixture writes this status as -536870203, the signed 32-bit reading of 0xE00002C5. The
    // other status, 3758097084, is the unsigned form of 0xE00002BC, so both spellings are
    // accepted.
    EXPECT_EQ(eeprom->openUserClient(1, connection), static_cast<registry::Status>(0xE00002C5));
    EXPECT_FALSE(connection);
    // A type the entry does not list and an entry with no user clients give the same status.
    EXPECT_EQ(eeprom->openUserClient(2, connection), registry::kUnsupported);
    auto plain = registry::getMatchingService(registry::nameMatching("plain"));
    EXPECT_EQ(plain->openUserClient(0, connection), registry::kUnsupported);
    ASSERT_EQ(eeprom->openUserClient(0, connection), registry::kSuccess);

    // For selector 2, input 0 gives 5 and input 1 gives the listed failure, while 7 or no input
    // fits no call and is a bad argument. Selector 4 names no input and so accepts any. Selector 3
    // is not in the table, which is unsupported and not a bad argument.
    const struct {
        uint32_t selector;
        std::vector<uint64_t> input;
        registry::Status status;
        std::vector<uint64_t> scalars; // as copied, with the count the service gave
        uint32_t scalarCount;
        size_t structCapacity;
        Data bytes;
    } cases[] = {
        {2, {0}, registry::kSuccess, {5}, 1, 0, {}},
        {2, {1}, static_cast<registry::Status>(0xE00002BC), {}, 0, 0, {}},
        {2, {7}, registry::kBadArgument, {}, 0, 0, {}},
        {2, {}, registry::kBadArgument, {}, 0, 0, {}},
        {1, {0}, registry::kSuccess, {}, 0, 8, {1, 2, 3, 4, 5}},
        // The driver writes what fits and says so.
        {1, {0}, registry::kSuccess, {}, 0, 3, {1, 2, 3}},
        {4, {}, registry::kSuccess, {}, 0, 0, {}},
        {4, {9, 9}, registry::kSuccess, {}, 0, 0, {}},
        {3, {}, registry::kUnsupported, {}, 0, 0, {}},
    };
    for (const auto &c : cases) {
        uint64_t scalars[2] = {0, 0};
        uint32_t scalarCount = 2;
        // The extra byte lies just past the capacity passed in and has to keep its 0xEE. It also
        // keeps the buffer non-empty when the capacity is 0.
        Data buffer(c.structCapacity + 1, 0xEE);
        size_t size = c.structCapacity;
        EXPECT_EQ(connection->callMethod(c.selector, c.input, scalars, &scalarCount, {}, buffer.data(), &size),
                  c.status)
            << c.selector;
        EXPECT_EQ(scalarCount, c.scalarCount) << c.selector;
        EXPECT_EQ(std::vector<uint64_t>(scalars, scalars + c.scalars.size()), c.scalars);
        // The size goes in as the capacity and comes back as the bytes written: with room for 3 of
        // the 5 bytes it is 3.
        EXPECT_EQ(size, c.bytes.size()) << c.selector;
        EXPECT_EQ(Data(buffer.begin(), buffer.begin() + size), c.bytes) << c.selector;
        EXPECT_EQ(buffer[c.structCapacity], 0xEE); // nothing past the capacity
    }
    // No room for scalars: the count still says what the service gave.
    uint32_t none = 0;
    EXPECT_EQ(connection->callMethod(2, std::vector<uint64_t>{0}, nullptr, &none, {}, nullptr, nullptr),
              registry::kSuccess);
    EXPECT_EQ(none, 1u);
}

TEST(RegistryTree, BadMethodTablesAreRefused) {
    // A mistake inside a method table refuses the whole fixture, so even the entry "a" disappears.
    // The return value 4294967296 is 2^32, one more than 32 bits can hold.
    const struct {
        const char *clients;
        const char *logged;
    } cases[] = {
        {R"({"x": {}})", "/userClients/x: not a connection type"},
        {R"({"0": {"colour": 1}})", "/userClients/0/colour: unknown key"},
        {R"({"0": {"methods": {"1": {}}}})", "/userClients/0/methods/1: not a selector with an array of calls"},
        {R"({"0": {"methods": {"1": [{"scalarInput": [-1]}]}}})", "/userClients/0/methods/1/0/scalarInput/0"},
        {R"({"0": {"methods": {"1": [{"return": 4294967296}]}}})", "/userClients/0/methods/1/0/return: not a status"},
        {R"({"0": {"methods": {"1": [{"structOutput": "AA"}]}}})", "/userClients/0/methods/1/0/structOutput: not data"},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        root.write("registry", std::string(R"({"entries": [{"name": "a", "userClients": )") + c.clients + "}]}");
        log::CaptureSink capture;
        EXPECT_TRUE(walk(registry::kServicePlane).empty()) << c.clients;
        EXPECT_TRUE(capture.contains(log::Level::Error, c.logged)) << c.clients;
    }
}
