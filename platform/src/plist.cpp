/*
 * Reads and writes property lists as XML or as the binary form, in memory and on disk. Decoding
 * picks the form from the leading bytes; XML is parsed into a tree and turned into values
 * recursively, and encoding checks the text before it builds such a tree. File reads turn each
 * outcome into a status, and writes consult that status so that an existing file which does not
 * decode is moved aside before it is replaced. Failures travel as empty optionals or false, with
 * the reason in an optional error string.
 */
#include "platform/plist.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "civil_date.h"
#include "platform/atomic_file.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/regular_file.h"
#include "plist_binary.h"

namespace platform::plist {
namespace {

constexpr double kReferenceDateUnixSeconds = 978307200.0; // 2001-01-01T00:00:00Z

// The constant false lets a bool function report and fail in one return statement. A null error
// pointer drops the text.
bool setError(std::string *error, std::string text) {
    if (error) {
        *error = std::move(text);
    }
    return false;
}

// Text of nothing but whitespace gives an empty view, which the number parsers then refuse.
std::string_view trim(std::string_view s) {
    const char *ws = " \t\r\n";
    size_t begin = s.find_first_not_of(ws);
    if (begin == std::string_view::npos) {
        return {};
    }
    size_t end = s.find_last_not_of(ws);
    return s.substr(begin, end - begin + 1);
}

// ---- base64 ----

std::string base64Encode(const Data &data) { return json::base64Encode(data); }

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
    return -1;
}

// Each digit adds six bits, and a byte leaves as soon as eight are waiting. For "TWE=" the digits
// 19 and 22 make 1238 with 12 bits; shifting by 4 gives 77, "M". Digit 4 then leaves 10 bits,
// which give 97, "a", and 2 spare bits.
std::optional<Data> base64Decode(std::string_view text) {
    Data out;
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        int d = base64Digit(c);
        if (d < 0 || padding > 0) {
            return std::nullopt; // a stray character, or data after the padding
        }
        // Old bits fall off the top of the unsigned accumulator; at most 12 are still needed at
        // this point.
        acc = (acc << 6) | uint32_t(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t((acc >> bits) & 0xff));
        }
    }
    // Six bits left over mean a lone final digit, which cannot make a byte. Two or four spare bits
    // are the normal tail of a shortened group, and padding may be left out.
    if (padding > 2 || bits >= 6) {
        return std::nullopt;
    }
    return out;
}

// ---- dates (proleptic Gregorian calendar, UTC) ----

bool digits(std::string_view s, size_t pos, size_t count, unsigned &out) {
    // The range is checked here, so parseDate can ask for the year before it has tested the length
    // of the text.
    if (pos + count > s.size()) {
        return false;
    }
    out = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        out = out * 10 + unsigned(s[i] - '0');
    }
    return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z"
std::optional<Date> parseDate(std::string_view s) {
    unsigned year, month, day, hour, minute, second;
    // The length test stands before the first direct index, and short-circuiting keeps the later
    // ones in range. Twenty characters is the shortest form, the one without a fraction.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
        s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    double fraction = 0;
    size_t pos = 19;
    // Position 19 exists because the text has at least 20 characters.
    if (s[pos] == '.') {
        double scale = 0.1;
        ++pos;
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            fraction += scale * (s[pos] - '0');
            scale /= 10;
            ++pos;
        }
        if (pos == start) {
            return std::nullopt;
        }
    }
    // The Z must be the last character. The length is compared first, so a fraction that runs to
    // the end of the text is refused without reading past it.
    if (pos + 1 != s.size() || s[pos] != 'Z') {
        return std::nullopt;
    }
    int64_t days = civil::daysFromCivil(year, month, day);
    double unixSeconds = double(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second + fraction;
    // Date counts from 2001, so 2001-01-01T00:00:00Z, which is 11323 days or 978307200 Unix
    // seconds, becomes 0.
    return Date{unixSeconds - kReferenceDateUnixSeconds};
}

std::optional<std::string> formatDate(const Date &date) {
    double unixSeconds = date.secondsSinceReferenceDate + kReferenceDateUnixSeconds;
    // Years 1 to 9999 keep the four-digit year of the form.
    if (!(unixSeconds >= -62135596800.0 && unixSeconds < 253402300800.0)) {
        return std::nullopt;
    }
    // Rounding down, not toward zero, keeps the fraction at or above 0 for times before 1970.
    double whole = std::floor(unixSeconds);
    double fraction = unixSeconds - whole;
    int64_t secs = static_cast<int64_t>(whole);
    // Integer division truncates toward zero, so negative seconds are shifted first to round down.
    // For -1 this gives day -1 and remainder 86399, which is 23:59:59 on the day before the epoch.
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t rem = secs - days * 86400;
    int64_t y, m, d;
    civil::civilFromDays(days, y, m, d);
    char buf[160]; // room for any six 64-bit fields, so the compiler sees no truncation
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
    std::string out = buf;
    if (fraction > 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, "%.6f", fraction);
        std::string f = frac + 1; // drop the leading "0"
        if (f == ".000000" || f.size() > 7) {
            // Rounded to nothing or up to a whole second: keep whole seconds.
        } else {
            // At least one digit is not zero here, so the loop stops before the point: ".250000"
            // becomes ".25".
            while (f.back() == '0') {
                f.pop_back();
            }
            out += f;
        }
    }
    return out + "Z";
}

// ---- numbers ----

std::optional<int64_t> parseInteger(std::string_view s) {
    s = trim(s);
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up, so "12a" fails, and so does a number outside the 64-bit
    // signed range.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return v;
}

std::optional<double> parseReal(std::string_view s) {
    // strtod needs a terminated string, which a view does not promise. It also takes the "nan" and
    // "infinity" spellings that formatReal writes.
    std::string text(trim(s));
    if (text.empty()) {
        return std::nullopt;
    }
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return v; // out-of-range values saturate to infinity or zero as strtod gives them
}

std::string formatReal(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "+infinity" : "-infinity";
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    if (std::strtod(buf, nullptr) != v) {
        std::snprintf(buf, sizeof buf, "%.17g", v);
    }
    return buf;
}

// ---- XML ----

// The text of an element: its character data, or nothing when it has child elements.
std::optional<std::string> textOf(const pugi::xml_node &node) {
    std::string text;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
            // Text may come in several pieces, split by CDATA sections or comments, and they are
            // joined in document order.
            text += child.value();
            break;
        case pugi::node_element:
            return std::nullopt;
        default:
            break; // comments, processing instructions
        }
    }
    return text;
}

// Turns one element into a value, calling itself for the children of arrays and dictionaries. The
// first failure writes the error and unwinds with empty results, so no partial container is
// returned.
class XmlReader {
public:
    explicit XmlReader(std::string *error) : fError(error) {}

    std::optional<Value> read(const pugi::xml_node &node, size_t depth) {
        // The root value has depth 1 here, in appendXml and in textProblem. The limit bounds the
        // recursion, and with it the stack used on deeply nested input.
        if (depth > kMaxDepth) {
            return failed("nesting deeper than " + std::to_string(kMaxDepth));
        }
        std::string_view name = node.name();
        if (name == "dict") {
            return readDictionary(node, depth);
        }
        if (name == "array") {
            Array array;
            for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
                if (child.type() != pugi::node_element) {
                    continue;
                }
                auto v = read(child, depth + 1);
                if (!v) {
                    return std::nullopt;
                }
                array.push_back(std::move(*v));
            }
            return Value(std::move(array));
        }
        if (name == "true" || name == "false") {
            if (node.find_child([](const pugi::xml_node &c) { return c.type() == pugi::node_element; })) {
                return failed("<" + std::string(name) + "> with content");
            }
            return Value(name == "true");
        }
        // Every element handled from here on is a scalar, so child elements are refused once for
        // all of them, before the name is looked at further.
        auto text = textOf(node);
        if (!text) {
            return failed("<" + std::string(name) + "> holds elements");
        }
        if (name == "string") {
            // String text is kept exactly, including outer whitespace, while the number and date
            // branches trim theirs.
            return Value(std::move(*text));
        }
        if (name == "integer") {
            if (auto v = parseInteger(*text)) {
                return Value(*v);
            }
            return failed("bad integer \"" + *text + "\"");
        }
        if (name == "real") {
            if (auto v = parseReal(*text)) {
                return Value(*v);
            }
            return failed("bad real \"" + *text + "\"");
        }
        if (name == "date") {
            if (auto v = parseDate(trim(*text))) {
                return Value(*v);
            }
            return failed("bad date \"" + *text + "\"");
        }
        if (name == "data") {
            if (auto v = base64Decode(*text)) {
                return Value(std::move(*v));
            }
            return failed("bad base64 data");
        }
        return failed("unknown element <" + std::string(name) + ">");
    }

private:
    // Children must alternate between a key and its value. The optional key is the whole state:
    // empty means a key comes next, set means a value does.
    std::optional<Value> readDictionary(const pugi::xml_node &node, size_t depth) {
        Dictionary dict;
        std::optional<std::string> key;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            if (!key) {
                if (std::string_view(child.name()) != "key") {
                    return failed("<dict> value without a key");
                }
                key = textOf(child);
                if (!key) {
                    return failed("<key> holds elements");
                }
                continue;
            }
            auto v = read(child, depth + 1);
            if (!v) {
                return std::nullopt;
            }
            // A repeated key replaces the earlier value, so the last one wins. The binary reader
            // refuses such a dictionary instead.
            dict.insert_or_assign(std::move(*key), std::move(*v));
            // Moving the string out leaves the optional set, so without this reset the next key
            // would be read as a value.
            key.reset();
        }
        // A key still held at the end of the element had no value after it.
        if (key) {
            return failed("<key> \"" + *key + "\" without a value");
        }
        return Value(std::move(dict));
    }

    std::optional<Value> failed(std::string text) {
        setError(fError, std::move(text));
        return std::nullopt;
    }

    std::string *fError;
};

std::optional<Value> decodeXml(std::string_view bytes, std::string *error) {
    pugi::xml_document doc;
    // Whitespace-only text is kept, or a string holding a single space would read as empty. The
    // element loops skip the indentation nodes this leaves between elements.
    pugi::xml_parse_result parsed =
        doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
    if (!parsed) {
        setError(error,
                 std::string("malformed XML: ") + parsed.description() + " at offset " + std::to_string(parsed.offset));
        return std::nullopt;
    }
    pugi::xml_node root = doc.document_element();
    // A document without a root element gives a null node with an empty name, so it fails this
    // test too.
    if (std::string_view(root.name()) != "plist") {
        setError(error, "no <plist> element");
        return std::nullopt;
    }
    pugi::xml_node value;
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        // The node handle is false until the first element is stored, so a second element is
        // caught here.
        if (value) {
            setError(error, "<plist> holds more than one value");
            return std::nullopt;
        }
        value = child;
    }
    if (!value) {
        setError(error, "empty <plist>");
        return std::nullopt;
    }
    return XmlReader(error).read(value, 1);
}

// Appends the value under the parent and recurses into containers. On failure the tree is left
// half built, and encodeXml discards it. The text must already have passed textProblem.
bool appendXml(pugi::xml_node parent, const Value &value, size_t depth, std::string *error) {
    if (depth > kMaxDepth) {
        return setError(error, "nesting deeper than " + std::to_string(kMaxDepth));
    }
    auto element = [&](const char *name) { return parent.append_child(name); };
    switch (value.kind()) {
    case Value::Kind::Null:
        return setError(error, "a property list cannot hold null");
    case Value::Kind::Error:
        return setError(error, "a property list cannot hold an error");
    case Value::Kind::Bool:
        element(*value.boolValue() ? "true" : "false");
        return true;
    case Value::Kind::Integer:
        element("integer").text().set(std::to_string(*value.int64Value()).c_str());
        return true;
    case Value::Kind::Double:
        element("real").text().set(formatReal(*value.doubleValue()).c_str());
        return true;
    case Value::Kind::String:
        element("string").append_child(pugi::node_pcdata).set_value(value.string()->c_str());
        return true;
    case Value::Kind::Data:
        element("data").text().set(base64Encode(*value.data()).c_str());
        return true;
    case Value::Kind::Date: {
        // Formatted before the element is created, because a date outside years 1 to 9999 has no
        // text form.
        auto text = formatDate(*value.date());
        if (!text) {
            return setError(error, "date out of range");
        }
        element("date").text().set(text->c_str());
        return true;
    }
    case Value::Kind::Array: {
        pugi::xml_node array = element("array");
        for (const Value &item : *value.array()) {
            if (!appendXml(array, item, depth + 1, error)) {
                return false;
            }
        }
        return true;
    }
    case Value::Kind::Dictionary: {
        pugi::xml_node dict = element("dict");
        for (const auto &[key, item] : *value.dictionary()) {
            // Key and value are written as neighbouring siblings, the alternation that
            // readDictionary expects.
            dict.append_child("key").append_child(pugi::node_pcdata).set_value(key.c_str());
            if (!appendXml(dict, item, depth + 1, error)) {
                return false;
            }
        }
        return true;
    }
    }
    return false;
}

// Why XML 1.0 text cannot carry the string, or nothing when it can: it must be valid UTF-8 and
// hold only the characters XML allows (no NUL or other C0 control but tab, line feed and carriage
// return, no U+FFFE or U+FFFF).
std::optional<std::string> xmlTextProblem(std::string_view text) {
    // Offsets count bytes from the start of the string. A bad continuation byte is reported at its
    // own position, while other faults are reported at the lead byte.
    auto invalid = [&](size_t at) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "a string is not valid UTF-8 (byte 0x%02X at offset %zu)",
                      static_cast<unsigned>(static_cast<unsigned char>(text[at])), at);
        return std::string(buf);
    };
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        // The minimum is the smallest code point that needs this length. Bytes C0 80 decode to 0,
        // below 0x80, and are refused as overlong.
        uint32_t cp = 0, minimum = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
            minimum = 0x10000;
        } else {
            return invalid(i);
        }
        // A sequence cut off by the end of the string is refused before its missing bytes are
        // read.
        if (i + length > text.size()) {
            return invalid(i);
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return invalid(i + k);
            }
            // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 41 =
            // 233, U+00E9.
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (cp < minimum || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return invalid(i);
        }
        // NUL gets its own message ahead of the general control-character test, which would also
        // match it.
        if (cp == 0) {
            return std::string("a string holds a NUL character");
        }
        if ((cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) || cp == 0xFFFE || cp == 0xFFFF) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "a string holds U+%04X, which XML 1.0 cannot carry", cp);
            return std::string(buf);
        }
        i += length;
    }
    return std::nullopt;
}

// Searches depth first and returns the first problem found. Dictionary keys are checked as well as
// values, since both end up as XML text.
std::optional<std::string> textProblem(const Value &value, size_t depth) {
    if (depth > kMaxDepth) {
        return std::nullopt; // reported by appendXml
    }
    if (const std::string *s = value.string()) {
        return xmlTextProblem(*s);
    }
    if (const Array *a = value.array()) {
        for (const Value &v : *a) {
            if (auto problem = textProblem(v, depth + 1)) {
                return problem;
            }
        }
    }
    if (const Dictionary *d = value.dictionary()) {
        for (const auto &[k, v] : *d) {
            if (auto problem = xmlTextProblem(k)) {
                return problem;
            }
            if (auto problem = textProblem(v, depth + 1)) {
                return problem;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> encodeXml(const Value &value, std::string *error) {
    // The tree would cut a string at a NUL and write other controls as references no XML 1.0
    // reader takes, and it passes invalid UTF-8 through raw.
    if (auto problem = textProblem(value, 1)) {
        setError(error, std::move(*problem));
        return std::nullopt;
    }
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("plist");
    root.append_attribute("version") = "1.0";
    // appendXml has already stored the reason by the time it returns false.
    if (!appendXml(root, value, 1, error)) {
        return std::nullopt;
    }
    std::ostringstream out;
    doc.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
    // The writer emits text's carriage returns raw, and a reader folds raw ones into line feeds;
    // the writer's own line ends are line feeds, so every raw one here is text.
    std::string text = out.str();
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // As a character reference the return survives reading: "a\rb" is written as "a&#13;b" and
        // comes back unchanged.
        if (c == '\r') {
            escaped += "&#13;";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

const log::Channel &channel() { return log::platformChannel(); }

} // namespace

// Tests for the project's binary form first and treats what is left as XML. Exceptions from either
// decoder become an ordinary failure, so a caller has only the empty result to handle.
std::optional<Value> decode(std::string_view bytes, std::string *error) {
    try {
        if (binary::hasMagic(bytes)) {
            return binary::decode(bytes, error);
        }
        // Recognised only to give a clearer message than the XML parser would. The first 64 bytes
        // are enough, and shorter input is taken whole.
        std::string_view start = trim(bytes.substr(0, 64));
        if (start.substr(0, 6) == "bplist") {
            setError(error, "binary property lists are not supported");
            return std::nullopt;
        }
        return decodeXml(bytes, error);
    } catch (const std::exception &e) { // allocation failure on huge input
        setError(error, e.what());
        return std::nullopt;
    }
}

std::optional<std::string> encode(const Value &value, Format format, std::string *error) {
    switch (format) {
    case Format::Xml:
        return encodeXml(value, error);
    case Format::Binary:
        return binary::encode(value, error);
    }
    // Reached only when the format holds a value outside the enumerators above.
    setError(error, "unknown property-list form");
    return std::nullopt;
}

// The value is set only when the status is Ok. Missing files are logged as information, since
// absence can be normal, and the other failures as errors.
FileContents readFile(const std::string &path) {
    FileContents result;
    RegularFileRead read = readRegularFile(path, kMaxFileSize);
    switch (read.status) {
    case RegularFileRead::Status::Missing:
        channel().info("plist: %s does not exist", path);
        result.status = FileStatus::Missing;
        return result;
    case RegularFileRead::Status::Unreadable:
        channel().error("plist: cannot read %s: %s", path, read.error);
        result.status = FileStatus::Unreadable;
        result.error = std::move(read.error);
        return result;
    case RegularFileRead::Status::TooLarge:
        channel().error("plist: %s %s", path, read.error);
        // An oversized file counts as corrupt, not unreadable, so writeFile moves it aside instead
        // of refusing to write.
        result.status = FileStatus::Corrupt;
        result.error = std::move(read.error);
        return result;
    case RegularFileRead::Status::Ok:
        break;
    }
    std::string error;
    result.value = decode(read.bytes, &error);
    if (!result.value) {
        channel().error("plist: %s is corrupt (%s); reading it as empty", path, error);
        result.status = FileStatus::Corrupt;
        result.error = std::move(error);
        return result;
    }
    result.status = FileStatus::Ok;
    return result;
}

// Missing, unreadable, corrupt and non-dictionary files all come back as an empty dictionary. A
// caller that must tell them apart needs readFile.
Dictionary readDictionary(const std::string &path) {
    FileContents contents = readFile(path);
    if (!contents.value) {
        return {};
    }
    if (Dictionary *dict = contents.value->dictionary()) {
        // The contents are local to this call, so the dictionary can be moved out instead of
        // copied.
        return std::move(*dict);
    }
    channel().error("plist: %s holds a %s, not a dictionary; reading it as empty", path, contents.value->className());
    return {};
}

// Gives the new path on success. On failure the reason is both logged and stored, so writeFile can
// simply return.
std::optional<std::string> keepCorruptAside(const std::string &path, std::string *error) {
    std::string why;
    std::optional<std::string> aside = moveAside(path, ".corrupt", &why);
    if (!aside) {
        channel().error("plist: %s", why);
        setError(error, why);
        return std::nullopt;
    }
    channel().error("plist: kept unreadable %s as %s", path, *aside);
    return aside;
}

// Encodes first, then deals with the old file, then replaces it. A value that cannot be encoded
// therefore fails before anything on disk is touched.
bool writeFile(const std::string &path, const Value &value, Format format, std::string *error,
               const FileProtection &protection) {
    std::string why;
    auto bytes = encode(value, format, &why);
    if (!bytes) {
        channel().error("plist: cannot encode %s: %s", path, why);
        return setError(error, why);
    }
    // Keep what does not read as a property list: a later look at it beats losing it silently.
    // What cannot be read at all is left alone: it may well be sound.
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link counts as present even when its target is
    // gone. When something is there, it is read and decoded in full before the write.
    if (::lstat(path.c_str(), &st) == 0) {
        FileContents old = readFile(path);
        // readFile has already logged this failure, so it is only passed on to the caller.
        if (old.status == FileStatus::Unreadable) {
            why = "cannot read " + path + ": " + old.error + "; nothing written";
            return setError(error, why);
        }
        if (old.status == FileStatus::Corrupt && !keepCorruptAside(path, error)) {
            return false;
        }
    }
    // The new bytes are complete before the replacement starts, and a failure here is reported
    // like the earlier ones.
    if (!replaceFileAtomically(path, *bytes, &why, protection)) {
        channel().error("plist: cannot write %s: %s", path, why);
        setError(error, why);
        return false;
    }
    return true;
}

} // namespace platform::plist
