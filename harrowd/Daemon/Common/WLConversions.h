// Conversions shared by the daemon and its plug-ins: host-frame payloads to dictionaries and
// back, the version-1 envelope of archived objects, and small text conversions.
//
// A frame payload is a keyed archive (platform/archive.h) holding one dictionary under
// "WLArchiverKey"; a version-1 object archive holds its object under the root key. The envelope
// is {"Version": 1, "SerializedObject": archive}, with "Version" an unsigned 16-bit number in a
// dictionary and an unsigned 64-bit one in an interprocess message dictionary.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/archive.h"
#include "platform/value.h"

namespace harrowd {

inline constexpr const char *kArchiverKey = "WLArchiverKey";
inline constexpr const char *kVersionKey = "Version";
inline constexpr const char *kSerializedObjectKey = "SerializedObject";

// A message dictionary of the interprocess messaging: values keyed by text, as a dictionary.
using RQMMessage = platform::Dictionary;

// The dictionary a frame payload holds; nothing for no data, an archive that does not decode
// with the plain classes, or one that holds anything but a dictionary under kArchiverKey.
std::optional<platform::Dictionary> convertDataToDictionary(const std::optional<platform::Data> &data);
// The frame payload of a dictionary; nothing for no dictionary or one that cannot be archived.
std::optional<platform::Data> convertDictionaryToData(const std::optional<platform::Dictionary> &dictionary);

// "OBError domain:<domain>, error code: <code>. Description: <localized description>".
std::string stringFromOBError(const platform::ErrorValue &error);
// RFC 4648 base64, padded, without line breaks.
std::string base64EncodedString(std::span<const uint8_t> data);
// Two lower-case hexadecimal digits per byte; nothing for empty data.
std::optional<std::string> DatatoHexString(std::span<const uint8_t> data);
// The text whose characters are the bytes that pairs of hexadecimal digits spell (a pair counts
// its leading digits only; 128 to 255 are Latin-1 characters, written as UTF-8); nothing for an
// odd length.
std::optional<std::string> stringFromHexString(std::string_view text);

struct OBKeyedArchiverRQM {
    // The version-1 object archive; nothing when the object cannot be archived.
    static std::optional<platform::Data> archiveObjectToData(const platform::archive::Object &object);
    static platform::Dictionary archiveObjectToDict(const platform::archive::Object &object);
    static RQMMessage archiveObject(const platform::archive::Object &object);
    static void archiveObject(const platform::archive::Object &object, RQMMessage &to);
};

struct OBKeyedUnarchiverRQM {
    // The root object, if it is of the allowed classes; nothing otherwise.
    static std::optional<platform::archive::Object> unarchiveDataToObject(const std::optional<platform::Data> &data,
                                                                          platform::archive::ClassSet allowedClasses);
    static std::optional<platform::archive::Object>
    _unarchiveObjectFromVersion1RQMObject(const RQMMessage &message, platform::archive::ClassSet allowedClasses);
    // Nothing unless the envelope's "Version" is 1.
    static std::optional<platform::archive::Object> unarchiveRQMObject(const RQMMessage &message,
                                                                       platform::archive::ClassSet allowedClasses);
};

} // namespace harrowd
