/*
 * Converts a set of keyed objects to and from one flat byte string. After the magic and a 32-bit
 * object count come the objects, numbered from 0, then the top-level keys with the number of the
 * object each names; integers are little-endian. A container stores the numbers of its members,
 * which stand before it, so both directions work from the leaves up. Encoder writes members first
 * and adds the header last, in finish. Decoder rebuilds objects in order, moves each into the one
 * parent or key that names it, and refuses input that leaves an object unnamed.
 */
#include "platform/archive.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/format.h"
#include "platform/utf8.h"
#include "platform/value_summary.h"

namespace platform::archive {
namespace {

constexpr std::array<uint8_t, 4> kMagic{'H', 'K', 'A', '1'};

// These values are stored in archives, so changing one makes existing archives unreadable. False
// and true have tags of their own and no body.
enum Tag : uint8_t {
    kNull = 0x01,
    kFalse = 0x02,
    kTrue = 0x03,
    kInteger = 0x04,
    kDouble = 0x05,
    kString = 0x06,
    kData = 0x07,
    kArray = 0x08,
    kDictionary = 0x09,
    kRequest = 0x0A,
    kResponse = 0x0B,
};

// Booleans, integers and doubles share one class, so allowing Number admits all four of those
// tags. An unknown byte gives nullopt, which the decoder turns into UnknownTag.
std::optional<Class> classOfTag(uint8_t tag) {
    switch (tag) {
    case kNull:
        return Class::Null;
    case kFalse:
    case kTrue:
    case kInteger:
    case kDouble:
        return Class::Number;
    case kString:
        return Class::String;
    case kData:
        return Class::Data;
    case kArray:
        return Class::Array;
    case kDictionary:
        return Class::Dictionary;
    case kRequest:
        return Class::MessageRequest;
    case kResponse:
        return Class::MessageResponse;
    default:
        return std::nullopt;
    }
}

const char *className(Class c) {
    switch (c) {
    case Class::Null:
        return "null";
    case Class::Number:
        return "number";
    case Class::String:
        return "string";
    case Class::Data:
        return "data";
    case Class::Array:
        return "array";
    case Class::Dictionary:
        return "dictionary";
    case Class::MessageRequest:
        return "WLMessageRequest";
    case Class::MessageResponse:
        return "WLMessageResponse";
    }
    return "?";
}

// The fields of the plug-in messages, in byte order, with the class each must have.
struct Field {
    const char *key;
    Class kind;
};
// The order is part of the format: Encoder::fields writes the keys as listed, and readKey refuses
// keys that do not rise. Encoder::object fills its members array by the same positions, so the two
// must change together.
constexpr std::array<Field, 3> kRequestFields{
    {{"deviceEnvironment", Class::String}, {"messageStr", Class::String}, {"requestDict", Class::Dictionary}}};
constexpr std::array<Field, 3> kResponseFields{
    {{"name", Class::String}, {"responseDict", Class::Dictionary}, {"statusCode", Class::Number}}};

// ---- Encoding ---------------------------------------------------------------------------------

class Encoder {
public:
    // Keeps the first reason only, so a caller higher up cannot replace the cause. It returns
    // false so that a caller can fail and return in one statement.
    bool fail(std::string reason) {
        if (fError.empty()) {
            fError = std::move(reason);
        }
        return false;
    }

    // Writes one top-level object and sets index to its number. A message counts as depth 1, so
    // its fields start at depth 2, as the members of a top-level container do.
    bool object(const Object &object, uint32_t &index) {
        if (const auto *value = std::get_if<Value>(&object)) {
            return this->value(*value, 1, index);
        }
        if (const auto *request = std::get_if<plugin::WLMessageRequest>(&object)) {
            uint32_t members[3];
            if (!this->value(Value(request->deviceEnvironment()), 2, members[0]) ||
                !this->value(Value(request->messageStr()), 2, members[1]) ||
                !dictionaryMembers(request->requestDict(), 2, members[2])) {
                return false;
            }
            return fields(kRequest, kRequestFields, members, index);
        }
        const auto &response = std::get<plugin::WLMessageResponse>(object);
        uint32_t members[3];
        // The cast makes the status code an Integer value, which the decoder insists on for this
        // field.
        if (!this->value(Value(response.name()), 2, members[0]) ||
            !dictionaryMembers(response.responseDict(), 2, members[1]) ||
            !this->value(Value(static_cast<long long>(response.statusCode())), 2, members[2])) {
            return false;
        }
        return fields(kResponse, kResponseFields, members, index);
    }

    // Objects go out first, because the key table after them needs their numbers. The pointers in
    // keys stay valid since objects is not changed. An empty set gives a 12-byte archive: the
    // magic, an object count of 0 and a key count of 0.
    bool topLevel(const TopLevel &objects) {
        std::vector<std::pair<const std::string *, uint32_t>> keys;
        for (const auto &[key, object] : objects) {
            uint32_t index = 0;
            if (!this->object(object, index)) {
                return false;
            }
            keys.emplace_back(&key, index);
        }
        put32(static_cast<uint32_t>(keys.size()));
        for (const auto &[key, index] : keys) {
            if (!putKey(*key)) {
                return false;
            }
            put32(index);
        }
        // put32 checks no limit, so the last index written is covered here.
        return withinLimits();
    }

    // The object count is known only once everything is written, so the header is put in front
    // here. Call it only after topLevel has returned true.
    Data finish() const {
        Data out(kMagic.begin(), kMagic.end());
        out.reserve(8 + fBody.size());
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<uint8_t>(fCount >> shift));
        }
        out.insert(out.end(), fBody.begin(), fBody.end());
        return out;
    }

    const std::string &error() const { return fError; }

private:
    bool withinLimits() {
        if (fCount > kMaxObjects) {
            return fail(format("more than %zu objects", kMaxObjects));
        }
        // The 8 is the header that finish adds: four bytes of magic and four of count.
        if (fBody.size() + 8 > kMaxBytes) {
            return fail(format("larger than %zu bytes", kMaxBytes));
        }
        return true;
    }

    // Writes a value with everything inside it and sets index to its number. For [true, 5], true
    // becomes object 0, 5 object 1 and the array object 2, whose body is the count 2 and the
    // indexes 0 and 1. The depth check also bounds the recursion.
    bool value(const Value &value, size_t depth, uint32_t &index) {
        if (depth > kMaxDepth) {
            return fail(format("nests deeper than %zu", kMaxDepth));
        }
        switch (value.kind()) {
        case Value::Kind::Null:
            return start(kNull, index);
        case Value::Kind::Bool:
            return start(*value.boolValue() ? kTrue : kFalse, index);
        case Value::Kind::Integer:
            if (!start(kInteger, index)) {
                return false;
            }
            // The width is stored beside the number, which takes eight bytes whatever its width,
            // so the decoder can restore both. -1 is written as eight bytes of 0xFF.
            fBody.push_back(value.numberWidth());
            put64(static_cast<uint64_t>(*value.int64Value()));
            return true;
        case Value::Kind::Double:
            if (!start(kDouble, index)) {
                return false;
            }
            fBody.push_back(value.numberWidth());
            // The bits are copied, not converted, so negative zero and NaN keep their exact form.
            put64(std::bit_cast<uint64_t>(*value.doubleValue()));
            return true;
        case Value::Kind::String:
            if (!utf8::isValid(*value.string())) {
                return fail("a string is not UTF-8");
            }
            return start(kString, index) && bytes(*value.string());
        case Value::Kind::Data: {
            const Data &data = *value.data();
            return start(kData, index) &&
                   bytes(std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
        }
        case Value::Kind::Array: {
            // Members must be complete before start gives the array its number: the decoder
            // refuses a member whose index is not below its parent's, and a body cannot be
            // interrupted by another object.
            std::vector<uint32_t> members;
            members.reserve(value.array()->size());
            for (const Value &member : *value.array()) {
                uint32_t at = 0;
                if (!this->value(member, depth + 1, at)) {
                    return false;
                }
                members.push_back(at);
            }
            if (!start(kArray, index)) {
                return false;
            }
            put32(static_cast<uint32_t>(members.size()));
            for (uint32_t at : members) {
                put32(at);
            }
            return true;
        }
        case Value::Kind::Dictionary:
            return dictionaryMembers(*value.dictionary(), depth, index);
        case Value::Kind::Date:
            return fail("a date has no archive form");
        case Value::Kind::Error:
            return fail("an error value has no archive form");
        }
        return fail("unknown value kind");
    }

    // Goes over the dictionary twice, first writing the members, then the keys with the members'
    // numbers. members is matched to keys by position, so both passes need the same order. The
    // depth is checked here as well because object calls this directly for message fields.
    bool dictionaryMembers(const Dictionary &dictionary, size_t depth, uint32_t &index) {
        if (depth > kMaxDepth) {
            return fail(format("nests deeper than %zu", kMaxDepth));
        }
        std::vector<uint32_t> members;
        members.reserve(dictionary.size());
        for (const auto &[key, member] : dictionary) {
            uint32_t at = 0;
            if (!value(member, depth + 1, at)) {
                return false;
            }
            members.push_back(at);
        }
        if (!start(kDictionary, index)) {
            return false;
        }
        put32(static_cast<uint32_t>(members.size()));
        size_t i = 0;
        for (const auto &entry : dictionary) {
            if (!putKey(entry.first)) {
                return false;
            }
            put32(members[i++]);
        }
        return true;
    }

    // Gives a message the layout of a dictionary, a count followed by key and index pairs, so that
    // the decoder can read both through pairs. Only the tag differs.
    bool fields(uint8_t tag, const std::array<Field, 3> &names, const uint32_t (&members)[3], uint32_t &index) {
        if (!start(tag, index)) {
            return false;
        }
        put32(static_cast<uint32_t>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            putKey(names[i].key);
            put32(members[i]);
        }
        return true;
    }

    // Numbers the object and writes its tag; the caller must append the body before anything else
    // is started. The limits are checked before the object is added, so one object too many is
    // caught by the next check, at the latest the one that ends topLevel.
    bool start(uint8_t tag, uint32_t &index) {
        if (!withinLimits()) {
            return false;
        }
        index = fCount++;
        fBody.push_back(tag);
        return true;
    }

    bool bytes(std::string_view text) {
        // Checked before the size is narrowed to 32 bits and before the text is copied.
        if (text.size() > kMaxBytes) {
            return fail(format("larger than %zu bytes", kMaxBytes));
        }
        put32(static_cast<uint32_t>(text.size()));
        fBody.insert(fBody.end(), text.begin(), text.end());
        return withinLimits();
    }

    // A key is stored like the body of a string, without a tag: "ab" becomes 02 00 00 00 61 62.
    bool putKey(std::string_view key) {
        if (!utf8::isValid(key)) {
            return fail("a key is not UTF-8");
        }
        return bytes(key);
    }

    // Least significant byte first: 258 becomes 02 01 00 00.
    void put32(uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) {
            fBody.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    void put64(uint64_t v) {
        for (int shift = 0; shift < 64; shift += 8) {
            fBody.push_back(static_cast<uint8_t>(v >> shift));
        }
    }

    // Everything after the header.
    Data fBody;
    // Objects started so far, which is also the number the next one gets.
    uint32_t fCount = 0;
    std::string fError;
};

// ---- Decoding ---------------------------------------------------------------------------------

class Decoder {
public:
    // The bytes are viewed, not copied, so they must outlive the decoder.
    Decoder(std::span<const uint8_t> bytes, ClassSet allowed) : fBytes(bytes), fAllowed(allowed) {}

    // Reads the archive from front to back once; a decoder is not reset for a second run.
    std::optional<TopLevel> run() {
        if (fBytes.size() > kMaxBytes) {
            return refuse(Refusal::TooLarge, format("%zu bytes, more than %zu", fBytes.size(), kMaxBytes));
        }
        if (fBytes.size() < kMagic.size()) {
            return refuse(Refusal::Truncated, "shorter than the magic number");
        }
        if (!std::equal(kMagic.begin(), kMagic.end(), fBytes.begin())) {
            return refuse(Refusal::BadMagic, "not a keyed archive");
        }
        fPos = kMagic.size();
        uint32_t count = 0;
        if (!read32(count, "the object count")) {
            return std::nullopt;
        }
        if (count > kMaxObjects) {
            return refuse(Refusal::TooManyObjects, format("%u objects, more than %zu", count, kMaxObjects));
        }
        // An object takes at least its tag byte, so a count above the bytes left cannot be met. A
        // 20-byte archive has 12 bytes after the count, so 13 objects are refused. This also keeps
        // the two reserve calls in proportion to the input.
        if (count > left()) {
            return refuse(Refusal::LengthPastEnd, format("%u objects in %zu bytes", count, left()));
        }
        fObjects.reserve(count);
        fSlots.reserve(count);
        fCount = count;
        for (uint32_t i = 0; i < count; ++i) {
            if (!object(i)) {
                return std::nullopt;
            }
        }
        TopLevel top;
        if (!topLevel(top)) {
            return std::nullopt;
        }
        if (fPos != fBytes.size()) {
            return refuse(Refusal::TrailingBytes, format("%zu bytes after the top-level keys", left()));
        }
        // Can only be checked after topLevel, since a top-level key also names an object. fPos is
        // moved back so that the error gives the offset of the unused object.
        for (uint32_t i = 0; i < count; ++i) {
            if (!fSlots[i].named) {
                fPos = fSlots[i].offset;
                return refuse(Refusal::IndexUnused, format("object %u is named by nothing", i));
            }
        }
        return top;
    }

    const Error &error() const { return fError; }

private:
    // What the decoder remembers of an object beside its value. depth is measured from the leaves
    // up, unlike in Encoder: in [[1]] the number has 1, the inner array 2 and the outer array 3.
    struct Slot {
        uint32_t offset = 0;
        uint8_t tag = 0;
        uint8_t depth = 1;
        bool named = false;
    };

    // Takes the error's offset from fPos, so callers first move fPos to the byte at fault. Only
    // the first refusal is kept. The nullopt returned converts to whichever optional the caller
    // returns.
    std::nullopt_t refuse(Refusal refusal, std::string reason) {
        if (!fFailed) {
            fFailed = true;
            fError = Error{refusal, fPos, std::move(reason)};
        }
        return std::nullopt;
    }
    bool fail(Refusal refusal, std::string reason) {
        refuse(refusal, std::move(reason));
        return false;
    }

    // Cannot wrap, because the readers check the length before they advance fPos.
    size_t left() const { return fBytes.size() - fPos; }

    bool need(size_t count, const char *what) {
        return count <= left() || fail(Refusal::Truncated, format("ends inside %s", what));
    }
    bool read8(uint8_t &v, const char *what) {
        if (!need(1, what)) {
            return false;
        }
        v = fBytes[fPos++];
        return true;
    }
    // Consumes four bytes on success and none on failure; readCount and member rely on this when
    // they step back by 4.
    bool read32(uint32_t &v, const char *what) {
        if (!need(4, what)) {
            return false;
        }
        v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(fBytes[fPos++]) << (8 * i);
        }
        return true;
    }
    bool read64(uint64_t &v, const char *what) {
        if (!need(8, what)) {
            return false;
        }
        v = 0;
        for (int i = 0; i < 8; ++i) {
            v |= static_cast<uint64_t>(fBytes[fPos++]) << (8 * i);
        }
        return true;
    }
    // A count of items of `itemSize` bytes at least, checked against what is left.
    bool readCount(uint32_t &count, size_t itemSize, const char *what) {
        if (!read32(count, what)) {
            return false;
        }
        // The product is taken in 64 bits. In 32 bits a count of 0x40000000 with 4-byte items
        // would wrap to 0 and pass.
        if (static_cast<uint64_t>(count) * itemSize > left()) {
            // Back to the count itself, so that the error points at it. left() now includes those
            // four bytes again, hence the 4 taken off in the message.
            fPos -= 4;
            return fail(Refusal::LengthPastEnd, format("%s %u past the end (%zu bytes left)", what, count, left() - 4));
        }
        return true;
    }
    bool readText(std::string &text, const char *what) {
        uint32_t length = 0;
        if (!readCount(length, 1, what)) {
            return false;
        }
        std::string_view view(reinterpret_cast<const char *>(fBytes.data() + fPos), length);
        // The offset is moved to the first bad byte, not the start of the text.
        if (auto bad = utf8::firstInvalidByte(view)) {
            fPos += *bad;
            return fail(Refusal::BadUTF8, format("%s is not UTF-8", what));
        }
        text.assign(view);
        fPos += length;
        return true;
    }
    // A key that must come after `previous` in byte order.
    bool readKey(std::string &key, const std::string *previous, const char *what) {
        const size_t at = fPos;
        if (!readText(key, what)) {
            return false;
        }
        // Keys must rise strictly: after "b", another "b" is DuplicateKey and "a" is
        // KeysOutOfOrder. A set of keys therefore has just one accepted order.
        if (previous && key <= *previous) {
            fPos = at;
            return fail(key == *previous ? Refusal::DuplicateKey : Refusal::KeysOutOfOrder,
                        key == *previous ? "a key appears twice" : "keys are not in byte order");
        }
        return true;
    }

    // Names object `index` as a member of object `parent`, which takes it over.
    bool member(uint32_t index, uint32_t parent, uint8_t &depth) {
        // The caller has just read the index. Stepping back over it makes the refusals below point
        // at it; success steps forward again.
        fPos -= 4;
        if (index >= fCount) {
            return fail(Refusal::IndexOutOfRange, format("index %u, but only %u objects", index, fCount));
        }
        // Members must be earlier objects. This rules out cycles and ensures that fObjects already
        // holds the member.
        if (index >= parent) {
            return fail(Refusal::ForwardIndex,
                        format("object %u names object %u, which is not earlier", parent, index));
        }
        Slot &slot = fSlots[index];
        // The parent moves the member's value out, so a second parent would receive an emptied
        // one.
        if (slot.named) {
            return fail(Refusal::IndexReused, format("object %u is named a second time", index));
        }
        // Messages may stand only at the top level. The callers rely on this when they take the
        // member as a Value with std::get.
        if (slot.tag == kRequest || slot.tag == kResponse) {
            return fail(Refusal::PluginClassInContainer,
                        format("object %u is a plug-in message inside a container", index));
        }
        slot.named = true;
        // One more than the deepest member so far; an object without members keeps 1.
        depth = std::max<uint8_t>(depth, static_cast<uint8_t>(slot.depth + 1));
        fPos += 4;
        return true;
    }

    // Decodes object number i. The tag must be known and its class allowed before any of the body
    // is read, so nothing is built for a class the caller has excluded.
    bool object(uint32_t i) {
        Slot slot;
        slot.offset = static_cast<uint32_t>(fPos);
        if (!read8(slot.tag, "an object's tag")) {
            return false;
        }
        // Back onto the tag, so that both refusals below give its offset.
        fPos -= 1;
        const auto kind = classOfTag(slot.tag);
        if (!kind) {
            return fail(Refusal::UnknownTag, format("object %u has the unknown tag 0x%02x", i, slot.tag));
        }
        if (!fAllowed.contains(*kind)) {
            return fail(Refusal::ClassNotAllowed,
                        format("object %u is a %s, which is not allowed", i, className(*kind)));
        }
        fPos += 1;
        std::optional<Object> built = body(i, slot);
        if (!built) {
            return false;
        }
        // The depth is known only now, after body has gone through the members. Members passed
        // this check when they were read themselves.
        if (slot.depth > kMaxDepth) {
            fPos = slot.offset;
            return fail(Refusal::TooDeep, format("object %u nests %u deep, more than %zu", i, slot.depth, kMaxDepth));
        }
        // Both vectors grow together, so index i means the same object in each.
        fObjects.push_back(std::move(*built));
        fSlots.push_back(slot);
        return true;
    }

    std::optional<Object> number(uint8_t tag) {
        uint8_t width = 0;
        uint64_t bits = 0;
        const size_t at = fPos;
        if (!read8(width, "a number's width") || !read64(bits, "a number")) {
            return std::nullopt;
        }
        const Value::Kind kind = tag == kInteger ? Value::Kind::Integer : Value::Kind::Double;
        // Which widths are valid depends on the kind, so the tag is taken into account. The offset
        // reported is that of the width byte.
        if (!Value::isValidNumberWidth(kind, width)) {
            fPos = at;
            return refuse(Refusal::BadWidth, format("a number %u bytes wide", width));
        }
        if (tag == kInteger) {
            return Value(static_cast<long long>(bits)).withNumberWidth(width);
        }
        return Value(std::bit_cast<double>(bits)).withNumberWidth(width);
    }

    // Builds the value for a tag that object has already accepted. Containers take their members
    // out of fObjects and raise slot.depth as they do so.
    std::optional<Object> body(uint32_t i, Slot &slot) {
        switch (slot.tag) {
        case kNull:
            return Value();
        case kFalse:
            return Value(false);
        case kTrue:
            return Value(true);
        case kInteger:
        case kDouble:
            return number(slot.tag);
        case kString: {
            std::string text;
            if (!readText(text, "a string")) {
                return std::nullopt;
            }
            return Value(std::move(text));
        }
        case kData: {
            uint32_t length = 0;
            if (!readCount(length, 1, "a data length")) {
                return std::nullopt;
            }
            Data data(fBytes.begin() + static_cast<std::ptrdiff_t>(fPos),
                      fBytes.begin() + static_cast<std::ptrdiff_t>(fPos + length));
            fPos += length;
            return Value(std::move(data));
        }
        case kArray: {
            uint32_t count = 0;
            // An index takes four bytes, so the count is known to fit the input before it is used
            // to reserve memory.
            if (!readCount(count, 4, "an array count")) {
                return std::nullopt;
            }
            Array array;
            array.reserve(count);
            for (uint32_t k = 0; k < count; ++k) {
                uint32_t index = 0;
                if (!read32(index, "an array index") || !member(index, i, slot.depth)) {
                    return std::nullopt;
                }
                array.push_back(std::get<Value>(std::move(fObjects[index])));
            }
            return Value(std::move(array));
        }
        case kDictionary: {
            Dictionary dictionary;
            if (!pairs(i, slot, dictionary)) {
                return std::nullopt;
            }
            return Value(std::move(dictionary));
        }
        case kRequest:
        case kResponse:
            return message(i, slot);
        }
        return std::nullopt;
    }

    // Reads the key and index pairs of a dictionary or message. A pair takes at least 8 bytes,
    // four for the length of an empty key and four for the index. As keys only rise, the last key
    // in out is the previous one, and new entries belong at the end.
    bool pairs(uint32_t i, Slot &slot, Dictionary &out) {
        uint32_t count = 0;
        if (!readCount(count, 8, "a dictionary count")) {
            return false;
        }
        for (uint32_t k = 0; k < count; ++k) {
            std::string key;
            uint32_t index = 0;
            if (!readKey(key, out.empty() ? nullptr : &out.rbegin()->first, "a dictionary key") ||
                !read32(index, "a dictionary index") || !member(index, i, slot.depth)) {
                return false;
            }
            out.emplace_hint(out.end(), std::move(key), std::get<Value>(std::move(fObjects[index])));
        }
        return true;
    }

    // Reads the message as a dictionary, then requires exactly the listed fields. With equal
    // counts and every expected key found, there is no room for an extra one.
    std::optional<Object> message(uint32_t i, Slot &slot) {
        const size_t at = fPos;
        Dictionary fields;
        if (!pairs(i, slot, fields)) {
            return std::nullopt;
        }
        const auto &expected = slot.tag == kRequest ? kRequestFields : kResponseFields;
        const char *name = slot.tag == kRequest ? "WLMessageRequest" : "WLMessageResponse";
        bool matches = fields.size() == expected.size();
        for (const Field &field : expected) {
            auto it = fields.find(field.key);
            // Number also covers booleans and doubles, so a number field must be an integer as
            // well.
            matches = matches && it != fields.end() && classOf(it->second) == field.kind &&
                      (field.kind != Class::Number || it->second.isInteger());
        }
        if (!matches) {
            fPos = at;
            return refuse(Refusal::BadField, format("object %u is a %s without its fields", i, name));
        }
        // The checks above guarantee that these lookups find a value of the right kind. Text is
        // copied, while a dictionary is moved out of fields and so can be taken only once.
        auto text = [&](const char *key) { return *fields.find(key)->second.string(); };
        auto dictionary = [&](const char *key) { return std::move(*fields.find(key)->second.dictionary()); };
        if (slot.tag == kRequest) {
            plugin::WLMessageRequest request(text("messageStr"), dictionary("requestDict"));
            request.setDeviceEnvironment(text("deviceEnvironment"));
            return request;
        }
        return plugin::WLMessageResponse(text("name"), *fields.find("statusCode")->second.int64Value(),
                                         dictionary("responseDict"));
    }

    // Unlike pairs, this accepts messages, and it sets no limit of its own on depth, since object
    // has already checked each one.
    bool topLevel(TopLevel &top) {
        uint32_t count = 0;
        if (!readCount(count, 8, "the top-level key count")) {
            return false;
        }
        std::string previous;
        for (uint32_t k = 0; k < count; ++k) {
            std::string key;
            uint32_t index = 0;
            if (!readKey(key, k ? &previous : nullptr, "a top-level key") || !read32(index, "a top-level index")) {
                return false;
            }
            if (index >= fCount) {
                fPos -= 4;
                return fail(Refusal::IndexOutOfRange, format("index %u, but only %u objects", index, fCount));
            }
            // Either a container or an earlier key has taken this object, and its value with it.
            if (fSlots[index].named) {
                fPos -= 4;
                return fail(Refusal::IndexReused, format("object %u is named a second time", index));
            }
            fSlots[index].named = true;
            // Copied before the key is moved into top, because the next round compares against it.
            previous = key;
            top.emplace_hint(top.end(), std::move(key), std::move(fObjects[index]));
        }
        return true;
    }

    std::span<const uint8_t> fBytes;
    ClassSet fAllowed;
    size_t fPos = 0;
    uint32_t fCount = 0;
    // An object's entry is moved from once a parent or key has named it; fSlots keeps its details.
    std::vector<Object> fObjects;
    std::vector<Slot> fSlots;
    bool fFailed = false;
    Error fError;
};

} // namespace

// Uses the same grouping as classOfTag, with booleans as numbers. Dates and errors give nullopt,
// as they have no archive form.
std::optional<Class> classOf(const Value &value) {
    switch (value.kind()) {
    case Value::Kind::Null:
        return Class::Null;
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Double:
        return Class::Number;
    case Value::Kind::String:
        return Class::String;
    case Value::Kind::Data:
        return Class::Data;
    case Value::Kind::Array:
        return Class::Array;
    case Value::Kind::Dictionary:
        return Class::Dictionary;
    case Value::Kind::Date:
    case Value::Kind::Error:
        return std::nullopt;
    }
    return std::nullopt;
}

std::string summary(const Object &object) {
    if (const auto *value = std::get_if<Value>(&object)) {
        return platform::summary(*value);
    }
    if (const auto *request = std::get_if<plugin::WLMessageRequest>(&object)) {
        return request->description();
    }
    return std::get<plugin::WLMessageResponse>(object).description();
}

std::string Error::message() const { return "offset " + std::to_string(offset) + ": " + reason; }

// error may be null and is written only on failure.
std::optional<Data> encode(const TopLevel &objects, std::string *error) {
    Encoder encoder;
    if (!encoder.topLevel(objects)) {
        if (error) {
            *error = encoder.error();
        }
        return std::nullopt;
    }
    return encoder.finish();
}

std::optional<Data> encode(const std::string &key, const Object &object, std::string *error) {
    return encode(TopLevel{{key, object}}, error);
}

// The result owns its strings and data, so bytes need to stay valid only during the call. allowed
// applies to nested objects too, so a dictionary of strings needs both classes. error may be null
// and is left alone on success.
std::optional<TopLevel> decode(std::span<const uint8_t> bytes, ClassSet allowed, Error *error) {
    Decoder decoder(bytes, allowed);
    auto result = decoder.run();
    if (!result && error) {
        *error = decoder.error();
    }
    return result;
}

} // namespace platform::archive
