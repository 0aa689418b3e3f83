// Forward tables for the reverse-table tests: on the construction's grid (phi rows, theta
// columns, 0-180) and empty but for the angles set, so that each error table is known.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "AOAtoPDOAMapping.h"
#include "LumoReverseLUT.h"

namespace lumo::testing {

inline constexpr int16_t E = ReverseLUTCell::kEmpty;

struct Forward {
    std::map<std::pair<int, int>, std::pair<int16_t, int16_t>> angles; // (theta, phi) -> (cv, ch)

    Forward &set(int theta, int phi, int16_t cv, int16_t ch) {
        angles[{theta, phi}] = {cv, ch};
        return *this;
    }
    // The CV or the CH table, up to phi maxPhi.
    AOAtoPDOAMapping table(bool cv, int maxPhi = 180) const {
        std::vector<int16_t> values(static_cast<size_t>(maxPhi + 1) * 181, E);
        for (const auto &[angle, v] : angles) {
            if (angle.second <= maxPhi) {
                values[static_cast<size_t>(angle.second) * 181 + static_cast<size_t>(angle.first)] =
                    cv ? v.first : v.second;
            }
        }
        return AOAtoPDOAMapping(0, maxPhi, 0, 180, std::move(values));
    }
};

} // namespace lumo::testing
