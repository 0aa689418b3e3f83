#include "TivrelValues.h"

#include <cmath>

#include "TivrelLog.h"
#include "platform/diagnostics.h"

using platform::Value;

Value stringOrNull(const std::optional<Value> &value) { return value ? *value : Value(); }

Value numberOrNull(const std::optional<Value> &value) { return value ? *value : Value(); }

Value dictionaryOrNull(const std::optional<Value> &value) { return value ? *value : Value(); }

Value numberOrNullForDouble(double value) { return std::isnan(value) ? Value() : Value(value); }

void removeNullFromDictionary(platform::Dictionary &dictionary) {
    std::erase_if(dictionary, [](const auto &entry) { return entry.second.isNull(); });
}

bool isValidSerialNumber(const std::optional<Value> &value) {
    if (!value || !value->isString()) {
        return false;
    }
    size_t codePoints = 0;
    for (unsigned char c : *value->string()) {
        codePoints += (c & 0xC0) != 0x80;
    }
    return codePoints > 3;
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
