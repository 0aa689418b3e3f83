// The notification center: names with a 64-bit state each, read through check tokens. The
// process's center takes the states from <root>/etc/ostrand/platform/notify.json
// (docs/device-fixtures.md); a name it does not list has state 0. Tests install their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform::notify {

using Status = uint32_t;
inline constexpr Status kStatusOK = 0;
inline constexpr Status kStatusInvalidName = 1;
inline constexpr Status kStatusInvalidToken = 2;
inline constexpr Status kStatusFailed = 1000000;

class Center {
public:
    virtual ~Center() = default;
    // A token for reading the name's state.
    virtual Status registerCheck(const std::string &name, int &token) = 0;
    virtual Status getState(int token, uint64_t &state) = 0;
    virtual Status cancel(int token) = 0;
};

// The process-wide center.
std::shared_ptr<Center> center();
// Replaces it (tests); null restores the default.
void setCenter(std::shared_ptr<Center> center);

} // namespace platform::notify
