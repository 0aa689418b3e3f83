// A state root with device fixtures: the files a test writes under etc/ostrand/platform/, with
// every fixture-backed service made to read them afresh, at construction, after each write
// and at destruction.
#pragma once

#include <string>
#include <string_view>

#include "platform/testing/temp_root.h"

namespace platform::testing {

class FixtureRoot : public TempStateRoot {
public:
    FixtureRoot();
    ~FixtureRoot();

    // Writes <root>/etc/ostrand/platform/<service>.json.
    void write(std::string_view service, std::string_view json);
    // Writes any file under the root ("etc/ostrand/device.plist").
    void writeFile(std::string_view relativePath, std::string_view contents);
    void remove(std::string_view service);
};

} // namespace platform::testing
