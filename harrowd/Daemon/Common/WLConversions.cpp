/*
 * Turns dictionaries and objects into keyed archives and back, and converts bytes to and from text
 * forms. Archives go two ways: plain dictionaries are stored under kArchiverKey, while objects are
 * stored under kRootKey and may be wrapped in an envelope with a version and the archive bytes.
 * Unwrapping checks the version first, then decodes the bytes. Both ways decode through one
 * helper, which insists on a single expected key and on the caller's allowed classes. Failures are
 * logged and come back as an empty optional, but the envelope builders substitute an archive of an
 * empty root.
 */
#include "WLConversions.h"

#include "platform/json.h"
#include "platform/plugin.h"
#include "platform/process_log.h"
#include "platform/value_summary.h"

namespace harrowd {
namespace {

using platform::Data;
using platform::Dictionary;
using platform::Value;
using platform::archive::Object;

// The object an archive holds under `key`, when that is all it holds.
std::optional<Object> onlyObject(std::span<const uint8_t> bytes, const char *key, platform::archive::ClassSet allowed,
                                 std::string &why) {
    // The caller gets either the object or a reason in `why`; logging is left to the caller, as
    // each uses its own log and wording.
    platform::archive::Error error;
    auto top = platform::archive::decode(bytes, allowed, &error);
    if (!top) {
        why = error.message();
        return std::nullopt;
    }
    auto it = top->find(key);
    // An archive with the right key and anything besides it is refused too, as is an empty one.
    if (it == top->end() || top->size() != 1) {
        why = std::string("the archive holds more or other than ") + key;
        return std::nullopt;
    }
    return std::move(it->second);
}

// Encodes the object under kRootKey, the key the unarchiver looks for. `method` serves only to
// label the log lines, so callers pass the name they want to see there.
std::optional<Data> archived(const Object &object, const char *method) {
    std::string error;
    auto data = platform::archive::encode(platform::archive::kRootKey, object, &error);
    if (!data) {
        platform::systemLog().error("%s: cannot archive the object: %s", method, error);
        return std::nullopt;
    }
    platform::systemLog().notice("Successfully archived Object : %@", platform::archive::summary(object));
    platform::systemLog().notice("%s: Data length : %lu", method, data->size());
    return data;
}

// An envelope always carries an archive: one of an empty root when the object has none.
Data archivedOrEmpty(const Object &object, const char *method) {
    // On failure the reason has already been logged, so the fallback adds no line of its own.
    if (auto data = archived(object, method)) {
        return std::move(*data);
    }
    return *platform::archive::encode(platform::archive::kRootKey, Value());
}

// Gives the value of a hex digit in either case, or -1 for any other character; callers must test
// for the -1 before doing arithmetic with it.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

// Reads what convertDictionaryToData writes. Absent data returns silently, while data that fails
// to decode logs the reason and then still logs the received dictionary as "(null)".
std::optional<Dictionary> convertDataToDictionary(const std::optional<Data> &data) {
    if (!data) {
        return std::nullopt;
    }
    std::string why;
    auto object = onlyObject(*data, kArchiverKey, platform::archive::kPlainClasses, why);
    std::optional<Dictionary> result;
    if (object) {
        // Two things can be wrong with a decoded object: it may be no plain value at all, in which
        // case get_if gives null, or a value of another type than a dictionary.
        if (auto *value = std::get_if<Value>(&*object); value && value->isDictionary()) {
            result = std::move(*value->dictionary());
        } else {
            why = std::string("the archive's ") + kArchiverKey + " is no dictionary";
        }
    }
    if (!result) {
        platform::plugin::getLogHandle(1).error("the payload is no dictionary archive: %s", why);
    }
    platform::plugin::getLogHandle(1).notice("recvDict: %@", result ? platform::summary(*result) : "(null)");
    return result;
}

// Stores the dictionary under kArchiverKey, not kRootKey, so its output must be read with
// convertDataToDictionary; the object unarchiver would refuse it. An absent dictionary is no error
// and is not logged.
std::optional<Data> convertDictionaryToData(const std::optional<Dictionary> &dictionary) {
    if (!dictionary) {
        return std::nullopt;
    }
    std::string error;
    auto data = platform::archive::encode(kArchiverKey, Value(*dictionary), &error);
    if (!data) {
        platform::plugin::getLogHandle(1).error("the dictionary cannot be archived: %s", error);
    }
    return data;
}

std::string stringFromOBError(const platform::ErrorValue &error) {
    // The description is optional, and "(null)" stands in for it so that the text keeps its shape.
    const auto description = error.localizedDescription();
    return platform::format("OBError domain:%@, error code: %d. Description: %@", error.domain, error.code,
                            description.value_or("(null)"));
}

std::string base64EncodedString(std::span<const uint8_t> data) { return platform::json::base64Encode(data); }

// Writes two lowercase digits per byte, high half first: 0x3F becomes "3f". Empty data gives no
// string rather than an empty one, so callers must handle the empty optional.
std::optional<std::string> DatatoHexString(std::span<const uint8_t> data) {
    if (data.empty()) {
        return std::nullopt;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    for (uint8_t byte : data) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// Reads each pair of digits as a character code from 0 to 255 and writes it as UTF-8, so this does
// not give back the raw bytes: "41" gives one byte, "e9" gives two. Odd lengths are refused; an
// empty text gives an empty string.
std::optional<std::string> stringFromHexString(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = high < 0 ? -1 : hexDigit(text[i + 1]);
        // Bad digits do not stop the conversion. A bad first digit makes the code 0, whatever the
        // second is, and a bad second digit leaves the first alone: "g4" gives 0 and "4g" gives 4.
        // A code of 0 still adds a zero byte.
        const unsigned code = high < 0  ? 0
                              : low < 0 ? static_cast<unsigned>(high)
                                        : static_cast<unsigned>(high * 16 + low);
        // Codes from 0x80 up need two bytes. For 0xE9 the top bits are 3, giving 0xC3, and the low
        // six are 0x29, giving 0xA9.
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::optional<Data> OBKeyedArchiverRQM::archiveObjectToData(const Object &object) {
    return archived(object, "+[OBKeyedArchiver(RQM) archiveObjectToData:]");
}

// The dictionary form of the envelope. It has no failure result: if the object cannot be archived,
// the receiver finds an archive of an empty root under the same key.
Dictionary OBKeyedArchiverRQM::archiveObjectToDict(const Object &object) {
    Data archive = archivedOrEmpty(object, "+[OBKeyedArchiver(RQM) archiveObjectToData:]");
    return {{kVersionKey, Value(1).withNumberWidth(2)}, {kSerializedObjectKey, Value(std::move(archive))}};
}

RQMMessage OBKeyedArchiverRQM::archiveObject(const Object &object) {
    RQMMessage message;
    message[kVersionKey] = Value(static_cast<unsigned long long>(1));
    message[kSerializedObjectKey] = archivedOrEmpty(object, "+[OBKeyedArchiver(RQM) archiveObject:]");
    return message;
}

// Fills a message the caller already has: the version and object entries are overwritten and its
// other entries stay.
void OBKeyedArchiverRQM::archiveObject(const Object &object, RQMMessage &to) {
    to[kVersionKey] = Value(static_cast<unsigned long long>(1));
    to[kSerializedObjectKey] = archivedOrEmpty(object, "+[OBKeyedArchiver(RQM) archiveObject:to:]");
}

// Reads a bare archive, as made by archiveObjectToData, with no envelope or version. Only
// allowedClasses are accepted while decoding.
std::optional<Object> OBKeyedUnarchiverRQM::unarchiveDataToObject(const std::optional<Data> &data,
                                                                  platform::archive::ClassSet allowedClasses) {
    static constexpr const char *kMethod = "+[OBKeyedUnarchiver(RQM) unarchiveDataToObject:allowedClasses:]";
    const auto &log = platform::systemLog();
    log.notice("%s: Data length : %lu", kMethod, data ? data->size() : 0);
    if (!data) {
        log.notice("OBKeyedUnarchiver object - nil");
        log.notice("%s: Failed to Unarchived Object", kMethod);
        return std::nullopt;
    }
    std::string why;
    auto object = onlyObject(*data, platform::archive::kRootKey, allowedClasses, why);
    if (!object) {
        log.notice("%s: Failed to Unarchived Object", kMethod);
        log.error("%s: %s", kMethod, why);
        return std::nullopt;
    }
    log.notice("%s: Successfully Unarchived Object", kMethod);
    return object;
}

std::optional<Object>
OBKeyedUnarchiverRQM::_unarchiveObjectFromVersion1RQMObject(const RQMMessage &message,
                                                            platform::archive::ClassSet allowedClasses) {
    static constexpr const char *kMethod =
        "+[OBKeyedUnarchiver(RQM) _unarchiveObjectFromVersion1RQMObject:allowedClasses:]";
    const auto &log = platform::systemLog();
    auto it = message.find(kSerializedObjectKey);
    const Data none;
    // A missing or non-data entry is treated as empty data, so it takes the same path through the
    // decoder as a bad archive. `none` is declared first because `data` may refer to it.
    const Data &data = it != message.end() && it->second.isData() ? *it->second.data() : none;
    log.notice("%s: Data length : %lu", kMethod, data.size());
    log.notice("%s: Successfully Unarchived Object", kMethod);
    std::string why;
    auto object = onlyObject(data, platform::archive::kRootKey, allowedClasses, why);
    if (!object) {
        log.error("%s: %s", kMethod, why);
    }
    return object;
}

std::optional<Object> OBKeyedUnarchiverRQM::unarchiveRQMObject(const RQMMessage &message,
                                                               platform::archive::ClassSet allowedClasses) {
    auto it = message.find(kVersionKey);
    // A missing or non-numeric version counts as 0 and is refused below like any unknown one. A
    // negative number turns into a huge unsigned value, so it cannot pass for 1.
    const uint64_t version =
        it != message.end() && it->second.isNumber() ? static_cast<uint64_t>(*it->second.int64Value()) : 0;
    platform::systemLog().notice("Version : %llu", version);
    if (version != 1) {
        platform::systemLog().notice("%s: Unhandled Version: Error",
                                     "+[OBKeyedUnarchiver(RQM) unarchiveRQMObject:allowedClasses:]");
        return std::nullopt;
    }
    // The version decides which reader runs; a new envelope layout needs a new number and a branch
    // ahead of the refusal above.
    return _unarchiveObjectFromVersion1RQMObject(message, allowedClasses);
}

} // namespace harrowd
