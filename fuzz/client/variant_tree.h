// Bus variant trees built from fuzz input: every kind the codec reads, kinds it leaves out,
// and chains of dictionaries deep enough to pass the nesting limit. The bus library itself
// holds no more than about 43 nested dictionaries, so trees stop at kDeepest levels.
#pragma once

#include <sdbus-c++/Types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/client/GVBusCodec.h"

namespace fuzzing {

inline constexpr unsigned kDeepest = 40;

// Builds one variant whose containers start at `level`; `deepest` is the deepest level a
// container the codec reads reached.
inline sdbus::Variant buildVariant(Input &in, unsigned level, unsigned &deepest);

inline platform::client::BusDictionary buildDictionary(Input &in, unsigned level, unsigned &deepest) {
    deepest = std::max(deepest, level);
    platform::client::BusDictionary out;
    // A repeated key replaces its entry, and with it that entry's depth.
    std::map<std::string, unsigned> depths;
    const unsigned count = in.byte() % 4;
    for (unsigned i = 0; i < count && !in.empty(); ++i) {
        std::string key = in.text();
        unsigned entryDeepest = 0;
        out.insert_or_assign(key, buildVariant(in, level + 1, entryDeepest));
        depths[key] = entryDeepest;
    }
    for (const auto &entry : depths) {
        deepest = std::max(deepest, entry.second);
    }
    return out;
}

inline sdbus::Variant buildVariant(Input &in, unsigned level, unsigned &deepest) {
    if (in.empty() || level > kDeepest) {
        return sdbus::Variant(int32_t{0});
    }
    switch (in.byte() % 16) {
    case 0:
        return sdbus::Variant(static_cast<bool>(in.byte() & 1));
    case 1:
        return sdbus::Variant(in.scalar<uint8_t>());
    case 2:
        return sdbus::Variant(in.scalar<int16_t>());
    case 3:
        return sdbus::Variant(in.scalar<uint16_t>());
    case 4:
        return sdbus::Variant(in.scalar<int32_t>());
    case 5:
        return sdbus::Variant(in.scalar<uint32_t>());
    case 6:
        return sdbus::Variant(in.scalar<int64_t>());
    case 7:
        return sdbus::Variant(in.scalar<uint64_t>());
    case 8:
        return sdbus::Variant(in.scalar<double>());
    case 9:
        return sdbus::Variant(in.text());
    case 10:
        return sdbus::Variant(in.bytes());
    case 11: {
        deepest = std::max(deepest, level);
        platform::client::BusArray out;
        const unsigned count = in.byte() % 4;
        for (unsigned i = 0; i < count && !in.empty(); ++i) {
            out.push_back(buildVariant(in, level + 1, deepest));
        }
        return sdbus::Variant(out);
    }
    case 12:
        return sdbus::Variant(buildDictionary(in, level, deepest));
    case 13: {
        std::string domain = in.text();
        const int64_t code = in.scalar<int64_t>();
        return sdbus::Variant(platform::client::BusError{domain, code, buildDictionary(in, level, deepest)});
    }
    case 14:
        switch (in.byte() % 3) {
        case 0:
            return sdbus::Variant(sdbus::ObjectPath("/a/b"));
        case 1:
            return sdbus::Variant(std::vector<int32_t>{1, 2, 3});
        default:
            return sdbus::Variant(sdbus::Struct<int32_t, std::string>{1, "x"});
        }
    default: {
        // A chain of single-entry dictionaries.
        const unsigned links = std::min<unsigned>(in.byte() % 40, kDeepest - level);
        platform::client::BusDictionary inner{{"leaf", buildVariant(in, level + links + 1, deepest)}};
        deepest = std::max(deepest, level + links);
        for (unsigned i = 0; i < links; ++i) {
            inner = platform::client::BusDictionary{{"d", sdbus::Variant(inner)}};
        }
        return sdbus::Variant(inner);
    }
    }
}

} // namespace fuzzing
