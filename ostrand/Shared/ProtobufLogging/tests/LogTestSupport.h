// What the log's tests and its fuzz target share: a debug-settings reader they fill, the reading
// of a log file back through the generated classes, and a walk over a record that finds
// enumeration fields holding undeclared values. No test framework here.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "GVDebugSettings.h"
#include "TQBLogFile.pb.h"
#include <google/protobuf/unknown_field_set.h>

namespace lumo::protobuf::testing {

class FakeDebugSettings : public GVDebugSettingsReader {
public:
    FakeDebugSettings() = default;
    FakeDebugSettings(const std::string &key, platform::Value value) { fValues[key] = std::move(value); }

    bool boolForKey(const std::string &key) const override {
        auto it = fValues.find(key);
        return it != fValues.end() && it->second.isNumber() && it->second.boolValue().value_or(false);
    }
    int64_t integerForKey(const std::string &key) const override {
        auto it = fValues.find(key);
        return it != fValues.end() && it->second.isNumber() ? it->second.int64Value().value_or(0) : 0;
    }
    std::optional<platform::Value> objectForKey(const std::string &key, platform::Value::Kind kind) const override {
        auto it = fValues.find(key);
        if (it == fValues.end() || it->second.kind() != kind) {
            return std::nullopt;
        }
        return it->second;
    }

private:
    std::map<std::string, platform::Value> fValues;
};

inline std::string readBytes(const std::string &path, size_t from = 0) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole file as one LogFile; nothing when it does not parse.
inline std::optional<TQB::LogEntry::LogFile> readLogFile(const std::string &path, size_t from = 0) {
    TQB::LogEntry::LogFile file;
    if (!file.ParseFromString(readBytes(path, from))) {
        return std::nullopt;
    }
    return file;
}

struct ProtocDecoding {
    int exitCode = -1;
    std::string text;
};

// The file as protoc decodes it against the schema, the way anyone would read a log.
inline ProtocDecoding decodeWithProtoc(const std::string &protoc, const std::string &schemaDir,
                                       const std::string &file) {
    const std::string command =
        "'" + protoc + "' -I '" + schemaDir + "' --decode=TQB.LogEntry.LogFile TQBLogFile.proto < '" + file + "' 2>&1";
    ProtocDecoding result;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.text.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The enumeration fields (anywhere in the message) whose value the schema does not declare. A
// parsed proto2 message keeps such a value among its unknown fields, so those count too.
inline void collectUndeclaredEnums(const google::protobuf::Message &message, std::vector<std::string> &out) {
    using google::protobuf::FieldDescriptor;
    const auto *reflection = message.GetReflection();
    const auto &unknown = reflection->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
        out.push_back(message.GetDescriptor()->full_name() + " unknown field " +
                      std::to_string(unknown.field(i).number()));
    }
    std::vector<const FieldDescriptor *> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor *field : fields) {
        const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
        for (int i = 0; i < count; ++i) {
            if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
                const int value = field->is_repeated() ? reflection->GetRepeatedEnumValue(message, field, i)
                                                       : reflection->GetEnumValue(message, field);
                if (field->enum_type()->FindValueByNumber(value) == nullptr) {
                    out.push_back(field->full_name() + "=" + std::to_string(value));
                }
            } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
                collectUndeclaredEnums(field->is_repeated() ? reflection->GetRepeatedMessage(message, field, i)
                                                            : reflection->GetMessage(message, field),
                                       out);
            }
        }
    }
}

} // namespace lumo::protobuf::testing
