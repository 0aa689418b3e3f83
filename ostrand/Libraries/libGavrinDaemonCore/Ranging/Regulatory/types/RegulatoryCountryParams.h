// One country's regulatory row, as the regulatory logic hands it out.
#pragma once

#include <cstdint>
#include <string>

// The regulatory groups; each keys one transmit-power table.
enum class RegulatoryIsoGroup : uint8_t { US = 0, EU = 1, TW = 2, CN = 3, JP = 4, KR = 5, RU = 6, AR = 7 };

// The group of no country.
inline constexpr uint8_t kRegulatoryNoGroup = 255;

struct RegulatoryCountryParams {
    std::string name;                   // display name
    std::string iso;                    // the row's key: a country code or a special key
    uint8_t ch5 = 0;                    // 1 when channel 5 may be used
    uint8_t ch9 = 0;                    // 1 when channel 9 may be used
    uint8_t group = kRegulatoryNoGroup; // a RegulatoryIsoGroup

    bool operator==(const RegulatoryCountryParams &) const = default;
};
