/*
 * Writes small fixture files and checks which devices the active selector returns and what is
 * logged, then checks capability lookup on a device built directly. The file cases go through the
 * shared registry, so they cover reading, refusing and selecting together.
 */
#include "platform/setupflow/paired_devices.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/testing/fixture_root.h"

namespace {

using platform::setupflow::YRPairedDeviceRegistry;

std::vector<std::string> activeNames() {
    std::vector<std::string> names;
    for (const auto &device : YRPairedDeviceRegistry::sharedInstance()->getAllDevicesMatching(
             YRPairedDeviceRegistry::activePairedDeviceSelectorBlock())) {
        names.push_back(device->name());
    }
    return names;
}

// Faulty files are expected to give no device at all, even when a good active device comes before
// the fault, as in the case with a device followed by 3. The UUID case has 11 digits in its last
// group, so 35 characters instead of 36.
TEST(PairedDevices, TheActiveSelectorOverTheFixture) {
    const struct {
        const char *json; // null: no file
        std::vector<std::string> active;
        const char *logged;
    } cases[] = {
        {nullptr, {}, "no paired device"},
        {R"([])", {}, nullptr},
        {R"([{"name": "A", "active": false, "capabilities": []},
             {"name": "B", "active": true, "capabilities": ["6aabb66b-8e1b-4cab-8fc4-ac577ba0afb0"]},
             {"name": "C", "active": true, "capabilities": []}])",
         {"B", "C"},
         nullptr},
        {R"({"name": "B", "active": true, "capabilities": []})", {}, "not an array of devices"},
        {R"([{"name": "B", "active": true, "capabilities": []}, 3])", {}, "/1: not an object"},
        {R"([{"name": "B", "active": "yes", "capabilities": []}])", {}, "/0/active"},
        {R"([{"active": true, "capabilities": []}])", {}, "/0/name"},
        {R"([{"name": "B", "active": true}])", {}, "/0/capabilities"},
        {R"([{"name": "B", "active": true, "capabilities": ["6AABB66B-8E1B-4CAB-8FC4-AC577BA0AFB"]}])",
         {},
         "/0/capabilities/0: not a UUID text"},
        {R"([{"name": "B", "active": true, "capabilities": [7]}])", {}, "/0/capabilities/0: not a UUID text"},
        {R"([{"name": "B", "active": true, "capabilities": [}])", {}, "fixture paired-devices ignored"},
    };
    for (const auto &c : cases) {
        platform::testing::FixtureRoot root;
        if (c.json) {
            root.write("paired-devices", c.json);
        }
        // The sink must exist before activeNames() runs, because the file is read, and its faults
        // logged, during that call.
        platform::log::CaptureSink capture;
        EXPECT_EQ(activeNames(), c.active) << (c.json ? c.json : "no file");
        if (c.logged) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.logged;
        } else {
            // A null expectation means silence: no captured line may mention "paired", which also
            // rules out the notice about a missing file.
            EXPECT_EQ(capture.count("paired"), 0u) << c.json;
        }
    }
}

// The device is given a lower-case UUID and is asked in upper, lower and mixed case. The refusals
// are a last digit of 1 instead of 0, the 32 digits without dashes, and an empty text.
TEST(PairedDevices, CapabilitiesCompareWithoutRegardToCase) {
    const platform::setupflow::YRDevice device("W", true, {"6aabb66b-8e1b-4cab-8fc4-ac577ba0afb0"});
    const struct {
        const char *uuid;
        bool supported;
    } cases[] = {
        {"6AABB66B-8E1B-4CAB-8FC4-AC577BA0AFB0", true}, {"6aabb66b-8e1b-4cab-8fc4-ac577ba0afb0", true},
        {"6aAbB66b-8E1b-4CaB-8fC4-Ac577bA0aFb0", true}, {"6AABB66B-8E1B-4CAB-8FC4-AC577BA0AFB1", false},
        {"6AABB66B8E1B4CAB8FC4AC577BA0AFB0", false},    {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(device.supportsCapability(c.uuid), c.supported) << c.uuid;
    }
}

} // namespace
