// Keyed archives: values and the plug-in messages in a binary format of ours
// (docs/keyed-archive.md), read back by a strict decoder.
//
// An archive is a list of objects followed by top-level keys that name some of them. Containers
// name their members by index, always earlier objects, and every object is named exactly once,
// so what decodes is a tree. The encoder writes members before their container and keys in
// byte order, so an object has exactly one encoding. The decoder takes only the classes it is
// given, at every depth; the plug-in messages only at the top level, never inside a container.
// It never throws: what it refuses comes back as an Error that says what and where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/plugin_message.h"
#include "platform/value.h"

namespace platform::archive {

// The key of an archive's single object when the writer names no other.
inline constexpr const char *kRootKey = "root";

inline constexpr size_t kMaxDepth = 32; // a scalar is 1 deep, an array holding it 2
inline constexpr size_t kMaxObjects = 100000;
inline constexpr size_t kMaxBytes = 0xA00000;

// What an archive object can be. Number covers booleans, integers and doubles; mutable and
// immutable kinds are one class. Dates and errors have no archive form.
enum class Class : uint8_t { Null, Number, String, Data, Array, Dictionary, MessageRequest, MessageResponse };

class ClassSet {
public:
    constexpr ClassSet() = default;
    constexpr ClassSet(std::initializer_list<Class> classes) {
        for (Class c : classes) {
            fBits = static_cast<uint8_t>(fBits | bit(c));
        }
    }
    static constexpr ClassSet fromBits(uint8_t bits) {
        ClassSet set;
        set.fBits = bits;
        return set;
    }
    constexpr bool contains(Class c) const { return (fBits & bit(c)) != 0; }
    constexpr uint8_t bits() const { return fBits; }
    constexpr ClassSet operator|(ClassSet other) const { return fromBits(static_cast<uint8_t>(fBits | other.fBits)); }
    constexpr bool operator==(const ClassSet &) const = default;

private:
    static constexpr uint8_t bit(Class c) { return static_cast<uint8_t>(1u << static_cast<unsigned>(c)); }
    uint8_t fBits = 0;
};

// The plain kinds, data included.
inline constexpr ClassSet kPlainClasses{Class::Null, Class::Number, Class::String,
                                        Class::Data, Class::Array,  Class::Dictionary};

using Object = std::variant<Value, plugin::WLMessageRequest, plugin::WLMessageResponse>;
using TopLevel = std::map<std::string, Object>;

// The class of a value; nothing for a date or an error.
std::optional<Class> classOf(const Value &value);
// The object's description: a summary of keys, kinds and sizes.
std::string summary(const Object &object);

enum class Refusal {
    TooLarge,               // more than kMaxBytes
    BadMagic,               // not "HKA1"
    Truncated,              // ends inside a field
    LengthPastEnd,          // a length or count larger than the bytes left
    TooManyObjects,         // more than kMaxObjects
    UnknownTag,             // no such object kind
    ClassNotAllowed,        // a kind outside the allowed classes
    BadWidth,               // a number width the kind cannot have
    BadUTF8,                // a string or key that is not UTF-8
    IndexOutOfRange,        // an index past the last object
    ForwardIndex,           // a container naming itself or a later object
    IndexReused,            // an object named twice
    IndexUnused,            // an object nobody names
    PluginClassInContainer, // a plug-in message inside a container
    BadField,               // a plug-in message with a missing, extra or mistyped field
    DuplicateKey,           // a key twice in one dictionary or at the top level
    KeysOutOfOrder,         // keys not in byte order
    TooDeep,                // nesting past kMaxDepth
    TrailingBytes,          // bytes after the top-level keys
};

struct Error {
    Refusal refusal = Refusal::Truncated;
    size_t offset = 0; // where in the archive it was found
    std::string reason;
    // "offset <n>: <reason>".
    std::string message() const;
};

// Nothing, and `error` says why, for a date or an error value, text that is not UTF-8, or an
// archive past the limits above.
std::optional<Data> encode(const TopLevel &objects, std::string *error = nullptr);
std::optional<Data> encode(const std::string &key, const Object &object, std::string *error = nullptr);

std::optional<TopLevel> decode(std::span<const uint8_t> bytes, ClassSet allowed, Error *error = nullptr);

} // namespace platform::archive
