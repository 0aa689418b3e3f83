// Arbitrary bytes as the machine's files (parts cut at lines "--"): proc/stat, etc/os-release, and
// a hwmon sensor's name, label and reading (the label's lines also as many sensors' labels); through their readers, the
// temperature reporter and the system uptime.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "SensorReporters.h"
#include "SystemReporters.h"
#include "fuzz_root.h"
#include "platform/diagnostics.h"
#include "platform/fixture.h"
#include "platform/hid.h"
#include "platform/host_system.h"
#include "platform/json.h"

namespace {

// Writes a file under the fuzz root, creating its folders and replacing what an earlier input
// left. The path must have no leading slash: joining an absolute path would discard the root and
// write to the real machine's file.
void writeFile(const std::string &relative, std::string_view bytes) {
    const std::filesystem::path path = std::filesystem::path(tivrel::fuzz::root()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto parts = tivrel::fuzz::parts(std::string_view(reinterpret_cast<const char *>(data), size), 5);
    (void)platform::host::parseBootTime(parts[0]);
    (void)platform::host::parseOSRelease(parts[1]);
    std::vector<std::string> labels;
    // Cuts the part at newlines. The test is <= so that the piece after the last newline counts
    // even when empty: "a\nb" gives "a" and "b", "a\n" gives "a" and "", and an empty part gives
    // one empty label.
    for (size_t start = 0; start <= parts[3].size();) {
        // With no newline left, find returns npos, and min turns that into the end of the part.
        const size_t end = std::min(parts[3].find('\n', start), parts[3].size());
        labels.emplace_back(parts[3].substr(start, end - start));
        start = end + 1;
    }
    const std::vector<int32_t> ids = platform::hid::hwmonLocationIDs(labels);
    // The set drops repeated ids, so its size matches only if they all differ. The labels
    // themselves may repeat.
    if (ids.size() != labels.size() || std::set<int32_t>(ids.begin(), ids.end()).size() != ids.size()) {
        __builtin_trap(); // every sensor has a key of its own
    }
    // Unreadable text may give no reading; a reading that is given must be finite.
    if (auto degrees = platform::hid::parseMillidegrees(parts[4]); degrees && !std::isfinite(*degrees)) {
        __builtin_trap();
    }
    writeFile("proc/stat", parts[0]);
    writeFile("etc/os-release", parts[1]);
    writeFile("sys/class/hwmon/hwmon0/name", parts[2]);
    writeFile("sys/class/hwmon/hwmon0/temp1_label", parts[3]);
    writeFile("sys/class/hwmon/hwmon0/temp1_input", parts[4]);
    // The direct parser calls above need no files. The readers below do, so the reset comes after
    // the last write.
    platform::fixture::resetAll();

    (void)platform::host::bootTime();
    (void)platform::host::systemVersionDictionary();
    ComponentSensorTemperature temperatures;
    const bool present = temperatures.isPresent();
    platform::Dictionary readings;
    temperatures.populateAttributes(readings);
    if (!platform::json::decode(
            platform::diagnostics::reportLine({"SensorTemperature", std::nullopt}, present, readings))) {
        __builtin_trap();
    }
    const platform::Value uptime = ComponentSystemBase().systemUptime();
    // A missing or non-numeric uptime becomes -1 and so fails the same check as a negative one.
    const double seconds = uptime.doubleValue().value_or(-1);
    if (!std::isfinite(seconds) || seconds < 0) {
        __builtin_trap();
    }
    return 0;
}
