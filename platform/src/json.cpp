/*
 * Translates between JSON text and typed values, using single-purpose objects such as {"$date":
 * ...} for what plain JSON can't express. Decoding has two stages: Builder turns parser events
 * into a document and Converter turns that document into a Value. Encoding runs Writer over a
 * value and then dumps its document. Each stage stops at the first failure and keeps a reason, and
 * the two decoding stages also keep the path to the bad spot, which becomes a JSON pointer. Writer
 * applies the same nesting limit as Builder.
 */
#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "civil_date.h"
#include "platform/regular_file.h"

namespace platform::json {
namespace {

using nlohmann::json;

// --- JSON pointers ---------------------------------------------------------------------------

std::string pointerOf(const std::vector<std::string> &path) {
    // An empty path gives an empty pointer, which means the whole document; the tokens "a/b" and
    // "0" give /a~1b/0.
    std::string out;
    for (const std::string &token : path) {
        out += '/' + pointerToken(token);
    }
    return out;
}

// --- Parsing to a document, with the depth bounded and duplicate keys refused -------------------

class Builder : public nlohmann::json_sax<json> {
public:
    json root;
    // Leads to the innermost open container during parsing. A failure leaves the token of the bad
    // value at the end, for the error pointer.
    std::vector<std::string> path;
    std::string failure;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t &) override { return put(json(v)); }
    bool string(string_t &v) override { return put(json(std::move(v))); }
    bool binary(binary_t &) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool key(string_t &k) override {
        // The document would silently keep just one of two equal keys, so the second is refused
        // while it can still be seen.
        if (fStack.back()->contains(k)) {
            path.push_back(k);
            return fail("duplicate key");
        }
        fKey = std::move(k);
        fHaveKey = true;
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) override {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto end = what.find("] "); what.rfind("[json.exception", 0) == 0 && end != std::string::npos) {
            what.erase(0, end + 2);
        }
        // A reason recorded earlier is more precise and is kept.
        if (failure.empty()) {
            failure = what + " (byte " + std::to_string(position) + ")";
            // Point at the value being read.
            if (fHaveKey) {
                // A key has been read but its value hasn't arrived, so the fault belongs to that
                // key.
                path.push_back(fKey);
            } else if (!fStack.empty() && fStack.back()->is_array()) {
                // The index of the element that was due next: a fault after the two elements of
                // [1,2, points at /2.
                path.push_back(std::to_string(fIndex.back()));
            }
        }
        return false;
    }

private:
    // Open containers, outermost first. The pointers stay valid because only the innermost
    // container grows; an outer array gets its next element after the inner one has been closed
    // and popped.
    std::vector<json *> fStack;
    std::vector<size_t> fIndex; // next index in each open array
    std::string fKey;
    bool fHaveKey = false;

    bool fail(std::string reason) {
        failure = std::move(reason);
        return false;
    }

    // Where the next value goes, with its path token pushed.
    json *slot(json value) {
        // The root has no path token, which is why put and close pop one only while a container is
        // still open.
        if (fStack.empty()) {
            root = std::move(value);
            return &root;
        }
        json *parent = fStack.back();
        if (parent->is_array()) {
            path.push_back(std::to_string(fIndex.back()++));
            parent->push_back(std::move(value));
            return &parent->back();
        }
        path.push_back(fKey);
        // The key now has its value, so a later syntax error must not be blamed on it.
        fHaveKey = false;
        return &((*parent)[fKey] = std::move(value));
    }

    bool put(json value) {
        slot(std::move(value));
        if (!fStack.empty()) {
            path.pop_back();
        }
        return true;
    }

    bool open(json container) {
        const bool isRoot = fStack.empty();
        json *where = slot(std::move(container));
        if (isRoot) {
            path.clear();
        }
        // The root container counts as level 1. On failure the path is left as it is, leading to
        // the container that went too deep.
        if (fStack.size() + 1 > kMaxDepth) {
            return fail("nesting deeper than " + std::to_string(kMaxDepth));
        }
        fStack.push_back(where);
        // Objects get an unused entry too, so that close can pop both stacks in step.
        fIndex.push_back(0);
        return true;
    }

    bool close() {
        fStack.pop_back();
        fIndex.pop_back();
        if (!fStack.empty()) {
            path.pop_back();
        }
        return true;
    }
};

// --- Dates --------------------------------------------------------------------------------------

using civil::daysFromCivil;
using civil::kEndSecond;
using civil::kFirstSecond;
using civil::kReferenceDateUnix;

// Reads exactly count decimal digits, with no sign or blank. A field running past the end fails
// before any character is read, and out is meaningful only on success.
bool digits(std::string_view s, size_t at, size_t count, int64_t &out) {
    if (at + count > s.size()) {
        return false;
    }
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Expects a full date, a time and a zone, as in 2001-01-01T00:00:00Z, which gives 0. The fraction
// is optional but the zone is not.
std::optional<Date> parseDate(std::string_view s) {
    int64_t year, month, day, hour, minute, second;
    // The first digits call checks its own bounds. The size test then covers the direct indexing
    // that follows: 20 characters is the shortest form, ending in a zone letter at index 19.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is checked before it indexes the table, and the bool adds the leap day as 1. A
    // second of 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    size_t at = 19;
    double fraction = 0;
    if (s[at] == '.') {
        size_t end = at + 1;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
            ++end;
        }
        if (end == at + 1) {
            return std::nullopt;
        }
        // The slice starts at the point, so ".25" is read as "0.25".
        std::string text = "0" + std::string(s.substr(at, end - at));
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), fraction);
        if (ec != std::errc() || ptr != text.data() + text.size()) {
            return std::nullopt;
        }
        at = end;
    }
    int64_t offset = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int64_t oh, om;
        // Each index is tested against the size before it is read, so a cut-off zone such as "+05"
        // is refused.
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        // +05:30 gives 19800 seconds, subtracted below to reach UTC.
        offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
        // A sign, two digits, a colon and two digits make six characters.
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size()) {
        return std::nullopt;
    }
    const int64_t unix = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    // Tested after the offset is applied, so a date close to either limit can be pushed out of
    // range by its zone.
    if (unix < kFirstSecond || unix >= kEndSecond) {
        return std::nullopt;
    }
    // Whole seconds and the fraction add exactly for any date a write produced.
    return Date{static_cast<double>(unix - kReferenceDateUnix) + fraction};
}

// Gives nothing for NaN, infinities and dates outside the supported range; otherwise the text is
// in UTC and parseDate can read it.
std::optional<std::string> formatDate(const Date &date) {
    const double t = date.secondsSinceReferenceDate;
    if (!std::isfinite(t) || t < static_cast<double>(kFirstSecond - kReferenceDateUnix) ||
        t >= static_cast<double>(kEndSecond - kReferenceDateUnix)) {
        return std::nullopt;
    }
    // Floor rather than truncation keeps the fraction positive before 2001: -0.25 splits into -1
    // and 0.75, written as 2000-12-31T23:59:59.75Z.
    const double whole = std::floor(t);
    const double fraction = t - whole; // exact
    const civil::Fields f = civil::fieldsFromUnix(static_cast<int64_t>(whole) + kReferenceDateUnix);
    char buf[160]; // room for any six 64-bit fields, so the compiler sees no truncation
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(f.year),
                  static_cast<long long>(f.month), static_cast<long long>(f.day), static_cast<long long>(f.hour),
                  static_cast<long long>(f.minute), static_cast<long long>(f.second));
    std::string out = buf;
    if (fraction != 0) {
        // The shortest digits that read back as this fraction.
        char frac[1200];
        // Fixed notation rules out an exponent, which parseDate wouldn't read.
        auto [ptr, ec] = std::to_chars(frac, frac + sizeof frac, fraction, std::chars_format::fixed);
        if (ec != std::errc()) {
            return std::nullopt;
        }
        out.append(frac + 1, ptr); // ".xxx"
    }
    return out + "Z";
}

// --- Decoding a document to a value ----------------------------------------------------------------

bool isTagKey(const std::string &key) { return key.size() >= 1 && key[0] == '$' && (key.size() == 1 || key[1] != '$'); }

class Converter {
public:
    // Tokens are popped only after success, so at a failure the path still leads to the bad value.
    std::vector<std::string> path;
    std::string failure;

    std::optional<Value> convert(const json &j) {
        switch (j.type()) {
        case json::value_t::null:
            return Value();
        case json::value_t::boolean:
            return Value(j.get<bool>());
        case json::value_t::number_integer:
            return Value(j.get<int64_t>());
        case json::value_t::number_unsigned: {
            const uint64_t u = j.get<uint64_t>();
            // The parser delivers non-negative integers as unsigned. 9223372036854775808 is
            // refused here instead of wrapping to a negative number.
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return fail("integer out of range");
            }
            return Value(static_cast<int64_t>(u));
        }
        case json::value_t::number_float: {
            const double d = j.get<double>();
            if (!std::isfinite(d)) {
                return fail("number out of range");
            }
            return Value(d);
        }
        case json::value_t::string:
            return Value(j.get<std::string>());
        case json::value_t::array: {
            Array array;
            array.reserve(j.size());
            for (size_t i = 0; i < j.size(); ++i) {
                path.push_back(std::to_string(i));
                auto element = convert(j[i]);
                if (!element) {
                    return std::nullopt;
                }
                path.pop_back();
                array.push_back(std::move(*element));
            }
            return Value(std::move(array));
        }
        case json::value_t::object:
            return convertObject(j);
        default:
            return fail("unsupported value");
        }
    }

private:
    std::nullopt_t fail(std::string reason) {
        failure = std::move(reason);
        return std::nullopt;
    }

    std::optional<Value> convertObject(const json &j) {
        // A single tag key turns the whole object into a tag, so {"a": 1, "$int": 2} is an error
        // and not an ordinary dictionary. A lone "$" counts as a tag key as well, while "$$"
        // starts an escaped ordinary key.
        for (const auto &[key, member] : j.items()) {
            if (isTagKey(key)) {
                return convertTag(j);
            }
        }
        Dictionary dictionary;
        for (const auto &[key, member] : j.items()) {
            path.push_back(key);
            auto value = convert(member);
            if (!value) {
                return std::nullopt;
            }
            path.pop_back();
            // "$$name" is stored as "$name". This can't collide with another member, because a
            // literal "$name" would have made the object a tag.
            dictionary.emplace(key.rfind("$$", 0) == 0 ? key.substr(1) : key, std::move(*value));
        }
        return Value(std::move(dictionary));
    }

    // Returns the fallback if no width is given. The caller pushes its own tag afterwards, so a
    // bad width is reported at "$width".
    std::optional<uint8_t> width(const json &j, uint8_t fallback, Value::Kind kind) {
        auto it = j.find("$width");
        if (it == j.end()) {
            return fallback;
        }
        path.push_back("$width");
        // The range is tested before the cast to eight bits; otherwise 260 would pass as 4.
        if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 8 ||
            !Value::isValidNumberWidth(kind, static_cast<uint8_t>(it->get<int64_t>()))) {
            return fail("bad width");
        }
        path.pop_back();
        return static_cast<uint8_t>(it->get<int64_t>());
    }

    std::optional<Value> convertTag(const json &j) {
        // Members come in sorted key order. If "$width" happens to be first and isn't alone, the
        // next key is taken as the tag.
        const std::string tag =
            j.begin().key() == "$width" && j.size() > 1 ? std::next(j.begin()).key() : j.begin().key();
        const bool number = tag == "$int" || tag == "$real";
        // A width may accompany only the two number tags; beside any other tag it makes the size
        // test fail.
        const size_t allowed = number && j.contains("$width") ? 2 : 1;
        if (j.size() != allowed || (tag != "$data" && tag != "$hex" && tag != "$date" && !number)) {
            // Points the error at the first key that isn't an acceptable "$width".
            for (const auto &[key, member] : j.items()) {
                if (key != "$width" || !number) {
                    path.push_back(key);
                    break;
                }
            }
            return fail("unknown tag");
        }
        const json &body = j.at(tag);
        if (tag == "$int") {
            auto w = width(j, 8, Value::Kind::Integer);
            if (!w) {
                return std::nullopt;
            }
            path.push_back(tag);
            if (!body.is_number_integer()) {
                return fail("bad integer");
            }
            const unsigned bits = *w * 8u;
            if (body.is_number_unsigned()) {
                const uint64_t u = body.get<uint64_t>();
                // Positive numbers may use the full unsigned range of a narrow width and negative
                // ones the signed range: at width 1 the limits are -128 and 255. Width 8 is
                // handled apart because its values must fit int64_t, and shifting by 64 bits is
                // undefined.
                const uint64_t max =
                    bits == 64 ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) : (uint64_t{1} << bits) - 1;
                if (u > max) {
                    return fail("integer out of range for its width");
                }
            } else {
                const int64_t v = body.get<int64_t>();
                if (bits < 64 && v < -(int64_t{1} << (bits - 1))) {
                    return fail("integer out of range for its width");
                }
            }
            path.pop_back();
            return Value(body.get<int64_t>()).withNumberWidth(*w);
        }
        if (tag == "$real") {
            auto w = width(j, 8, Value::Kind::Double);
            if (!w) {
                return std::nullopt;
            }
            path.push_back(tag);
            double d;
            // JSON has no literals for infinities and NaN, so they arrive as the strings tested
            // below.
            if (body.is_number()) {
                d = body.get<double>();
                // A double beyond the largest float has no usable four-byte form, so it is refused
                // before the narrowing cast.
                if (!std::isfinite(d) || (*w == 4 && std::fabs(d) > std::numeric_limits<float>::max())) {
                    return fail("real out of range for its width");
                }
            } else if (body == "inf") {
                d = std::numeric_limits<double>::infinity();
            } else if (body == "-inf") {
                d = -std::numeric_limits<double>::infinity();
            } else if (body == "nan") {
                d = std::numeric_limits<double>::quiet_NaN();
            } else {
                return fail("bad real");
            }
            path.pop_back();
            if (*w == 4) {
                // Rounds to what four bytes can hold, so 0.1 becomes about 0.100000001.
                d = static_cast<double>(static_cast<float>(d));
            }
            return Value(d).withNumberWidth(*w);
        }
        path.push_back(tag);
        if (!body.is_string()) {
            // Drops the dollar sign, giving "bad date" for "$date".
            return fail("bad " + tag.substr(1));
        }
        const std::string &text = body.get_ref<const std::string &>();
        std::optional<Value> out;
        if (tag == "$data") {
            if (auto bytes = base64Decode(text)) {
                out = Value(std::move(*bytes));
            } else {
                return fail("bad base64");
            }
        } else if (tag == "$hex") {
            auto bytes = hexDecode(text);
            if (!bytes) {
                return fail("bad hex");
            }
            out = Value(std::move(*bytes));
        } else {
            auto date = parseDate(text);
            if (!date) {
                return fail("bad date");
            }
            out = Value(*date);
        }
        path.pop_back();
        return out;
    }
};

// --- Encoding ------------------------------------------------------------------------------------

class Writer {
public:
    std::string failure;

    // The depth is the number of containers already around the value, 0 at the root.
    std::optional<json> write(const Value &value, size_t depth) {
        switch (value.kind()) {
        case Value::Kind::Null:
            return json(nullptr);
        case Value::Kind::Bool:
            return json(*value.boolValue());
        case Value::Kind::Integer:
            // Eight bytes is what decoding assumes without a "$width", so a plain number is
            // enough.
            if (value.numberWidth() == 8) {
                return json(*value.int64Value());
            }
            return tagged(depth, json{{"$int", *value.int64Value()}, {"$width", value.numberWidth()}});
        case Value::Kind::Double: {
            const double d = *value.doubleValue();
            json body = std::isnan(d) ? json("nan") : std::isinf(d) ? json(d > 0 ? "inf" : "-inf") : json(d);
            // Infinities and NaN need the tag even at full width, because their body is a string
            // that would otherwise decode as text.
            if (value.numberWidth() == 8 && std::isfinite(d)) {
                return body;
            }
            json tag{{"$real", body}};
            if (value.numberWidth() != 8) {
                tag["$width"] = value.numberWidth();
            }
            return tagged(depth, std::move(tag));
        }
        case Value::Kind::String:
            return json(*value.string());
        case Value::Kind::Data:
            return tagged(depth, json{{"$data", base64Encode(*value.data())}});
        case Value::Kind::Date: {
            auto text = formatDate(*value.date());
            // Finite dates can fail as well, when they lie outside the range formatDate supports.
            if (!text) {
                return fail("date outside the years 1 to 9999");
            }
            return tagged(depth, json{{"$date", *text}});
        }
        case Value::Kind::Array: {
            // The same count as in Builder, so nesting written here is not refused as too deep
            // when read back.
            if (depth + 1 > kMaxDepth) {
                return fail("nesting deeper than " + std::to_string(kMaxDepth));
            }
            json out = json::array();
            for (const Value &element : *value.array()) {
                auto j = write(element, depth + 1);
                if (!j) {
                    return std::nullopt;
                }
                out.push_back(std::move(*j));
            }
            return out;
        }
        case Value::Kind::Dictionary: {
            if (depth + 1 > kMaxDepth) {
                return fail("nesting deeper than " + std::to_string(kMaxDepth));
            }
            json out = json::object();
            for (const auto &[key, member] : *value.dictionary()) {
                auto j = write(member, depth + 1);
                if (!j) {
                    return std::nullopt;
                }
                // Doubles a leading dollar sign, so "$name" is written as "$$name" and isn't
                // mistaken for a tag; convertObject undoes it.
                out[key.empty() || key[0] != '$' ? key : "$" + key] = std::move(*j);
            }
            return out;
        }
        case Value::Kind::Error:
            return fail("an error value has no JSON form");
        }
        return fail("unknown kind");
    }

private:
    std::nullopt_t fail(std::string reason) {
        failure = std::move(reason);
        return std::nullopt;
    }

    std::optional<json> tagged(size_t depth, json tag) {
        // A tag is itself an object in the text and uses up one level, even though the value it
        // stands for is a scalar.
        if (depth + 1 > kMaxDepth) {
            return fail("nesting deeper than " + std::to_string(kMaxDepth));
        }
        return tag;
    }
};

// The position of a character is its six-bit value; base64Digit is the inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    // Covers '=' too, so padding in a wrong place is refused like any foreign character.
    return -1;
}

} // namespace

// Escapes one character at a time, so the tilde of a fresh "~1" isn't escaped again: "a/b~c" gives
// "a~1b~0c".
std::string pointerToken(std::string_view token) {
    std::string out;
    for (char c : token) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// Joins the parts that are present with ": ", leaving no stray separator for an empty file or
// pointer.
std::string Error::message() const {
    std::string out;
    for (const std::string *part : {&file, &pointer, &reason}) {
        if (!part->empty()) {
            out += (out.empty() ? "" : ": ") + *part;
        }
    }
    return out;
}

std::optional<Value> decode(std::string_view text, Error *error) {
    Builder builder;
    // The last two arguments require the whole input to be consumed and refuse comments, so text
    // after the document is an error.
    const bool parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    if (!parsed) {
        if (error) {
            error->pointer = pointerOf(builder.path);
            error->reason = builder.failure.empty() ? "not JSON" : builder.failure;
        }
        return std::nullopt;
    }
    Converter converter;
    auto value = converter.convert(builder.root);
    // Only pointer and reason are filled in, since the text has no known file here; readFile adds
    // the path. On success the error is left untouched.
    if (!value && error) {
        error->pointer = pointerOf(converter.path);
        error->reason = converter.failure;
    }
    return value;
}

// Keeps a missing file apart from an invalid one, so a caller can treat absence as normal. The
// error's file is set in every outcome, so test the status and not the error.
FileContents readFile(const std::string &path) {
    FileContents out;
    out.error.file = path;
    RegularFileRead file = readRegularFile(path, kMaxFileSize);
    switch (file.status) {
    case RegularFileRead::Status::Missing:
        out.status = FileStatus::Missing;
        return out;
    case RegularFileRead::Status::Unreadable:
    case RegularFileRead::Status::TooLarge:
        out.status = FileStatus::Invalid;
        out.error.reason = file.error;
        return out;
    case RegularFileRead::Status::Ok:
        break;
    }
    Error error;
    auto value = decode(file.bytes, &error);
    if (!value) {
        error.file = path;
        out.status = FileStatus::Invalid;
        out.error = std::move(error);
        return out;
    }
    out.status = FileStatus::Ok;
    out.value = std::move(value);
    return out;
}

// On failure the result is empty and error, if given, holds the reason without a path to the
// value.
std::optional<std::string> encode(const Value &value, std::string *error) {
    Writer writer;
    auto j = writer.write(value, 0);
    if (!j) {
        if (error) {
            *error = writer.failure;
        }
        return std::nullopt;
    }
    // Strings enter the document unchecked; the dump is where bytes that aren't UTF-8 come to
    // light, as an exception.
    try {
        return j->dump();
    } catch (const json::exception &) {
        if (error) {
            *error = "a string is not UTF-8";
        }
        return std::nullopt;
    }
}

// Narrower than encode: bytes, dates, infinities and NaN give false although encode has tags for
// them. One such element makes its whole container false.
bool isJSONRepresentable(const Value &value) {
    switch (value.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Integer:
        return true;
    case Value::Kind::String:
        try {
            (void)json(*value.string()).dump();
            return true;
        } catch (const json::exception &) {
            return false;
        }
    case Value::Kind::Double:
        return std::isfinite(*value.doubleValue());
    case Value::Kind::Array:
        for (const Value &element : *value.array()) {
            if (!isJSONRepresentable(element)) {
                return false;
            }
        }
        return true;
    case Value::Kind::Dictionary:
        for (const auto &[key, member] : *value.dictionary()) {
            // Wrapping the key in a Value sends it through the same string test.
            if (!isJSONRepresentable(Value(key)) || !isJSONRepresentable(member)) {
                return false;
            }
        }
        return true;
    default:
        return false;
    }
}

std::string base64Encode(std::span<const uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into 24 bits and cuts them into four six-bit indexes: "Man" gives
        // "TWFu". The topmost index needs no mask because nothing lies above it.
        const uint32_t n = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += kAlphabet[n >> 18];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    if (const size_t rest = bytes.size() - i; rest > 0) {
        // Missing bytes count as zero and their characters become padding: "M" gives "TQ==" and
        // "Ma" gives "TWE=".
        const uint32_t n = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
        out += kAlphabet[n >> 18];
        out += kAlphabet[n >> 12 & 63];
        out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Accepts neither blanks nor missing padding. Empty text gives empty data, which is a success.
std::optional<Data> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Data out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts only at the end of the last group. An '=' anywhere else goes to
        // base64Digit and is refused.
        const size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        int d[4];
        for (size_t k = 0; k < 4; ++k) {
            d[k] = k >= 4 - padding ? 0 : base64Digit(text[i + k]);
            if (d[k] < 0) {
                return std::nullopt;
            }
        }
        const uint32_t n = uint32_t(d[0]) << 18 | uint32_t(d[1]) << 12 | uint32_t(d[2]) << 6 | uint32_t(d[3]);
        // Bits that the padding drops must be zero, so that each text reads one way only.
        if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) {
            // "TQ==" passes but "TR==" doesn't: R stands for 17, and the low four bits of it would
            // be lost although one is set.
            return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (padding < 2) {
            out.push_back(static_cast<uint8_t>(n >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<uint8_t>(n));
        }
    }
    return out;
}

// Digits of either case are read in pairs, with spaces allowed between bytes but not inside one:
// "4d 61" passes and "4 d" fails.
std::optional<Data> hexDecode(std::string_view text) {
    Data bytes;
    // Holds the first digit of a pair, or -1 while none is waiting.
    int high = -1;
    for (char c : text) {
        int v;
        if (c == ' ') {
            if (high >= 0) {
                return std::nullopt;
            }
            continue;
        } else if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // An odd number of digits leaves half a byte over, which is an error.
    if (high >= 0) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace platform::json
