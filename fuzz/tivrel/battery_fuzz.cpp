// Arbitrary bytes as the power, power-log and notify files and as the properties of the battery's
// three registry nodes (parts cut at lines "--"), then through the internal battery's reporter:
// its line prints, and the keys it tests for JSON can be written as JSON.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ComponentBatteryInternal.h"
#include "fuzz_root.h"
#include "platform/device.h"
#include "platform/diagnostics.h"
#include "platform/fixture.h"
#include "platform/json.h"

using namespace std::chrono_literals;
using platform::Value;

namespace {

// The part's properties when it reads as a JSON object; an empty object otherwise, so that one
// bad node leaves the others.
std::string properties(std::string_view part) {
    auto value = platform::json::decode(part);
    if (!value || !value->isDictionary()) {
        return "{}";
    }
    return platform::json::encode(*value).value_or("{}");
}

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto parts = tivrel::fuzz::parts(std::string_view(reinterpret_cast<const char *>(data), size), 6);
    tivrel::fuzz::writeFixture("power", parts[0]);
    tivrel::fuzz::writeFixture("powerlog", parts[1]);
    tivrel::fuzz::writeFixture("notify", parts[2]);
    tivrel::fuzz::writeFixture("registry",
                               R"({"entries": [{"name": "battery", "class": "BrakelPMPowerSource", "properties": )" +
                                   properties(parts[3]) +
                                   R"(}, {"name": "charger", "class": "BrakelPlatformDevice", "properties": )" +
                                   properties(parts[4]) + R"(}, {"name": "pmu", "class": "QuentaPMU", "properties": )" +
                                   properties(parts[5]) + R"(}, {"name": "smc", "class": "QuentaSMC"}]})");
    platform::fixture::resetAll();
    platform::setDeviceProperties(nullptr);

    auto battery = std::make_shared<ComponentBatteryInternal>(20ms, 500ms);
    const bool present = battery->isPresent();
    platform::Dictionary attributes;
    battery->populateAttributes(attributes);
    check(platform::json::decode(
              platform::diagnostics::reportLine({"BatteryInternal", std::nullopt}, present, attributes))
              .has_value());
    if (auto it = attributes.find("cycleCountHistory"); it != attributes.end()) {
        check(platform::json::isJSONRepresentable(it->second));
    }
    if (auto it = attributes.find("batteryConfig"); it != attributes.end()) {
        check(platform::json::isJSONRepresentable(it->second));
    }
    if (auto it = attributes.find("heatMap"); it != attributes.end()) {
        check(it->second.isDictionary() && platform::json::isJSONRepresentable(it->second));
    }
    return 0;
}
