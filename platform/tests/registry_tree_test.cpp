#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/registry.h"
#include "platform/testing/fixture_root.h"

using namespace platform;
namespace pt = platform::testing;

namespace {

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

registry::Registration registerNamed(const char *name) {
    registry::ServiceDescription d;
    d.name = name;
    d.className = "QuentaLate";
    return registry::registerService(std::move(d));
}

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
    auto gyro = registry::getMatchingService(registry::serviceMatching("QuentaSensor"));
    ASSERT_TRUE(gyro);
    EXPECT_EQ(gyro->name(), "gyro");
    EXPECT_EQ(gyro->classChain(), (std::vector<std::string>{"QuentaGyro", "QuentaSensor", "BrakelService"}));
    EXPECT_EQ(gyro->property("rate")->numberWidth(), 2);
    // A name property of its own wins; otherwise the name reads as zero-terminated data.
    EXPECT_EQ(gyro->property("name"), Value(Data{'g', 'y', 'r', 'o', 0}));
    auto driver = registry::getMatchingService(registry::nameMatching("driver-only"));
    EXPECT_EQ(driver->property("name"), Value(Data{'d', 'r', 0}));

    Dictionary all;
    EXPECT_EQ(gyro->allProperties(all), registry::kSuccess);
    EXPECT_EQ(all.size(), 2u);
    auto lcd = registry::getMatchingService(registry::nameMatching("lcd"));
    EXPECT_NE(lcd->allProperties(all), registry::kSuccess);
    EXPECT_EQ(lcd->property("name"), Value(Data{'l', 'c', 'd', 0}));
}

TEST(RegistryTree, MatchingSelectsByClassNameAndProperties) {
    pt::FixtureRoot root;
    root.write("registry", kTree);
    auto match = [](Dictionary m) { return names(registry::getMatchingServices(m)); };
    using V = std::vector<std::string>;
    EXPECT_EQ(match(registry::serviceMatching("BrakelService")).size(), 6u);
    Dictionary pmu = registry::serviceMatching("BrakelService");
    pmu[registry::kPropertyMatchKey] = Dictionary{{"BrakelPMUBootErrorClear", Value(0)}};
    EXPECT_EQ(match(pmu), V{"pmu"});
    pmu[registry::kPropertyMatchKey] = Dictionary{{"BrakelPMUBootErrorClear", Value(1)}};
    EXPECT_EQ(match(pmu), V{});
    pmu[registry::kPropertyMatchKey] = Value("not a dictionary");
    EXPECT_EQ(match(pmu), V{});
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
    auto added = std::make_unique<registry::Registration>(registerNamed("late"));
    EXPECT_FALSE(it->isValid());
    EXPECT_FALSE(it->next());
    it->reset();
    EXPECT_TRUE(it->isValid());
    EXPECT_EQ(it->next()->name(), "device-tree");
    added.reset();
    EXPECT_FALSE(it->isValid());

    // The hook runs as each entry is handed out.
    int steps = 0;
    std::unique_ptr<registry::Registration> fromHook;
    registry::setWalkHook([&] {
        if (++steps == 2) {
            fromHook = std::make_unique<registry::Registration>(registerNamed("hook"));
        }
    });
    ASSERT_EQ(registry::createPlaneIterator(registry::kDeviceTreePlane, it), registry::kSuccess);
    EXPECT_TRUE(it->next());
    EXPECT_TRUE(it->next()); // handed out as the hook registers
    EXPECT_FALSE(it->next());
    registry::setWalkHook(nullptr);
    EXPECT_EQ(steps, 2);
}

TEST(RegistryTree, ABadFixtureIsLoggedAndIgnoredWhole) {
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
        log::CaptureSink capture;
        EXPECT_TRUE(walk(registry::kServicePlane).empty()) << c.text;
        EXPECT_TRUE(capture.contains(log::Level::Error, c.logged)) << c.text;
    }
    pt::FixtureRoot missing;
    EXPECT_TRUE(walk(registry::kServicePlane).empty());
}
