// The platform's object value: null, bool, integer, double, string, data, date, array,
// dictionary or error. "Absent" is std::optional<Value> without a value, distinct from null.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<uint8_t>;

// A point in wall-clock time, as seconds since 1 January 2001 00:00:00 UTC.
struct Date {
    double secondsSinceReferenceDate = 0;
    bool operator==(const Date &) const = default;

    // The platform clock's wall time.
    static Date now();
    // "2001-01-01 00:00:00.000 +0000"; "<date NaN>"-style text when it is beyond the calendar.
    std::string description() const;
};

// The platform's standard user-info keys of an error.
inline constexpr const char *kLocalizedDescriptionKey = "LocalizedDescription";
inline constexpr const char *kLocalizedFailureReasonKey = "LocalizedFailureReason";
inline constexpr const char *kLocalizedRecoverySuggestionKey = "LocalizedRecoverySuggestion";

struct ErrorValue {
    std::string domain;
    int64_t code = 0;
    std::shared_ptr<const Dictionary> userInfo; // shared so that the variant stays small
    bool operator==(const ErrorValue &other) const;

    // The text under kLocalizedDescriptionKey; nothing when it is absent or not a string.
    std::optional<std::string> localizedDescription() const;
    // Error Domain=<domain> Code=<code> "<localized description>" UserInfo={...}; the quoted
    // part and the user info only when present.
    std::string description() const;
};

struct Null {
    bool operator==(const Null &) const = default;
};

namespace detail {
// A number with the byte width the platform stores it in; equality ignores the width.
template <class T> struct Number {
    T value;
    uint8_t width = 8;
    bool operator==(const Number &other) const { return value == other.value; }
};
} // namespace detail

class Value {
public:
    enum class Kind { Null, Bool, Integer, Double, String, Data, Date, Array, Dictionary, Error };

    Value() : fStorage(Null{}) {}
    Value(Null) : fStorage(Null{}) {}
    Value(bool b) : fStorage(b) {}
    Value(int v) : fStorage(Integer{v}) {}
    Value(unsigned v) : fStorage(Integer{v}) {}
    Value(long v) : fStorage(Integer{v}) {}
    Value(long long v) : fStorage(Integer{v}) {}
    Value(unsigned long v) : fStorage(Integer{static_cast<int64_t>(v)}) {}
    Value(unsigned long long v) : fStorage(Integer{static_cast<int64_t>(v)}) {}
    Value(double v) : fStorage(Real{v}) {}
    Value(const char *s) : fStorage(std::string(s)) {}
    Value(std::string s) : fStorage(std::move(s)) {}
    Value(Data d) : fStorage(std::move(d)) {}
    Value(Date d) : fStorage(d) {}
    Value(Array a) : fStorage(std::move(a)) {}
    Value(Dictionary d) : fStorage(std::move(d)) {}
    Value(ErrorValue e) : fStorage(std::move(e)) {}

    Kind kind() const { return static_cast<Kind>(fStorage.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isString() const { return kind() == Kind::String; }
    bool isData() const { return kind() == Kind::Data; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    bool isError() const { return kind() == Kind::Error; }
    // Integers, doubles and booleans are all numbers, as on the platform.
    bool isNumber() const { return kind() == Kind::Bool || kind() == Kind::Integer || kind() == Kind::Double; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isDouble() const { return kind() == Kind::Double; }

    // The byte width the platform stores a number in: 1, 2, 4 or 8 for an integer, 4 or 8 for a
    // double (8 unless set), 1 for a boolean, 0 for any other kind. Copies keep it; equality
    // ignores it.
    uint8_t numberWidth() const;
    static bool isValidNumberWidth(Kind kind, uint8_t width);
    // A copy with another width; a width the kind cannot have leaves the copy as it was.
    Value withNumberWidth(uint8_t width) const;

    // Readings of a number; no value when this is not a number.
    std::optional<bool> boolValue() const;
    std::optional<int32_t> int32Value() const; // truncates like a C cast
    std::optional<int64_t> int64Value() const;
    std::optional<double> doubleValue() const;

    // Pointers into the value, null when it is of another kind.
    const std::string *string() const { return std::get_if<std::string>(&fStorage); }
    const Data *data() const { return std::get_if<Data>(&fStorage); }
    const Date *date() const { return std::get_if<Date>(&fStorage); }
    const Array *array() const { return std::get_if<Array>(&fStorage); }
    const Dictionary *dictionary() const { return std::get_if<Dictionary>(&fStorage); }
    Dictionary *dictionary() { return std::get_if<Dictionary>(&fStorage); }
    Array *array() { return std::get_if<Array>(&fStorage); }
    const ErrorValue *error() const { return std::get_if<ErrorValue>(&fStorage); }

    // Member of a dictionary; absent when this is no dictionary or has no such key.
    const Value *find(const std::string &key) const;

    // The platform class name of the value ("NSString"-style names are not used here):
    // "null", "bool", "integer", "double", "string", "data", "date", "array", "dictionary", "error".
    const char *className() const;
    bool isOfClass(const char *name) const;

    // A readable rendering, used for "%@".
    std::string description() const;

    bool operator==(const Value &other) const { return fStorage == other.fStorage; }

private:
    using Integer = detail::Number<int64_t>;
    using Real = detail::Number<double>;
    std::variant<Null, bool, Integer, Real, std::string, Data, Date, Array, Dictionary, ErrorValue> fStorage;
};

} // namespace platform
