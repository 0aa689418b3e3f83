// Arbitrary bytes as registry.json, then every walk and read of the registry access layer over
// whatever entries they describe.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DAComponentUtil.h"
#include "fuzz_root.h"
#include "platform/fixture.h"

using platform::Value;
namespace registry = platform::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tivrel::fuzz::writeFixture("registry", std::string_view(reinterpret_cast<const char *>(data), size));
    platform::fixture::resetAll();

    // The first walk gathers the names, property keys and classes that the input really describes;
    // the lookups below then combine them, so that they reach existing entries and not just
    // misses.
    std::vector<std::string> names, properties, classes;
    for (const auto &service : registry::getMatchingServices(registry::serviceMatching(registry::kBaseClass))) {
        names.push_back(service->name());
        for (const std::string &cls : service->classChain()) {
            classes.push_back(cls);
        }
        platform::Dictionary all;
        if (service->allProperties(all) == registry::kSuccess) {
            for (const auto &[key, value] : all) {
                properties.push_back(key);
                // The size function and the converter must agree: the converter gets a buffer of
                // the reported size.
                uint32_t capacity = DT_VXTypeRefSize(value);
                std::vector<uint8_t> buffer(capacity + 1);
                // This goes in as the room available and comes back as the length written, which
                // on success must not exceed that room.
                uint32_t written = capacity;
                if (capacity > 0 && DT_ConvertVXTypeRefToValue(value, buffer.data(), &written) == 0 &&
                    written > capacity) {
                    __builtin_trap();
                }
            }
        }
    }
    // Fixed entries keep the lookups below running when the input describes no service at all.
    names.push_back("gyro");
    properties.push_back("name");
    // The room for four entries is shared by all searches and matches the 4 passed with it; a
    // larger array or limit must change in both places.
    BrakelEntry found[4];
    // The prefix names the registry plane in the search spec; the empty one passes the bare
    // property name.
    for (const char *plane : {"BrakelService:", "BrakelDeviceTree:", ""}) {
        for (const std::string &property : properties) {
            const std::string spec = plane + property;
            int32_t count = 0;
            FindDevicesWithProp(spec.c_str(), std::nullopt, found, 4, &count);
            for (const std::string &name : names) {
                const auto *bytes = reinterpret_cast<const uint8_t *>(name.c_str());
                // The value is compared as bytes with its terminating zero, hence size + 1; c_str
                // guarantees that the extra byte is there.
                FindDevicesWithProp(spec.c_str(), std::span<const uint8_t>(bytes, name.size() + 1), found, 4, &count);
            }
        }
    }
    for (const std::string &name : names) {
        findDeviceWithName(name.c_str());
        DAComponentUtil::BrakelRegistryNameExists(name.c_str(), std::nullopt);
        for (const std::string &property : properties) {
            DAComponentUtil::getBrakelRegistryName(name.c_str(), property, std::nullopt);
        }
    }
    // A class appears once for each service that has it in its chain, so the same pairs can be
    // looked up repeatedly. The work grows with classes times properties.
    for (const std::string &cls : classes) {
        for (const std::string &property : properties) {
            DAComponentUtil::getBrakelregData(cls.c_str(), property, 17, std::nullopt);
            DAComponentUtil::getBrakelRegistryClass(cls.c_str(), property, std::nullopt);
        }
    }
    return 0;
}
