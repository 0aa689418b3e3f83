// Platform value trees built from fuzz input: every kind of value, dictionaries whose keys are
// mostly the coexistence manager's, numbers around the limits its handler checks, and errors of
// the messaging domain and others. Trees stop at kDeepest levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "platform/messaging.h"
#include "platform/value.h"

namespace fuzzing {

// Builds random value trees by mutual recursion: a value may hold a dictionary or an error, and an
// error's user info is a dictionary of further values. The depth passed down limits the nesting,
// while small counts and the checks for empty input limit the width. buildEvent is the entry point
// and puts a message or error shape around such trees.
inline constexpr unsigned kDeepest = 8;

// Picks below 200 index the table and the rest give free text: 14 % 6 = 2 selects the power status
// key.
inline std::string key(Input &in) {
    static const char *const kKeys[] = {
        "kMessageId",          "kMessageArgs",         "kDNVHToRCU1wiFiPowerStatus",
        "kDNVHToRCU15GStatus", "kDNVHToRCU1DutyCycle", platform::kLocalizedDescriptionKey};
    const uint8_t pick = in.byte();
    return pick < 200 ? kKeys[pick % 6] : in.text();
}

// About four in five picks come from the table: 37 % 15 = 7 gives 801, just past 800.
inline int64_t number(Input &in) {
    static const int64_t kNumbers[] = {0,    1,     2,     3,     10, 25,        800,      801,
                                       1500, 65535, 65536, 70000, -1, INT64_MAX, INT64_MIN};
    const uint8_t pick = in.byte();
    return pick < 200 ? kNumbers[pick % 15] : in.scalar<int64_t>();
}

inline platform::Value buildValue(Input &in, unsigned depth);

inline platform::Dictionary buildDictionary(Input &in, unsigned depth) {
    platform::Dictionary out;
    const unsigned count = in.byte() % 5;
    for (unsigned i = 0; i < count && !in.empty(); ++i) {
        // The key is read in its own statement because an assignment evaluates its right side
        // first; written inside the brackets, it would be read after the value. A repeated key
        // replaces the earlier entry, so the result can hold fewer than count entries.
        std::string k = key(in);
        out[k] = buildValue(in, depth + 1);
    }
    return out;
}

inline platform::ErrorValue buildError(Input &in, unsigned depth) {
    platform::ErrorValue error;
    const uint8_t domain = in.byte() % 3;
    error.domain = domain == 0 ? platform::messaging::kErrorDomain : domain == 1 ? "com.quenta.other" : in.text();
    // The first byte only chooses the range; a second one gives the small codes 0 to 3.
    error.code = in.byte() < 200 ? in.byte() % 4 : in.scalar<int64_t>();
    if (in.byte() & 1) {
        error.userInfo = std::make_shared<const platform::Dictionary>(buildDictionary(in, depth + 1));
    }
    return error;
}

inline platform::Value buildValue(Input &in, unsigned depth) {
    // Kinds 0 to 7 hold no further values, so at the limit the smaller modulus rules out
    // containers. Byte 9 makes a dictionary at depth 3 (9 % 11 = 9) but a boolean at depth 8 (9 %
    // 8 = 1).
    const unsigned kinds = depth >= kDeepest ? 8 : 11;
    switch (in.byte() % kinds) {
    case 0:
        return platform::Value();
    case 1:
        return platform::Value((in.byte() & 1) != 0);
    case 2:
        return platform::Value(number(in));
    case 3:
        return platform::Value(in.scalar<double>());
    case 4:
        return platform::Value(in.text());
    case 5:
        return platform::Value(in.bytes());
    case 6:
        return platform::Value(platform::Date{in.scalar<double>()});
    case 7:
        return platform::Value(in.scalar<int64_t>());
    case 8: {
        platform::Array array;
        const unsigned count = in.byte() % 4;
        for (unsigned i = 0; i < count && !in.empty(); ++i) {
            array.push_back(buildValue(in, depth + 1));
        }
        return platform::Value(std::move(array));
    }
    case 9:
        // The depth is passed unchanged because buildDictionary adds the level itself.
        return platform::Value(buildDictionary(in, depth));
    default:
        return platform::Value(buildError(in, depth));
    }
}

// A connection event: mostly the shape of a manager's message, or an error, else any value.
inline platform::Value buildEvent(Input &in) {
    switch (in.byte() % 4) {
    case 0:
    case 1: {
        platform::Dictionary message{{"kMessageId", platform::Value(in.byte() & 1 ? int64_t{1500} : number(in))}};
        if (in.byte() % 4 != 0) {
            // Seven in eight argument values are dictionaries; the others may be of any kind.
            message["kMessageArgs"] = in.byte() % 8 != 0 ? platform::Value(buildDictionary(in, 1)) : buildValue(in, 1);
        }
        return platform::Value(std::move(message));
    }
    case 2:
        return platform::Value(buildError(in, 0));
    default:
        return buildValue(in, 0);
    }
}

} // namespace fuzzing
