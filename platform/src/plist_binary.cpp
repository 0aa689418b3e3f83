/*
 * Encodes values into a compact binary form and decodes them again. The layout is a fixed header,
 * then the objects, then a table of their offsets; containers refer to their children by object
 * number. The writer flattens the value into numbered nodes, sharing equal scalars, and only then
 * picks the field widths and lays out the bytes. The reader checks the header and table first,
 * then rebuilds the value recursively from the root. Both sides apply the same depth, value-count
 * and byte limits, and decoding leaves the magic unchecked, so hasMagic comes first.
 */
#include "plist_binary.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "platform/plist.h"

namespace platform::plist::binary {
namespace {

// There is no terminating zero, so each use passes the length explicitly.
constexpr char kMagic[4] = {'O', 'S', 'P', 'L'};
// A reader accepts only its own major version. The minor version appears in the error text but is
// not compared.
constexpr uint8_t kMajorVersion = 1;
constexpr uint8_t kMinorVersion = 0;
// Four magic bytes, two version bytes, two width bytes and three 4-byte fields: 4 + 2 + 2 + 12 =
// 20.
constexpr size_t kHeaderSize = 20;

// Object kinds, the first byte of every object.
enum Kind : uint8_t {
    kFalse = 0x00,
    kTrue = 0x01,
    // The four integer kinds must stay consecutive and in order of width, because the reader
    // computes the width from the distance to this one.
    kUnsigned8 = 0x10,
    kUnsigned16 = 0x11,
    kUnsigned32 = 0x12,
    kSigned64 = 0x13,
    kReal32 = 0x20,
    kReal64 = 0x21,
    kDate = 0x30,
    kData = 0x40,
    kAsciiString = 0x50,
    kUtf16String = 0x51,
    kArray = 0x60,
    kDictionary = 0x70,
};

// Adds the common prefix, so callers pass only the detail. It returns false so that a bool
// function can return it directly.
bool setError(std::string *error, std::string text) {
    if (error) {
        *error = "binary property list: " + std::move(text);
    }
    return false;
}

// ---- UTF-8 and UTF-16 ----

bool isAscii(const std::string &s) {
    // Read as unsigned char, because a signed char would make bytes from 0x80 up negative and they
    // would pass the test.
    for (unsigned char c : s) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) to UTF-16 units.
bool utf8ToUtf16(const std::string &s, std::vector<uint16_t> &units) {
    size_t i = 0;
    while (i < s.size()) {
        const auto byte = [&](size_t at) { return static_cast<unsigned char>(s[at]); };
        uint32_t c = byte(i);
        size_t extra;
        // The smallest code point that needs this many bytes; a lower result is an overlong form.
        uint32_t min;
        if (c < 0x80) {
            extra = 0;
            min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
            c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
            c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
            c &= 0x07;
        } else {
            return false;
        }
        // Checks that the last continuation byte exists before any of them is read. On failure the
        // units collected so far stay in the output, so callers must discard it.
        if (extra > 0 && i + extra >= s.size()) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            uint32_t b = byte(i + k);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (b & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        // Code points above 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600; the
        // top ten bits 0x3D give D83D and the low ten bits 0x200 give DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 + (c >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(c));
        }
        i += extra + 1;
    }
    return true;
}

// Expects a valid code point and checks nothing itself; utf16String refuses lone surrogates before
// calling. U+00E9 becomes C3 A9.
void appendUtf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// ---- big-endian fields ----

void putUnsigned(std::string &out, uint64_t v, size_t width) {
    // Counts down from the highest byte, so 0x1234 in two bytes is written as 12 34. Bits above
    // the width are dropped, so the caller must choose a width that holds the value.
    for (size_t i = width; i-- > 0;) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// Does no bounds check; each caller must have shown that the bytes exist. The cast stops a high
// byte from being sign-extended into the result.
uint64_t getUnsigned(std::string_view bytes, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return v;
}

// Lengths and counts: seven bits per byte, lowest group first, the high bit set on every byte
// but the last; at most five bytes, at most 2^32 - 1.
void putLength(std::string &out, uint64_t v) {
    // For 300 the low seven bits are 44, written as AC with the high bit set, and the remaining 2
    // follows as 02. Zero still takes one byte.
    while (v >= 0x80) {
        out += static_cast<char>(0x80 | (v & 0x7F));
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Larger values get four bytes without a further check, so callers keep them within 32 bits.
size_t widthFor(uint64_t maxValue) {
    if (maxValue <= 0xFF) {
        return 1;
    }
    if (maxValue <= 0xFFFF) {
        return 2;
    }
    return 4;
}

// ---- writing ----

class Writer {
public:
    explicit Writer(std::string *error) : fError(error) {}

    // Collects all nodes before writing any bytes, because the reference width depends on how many
    // there are. The reason for a failure is stored by add or here.
    std::optional<std::string> write(const Value &root) {
        if (!add(root, 1)) {
            return std::nullopt;
        }
        // The largest reference is one less than the node count, so 256 nodes still fit one-byte
        // references. The root guarantees at least one node.
        const size_t refWidth = widthFor(fNodes.size() - 1);
        std::string objects;
        std::vector<uint64_t> offsets;
        offsets.reserve(fNodes.size());
        for (const Node &node : fNodes) {
            // Offsets count from the start of the file, so the header is included.
            offsets.push_back(kHeaderSize + objects.size());
            objects += node.bytes;
            for (uint32_t child : node.children) {
                putUnsigned(objects, child, refWidth);
            }
        }
        const uint64_t tablePosition = kHeaderSize + objects.size();
        // The header stores this position in four bytes. The bound also covers the object offsets,
        // which are all smaller.
        if (tablePosition > std::numeric_limits<uint32_t>::max()) {
            setError(fError, "too large");
            return std::nullopt;
        }
        // Offsets only grow, so the last one decides the width for the whole table.
        const size_t offsetWidth = widthFor(offsets.back());
        std::string out(kMagic, sizeof kMagic);
        out += static_cast<char>(kMajorVersion);
        out += static_cast<char>(kMinorVersion);
        out += static_cast<char>(offsetWidth);
        out += static_cast<char>(refWidth);
        putUnsigned(out, fNodes.size(), 4);
        putUnsigned(out, 0, 4); // the root is written first
        putUnsigned(out, tablePosition, 4);
        out += objects;
        for (uint64_t offset : offsets) {
            putUnsigned(out, offset, offsetWidth);
        }
        return out;
    }

private:
    struct Node {
        std::string bytes; // kind and payload; references follow
        std::vector<uint32_t> children;
    };

    // For the root, whose index needs no return because it is the first node added and so has
    // number 0.
    bool add(const Value &value, size_t depth) {
        uint32_t ignored;
        return add(value, depth, ignored);
    }

    bool add(const Value &value, size_t depth, uint32_t &index) {
        if (depth > kMaxDepth) {
            return setError(fError, "nesting deeper than " + std::to_string(kMaxDepth));
        }
        // Counts visits, not stored objects, so keys and repeated scalars count each time. The
        // reader counts in the same way, which makes the two limits agree.
        if (++fValues > kMaxBinaryValues) {
            return setError(fError, "more than " + std::to_string(kMaxBinaryValues) + " values");
        }
        switch (value.kind()) {
        case Value::Kind::Null:
            return setError(fError, "a property list cannot hold null");
        case Value::Kind::Error:
            return setError(fError, "a property list cannot hold an error");
        case Value::Kind::Array:
        case Value::Kind::Dictionary:
            return addContainer(value, depth, index);
        default:
            break;
        }
        std::string bytes;
        if (!scalarBytes(value, bytes)) {
            return false;
        }
        // Equal scalars are written once; every reference to them shares the object.
        auto [it, inserted] = fScalars.try_emplace(bytes, static_cast<uint32_t>(fNodes.size()));
        // The map key includes the kind byte, so the integer 1, stored as 10 01, does not merge
        // with true, stored as 01. The map took its own copy, so the bytes can be moved into the
        // node.
        if (inserted) {
            fNodes.push_back({std::move(bytes), {}});
        }
        index = it->second;
        return true;
    }

    bool addContainer(const Value &value, size_t depth, uint32_t &index) {
        // The slot is taken before the children are added, which gives the root number 0 and each
        // parent a lower number than its containers.
        index = static_cast<uint32_t>(fNodes.size());
        fNodes.emplace_back();
        // Built in locals because adding children grows fNodes, and a reference to this node could
        // dangle after a reallocation. The finished parts are stored by index at the end.
        std::vector<uint32_t> children;
        std::string head;
        if (const Array *array = value.array()) {
            head += static_cast<char>(kArray);
            putLength(head, array->size());
            for (const Value &item : *array) {
                uint32_t child;
                if (!add(item, depth + 1, child)) {
                    return false;
                }
                children.push_back(child);
            }
        } else {
            const Dictionary &dict = *value.dictionary();
            head += static_cast<char>(kDictionary);
            putLength(head, dict.size());
            for (const auto &[key, item] : dict) {
                uint32_t keyIndex, child;
                // Keys go through the same path as string values, so a key used in many
                // dictionaries is stored once. They also count as one level deeper than their
                // dictionary, as they do in the reader.
                if (!add(Value(key), depth + 1, keyIndex) || !add(item, depth + 1, child)) {
                    return false;
                }
                children.push_back(keyIndex);
                children.push_back(child);
            }
        }
        fNodes[index].bytes = std::move(head);
        fNodes[index].children = std::move(children);
        return true;
    }

    // Produces the complete object, kind byte included, because these bytes also serve as the key
    // for finding equal scalars.
    bool scalarBytes(const Value &value, std::string &out) {
        switch (value.kind()) {
        case Value::Kind::Bool:
            out += static_cast<char>(*value.boolValue() ? kTrue : kFalse);
            return true;
        case Value::Kind::Integer: {
            const int64_t v = *value.int64Value();
            // The narrow kinds are unsigned, so negative numbers need the 8-byte form, as do those
            // above 32 bits. The number 300 takes two bytes and is stored as 11 01 2C.
            if (v < 0 || v > 0xFFFFFFFF) {
                out += static_cast<char>(kSigned64);
                putUnsigned(out, static_cast<uint64_t>(v), 8);
            } else {
                const size_t width = widthFor(static_cast<uint64_t>(v));
                out += static_cast<char>(width == 1 ? kUnsigned8 : width == 2 ? kUnsigned16 : kUnsigned32);
                putUnsigned(out, static_cast<uint64_t>(v), width);
            }
            return true;
        }
        case Value::Kind::Double: {
            const double v = *value.doubleValue();
            // Four bytes only when they give back exactly this double.
            const bool fitsFloat = std::isinf(v) || (std::fabs(v) <= std::numeric_limits<float>::max() &&
                                                     static_cast<double>(static_cast<float>(v)) == v);
            // The range test comes before the conversion, which is undefined for a finite double
            // too large for a float. 0.5 takes four bytes and 0.1 eight. NaN fails the comparisons
            // and keeps all its bits in eight bytes.
            if (fitsFloat) {
                const float f = static_cast<float>(v);
                uint32_t bits;
                std::memcpy(&bits, &f, sizeof bits);
                out += static_cast<char>(kReal32);
                putUnsigned(out, bits, 4);
            } else {
                uint64_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                out += static_cast<char>(kReal64);
                putUnsigned(out, bits, 8);
            }
            return true;
        }
        case Value::Kind::Date: {
            // Dates are stored as the raw double in eight bytes, even when four would do, so they
            // have no range limit like the XML form.
            const double v = value.date()->secondsSinceReferenceDate;
            uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            out += static_cast<char>(kDate);
            putUnsigned(out, bits, 8);
            return true;
        }
        case Value::Kind::Data: {
            const Data &data = *value.data();
            if (!countBytes(data.size())) {
                return false;
            }
            out += static_cast<char>(kData);
            putLength(out, data.size());
            out.append(reinterpret_cast<const char *>(data.data()), data.size());
            return true;
        }
        case Value::Kind::String: {
            const std::string &s = *value.string();
            // The UTF-8 size is counted even if the string is stored as UTF-16, because the reader
            // counts the UTF-8 it produces.
            if (!countBytes(s.size())) {
                return false;
            }
            if (isAscii(s)) {
                out += static_cast<char>(kAsciiString);
                putLength(out, s.size());
                out += s;
                return true;
            }
            // One character outside ASCII puts the whole string into UTF-16. The stored length
            // then counts 16-bit units, not bytes.
            std::vector<uint16_t> units;
            if (!utf8ToUtf16(s, units)) {
                return setError(fError, "a string is not valid UTF-8");
            }
            out += static_cast<char>(kUtf16String);
            putLength(out, units.size());
            for (uint16_t unit : units) {
                putUnsigned(out, unit, 2);
            }
            return true;
        }
        default:
            return setError(fError, "unknown value kind");
        }
    }

    // The decoder caps the text and data it builds; never write what it would refuse.
    bool countBytes(size_t n) {
        // Runs for each use of a scalar, before equal ones are merged, since the reader rebuilds
        // the text at each reference.
        fBytes += n;
        if (fBytes > kMaxFileSize) {
            return setError(fError, "more than " + std::to_string(kMaxFileSize) + " bytes of text and data");
        }
        return true;
    }

    std::string *fError;
    std::vector<Node> fNodes;
    std::map<std::string, uint32_t> fScalars;
    size_t fValues = 0;
    size_t fBytes = 0;
};

// ---- reading ----

class Reader {
public:
    Reader(std::string_view bytes, std::string *error) : fBytes(bytes), fError(error) {}

    // Checks every header field before the first object is touched. The later helpers rely on
    // these checks for their own bounds.
    std::optional<Value> read() {
        if (fBytes.size() < kHeaderSize) {
            return failed("shorter than its " + std::to_string(kHeaderSize) + "-byte header");
        }
        const uint8_t major = static_cast<uint8_t>(fBytes[4]);
        const uint8_t minor = static_cast<uint8_t>(fBytes[5]);
        if (major != kMajorVersion) {
            return failed("version " + std::to_string(major) + "." + std::to_string(minor) + " is not supported");
        }
        fOffsetWidth = static_cast<uint8_t>(fBytes[6]);
        fRefWidth = static_cast<uint8_t>(fBytes[7]);
        if (fOffsetWidth != 1 && fOffsetWidth != 2 && fOffsetWidth != 4) {
            return failed("offset width " + std::to_string(fOffsetWidth) + " is not 1, 2 or 4");
        }
        if (fRefWidth != 1 && fRefWidth != 2 && fRefWidth != 4) {
            return failed("reference width " + std::to_string(fRefWidth) + " is not 1, 2 or 4");
        }
        fCount = getUnsigned(fBytes, 8, 4);
        const uint64_t root = getUnsigned(fBytes, 12, 4);
        fTable = getUnsigned(fBytes, 16, 4);
        if (fCount == 0) {
            return failed("no objects");
        }
        if (root >= fCount) {
            return failed("root object " + std::to_string(root) + " out of range");
        }
        // The table must fill the rest of the file exactly: three objects with one-byte offsets
        // and a table at 26 need 29 bytes. This also ties the object count to the file size before
        // memory is set aside for it.
        if (fTable < kHeaderSize || fTable > fBytes.size() || fBytes.size() - fTable != fCount * fOffsetWidth) {
            return failed("offset table at " + std::to_string(fTable) + " for " + std::to_string(fCount) +
                          " objects does not end the file");
        }
        fOnPath.assign(fCount, false);
        return object(root, 1);
    }

private:
    // The index must be below fCount, which read ensures for the root and reference for children.
    std::optional<Value> object(uint64_t index, size_t depth) {
        if (depth > kMaxDepth) {
            return failed("nesting deeper than " + std::to_string(kMaxDepth));
        }
        // Shared containers are decoded again at each reference. Arrays that each name the next
        // one twice double the work per level, so this limit is what bounds a small file that
        // expands enormously.
        if (++fValues > kMaxBinaryValues) {
            return failed("more than " + std::to_string(kMaxBinaryValues) + " values");
        }
        // Only containers now being decoded are marked, so sharing an object is allowed and only a
        // cycle is refused.
        if (fOnPath[index]) {
            return failed("object " + std::to_string(index) + " contains itself");
        }
        size_t at = 0;
        if (!offsetOf(index, at)) {
            return std::nullopt;
        }
        // offsetOf placed the start before the table, so the kind byte exists.
        const uint8_t kind = static_cast<uint8_t>(fBytes[at++]);
        switch (kind) {
        case kFalse:
        case kTrue:
            return Value(kind == kTrue);
        case kUnsigned8:
        case kUnsigned16:
        case kUnsigned32:
        case kSigned64: {
            // Kind 0x12 is two steps past the first integer kind, so its width is 1 << 2 = 4
            // bytes.
            const size_t width = size_t(1) << (kind - kUnsigned8);
            if (!fits(at, width, index)) {
                return std::nullopt;
            }
            const uint64_t v = getUnsigned(fBytes, at, width);
            // Narrow values arrive zero-extended and stay positive, while the 8-byte form takes
            // its sign from the top bit.
            return Value(static_cast<int64_t>(v));
        }
        case kReal32: {
            if (!fits(at, 4, index)) {
                return std::nullopt;
            }
            const uint32_t bits = static_cast<uint32_t>(getUnsigned(fBytes, at, 4));
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return Value(static_cast<double>(f));
        }
        case kReal64:
        case kDate: {
            if (!fits(at, 8, index)) {
                return std::nullopt;
            }
            const uint64_t bits = getUnsigned(fBytes, at, 8);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return kind == kDate ? Value(Date{d}) : Value(d);
        }
        case kData:
        case kAsciiString: {
            uint64_t length;
            // The order matters: readLength moves the position past the length, fits then checks
            // the payload from there, and only then is it counted and copied.
            if (!readLength(at, index, length) || !fits(at, length, index) || !countBytes(length)) {
                return std::nullopt;
            }
            std::string_view payload = fBytes.substr(at, length);
            if (kind == kData) {
                return Value(Data(payload.begin(), payload.end()));
            }
            for (unsigned char c : payload) {
                if (c >= 0x80) {
                    return failed("ASCII string object " + std::to_string(index) + " holds byte " + std::to_string(c));
                }
            }
            return Value(std::string(payload));
        }
        case kUtf16String:
            return utf16String(at, index);
        case kArray:
        case kDictionary:
            return container(kind, at, index, depth);
        default:
            return failed("object " + std::to_string(index) + " has unknown kind " + std::to_string(kind));
        }
    }

    std::optional<Value> utf16String(size_t at, uint64_t index) {
        uint64_t units;
        // The length is at most 2^32 - 1, so doubling it cannot overflow 64 bits.
        if (!readLength(at, index, units) || !fits(at, units * 2, index)) {
            return std::nullopt;
        }
        std::string out;
        for (uint64_t i = 0; i < units; ++i) {
            uint32_t c = static_cast<uint32_t>(getUnsigned(fBytes, at + 2 * i, 2));
            if (c >= 0xDC00 && c <= 0xDFFF) {
                return failed("string object " + std::to_string(index) + " holds a lone low surrogate");
            }
            if (c >= 0xD800 && c <= 0xDBFF) {
                // At the end of the string the missing unit reads as 0, which fails the
                // low-surrogate test below.
                const uint32_t low =
                    i + 1 < units ? static_cast<uint32_t>(getUnsigned(fBytes, at + 2 * (i + 1), 2)) : 0;
                if (low < 0xDC00 || low > 0xDFFF) {
                    return failed("string object " + std::to_string(index) + " holds a lone high surrogate");
                }
                // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra increment then
                // steps over the second unit.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
            appendUtf8(out, c);
        }
        if (!countBytes(out.size())) {
            return std::nullopt;
        }
        return Value(std::move(out));
    }

    std::optional<Value> container(uint8_t kind, size_t at, uint64_t index, size_t depth) {
        uint64_t count;
        if (!readLength(at, index, count)) {
            return std::nullopt;
        }
        const uint64_t refs = kind == kDictionary ? 2 * count : count;
        // All references are checked at once, before the loops, so a huge count cannot make them
        // read past the object area.
        if (!fits(at, refs * fRefWidth, index)) {
            return std::nullopt;
        }
        // Left set when a child fails, which does no harm because the whole decode is then given
        // up.
        fOnPath[index] = true;
        std::optional<Value> result;
        if (kind == kArray) {
            Array array;
            for (uint64_t i = 0; i < count; ++i) {
                uint64_t child;
                std::optional<Value> item;
                if (!reference(at + i * fRefWidth, child) || !(item = object(child, depth + 1))) {
                    return std::nullopt;
                }
                array.push_back(std::move(*item));
            }
            result = Value(std::move(array));
        } else {
            Dictionary dict;
            for (uint64_t i = 0; i < count; ++i) {
                uint64_t keyIndex, child;
                if (!reference(at + 2 * i * fRefWidth, keyIndex) || !reference(at + (2 * i + 1) * fRefWidth, child)) {
                    return std::nullopt;
                }
                size_t keyAt = 0;
                if (!offsetOf(keyIndex, keyAt)) {
                    return std::nullopt;
                }
                // The kind is looked at before the key is decoded, so a container used as a key is
                // refused without being expanded. It also ensures that the decoded key holds a
                // string below.
                const uint8_t keyKind = static_cast<uint8_t>(fBytes[keyAt]);
                if (keyKind != kAsciiString && keyKind != kUtf16String) {
                    return failed("a key of dictionary object " + std::to_string(index) + " is not a string");
                }
                std::optional<Value> key = object(keyIndex, depth + 1);
                if (!key) {
                    return std::nullopt;
                }
                std::optional<Value> item = object(child, depth + 1);
                if (!item) {
                    return std::nullopt;
                }
                // emplace keeps the first entry and reports the clash. The key is passed as a
                // copy, so it is still there for the message.
                if (!dict.emplace(*key->string(), std::move(*item)).second) {
                    return failed("dictionary object " + std::to_string(index) + " holds the key \"" + *key->string() +
                                  "\" twice");
                }
            }
            result = Value(std::move(dict));
        }
        // Cleared so that a later sibling may refer to the same container again.
        fOnPath[index] = false;
        return result;
    }

    // The object's start, inside the object area.
    bool offsetOf(uint64_t index, size_t &at) {
        // The table read is in range because the index is below fCount and read matched the table
        // size to that count.
        const uint64_t offset = getUnsigned(fBytes, fTable + index * fOffsetWidth, fOffsetWidth);
        if (offset < kHeaderSize || offset >= fTable) {
            return refuse("offset " + std::to_string(offset) + " of object " + std::to_string(index) +
                          " is outside the object area");
        }
        at = static_cast<size_t>(offset);
        return true;
    }

    // The caller has already checked with fits that the reference bytes exist; only the number
    // they hold is tested here.
    bool reference(size_t at, uint64_t &index) {
        index = getUnsigned(fBytes, at, fRefWidth);
        if (index >= fCount) {
            return refuse("reference to object " + std::to_string(index) + " of " + std::to_string(fCount));
        }
        return true;
    }

    bool readLength(size_t &at, uint64_t index, uint64_t &length) {
        length = 0;
        for (unsigned shift = 0;; shift += 7) {
            // Shifts of 0, 7, 14, 21 and 28 allow five bytes, and a sixth is refused. The position
            // is tested before each byte is read.
            if (at >= fTable || shift > 28) {
                return refuse("object " + std::to_string(index) + " has a bad length");
            }
            const uint8_t b = static_cast<uint8_t>(fBytes[at++]);
            // AC 02 reads as 44 + (2 << 7) = 300.
            length |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                break;
            }
        }
        // Five groups hold 35 bits, so the result can still pass 32 bits and needs its own test.
        if (length > std::numeric_limits<uint32_t>::max()) {
            return refuse("object " + std::to_string(index) + " has a bad length");
        }
        return true;
    }

    // The payload must end inside the object area.
    bool fits(size_t at, uint64_t size, uint64_t index) {
        // Subtracting, instead of adding size to the position, keeps a large size from wrapping
        // around. The first test keeps the subtraction from going below zero.
        if (at > fTable || size > fTable - at) {
            return refuse("object " + std::to_string(index) + " runs past the object area");
        }
        return true;
    }

    bool countBytes(uint64_t n) {
        fDecodedBytes += n;
        if (fDecodedBytes > kMaxFileSize) {
            return refuse("more than " + std::to_string(kMaxFileSize) + " bytes of text and data");
        }
        return true;
    }

    // Returns nullopt itself, which converts to the result of the decoding methods. The helpers
    // that return bool use refuse.
    std::nullopt_t failed(std::string text) {
        setError(fError, std::move(text));
        return std::nullopt;
    }

    bool refuse(std::string text) { return setError(fError, std::move(text)); }

    // A view, not a copy, so the input must outlive the reader.
    std::string_view fBytes;
    std::string *fError;
    uint8_t fOffsetWidth = 0;
    uint8_t fRefWidth = 0;
    uint64_t fCount = 0;
    uint64_t fTable = 0;
    // One flag per object, set while that container is being decoded.
    std::vector<bool> fOnPath;
    size_t fValues = 0;
    uint64_t fDecodedBytes = 0;
};

} // namespace

bool hasMagic(std::string_view bytes) {
    // Input shorter than the magic gives a shorter view, which compares unequal, so no length test
    // is needed.
    return bytes.substr(0, sizeof kMagic) == std::string_view(kMagic, sizeof kMagic);
}

// Each call gets a new Reader, so the value and byte counters start from zero.
std::optional<Value> decode(std::string_view bytes, std::string *error) { return Reader(bytes, error).read(); }

std::optional<std::string> encode(const Value &value, std::string *error) { return Writer(error).write(value); }

} // namespace platform::plist::binary
