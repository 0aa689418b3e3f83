// Readers of fixture fields that several services share: delays in seconds, integer keys, and
// the check that an object holds only known keys.
#pragma once

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.h"
#include "platform/fixture.h"

namespace platform::fixture {

// The service's file read through `parse`, which fills the model and records what it refuses;
// null when there is no file, or it does not read or was refused (logged).
template <class Model, class Parse> std::shared_ptr<const Model> readModel(std::string_view service, Parse parse) {
    auto value = read(service);
    if (!value) {
        return nullptr;
    }
    Reader reader(service);
    Model model;
    parse(reader, *value, model);
    if (!reader.finish()) {
        return nullptr;
    }
    return std::make_shared<const Model>(std::move(model));
}

// Delays longer than a day are refused: a fixture that means "never" says "silent".
inline constexpr double kMaxDelaySeconds = 86400;

// Refuses every key of the object at `at` that is not in the list; false when it is no object.
inline bool onlyKeys(Reader &reader, const Value &object, const std::string &at,
                     std::initializer_list<std::string_view> keys) {
    const Dictionary *d = object.dictionary();
    if (!d) {
        reader.refuse(at, "not an object");
        return false;
    }
    for (const auto &[key, value] : *d) {
        bool known = false;
        for (std::string_view k : keys) {
            known = known || key == k;
        }
        if (!known) {
            reader.refuse(pointer(at, key), "unknown key");
        }
    }
    return true;
}

// The member "delay", seconds from 0 to a day; zero when absent.
inline Nanoseconds delay(Reader &reader, const Value &object, const std::string &at) {
    const Value *v = object.find("delay");
    if (!v) {
        return Nanoseconds::zero();
    }
    const auto seconds = v->isBool() ? std::nullopt : v->doubleValue();
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > kMaxDelaySeconds) {
        reader.refuse(pointer(at, "delay"), "not a number of seconds from 0 to 86400");
        return Nanoseconds::zero();
    }
    return std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(*seconds));
}

// A key that is a decimal integer from 0 to `max`, without sign or leading zeros.
inline std::optional<int64_t> integerKey(std::string_view key, int64_t max) {
    if (key.empty() || key.size() > 18 || (key.size() > 1 && key[0] == '0')) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value <= max ? std::optional<int64_t>(value) : std::nullopt;
}

} // namespace platform::fixture
