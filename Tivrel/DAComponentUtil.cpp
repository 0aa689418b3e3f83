/*
 * Reads registry properties as bytes in two ways. One walks a whole plane, converts each entry's
 * property to a flat byte form and compares it with a wanted value; the other builds a matching
 * description, takes one service and returns one of its properties. The size and conversion
 * functions work as a pair, because the walk allocates its buffer from the first before calling
 * the second. Failures are logged and come back as a nonzero status, null or an empty optional.
 */
#include "DAComponentUtil.h"

#include <cstring>
#include <mutex>

#include "TivrelLog.h"
#include "TivrelValues.h"

using platform::Data;
using platform::Dictionary;
using platform::Value;
namespace registry = platform::registry;

namespace {

constexpr size_t kPlaneNameBuffer = 64;
constexpr size_t kPropertyNameBuffer = 128;

// UTF-8 code points; an invalid sequence ends the text at that point.
std::vector<uint32_t> codePoints(const std::string &text, bool &complete) {
    std::vector<uint32_t> out;
    complete = true;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes;
        // 0xE2 >> 4 is 14, so three; 0xF0 >> 3 is 30, so four. A continuation byte in this place,
        // such as 0x80, gets 0 and ends the decoding.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            complete = false;
            return out;
        }
        // The mask strips the length bits from the lead byte, and each later byte adds six bits.
        // For C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 gives 0xE9.
        uint32_t cp = length == 1 ? c : c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                complete = false;
                return out;
            }
            cp = cp << 6 | (next & 0x3F);
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

// Equal once trailing zero bytes are dropped from each side.
bool sameText(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // Lets a name stored with its terminator match one stored without it: 61 62 00 equals 61 62. A
    // side made up of zero bytes shrinks to empty and so equals an empty one.
    while (!a.empty() && a.back() == 0) {
        a = a.first(a.size() - 1);
    }
    while (!b.empty() && b.back() == 0) {
        b = b.first(b.size() - 1);
    }
    // The sizes must be compared first, because this form of std::equal reads as many elements
    // from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Narrows a matching description to entries with this key set to true; without a key the
// description is left as it was.
void addOptionalKey(Dictionary &matching, const DAComponentUtil::OptionalKey &key) {
    if (key) {
        matching[registry::kNameMatchKey] = Dictionary{{*key, Value(true)}};
    }
}

Data utf8Bytes(const std::string &s) { return Data(s.begin(), s.end()); }

} // namespace

// Must agree with what DT_ConvertVXTypeRefToValue writes, since callers size the buffer by it.
// FindDevicesWithProp also takes a 0 as the sign to end its walk.
uint32_t DT_VXTypeRefSize(const Value &value) {
    switch (value.kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Double:
        return value.numberWidth();
    case Value::Kind::String: {
        // Characters, as code points: every byte that does not continue a UTF-8 sequence.
        uint32_t count = 0;
        // Continuation bytes have the form 10xxxxxx, so C3 A9 counts once: 0xC3 & 0xC0 is 0xC0,
        // while 0xA9 & 0xC0 is 0x80. The count is also the number of Latin-1 bytes reserved for
        // the string.
        for (unsigned char c : *value.string()) {
            count += (c & 0xC0) != 0x80;
        }
        return count;
    }
    case Value::Kind::Data:
        return static_cast<uint32_t>(value.data()->size());
    default:
        return 0;
    }
}

int DT_ConvertVXTypeRefToValue(const Value &value, uint8_t *buffer, uint32_t *size) {
    const uint32_t valueSize = DT_VXTypeRefSize(value);
    // On entry size holds the buffer's capacity, and it is overwritten only on success. A capacity
    // of 0 is refused even for an empty value.
    if (!buffer || !size || *size == 0 || valueSize > *size) {
        tivrel::diagnosticsLog().error("Could not convert VXTypeRef to value");
        return 1;
    }
    switch (value.kind()) {
    case Value::Kind::Bool:
        buffer[0] = *value.boolValue() ? 1 : 0;
        break;
    case Value::Kind::Integer: {
        const uint64_t v = static_cast<uint64_t>(*value.int64Value());
        for (uint32_t i = 0; i < valueSize; ++i) {
            // Lowest byte first whatever the host's byte order: 0x1234 with width 2 becomes 34 12.
            // A negative number keeps its two's complement bits, so -1 with width 4 becomes four
            // FF bytes.
            buffer[i] = static_cast<uint8_t>(v >> (8 * i));
        }
        break;
    }
    case Value::Kind::Double: {
        const double d = *value.doubleValue();
        // A number of width 4 is narrowed to float first, so that the bytes form a valid float and
        // not half of a double.
        if (valueSize == 4) {
            const float f = static_cast<float>(d);
            std::memcpy(buffer, &f, 4);
        } else {
            std::memcpy(buffer, &d, 8);
        }
        break;
    }
    case Value::Kind::String: {
        bool complete;
        const auto points = codePoints(*value.string(), complete);
        // The loop below may stop early, at a character above 0xFF or where the decoding ended,
        // and the rest must then read as zeros. For the code points 61, 416, 62 (hex) the size is
        // 3 and the bytes are 61 00 00. It cannot overrun: each decoded point has a lead byte that
        // DT_VXTypeRefSize counted.
        std::memset(buffer, 0, valueSize);
        for (size_t i = 0; i < points.size() && points[i] <= 0xFF; ++i) {
            buffer[i] = static_cast<uint8_t>(points[i]);
        }
        break;
    }
    case Value::Kind::Data:
        // Empty data may have a null pointer, which memcpy must not be given even for zero bytes.
        if (valueSize > 0) {
            std::memcpy(buffer, value.data()->data(), valueSize);
        }
        break;
    default:
        return 1;
    }
    *size = valueSize;
    return 0;
}

int FindDevicesWithProp(const char *spec, std::optional<std::span<const uint8_t>> wanted, BrakelEntry *found,
                        int32_t capacity, int32_t *count) {
    if (!count || !spec || !found || capacity <= 0) {
        tivrel::diagnosticsLog().error("Could not find devices with property.");
        return 1;
    }
    std::string_view plane = registry::kDeviceTreePlane;
    std::string_view property = spec;
    // "BrakelService:name" gives the plane "BrakelService" and the property "name"; without a
    // colon the whole text is the property and the plane stays the default.
    if (const size_t colon = property.find(':'); colon != std::string_view::npos) {
        plane = property.substr(0, colon);
        property.remove_prefix(colon + 1);
    }
    // The names' buffers hold 63 and 127 characters and their terminators.
    if (plane.size() >= kPlaneNameBuffer || property.size() >= kPropertyNameBuffer) {
        tivrel::diagnosticsLog().error("Could not find devices with property.");
        return 1;
    }
    std::shared_ptr<registry::PlaneIterator> it;
    const registry::Status status = registry::createPlaneIterator(std::string(plane), it);
    if (status != registry::kSuccess) {
        return status;
    }
    const std::string propertyName = latin1ToUtf8(property);
    int result = 0;
    int32_t matches = 0;
    bool emptyValue = false;
    // One pass of the outer loop is one complete walk. It repeats only when the iterator has
    // become invalid, and an empty value ends both loops with the matches found so far.
    while (!emptyValue) {
        while (BrakelEntry entry = it->next()) {
            auto value = entry->property(propertyName);
            // Entries without the property are passed over and do not affect the result.
            if (!value) {
                continue;
            }
            uint32_t size = DT_VXTypeRefSize(*value);
            if (size == 0) {
                // An empty value ends the walk: the entries after it are not examined.
                emptyValue = true;
                break;
            }
            Data converted(size);
            if (DT_ConvertVXTypeRefToValue(*value, converted.data(), &size) != 0) {
                result = 1;
                continue;
            }
            result = 0;
            if (!wanted || sameText(converted, *wanted)) {
                // Counting goes on past the capacity: with room for 10 and 12 matches, the count
                // is 12 but only found[0] to found[9] are set. A caller that loops over found must
                // stop at the capacity.
                if (matches < capacity) {
                    found[matches] = std::move(entry);
                }
                ++matches;
            }
        }
        if (emptyValue || it->isValid()) {
            break;
        }
        // The registry changed under the walk: start over and count afresh.
        it->reset();
        // Drops the handles stored by the abandoned walk; if the new one finds fewer matches,
        // stale entries would otherwise remain behind them.
        for (int32_t i = 0; i < std::min(matches, capacity); ++i) {
            found[i].reset();
        }
        matches = 0;
        result = 0;
    }
    *count = matches;
    return result;
}

bool findDeviceWithName(const char *name) {
    if (!name) {
        return false;
    }
    BrakelEntry found[10];
    int32_t count = 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>(name);
    // The + 1 includes the terminator in the wanted bytes. The comparison drops trailing zeros on
    // both sides, so registry names match with or without one.
    if (FindDevicesWithProp("BrakelService:name", std::span<const uint8_t>(bytes, std::strlen(name) + 1), found, 10,
                            &count) != 0) {
        return false;
    }
    // Only whether there was a match counts here, so ten slots suffice however many entries share
    // the name. Their handles are released on return.
    if (count > 0) {
        tivrel::diagnosticsLog().debug("%s found.", name);
        return true;
    }
    tivrel::diagnosticsLog().debug("%s not found.", name);
    return false;
}

std::shared_ptr<platform::display::FrameBuffer> getMainFrameBuffer() {
    auto name = platform::display::mainDisplayName();
    return name ? platform::display::openFrameBuffer(*name) : nullptr;
}

// The class has no fields and its readers are static, so the instance carries no state; the static
// local is initialised once even when threads race.
std::shared_ptr<DAComponentUtil> DAComponentUtil::sharedInstance() {
    static const std::shared_ptr<DAComponentUtil> instance = std::make_shared<DAComponentUtil>();
    return instance;
}

// Unlike getMatchingDict, this takes the one service the registry offers, with no validator, and
// accepts data and strings but not booleans or integers.
std::optional<Data> DAComponentUtil::getBrakelregData(const char *className, const std::string &property,
                                                      int32_t length, const OptionalKey &optionalKey) {
    if (!className) {
        tivrel::diagnosticsLog().error("Class %s not found", className);
        return std::nullopt;
    }
    Dictionary matching = registry::serviceMatching(className);
    addOptionalKey(matching, optionalKey);
    BrakelEntry service = registry::getMatchingService(matching);
    if (!service) {
        tivrel::diagnosticsLog().error("IO service for %s not found", className);
        return std::nullopt;
    }
    auto value = service->property(property);
    if (!value) {
        tivrel::diagnosticsLog().error("brakelreg entry %@ does not exist", property);
        return std::nullopt;
    }
    if (const Data *data = value->data()) {
        tivrel::diagnosticsLog().debug("   Got VXData");
        // Clamping a negative length to 0 keeps it from turning into a huge size_t. A length of 32
        // with 17 bytes of data gives 17 bytes; a length of -1 gives empty data, which is still a
        // present result.
        return Data(data->begin(), data->begin() + std::min<size_t>(data->size(), std::max<int32_t>(length, 0)));
    }
    if (const std::string *s = value->string()) {
        tivrel::diagnosticsLog().debug("   Got VXString");
        // The length does not apply to strings, so a caller with a fixed-size buffer must check
        // the size itself.
        return utf8Bytes(*s);
    }
    tivrel::diagnosticsLog().error("Unsupported type from brakelreg");
    return std::nullopt;
}

std::optional<Data> DAComponentUtil::getBrakelRegistryClass(const char *className, const std::string &property,
                                                            const OptionalKey &optionalKey,
                                                            const ClassValidator &classValidator) {
    // A null name leaves the description absent, which getBrakelService logs and answers with
    // null; no search is made.
    std::optional<Dictionary> matching;
    if (className) {
        matching = registry::serviceMatching(className);
    }
    return getMatchingDict(matching, property, optionalKey, classValidator);
}

std::optional<Data> DAComponentUtil::getBrakelRegistryName(const char *name, const std::string &property,
                                                           const OptionalKey &optionalKey,
                                                           const ClassValidator &classValidator) {
    std::optional<Dictionary> matching;
    if (name) {
        matching = registry::nameMatching(name);
    }
    return getMatchingDict(matching, property, optionalKey, classValidator);
}

bool DAComponentUtil::BrakelRegistryNameExists(const char *name, const OptionalKey &optionalKey,
                                               const ClassValidator &passingValidator) {
    std::optional<Dictionary> matching;
    if (name) {
        matching = registry::nameMatching(name);
    }
    return getBrakelService(matching, optionalKey, passingValidator) != nullptr;
}

BrakelEntry DAComponentUtil::getBrakelService(const std::optional<Dictionary> &matching, const OptionalKey &optionalKey,
                                              const ClassValidator &optionalClassValidator) {
    if (!matching) {
        tivrel::diagnosticsLog().error("Class/name not found");
        return nullptr;
    }
    // Works on a copy, so adding the key does not change the caller's description.
    Dictionary description = *matching;
    addOptionalKey(description, optionalKey);
    for (BrakelEntry &service : registry::getMatchingServices(description)) {
        if (!optionalClassValidator || optionalClassValidator(service)) {
            // The list is a temporary of this loop, so the handle is moved out of it and the
            // remaining services are released with the list.
            return std::move(service);
        }
    }
    return nullptr;
}

std::optional<Data> DAComponentUtil::getMatchingDict(const std::optional<Dictionary> &matching,
                                                     const std::string &property, const OptionalKey &optionalKey,
                                                     const ClassValidator &optionalClassValidator) {
    // The choice of service does not look at the property: if the first accepted service lacks it,
    // the answer is nothing and no later service is tried. A validator is the way to demand more
    // of the service.
    BrakelEntry service = getBrakelService(matching, optionalKey, optionalClassValidator);
    if (!service) {
        tivrel::diagnosticsLog().error("IO service not found");
        return std::nullopt;
    }
    auto value = service->property(property);
    if (!value) {
        tivrel::diagnosticsLog().error("brakelreg entry does not exist");
        return std::nullopt;
    }
    switch (value->kind()) {
    case Value::Kind::Data:
        tivrel::diagnosticsLog().debug("   Got VXData");
        return *value->data();
    case Value::Kind::String:
        tivrel::diagnosticsLog().debug("   Got VXString");
        return utf8Bytes(*value->string());
    case Value::Kind::Bool:
        tivrel::diagnosticsLog().debug("   Got Boolean");
        return Data{static_cast<uint8_t>(*value->boolValue() ? 1 : 0)};
    case Value::Kind::Integer: {
        const uint64_t v = static_cast<uint64_t>(*value->int64Value());
        // Takes 8 bytes whatever the number's own width, unlike DT_ConvertVXTypeRefToValue: 258
        // becomes 02 01 and six zero bytes. Callers that compare sizes must expect 8.
        Data bytes(8);
        for (size_t i = 0; i < 8; ++i) {
            bytes[i] = static_cast<uint8_t>(v >> (8 * i));
        }
        return bytes;
    }
    default:
        tivrel::diagnosticsLog().error("Unsupported type from brakelreg");
        return std::nullopt;
    }
}
