/*
 * Gives a test a folder of fixture files. Construction and destruction both reset the fixture
 * state and the device properties, so neither carries over between tests. Writes do the same
 * resets once the file is in place.
 */
#include "platform/testing/fixture_root.h"

#include <filesystem>
#include <fstream>

#include "platform/device.h"
#include "platform/fixture.h"

namespace platform::testing {

FixtureRoot::FixtureRoot() {
    fixture::resetAll();
    setDeviceProperties(nullptr);
}

FixtureRoot::~FixtureRoot() {
    fixture::resetAll();
    setDeviceProperties(nullptr);
}

void FixtureRoot::write(std::string_view service, std::string_view json) {
    // The first character is dropped because a path starting with a slash would replace the root
    // when writeFile joins them.
    writeFile(std::string(fixture::kFolder).substr(1) + "/" + std::string(service) + ".json", json);
}

void FixtureRoot::writeFile(std::string_view relativePath, std::string_view contents) {
    const std::filesystem::path file = std::filesystem::path(path()) / relativePath;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    fixture::resetAll();
    setDeviceProperties(nullptr);
}

void FixtureRoot::remove(std::string_view service) {
    std::filesystem::remove(fixture::path(service));
    fixture::resetAll();
}

} // namespace platform::testing
