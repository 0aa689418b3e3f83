// Sets TZ (and the C library's zone) while the object lives, restoring the zone there was.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace platform::testing {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *tz) {
        if (const char *old = std::getenv("TZ")) {
            fOld = old;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (fOld) {
            ::setenv("TZ", fOld->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
    std::optional<std::string> fOld;
};

} // namespace platform::testing
