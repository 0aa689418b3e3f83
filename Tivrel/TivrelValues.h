// Value helpers and constants that the reporters share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

// Byte length of a camera module serial-number property.
inline constexpr int kCameraModuleSerialNumLength = 17;
// Wi-Fi device count when no Wi-Fi client can be created.
inline constexpr int DAWiFiDeviceCountUnknown = -1;

// The value itself, or the null value when absent; none looks at the value's kind.
platform::Value stringOrNull(const std::optional<platform::Value> &value);
platform::Value numberOrNull(const std::optional<platform::Value> &value);
platform::Value dictionaryOrNull(const std::optional<platform::Value> &value);
// A double number, or the null value for NaN.
platform::Value numberOrNullForDouble(double value);
// Removes every entry whose value is the null value.
void removeNullFromDictionary(platform::Dictionary &dictionary);
// A string of more than 3 characters (code points).
bool isValidSerialNumber(const std::optional<platform::Value> &value);
// The device-property library's answer to a question; absent when it has none.
std::optional<platform::Value> deviceAnswer(const std::string &question);
// True only for an answer that is a number whose truth value is true.
bool deviceBoolean(const std::string &question);
// Standard base64 (RFC 4648, padded, no line breaks).
std::string base64Text(const platform::Data &bytes);
// Whether the bytes are UTF-8 (zero bytes allowed; no overlong forms, surrogates or values above
// U+10FFFF).
bool isValidUTF8(std::string_view bytes);
// The decimal text of a number, integers as they are and doubles in the shortest form that reads
// back ("-1" for -1.0); absent for anything else.
std::optional<std::string> decimalText(const platform::Value &number);
// Each byte as the Latin-1 character it names, in UTF-8.
std::string latin1ToUtf8(std::string_view bytes);
// The bytes as UTF-8 text; absent when they are not UTF-8.
std::optional<std::string> utf8Text(const std::optional<platform::Data> &bytes);
// The bytes as ASCII text; absent when one is above 0x7F.
std::optional<std::string> asciiText(const std::optional<platform::Data> &bytes);

// Sets the key, or removes it when the value is absent (not the null value).
void setAttribute(platform::Dictionary &attributes, const std::string &key, std::optional<platform::Value> value);

// Archives the files into a new "<template>-XXXXXX.tar.gz" in the host's temporary directory and
// answers its path; absent (logged) when a file cannot be added or the archive cannot be written.
std::optional<std::string> archiveFiles(const std::vector<std::string> &files, const std::string &nameTemplate,
                                        std::optional<platform::Value> error);
