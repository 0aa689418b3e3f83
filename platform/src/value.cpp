/*
 * Implements the conversions, lookups and text forms of the variant value type and of the error it
 * can carry. Accessors switch on the stored kind and give nullopt or null when the kind does not
 * fit, so callers can ask without checking first. Numbers carry a byte width beside the value,
 * which is a label only and does not limit the arithmetic. Descriptions recurse through containers
 * and errors.
 */
#include "platform/value.h"

#include <cstdio>
#include <cstring>

namespace platform {

// A missing userInfo equals an empty one, and two present ones are compared by content, not by
// pointer.
bool ErrorValue::operator==(const ErrorValue &other) const {
    static const auto *emptyDictionary = new Dictionary; // never destroyed
    const Dictionary &empty = *emptyDictionary;
    return domain == other.domain && code == other.code &&
           (userInfo ? *userInfo : empty) == (other.userInfo ? *other.userInfo : empty);
}

std::optional<std::string> ErrorValue::localizedDescription() const {
    if (!userInfo) {
        return std::nullopt;
    }
    auto it = userInfo->find(kLocalizedDescriptionKey);
    // A description that is not a string is treated as absent.
    if (it == userInfo->end() || !it->second.isString()) {
        return std::nullopt;
    }
    return *it->second.string();
}

std::string ErrorValue::description() const {
    std::string out = "Error Domain=" + domain + " Code=" + std::to_string(code);
    if (auto text = localizedDescription()) {
        out += " \"" + *text + "\"";
    }
    // The whole dictionary is printed, so a localized description shows up twice: once in quotes
    // and once inside UserInfo.
    if (userInfo && !userInfo->empty()) {
        out += " UserInfo=" + Value(*userInfo).description();
    }
    return out;
}

// Booleans report 1, and kinds that are not numbers report 0.
uint8_t Value::numberWidth() const {
    switch (kind()) {
    case Kind::Bool:
        return 1;
    case Kind::Integer:
        return std::get<Integer>(fStorage).width;
    case Kind::Double:
        return std::get<Real>(fStorage).width;
    default:
        return 0;
    }
}

bool Value::isValidNumberWidth(Kind kind, uint8_t width) {
    switch (kind) {
    case Kind::Integer:
        return width == 1 || width == 2 || width == 4 || width == 8;
    case Kind::Double:
        return width == 4 || width == 8;
    default:
        return false;
    }
}

// Changes only the label: 300 given width 1 still holds 300. A width that does not suit the kind
// leaves the copy as it was, and this includes booleans.
Value Value::withNumberWidth(uint8_t width) const {
    Value copy = *this;
    if (isValidNumberWidth(kind(), width)) {
        if (auto *integer = std::get_if<Integer>(&copy.fStorage)) {
            integer->width = width;
        } else {
            // The width check has let only Integer and Double through, so this is a Real and
            // std::get cannot throw.
            std::get<Real>(copy.fStorage).width = width;
        }
    }
    return copy;
}

std::optional<bool> Value::boolValue() const {
    switch (kind()) {
    case Kind::Bool:
        return std::get<bool>(fStorage);
    case Kind::Integer:
        return std::get<Integer>(fStorage).value != 0;
    case Kind::Double:
        // NaN compares unequal to zero and so counts as true.
        return std::get<Real>(fStorage).value != 0.0;
    default:
        return std::nullopt;
    }
}

std::optional<int64_t> Value::int64Value() const {
    switch (kind()) {
    case Kind::Bool:
        return std::get<bool>(fStorage) ? 1 : 0;
    case Kind::Integer:
        return std::get<Integer>(fStorage).value;
    case Kind::Double: {
        double d = std::get<Real>(fStorage).value;
        // Written as a negation so that NaN lands here too and gives INT64_MIN. The upper bound is
        // exclusive because 2^63 itself does not fit: 1e19 becomes INT64_MAX, while 2.9 passes and
        // is cut to 2.
        if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
            return d > 0 ? INT64_MAX : INT64_MIN; // saturate instead of undefined behaviour
        }
        return static_cast<int64_t>(d);
    }
    default:
        return std::nullopt;
    }
}

std::optional<int32_t> Value::int32Value() const {
    auto v = int64Value();
    if (!v) {
        return std::nullopt;
    }
    // Keeps the low 32 bits and does not saturate: 4294967297 becomes 1 and 2147483648 becomes
    // -2147483648. A double of 1e19 saturates to INT64_MAX first and so ends as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*v)));
}

std::optional<double> Value::doubleValue() const {
    switch (kind()) {
    case Kind::Bool:
        return std::get<bool>(fStorage) ? 1.0 : 0.0;
    case Kind::Integer:
        // Integers beyond 2^53 in size may be rounded.
        return static_cast<double>(std::get<Integer>(fStorage).value);
    case Kind::Double:
        return std::get<Real>(fStorage).value;
    default:
        return std::nullopt;
    }
}

// Null means either that this is not a dictionary or that the key is missing. The pointer leads
// into this value's own storage, so it must not outlive the value.
const Value *Value::find(const std::string &key) const {
    const Dictionary *d = dictionary();
    if (!d) {
        return nullptr;
    }
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

const char *Value::className() const {
    // The names are picked by the variant's index, so their order has to follow the order of its
    // alternatives.
    static const char *const names[] = {"null", "bool", "integer", "double",     "string",
                                        "data", "date", "array",   "dictionary", "error"};
    return names[fStorage.index()];
}

bool Value::isOfClass(const char *name) const { return std::strcmp(className(), name) == 0; }

std::string Value::description() const {
    switch (kind()) {
    case Kind::Null:
        return "<null>";
    case Kind::Bool:
        return std::get<bool>(fStorage) ? "1" : "0";
    case Kind::Integer:
        return std::to_string(std::get<Integer>(fStorage).value);
    case Kind::Double: {
        char buf[40];
        // Seventeen significant digits are enough to read the same double back, at the price of
        // forms such as 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", std::get<Real>(fStorage).value);
        return buf;
    }
    case Kind::String:
        return std::get<std::string>(fStorage);
    case Kind::Data: {
        const Data &d = std::get<Data>(fStorage);
        std::string out = "<";
        char hex[3];
        for (size_t i = 0; i < d.size(); ++i) {
            // Groups the bytes by four: 01 02 03 04 05 prints as <01020304 05>.
            if (i && i % 4 == 0) {
                out += ' ';
            }
            std::snprintf(hex, sizeof hex, "%02x", d[i]);
            out += hex;
        }
        return out + ">";
    }
    case Kind::Date: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "<date %.3f>", std::get<Date>(fStorage).secondsSinceReferenceDate);
        return buf;
    }
    case Kind::Array: {
        std::string out = "(";
        const Array &a = std::get<Array>(fStorage);
        for (size_t i = 0; i < a.size(); ++i) {
            out += (i ? ", " : "") + a[i].description();
        }
        return out + ")";
    }
    case Kind::Dictionary: {
        std::string out = "{";
        bool first = true;
        for (const auto &[k, v] : std::get<Dictionary>(fStorage)) {
            out += (first ? "" : "; ") + k + " = " + v.description();
            first = false;
        }
        return out + "}";
    }
    case Kind::Error: {
        return std::get<ErrorValue>(fStorage).description();
    }
    }
    return {};
}

} // namespace platform
