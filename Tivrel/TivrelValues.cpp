/*
 * Converts between optional values, raw bytes, text and dictionary entries, and packs files into
 * an archive. Two kinds of nothing are kept apart throughout: an absent optional and the null
 * value, which is a real value and can be stored under a key. The text helpers check or convert
 * whole inputs and never give back a partial result.
 */
#include "TivrelValues.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "TivrelLog.h"
#include "platform/device.h"
#include "platform/diagnostics.h"
#include "platform/json.h"

using platform::Value;

Value stringOrNull(const std::optional<Value> &value) { return value ? *value : Value(); }

Value numberOrNull(const std::optional<Value> &value) { return value ? *value : Value(); }

Value dictionaryOrNull(const std::optional<Value> &value) { return value ? *value : Value(); }

// Only NaN becomes null; an infinity stays a number.
Value numberOrNullForDouble(double value) { return std::isnan(value) ? Value() : Value(value); }

void removeNullFromDictionary(platform::Dictionary &dictionary) {
    // Looks at the top level only, so nulls inside nested dictionaries or arrays stay.
    std::erase_if(dictionary, [](const auto &entry) { return entry.second.isNull(); });
}

bool isValidSerialNumber(const std::optional<Value> &value) {
    if (!value || !value->isString()) {
        return false;
    }
    size_t codePoints = 0;
    for (unsigned char c : *value->string()) {
        // Bytes of the form 10xxxxxx continue a character and are not counted: "é12" has four
        // bytes but three code points, so it is too short.
        codePoints += (c & 0xC0) != 0x80;
    }
    return codePoints > 3;
}

std::optional<Value> deviceAnswer(const std::string &question) { return platform::deviceProperties()->query(question); }

bool deviceBoolean(const std::string &question) {
    auto answer = deviceAnswer(question);
    return answer && answer->boolValue().value_or(false);
}

std::string base64Text(const platform::Data &bytes) { return platform::json::base64Encode(bytes); }

bool isValidUTF8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte or 0xF8 and above.
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > bytes.size()) {
            return false;
        }
        // The mask keeps the lead byte's payload bits: for C3 A9 it is 0x1F, leaving 3, and the
        // next byte makes 3 << 6 | 0x29 = 0xE9.
        uint32_t cp = length == 1 ? c : c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (next & 0x3F);
        }
        // Smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below
        // 0x80, and is refused as overlong.
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::optional<std::string> decimalText(const Value &number) {
    if (number.isDouble()) {
        // The shortest form of a double takes at most 24 characters, so it fits.
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *number.doubleValue());
        return ec == std::errc() ? std::optional<std::string>(std::string(buf, end)) : std::nullopt;
    }
    return number.isNumber() ? std::optional<std::string>(std::to_string(*number.int64Value())) : std::nullopt;
}

std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // 0xE9 becomes C3 A9: the top two bits go into the first byte, the low six into the
            // second.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<std::string> utf8Text(const std::optional<platform::Data> &bytes) {
    if (!bytes) {
        return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    return isValidUTF8(text) ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

std::optional<std::string> asciiText(const std::optional<platform::Data> &bytes) {
    if (!bytes || std::any_of(bytes->begin(), bytes->end(), [](uint8_t b) { return b > 0x7F; })) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

void setAttribute(platform::Dictionary &attributes, const std::string &key, std::optional<Value> value) {
    if (value) {
        attributes[key] = std::move(*value);
    } else {
        attributes.erase(key);
    }
}

std::optional<std::string> archiveFiles(const std::vector<std::string> &files, const std::string &nameTemplate,
                                        std::optional<Value> error) {
    auto archive = platform::diagnostics::MutableArchive::archive();
    for (const std::string &file : files) {
        // One file that cannot be added gives up the whole archive instead of being left out of
        // it.
        if (!archive->addURL(file, error)) {
            tivrel::archiveLog().error("ERROR finding log(s): %@", error ? *error : Value());
            return std::nullopt;
        }
    }
    auto path = archive->archiveAsTempFileWithTemplate(nameTemplate, platform::diagnostics::temporaryDirectory(),
                                                       ".tar.gz", error);
    if (!path) {
        tivrel::archiveLog().error("ERROR archiving logs: %@", error ? *error : Value());
    }
    return path;
}
